/*
 * Builds the sealed archive in two passes over the data folder. A walk first lists what may be
 * carried as PlannedFile records, judging by name and stat alone. The listed files are then opened
 * one by one, and protected ones are decrypted with the local key. build_migration_archive checks
 * the import limits between the passes and again on the bytes read, feeds each entry to one zip
 * writer, then seals the body and writes it. collect_data_files uses the same two steps but keeps
 * every entry in memory. Both passes append to one warnings list, so a skipped file is reported
 * while a real read error ends the export.
 */
#include "store/migration_export.h"

#include "core/atomic_file.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "core/time_text.h"
#include "platform/system_info.h"
#include "store/legacy_format.h"
#include "store/migration_zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#ifndef HALVANE_VERSION
#error "HALVANE_VERSION must name the program's version"
#endif

namespace halvane::store {

namespace fs = std::filesystem;

namespace {

std::string os_text(int code) { return std::strerror(code); }

// Gives the "/"-separated form that the path rules, the warnings and the archive use: {"a", "b"}
// becomes "a/b", and an empty list becomes "".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// Reads a regular file opened below `dir` without following a link at its name,
// stopping once more than `cap` bytes came (a file that grew since it was measured).
bool read_regular_at(int dir, const char* name, std::vector<std::uint8_t>& out, int& error, std::uint64_t cap) {
  // O_NONBLOCK matters if a FIFO has taken the file's place since the walk: the open returns at
  // once instead of waiting for a writer, and the type check below then rejects it.
  core::UniqueFd f(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) {
    error = errno;
    return false;
  }
  // The type is taken from the open descriptor, not from the name, so it describes the very file
  // that is read below.
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    error = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  out.clear();
  // The reservation is bounded by cap + 1 however large the file claims to be. A caller's cap must
  // stay below the largest uint64, or cap + 1 would wrap to 0; the default in load_planned is one
  // less than that for this reason.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap + 1)));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(f.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      error = errno;
      core::wipe(out);
      return false;
    }
    if (r == 0) return true;
    out.insert(out.end(), buf, buf + r);
    // Passing the cap still counts as success and leaves more than `cap` bytes in `out`, by up to
    // one buffer. The caller has to compare the size itself.
    if (out.size() > cap) return true;
  }
}

// A file the walk found for the archive, not read yet.
struct PlannedFile {
  std::string path;  // relative, "/"-separated
  std::vector<std::string> components;
  std::string name;  // the last component as the folder lists it
  bool is_protected = false;
  std::uint64_t size = 0;  // from stat, at the walk
};

// One depth-first pass. folder and entry call each other, sharing a single `rel` that is pushed
// and popped around each entry, so it names the entry in hand at every depth. The files and
// warnings belong to the caller, and what was added before a failure stays there.
struct Walk {
  const fs::path& root;
  std::vector<PlannedFile>& files;
  std::vector<std::string>& warnings;

  fs::path full(const std::vector<std::string>& rel) const {
    fs::path p = root;
    for (const auto& c : rel) p /= c;
    return p;
  }

