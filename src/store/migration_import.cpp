/*
 * Restores a sealed archive into the data folder in two phases. The read phase opens the file,
 * inflates every entry within the limits and checks each path, all in memory, so an archive
 * refused there leaves the data folder untouched. The write phase backs up the files about to be
 * replaced, encrypts protected entries with this PC's key and writes each target atomically.
 * import_migration_task runs both phases in the calling thread, while import_migration_locked runs
 * them on the pool and takes the store file locks in between. The MigrationArchive handed from one
 * phase to the other is used up by the second.
 */
#include "store/migration_import.h"

#include "core/atomic_file.h"
#include "core/posix_file.h"
#include "core/runtime.h"
#include "core/text.h"
#include "store/migration_zip.h"
#include "store/store_files.h"
#include "store/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>

namespace halvane::store {

namespace fs = std::filesystem;

namespace {

std::string os_text(int code) { return std::strerror(code); }

// Joins at most `count` components, which lets callers ask for a parent folder: {"a", "b", "c"}
// with 2 gives base/a/b.
fs::path below(const fs::path& base, const std::vector<std::string>& components, std::size_t count) {
  fs::path p = base;
  for (std::size_t i = 0; i < count && i < components.size(); ++i) p /= components[i];
  return p;
}

// The first folder on the way from `base` to the entry (its last component excluded)
// that is a symbolic link, if any. A folder that does not exist yet is no link.
std::optional<fs::path> linked_folder_on_way(const fs::path& base, const std::vector<std::string>& components) {
  // For {"a", "b", "c"} this looks at base/a and base/a/b. `base` itself is not examined, and an
  // entry directly below it has no folder on the way.
  for (std::size_t n = 1; n < components.size(); ++n) {
    fs::path p = below(base, components, n);
    struct stat st {};
    // Once one folder is missing nothing deeper can exist, so the search can stop.
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return p;
  }
  return std::nullopt;
}

// Eight digits, a dash and six digits in local time. The same stamp can come twice, within one
// second or when clocks are set back, so callers must cope with a name that is taken.
std::string local_stamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

// One refused entry refuses the whole archive. `total` counts inflated bytes, the manifest's
// included, and stays at or below limits.unpacked after each round.
core::Result<MigrationArchive> read_migration_archive(std::span<const std::uint8_t> zip_body,
                                                      const MigrationLimits& limits) {
  auto opened = detail::ZipReader::open(zip_body);
  if (!opened) return core::err(opened.error());
  const detail::ZipReader& zip = opened.value();

  MigrationArchive out;
  bool have_manifest = false;
  std::uint64_t total = 0;
  const std::uint64_t count = zip.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto info = zip.info(i);
    if (!info) return core::err(info.error());
    const std::string& name = info->name;
    const bool is_manifest = name == kManifestEntryName;
    // Entries with such names are never inflated, whatever size they declare.
    const bool folder_name = name.ends_with("/") || name.ends_with("\\");

    core::WipedBytes data;
    if (!folder_name) {
      const std::uint64_t limit = is_manifest ? limits.manifest : limits.entry;
      // Refuses by the declared size first, which costs no inflating.
      if (info->declared > limit) return core::err("Migration entry is too large: " + name);
      // The declared size is only a hint: stop inflating once a limit is passed.
      const std::uint64_t cap = std::min(limit, limits.unpacked - total);
      // The subtraction behind `cap` cannot wrap, because `total` never exceeds the limit here.
      // With an unpacked limit of 1000, 900 used and an entry limit of 300, the cap is 100.
      auto read = zip.read(i, info->declared, cap);
      if (!read) return core::err(read.error());
      if (read->over_cap) {
        // Works out which limit was passed. With 900 of 1000 used, 101 inflated bytes break the
        // total; with an entry limit of 50, 51 bytes make only 951, so the entry is to blame.
        if (total + read->data.get().size() > limits.unpacked)
          return core::err("이관 파일의 압축 해제 크기가 제한을 초과합니다.");
        if (is_manifest) return core::err("Migration manifest is too large");
        return core::err("Migration entry is too large: " + name);
      }
      data = std::move(read->data);
    }
    const std::size_t size = data.get().size();
    // Folder entries ending in "/" carry nothing and are dropped before the prefix check. Folders
    // are created from the files' own paths.
    if (size == 0 && name.ends_with("/")) continue;
    total += size;
    if (total > limits.unpacked) return core::err("이관 파일의 압축 해제 크기가 제한을 초과합니다.");

    if (is_manifest) {
      if (size > limits.manifest) return core::err("Migration manifest is too large");
      const auto& bytes = data.get();
      auto manifest = parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!manifest) return core::err("Invalid migration manifest: " + manifest.error());
      out.manifest = std::move(manifest.value());
      have_manifest = true;
      continue;
    }

