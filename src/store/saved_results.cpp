/*
 * Keeps scan results as JSON files, one for each cloud type, region and tenant, so a later save
 * for the same three replaces the earlier one. Saving builds the file name from cleaned parts and
 * streams the text into it. The listings read the folder afresh each time and hand out file paths;
 * when such a path comes back for reading or deleting, resolve_result_file first reduces it to a
 * name in the results folder. Nothing is held in memory between calls.
 */
#include "store/saved_results.h"

#include "core/atomic_file.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "core/time_text.h"
#include "core/white_space.h"
#include "model/record_json.h"
#include "store/store_files.h"
#include "store/whole_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace halvane::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = legacy::kStorageCommandsLog;

// The text after the last "." of a file name; none for a name whose only "." leads.
std::string_view extension_of(std::string_view name) {
  // "a.tar.json" gives "json", and "a." gives an empty text. Case is kept, so callers comparing
  // with "json" pass over "a.JSON".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Compares whole path components, not characters: "/data/results2" is not inside "/data/results",
// though it starts with the same text. A path equal to `dir` counts as inside. Links and ".." are
// not resolved here, so both paths must already be canonical.
bool is_inside(const fs::path& dir, const fs::path& p) {
  auto d = dir.begin(), e = dir.end();
  auto q = p.begin();
  for (; d != e; ++d, ++q)
    if (q == p.end() || *d != *q) return false;
  return true;
}

}  // namespace

fs::path results_dir_path() { return app_data_dir() / kResultsFolderName; }

core::Result<fs::path> ensure_results_dir() {
  const fs::path data = app_data_dir();
  if (auto made = ensure_data_dir(data); !made) return core::err(made.error());
  if (auto made = core::create_private_directories(data / kResultsFolderName); !made) return core::err(made.error());
  std::error_code ec;
  // Comes after the creation, since canonical() fails on a missing path. resolve_result_file
  // compares canonical files with this form, and a data folder reached through a link would not
  // match otherwise.
  fs::path canonical = fs::canonical(data / kResultsFolderName, ec);
  if (ec) return core::err(ec.message());
  return canonical;
}

std::string sanitize_file_name_part(std::string_view text) {
  std::string out;
  // Counts characters rather than bytes, as does the limit of 80; each one adds a single byte to
  // `out`.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < 80; ++count) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                        b == '.' || b == '_';
      out.push_back(keep ? static_cast<char>(b) : '_');
      ++i;
      continue;
    }
    // One underscore per character, whatever its length in bytes.
    std::size_t n = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    out.push_back('_');
    // The length comes from the lead byte alone, and a stray continuation byte counts as 1. The
    // minimum keeps `i` within the text when the last character is cut short.
    i += std::min(n, text.size() - i);
  }
  // Only outer underscores are trimmed, after the cut to 80. "é-1" becomes "_-1" and then "-1"; a
  // text of blanks becomes underscores alone and ends as "tenant", whichever part of the name it
  // was meant for.
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "tenant";
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

std::string result_file_name(const model::CheckMetadata& m) {
  // Cloud type "Cloud A", region "EU-1" and tenant "T 9" give "cloud_a_eu-1_T_9.json". The tenant
  // keeps its case, so "t 9" gets a file of its own.
  return sanitize_file_name_part(core::ascii_lower(m.cloud_type)) + "_" + sanitize_file_name_part(core::ascii_lower(m.region)) +
         "_" + sanitize_file_name_part(m.tenant_id) + ".json";
}

core::Result<std::string> save_result_file(const model::CheckMetadata& metadata, const model::AnalysisView& analysis) {
  auto dir = ensure_results_dir();
  if (!dir) return core::err(dir.error());
  const fs::path path = *dir / result_file_name(metadata);
  // The text goes into the temporary file piece by piece as it is written: a large
  // project's is hundreds of MB, and holding it whole would double the memory a scan
  // needs. Atomic: a link planted at the name is replaced, never followed, and a write
  // that fails leaves the file that was there.
  auto written = core::write_file_atomic_with(path, [&](int fd) {
    // The piece writer learns only whether to go on, so the error code is carried out through this
    // variable: the first failed piece stores it and stops the writing, and the outer lambda hands
    // it to the atomic writer.
    int error = 0;
    model::write_saved_result_pieces(metadata, analysis, [&](std::string_view piece) {
      error = core::write_all(fd, piece);
      return error == 0;
    });
    return error;
  });
  if (!written) return core::err(written.error());
  return core::lossy_utf8(path.string());
}

core::Result<std::vector<SavedCheckEntry>> list_result_files() {
  const fs::path dir = results_dir_path();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::vector<SavedCheckEntry>{};
  DIR* d = ::opendir(dir.c_str());
  if (!d) return core::err(std::strerror(errno));
  std::vector<SavedCheckEntry> out;
  for (;;) {
    // readdir() returns null both at the end and on failure, and only errno tells them apart. It
    // is cleared on each round because the file reading below may have set it.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      // Copied at once, as closedir() may change errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return core::err(std::strerror(err));
      break;
    }
    const std::string_view name = e->d_name;
    if (extension_of(name) != "json") continue;
    const fs::path path = dir / std::string(name);
    auto file = detail::read_whole_file(path);
    if (file.error != 0) continue;
    const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    if (!core::is_valid_utf8(text)) continue;
    auto saved = model::parse_saved_result(text);
    if (!saved) continue;
    out.push_back({core::lossy_utf8(path.string()), std::move(saved->metadata)});
  }
  std::stable_sort(out.begin(), out.end(), [](const SavedCheckEntry& a, const SavedCheckEntry& b) {
    // Text order equals time order only while the timestamps share one layout and time zone. The
    // stable sort keeps the folder's order among equal ones.
    return a.metadata.timestamp > b.metadata.timestamp;
  });
  return out;
}