  // `dir` is an open folder whose path below the root is `rel`; the walk owns it.
  core::Result<void> folder(int dir, std::vector<std::string>& rel) {
    // On success the stream takes over the descriptor and closedir closes both. On failure the
    // descriptor is still ours, so it is closed by hand, with errno saved first because close may
    // change it.
    DIR* d = ::fdopendir(dir);
    if (!d) {
      int e = errno;
      ::close(dir);
      return core::err(fmt::format("Failed to read {}: {}", full(rel).string(), os_text(e)));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    for (;;) {
      // readdir returns null both at the end and on an error. Only errno tells them apart, so it
      // has to be cleared before each call.
      errno = 0;
      dirent* ent = ::readdir(d);
      if (!ent) {
        if (errno != 0) return core::err(os_text(errno));
        return {};
      }
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      rel.push_back(name);
      auto done = entry(::dirfd(d), name, rel);
      // Popped before the result is looked at, so `rel` is restored on failure too.
      rel.pop_back();
      if (!done) return done;
    }
  }

  // Decides on one entry, and the order of the tests matters. Silent exclusions by name come
  // first, so an excluded folder is never entered and nothing below it can warn. Links come next,
  // then names import could not restore, then the type. A link with an unportable name therefore
  // gives only the link warning.
  core::Result<void> entry(int dir, const std::string& name, std::vector<std::string>& rel) {
    const std::string rel_text = joined(rel);
    if (is_bridge_auth_path(rel_text) || is_rdp_policy_file(rel_text)) return {};
    // Only the first component is compared, so "Cache" at the top is left out while "notes/cache"
    // is carried.
    const std::string top = core::ascii_lower(rel.front());
    if (top == "cache" || top == "edge-profile" || top == ".migration-backups") return {};
    // Parent folders passed this same test, so from here on `rel_text` is valid UTF-8 throughout.
    // The warnings rely on that, because the JSON dump of the result throws on anything else.
    if (!core::is_valid_utf8(name)) return {};
    const std::string lower = core::ascii_lower(name);
    if (is_storage_key_file(lower) || lower.starts_with("app.log") || lower.ends_with(".tmp") || lower == "lock" ||
        lower == "credentials_v2.enc" || lower == "credentials.enc")
      return {};

    struct stat st {};
    // Looks at the entry itself rather than a link's target; otherwise a dangling link would fail
    // the whole walk instead of giving a warning.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return core::err(os_text(errno));
    if (S_ISLNK(st.st_mode)) {
      warnings.push_back(std::string(kLinkLeftOutText) + rel_text);
      return {};
    }
    // For a folder, this one warning stands for its whole subtree, which is not entered.
    if (name.find('\\') != std::string::npos || !check_migration_path(rel_text)) {
      warnings.push_back(std::string(kUnportablePathLeftOutText) + rel_text);
      return {};
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the stat, so the
      // walk cannot leave the root. The descriptor passes to folder, which closes it.
      int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return core::err(fmt::format("Failed to read {}: {}", full(rel).string(), os_text(errno)));
      return folder(sub, rel);
    }
    if (!S_ISREG(st.st_mode)) {
      warnings.push_back(std::string(kSpecialFileLeftOutText) + rel_text);
      return {};
    }

    PlannedFile f;
    f.path = rel_text;
    f.components = rel;
    f.name = name;
    // Judged on the lower-cased name, so "Tokens.ENC" counts as protected as well.
    f.is_protected = lower.ends_with(".enc") || lower.ends_with(".enc.bak");
    f.size = static_cast<std::uint64_t>(st.st_size);
    files.push_back(std::move(f));
    return {};
  }
};

// The root is opened without O_NOFOLLOW, so the data folder itself may be a link; only links below
// it are left out. The walk starts with an empty `rel`, which makes an error at the first folder
// name the root.
core::Result<void> plan_data_files(const fs::path& root, std::vector<PlannedFile>& files,
                                   std::vector<std::string>& warnings) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return {};
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return core::err(fmt::format("Failed to read {}: {}", root.string(), os_text(errno)));
  Walk walk{root, files, warnings};
  std::vector<std::string> rel;
  return walk.folder(dir, rel);
}