    // The prefix alone decides whether an entry is protected; the file's extension plays no part.
    // What follows the prefix is the path relative to the data folder.
    MigrationEntry entry;
    if (name.starts_with(kPortablePrefix)) {
      entry.path = name.substr(kPortablePrefix.size());
    } else if (name.starts_with(kProtectedPrefix)) {
      entry.path = name.substr(kProtectedPrefix.size());
      entry.is_protected = true;
    } else {
      return core::err("Unknown migration archive entry: " + name);
    }
    auto components = check_migration_path(entry.path);
    if (!components) return core::err(components.error());
    // Export leaves these paths out by the same two tests, so an archive it wrote does not trip
    // them.
    if (is_bridge_auth_path(entry.path)) return core::err("Migration archives cannot contain runtime bridge credentials");
    if (is_rdp_policy_file(entry.path)) return core::err("Migration archives cannot grant local RDP permissions");
    entry.components = std::move(components.value());
    entry.data = std::move(data);
    out.entries.push_back(std::move(entry));
  }
  // Checked after the loop, so the manifest may stand anywhere in the zip.
  if (!have_manifest) return core::err("이관 파일에 manifest가 없습니다.");
  if (out.manifest.format_version != kMigrationFormatVersion)
    return core::err(fmt::format("지원하지 않는 이관 파일 버전입니다: {}", out.manifest.format_version));
  return out;
}

// Copies each file that an entry would replace, keeping its relative path below a new stamped
// folder. The folder is made at the first such file, so an import that replaces nothing leaves no
// empty backup and answers nullopt.
core::Result<std::optional<fs::path>> backup_existing_files(const fs::path& data_dir,
                                                            const std::vector<MigrationEntry>& entries,
                                                            std::chrono::system_clock::time_point now) {
  const fs::path root = data_dir / std::string(kBackupFolderName);
  const std::string stamp = local_stamp(now);
  std::optional<fs::path> folder;

  const auto make_folder = [&]() -> core::Result<void> {
    struct stat st {};
    // lstat sees a link at the backup root itself. It is refused, since the copies would otherwise
    // land wherever it points.
    if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return core::err(fmt::format("{}: {}", root.string(), os_text(ELOOP)));
    if (auto made = core::create_private_directories(root); !made) return made;
    // Tries the stamp, then stamp-2, stamp-3 and so on up to stamp-10000. mkdir both tests and
    // claims the name, so two imports in the same second cannot share a folder.
    for (int n = 1;; ++n) {
      fs::path candidate = root / (n == 1 ? stamp : fmt::format("{}-{}", stamp, n));
      if (::mkdir(candidate.c_str(), 0700) == 0) {
        folder = candidate;
        return {};
      }
      if (errno != EEXIST || n >= 10000) return core::err(os_text(errno));
    }
  };

  for (const MigrationEntry& e : entries) {
    // The write phase skips such an entry too, so nothing of it needs saving.
    if (linked_folder_on_way(data_dir, e.components)) continue;
    const fs::path existing = below(data_dir, e.components, e.components.size());
    struct stat st {};
    // stat follows a link at the file's own name, so a link to a regular file counts as existing.
    // Missing targets and folders are passed over.
    if (::stat(existing.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!folder) {
      if (auto made = make_folder(); !made) return core::err(made.error());
    }
    const fs::path copy = below(*folder, e.components, e.components.size());
    if (auto made = core::create_private_directories(copy.parent_path()); !made) return core::err(made.error());
    // A failed copy ends the import while every file is still in its old state, because the backup
    // runs before the first write.
    if (auto copied = core::copy_regular_file(existing, copy); !copied)
      return core::err(fmt::format("Failed to back up {} to {}: {}", existing.string(), copy.string(), copied.error()));
  }
  return folder;
}

std::string import_result_json(const MigrationImportResult& r) {
  nlohmann::ordered_json j;
  // Made an object explicitly: with no settings it must print as {}, and a default value would
  // print as null.
  nlohmann::ordered_json storage = nlohmann::ordered_json::object();
  for (const auto& [k, v] : r.local_storage) storage[k] = v;
  j["localStorage"] = std::move(storage);
  j["portableFiles"] = r.portable_files;
  j["protectedFiles"] = r.protected_files;
  j["backupPath"] = r.backup_path ? nlohmann::ordered_json(*r.backup_path) : nlohmann::ordered_json(nullptr);
  j["sourceHostname"] = r.source_hostname;
  j["sourceUsername"] = r.source_username;
  j["exportedAt"] = r.exported_at;
  j["warnings"] = r.warnings;
  return j.dump();
}

core::Result<MigrationArchive> read_migration_import(const fs::path& archive, std::string_view password,
                                                     const MigrationLimits& limits) {
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) return core::err("이관 파일을 열 수 없습니다: " + os_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > limits.archive) return core::err("이관 파일이 허용 크기를 초과합니다.");
  auto file = detail::read_whole_file(archive);
  if (file.error != 0) return core::err(file.error_text());
  // Measured again because the file may have grown since the stat.
  if (file.bytes.size() > limits.archive) return core::err("이관 파일이 허용 크기를 초과합니다.");

  auto body = open_migration_archive(file.bytes, password);
  if (!body) return core::err(body.error());
  file.bytes = {};
  return read_migration_archive(body->get(), limits);
}