core::Result<fs::path> resolve_result_file(std::string_view filepath) {
  auto dir = ensure_results_dir();
  if (!dir) return core::err(dir.error());
  // Only the last component counts; both separators are honoured, so a path written
  // for either platform gives the same name.
  std::string_view name;
  std::size_t at = 0;
  while (at <= filepath.size()) {
    const auto sep = filepath.find_first_of("/\\", at);
    const std::string_view part = filepath.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at);
    // Empty parts and "." leave the earlier name standing, so "old\\a.json" and "x/a.json/" both
    // give "a.json". A ".." does replace it, which is why "a.json/.." is refused below.
    if (!part.empty() && part != ".") name = part;
    if (sep == std::string_view::npos) break;
    at = sep + 1;
  }
  if (name.empty() || name == "..") return core::err(std::string(kInvalidResultPathText));
  const fs::path joined = *dir / std::string(name);
  if (extension_of(name) != "json") return core::err(std::string(kInvalidResultExtensionText));
  std::error_code ec;
  const fs::path canonical = fs::canonical(joined, ec);
  // A file that does not exist has no canonical form. The joined path is answered instead, so a
  // delete can report false and a read can give the system's error; as `name` is a single
  // component, it still lies directly in the folder.
  if (ec) return joined;
  if (!is_inside(*dir, canonical)) return core::err(std::string(kResultOutsideFolderText));
  return canonical;
}

std::string saved_check_entry_json(const SavedCheckEntry& entry) {
  std::string out;
  core::json::CompactObject obj(out);
  obj.entry("filepath").string(entry.filepath);
  model::write_metadata_entry(obj, entry.metadata);
  obj.close();
  return out;
}

core::Result<std::string> list_saved_checks() {
  auto list = list_result_files();
  if (!list) return core::err(list.error());
  std::string out = "[";
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) out += ',';
    out += saved_check_entry_json((*list)[i]);
  }
  return out + "]";
}

core::Result<std::string> get_tenant_groups() {
  auto list = list_result_files();
  if (!list) return core::err(list.error());
  // A vector instead of a map keeps the groups in order of first appearance. The list comes newest
  // first, so the group with the newest result leads, and each group is newest first as well. The
  // pointers refer into `*list`, which must stay unchanged until the reply is built.
  std::vector<std::pair<std::string, std::vector<const SavedCheckEntry*>>> groups;
  for (const auto& e : *list) {
    // Cloud type " Alpha", region "EU" and tenant "T1 " give "alpha:eu:T1", so files whose
    // metadata differ only in outer blanks, or in the case of the first two, share a group.
    const std::string key = core::ascii_lower(core::trim_white_space(e.metadata.cloud_type)) + ":" +
                            core::ascii_lower(core::trim_white_space(e.metadata.region)) + ":" +
                            std::string(core::trim_white_space(e.metadata.tenant_id));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) it = groups.insert(groups.end(), {key, {}});
    it->second.push_back(&e);
  }
  std::string out;
  core::json::CompactObject obj(out);
  for (const auto& [key, entries] : groups) {
    auto& w = obj.entry(key);
    // The entries are finished JSON texts, so the array around them is written straight into the
    // output; the string writer would quote and escape them.
    w.out().push_back('[');
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) w.out() += ',';
      w.out() += saved_check_entry_json(*entries[i]);
    }
    w.out().push_back(']');
  }
  obj.close();
  return out;
}

core::Result<model::SavedResult> read_saved_result(std::string_view filepath) {
  auto path = resolve_result_file(filepath);
  if (!path) return core::err(path.error());
  auto file = detail::read_whole_file(*path);
  if (file.error != 0) return core::err(file.error_text());
  const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  if (!core::is_valid_utf8(text)) return core::err("stream did not contain valid UTF-8");
  return model::parse_saved_result(text);
}

std::string saved_result_reply_json(const model::SavedResult& saved) {
  return model::scan_reply_json(saved.metadata, saved.result);
}

core::Result<bool> delete_saved_result(std::string_view filepath) {
  auto path = resolve_result_file(filepath);
  if (!path) return core::err(path.error());
  struct stat st {};
  // A file that is already gone is an answer, not a failure: a second delete of the same path
  // gives false.
  if (::stat(path->c_str(), &st) != 0) return false;
  if (::unlink(path->c_str()) != 0) return core::err(std::strerror(errno));
  return true;
}

core::Result<std::string> save_current_analysis(const std::optional<model::SignedInProject>& session,
                                                const model::AnalysisSnapshot* analysis) {
  if (!session) return core::err(std::string(kNoSessionText));
  if (!analysis) return core::err(std::string(kNoAnalysisText));
  model::CheckMetadata m;
  m.tenant_id = session->tenant_id;
  m.project_name = session->project_name;
  m.region = session->region;
  m.cloud_type = session->cloud_type;
  m.timestamp = core::rfc3339_utc(std::chrono::system_clock::now());
  m.console_url.clear();
  m.app_version = std::string(model::kSavedLayoutVersion);
  auto path = save_result_file(m, *analysis);
  if (!path) return core::err(path.error());
  log::info(kLogTarget, "[storage] saved current analysis tenant={} file={}", m.tenant_id, *path);
  // `m` is moved from here, so the log line that uses its tenant has to come before.
  return saved_check_entry_json(SavedCheckEntry{*path, std::move(m)});
}

}  // namespace halvane::store