// Reads a planned file into `e`, through the folders the walk went (a folder replaced
// by a link since is not followed). Answers false, with the warning added, for a
// protected file the key does not open.
core::Result<bool> load_planned(const fs::path& root, const StorageKeySource& key, const PlannedFile& f,
                                MigrationEntry& e, std::vector<std::string>& warnings,
                                std::uint64_t cap = std::numeric_limits<std::uint64_t>::max() - 1) {
  fs::path full = root;
  for (const auto& c : f.components) full /= c;
  const auto failed = [&](int error) {
    return core::err(fmt::format("Failed to read {}: {}", full.string(), os_text(error)));
  };
  core::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failed(errno);
  // Opens every component but the last, each relative to the one before. For {"a", "b", "c.enc"}
  // it opens a, then b inside it, and c.enc is read from b. A file directly in the root skips the
  // loop.
  for (std::size_t i = 0; i + 1 < f.components.size(); ++i) {
    core::UniqueFd sub(::openat(dir.get(), f.components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return failed(errno);
    dir = std::move(sub);
  }
  std::vector<std::uint8_t> bytes;
  int error = 0;
  if (!read_regular_at(dir.get(), f.name.c_str(), bytes, error, cap)) return failed(error);
  e.path = f.path;
  e.components = f.components;
  e.is_protected = f.is_protected;
  if (f.is_protected) {
    // The raw bytes are wiped whether or not decryption worked. A file the key does not open is
    // answered with false, not an error, so the export goes on without it.
    auto plain = decrypt_store_data(key, bytes);
    core::wipe(bytes);
    if (!plain) {
      warnings.push_back(std::string(kUndecryptableLeftOutText) + f.path);
      return false;
    }
    e.data = core::WipedBytes(std::move(plain.value()));
  } else {
    e.data = core::WipedBytes(std::move(bytes));
  }
  return true;
}

// The fewest bytes a planned file can carry: a protected file's plaintext is its size
// less the envelope's overhead, or the larger overhead of the legacy format.
std::uint64_t least_carried(const PlannedFile& f) {
  // Unprotected files are carried byte for byte, so their size is exact.
  if (!f.is_protected) return f.size;
  // The result is a lower bound, so the check before reading never refuses a protected file that
  // would have fitted. The comparison keeps the unsigned subtraction from wrapping for files
  // shorter than the overhead.
  return f.size > kLegacyMinLen ? f.size - kLegacyMinLen : 0;
}

std::string known_or_unknown(std::string s) {
  return s.empty() || !core::is_valid_utf8(s) ? std::string("unknown") : s;
}

// Text wiped when dropped: the manifest carries the front end's settings.
struct WipedText {
  std::string text;
  ~WipedText() { core::wipe(text); }
};

}  // namespace

// ordered_json keeps the order of insertion, where plain nlohmann::json would sort the keys. The
// dump throws on text that is not UTF-8, so `path` must already have gone through lossy_utf8.
std::string export_result_json(const MigrationExportResult& r) {
  nlohmann::ordered_json j;
  j["path"] = r.path;
  j["portableFiles"] = r.portable_files;
  j["protectedFiles"] = r.protected_files;
  j["sourceBytes"] = r.source_bytes;
  j["warnings"] = r.warnings;
  return j.dump();
}

// Works on the text of the path. For "/tmp/backup.zip/" the trailing slash goes, the name starts
// at 5 and its dot is at 6, so the first 12 characters, "/tmp/backup.", are kept and "hvm" is
// added. A name ending in a dot works the same way: "backup." becomes "backup.hvm".
fs::path with_migration_extension(const fs::path& path) {
  std::string text = path.native();
  std::size_t end = text.size();
  while (end > 1 && text[end - 1] == '/') --end;
  text.resize(end);
  if (text.empty()) return path;
  std::size_t name_at = text.rfind('/');
  name_at = name_at == std::string::npos ? 0 : name_at + 1;
  std::string_view name = std::string_view(text).substr(name_at);
  // "/", "." and ".." have no file name to extend and come back unchanged.
  if (name.empty() || name == "." || name == "..") return path;
  std::size_t dot = name.rfind('.');
  // A dot at the very start marks a hidden file, not an extension, so the new extension is
  // appended.
  if (dot == std::string_view::npos || dot == 0) return fs::path(text + "." + std::string(kMigrationExtension));
  if (name.substr(dot + 1) == kMigrationExtension) return fs::path(text);
  return fs::path(text.substr(0, name_at + dot + 1) + std::string(kMigrationExtension));
}

// Applies no size limits. On failure, `files` keeps the entries loaded before it.
core::Result<void> collect_data_files(const fs::path& root, const StorageKeySource& key,
                                      std::vector<MigrationEntry>& files, std::vector<std::string>& warnings) {
  std::vector<PlannedFile> planned;
  if (auto walked = plan_data_files(root, planned, warnings); !walked) return walked;
  for (const PlannedFile& f : planned) {
    MigrationEntry e;
    auto loaded = load_planned(root, key, f, e, warnings);
    if (!loaded) return core::err(loaded.error());
    if (*loaded) files.push_back(std::move(e));
  }
  return {};
}

core::Result<MigrationExportResult> build_migration_archive(const fs::path& path, std::string_view password,
                                                            const std::map<std::string, std::string>& local_storage,
                                                            const MigrationEnvironment& env) {
  const fs::path target = with_migration_extension(path);

  std::vector<PlannedFile> planned;
  std::vector<std::string> warnings;
  if (auto walked = plan_data_files(env.data_dir, planned, warnings); !walked) return core::err(walked.error());

  MigrationManifest manifest;
  manifest.app_version = HALVANE_VERSION;
  manifest.exported_at = core::rfc3339_utc(std::chrono::system_clock::now());
  manifest.source_hostname = known_or_unknown(platform::host_name());
  manifest.source_username = known_or_unknown(platform::user_name());
  manifest.local_storage = local_storage;
  // The keys are erased from the manifest's own copy; the caller's map is untouched.
  for (std::string_view k : kLocalStorageKeysNotExported) manifest.local_storage.erase(std::string(k));
  manifest.excluded_runtime_state.assign(kExcludedRuntimeState.begin(), kExcludedRuntimeState.end());
  // Serialized before the limits are checked, because its length counts towards the total.
  WipedText manifest_text{manifest_to_json(manifest)};

  MigrationExportResult result;
  result.path = core::lossy_utf8(target.native());

  // Import refuses these archives whole; better to say so now than on the other PC.
  // The sizes the walk saw decide first, before any file is read: a huge file is
  // refused without being loaded.
  const MigrationLimits& lim = env.limits;
  const auto entry_refused = [&](const std::string& path, std::uint64_t size) {
    return core::err(fmt::format("Migration export refused: {} is {} bytes; import accepts at most {} bytes per file",
                                 path, size, lim.entry));
  };
  const auto total_refused = [&](std::uint64_t size) {
    return core::err(fmt::format(
        "Migration export refused: the files and the manifest come to {} bytes; import accepts at most {} bytes in all",
        size, lim.unpacked));
  };
  // Starts at the manifest's size because import counts the manifest in its total too. With a
  // limit of 1000, a manifest of 200 and files of 500 and 400, the sum is 1100 and the export is
  // refused.
  std::uint64_t least_unpacked = manifest_text.text.size();
  for (const PlannedFile& f : planned) {
    if (least_carried(f) > lim.entry) return entry_refused(f.path, least_carried(f));
    least_unpacked += least_carried(f);
  }
  if (manifest_text.text.size() > lim.manifest)
    return core::err(fmt::format("Migration export refused: the manifest is {} bytes; import accepts at most {} bytes",
                                 manifest_text.text.size(), lim.manifest));
  if (least_unpacked > lim.unpacked) return total_refused(least_unpacked);

  // One entry in memory at a time: each is read, checked, packed and dropped.
  const std::uint64_t body_limit = lim.archive - kMigrationHeaderSize - kMigrationTagSize;
  // The body's limit is the archive limit less the header and tag that sealing adds.
  detail::ZipWriter zip(body_limit);
  // Turns a writer failure into the refusal text only when the size limit caused it; other errors
  // pass through as they are.
  const auto packed = [&](core::Result<void> added) -> core::Result<void> {
    if (added || !zip.too_large()) return added;
    return core::err(fmt::format(
        "Migration export refused: the archive would be larger than {} bytes, which import does not accept",
        lim.archive));
  };
  if (auto added = packed(zip.add(kManifestEntryName, as_bytes(manifest_text.text))); !added)
    return core::err(added.error());
  // Counted afresh from the bytes really read, since the first sum used sizes that may have
  // changed and lower bounds.
  std::uint64_t unpacked = manifest_text.text.size();
  for (const PlannedFile& f : planned) {
    MigrationEntry e;
    // Read no further than a file that is refused anyway: its size may have grown.
    auto loaded = load_planned(env.data_dir, env.key, f, e, warnings, lim.entry + kLegacyMinLen);
    if (!loaded) return core::err(loaded.error());
    if (!*loaded) continue;
    // For a protected file this is the plaintext's size, which is also what import measures after
    // inflating.
    const std::uint64_t size = e.data.get().size();
    if (size > lim.entry) return entry_refused(e.path, size);
    unpacked += size;
    if (unpacked > lim.unpacked) return total_refused(unpacked);
    (e.is_protected ? result.protected_files : result.portable_files) += 1;
    // Unlike `unpacked`, this leaves out the manifest.
    result.source_bytes += size;
    if (auto added = packed(zip.add(e.entry_name(), e.data.get())); !added) return core::err(added.error());
  }
  // Moved only now, because loading the files can still add warnings.
  result.warnings = std::move(warnings);
  auto body = zip.finish();
  // The failure goes through `packed` so that passing the limit in this last step reads the same
  // as passing it in add.
  if (!body) return core::err(packed(core::err(body.error())).error());

  auto sealed = seal_migration_archive(password, body->get());
  if (!sealed) return core::err(sealed.error());
  if (auto written = core::write_file_atomic(target, std::span<const std::uint8_t>(*sealed)); !written)
    return core::err(written.error());
  return result;
}

}  // namespace halvane::store