// The set drops duplicates and sorts. Sorting matters: two imports that take their locks in the
// same order cannot each wait for the other. Only files directly in the data folder are named, so
// entries "b.json", "a.json" and "sub/x" give "a.json", "b.json". Storage key files are never
// written and need no lock.
std::vector<std::string> migration_import_lock_names(const MigrationArchive& archive) {
  std::set<std::string> names;
  for (const MigrationEntry& e : archive.entries)
    if (e.components.size() == 1 && !is_storage_key_file(e.components.back())) names.insert(e.components.front());
  return {names.begin(), names.end()};
}

// Takes no locks itself; a caller that shares the store files with others has to hold them.
core::Result<MigrationImportResult> import_migration_task(const fs::path& archive, std::string_view password,
                                                          const MigrationEnvironment& env) {
  auto read = read_migration_import(archive, password, env.limits);
  if (!read) return core::err(read.error());
  return write_migration_import(read.value(), env);
}

// `archive` and `env` are copied into the coroutine, but `password` is only a view, so the caller
// must keep its text alive until the read phase ends.
boost::asio::awaitable<core::Result<MigrationImportResult>> import_migration_locked(boost::asio::thread_pool& pool,
                                                                                    fs::path archive,
                                                                                    std::string_view password,
                                                                                    MigrationEnvironment env) {
  // Capturing by reference works because the coroutine stays suspended, with its locals alive,
  // until the job is done.
  auto read = co_await core::run_blocking(pool, [&] { return read_migration_import(archive, password, env.limits); });
  if (!read) co_return core::err(read.error());
  MigrationArchive& archived = read.value();
  std::vector<core::AsyncMutex::Lock> held;
  // The names are known only after the archive has been read, and waiting until then keeps the
  // slow key derivation outside the locks. Waiting for a lock suspends the coroutine rather than
  // holding a pool thread. The locks last until the write phase has finished.
  for (const std::string& name : migration_import_lock_names(archived)) held.push_back(co_await file_lock(name).lock());
  co_return co_await core::run_blocking(pool, [&] { return write_migration_import(archived, env); });
}

core::Result<MigrationImportResult> write_migration_import(MigrationArchive& archived, const MigrationEnvironment& env) {
  if (auto made = ensure_data_dir(env.data_dir); !made) return core::err(made.error());
  // Has to come before the loop, which overwrites the files being saved.
  auto backup = backup_existing_files(env.data_dir, archived.entries, std::chrono::system_clock::now());
  if (!backup) return core::err(backup.error());

  MigrationImportResult result;
  for (MigrationEntry& e : archived.entries) {
    auto components = check_migration_path(e.path);
    if (!components) return core::err(components.error());
    // The key of this PC stays in place; the entry becomes a warning and is not counted.
    if (is_storage_key_file(components->back())) {
      result.warnings.push_back(std::string(kStorageKeyNotImportedText) + e.path);
      continue;
    }
    const fs::path target = below(env.data_dir, *components, components->size());
    // Declared outside the branch because `bytes` may point into it until the write below.
    core::WipedBytes sealed;
    std::span<const std::uint8_t> bytes = e.data.get();
    if (e.is_protected) {
      // The archive carries protected files as plaintext, so they are sealed here with the local
      // key. A failure ends the import, and entries written earlier stay written.
      auto enc = encrypt_store_data(env.key, e.data.get());
      if (!enc) return core::err(fmt::format("Failed to re-encrypt {} for this PC: {}", e.path, enc.error()));
      sealed = core::WipedBytes(std::move(enc.value()));
      bytes = sealed.get();
      ++result.protected_files;
    } else {
      ++result.portable_files;
    }
    // Writing through a linked folder would put the file outside the data folder, so the entry is
    // only reported.
    if (auto link = linked_folder_on_way(env.data_dir, *components)) {
      result.warnings.push_back(
          fmt::format("{}{}{}: {}", e.path, kRestoreFailedSuffix, link->string(), os_text(ELOOP)));
      continue;
    }
    // One file that cannot be written becomes a warning, and the remaining entries are still
    // restored.
    if (auto written = core::write_file_atomic(target, bytes); !written)
      result.warnings.push_back(e.path + std::string(kRestoreFailedSuffix) + written.error());
    // Drops this entry's plaintext now instead of keeping it until the whole import ends.
    e.data = core::WipedBytes();
  }

  // The manifest's fields are moved out, so the caller must not read them from `archived`
  // afterwards.
  result.local_storage = std::move(archived.manifest.local_storage);
  result.source_hostname = std::move(archived.manifest.source_hostname);
  result.source_username = std::move(archived.manifest.source_username);
  result.exported_at = std::move(archived.manifest.exported_at);
  // Stays unset when no file was replaced, which the result's JSON shows as null.
  if (*backup) result.backup_path = core::lossy_utf8((*backup)->native());
  return result;
}

}  // namespace halvane::store
