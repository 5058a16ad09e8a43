/*
 * Recovers old connector settings and manually added instances from environment variables and from
 * the embedded browser's storage files. The files are searched as plain text for known key names,
 * not opened as a database, so a value is whatever plausible text follows its key. Settings take
 * the first acceptable value, the environment before the files. Instances are gathered from all
 * files first, then filtered and reduced to one per id. Nothing is cached, so each call reads the
 * files again.
 */
#include "store/legacy_settings.h"

#include "core/json/record.h"
#include "core/legacy_names.h"
#include "store/manual_instances.h"
#include "core/text.h"
#include "core/white_space.h"
#include "platform/known_folders.h"
#include "store/manual_instances.h"
#include "store/whole_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>

namespace halvane::store {

namespace fs = std::filesystem;

namespace {

// How far past a key name a value is looked for, in characters; anything beyond is not found.
constexpr std::size_t kWindowChars = 160;

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '=' || c == '~';
}

// Takes "000003.log" but not ".log", whose only dot is at the start; the extension must be lower
// case.
bool is_storage_file(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext == "ldb" || ext == "log";
}

// Calls fn(storage text) for every storage file of the folders, in listing order.
void each_storage_text(const std::vector<fs::path>& folders, const std::function<void(const std::string&)>& fn) {
  for (const fs::path& folder : folders) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
    // Folders that cannot be opened are passed over, as are unreadable files below, so a search
    // never fails as a whole.
    if (!d) continue;
    while (dirent* ent = ::readdir(d.get())) {
      const std::string name = ent->d_name;
      if (!is_storage_file(name)) continue;
      const fs::path path = folder / name;
      // Only regular files: a FIFO or a device could block the read or never end.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto file = detail::read_whole_file(path, /*follow_links=*/false);
      if (file.error != 0) continue;
      // The files are binary; replacing invalid sequences gives the searches valid UTF-8 to work
      // on.
      fn(core::lossy_utf8(std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size())));
    }
  }
}

// A blank variable gives an empty string, not nothing, so callers must check the content as well.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(core::trim_white_space(v));
}

// Decodes whole code points, so that spaces and control characters beyond ASCII are caught too;
// next_code_point moves `i`.
bool has_control_or_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = core::next_code_point(s, i);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || core::is_white_space(cp)) return true;
  }
  return false;
}

std::optional<std::string> url_in_window(std::string_view window) {
  for (std::string_view scheme : {std::string_view("ws://"), std::string_view("wss://")}) {
    std::size_t at = window.find(scheme);
    if (at == std::string_view::npos) continue;
    std::size_t end = at;
    while (end < window.size() && window[end] >= 0x21 && window[end] <= 0x7E) ++end;
    return std::string(window.substr(at, end - at));
  }
  return std::nullopt;
}

bool digits_and_dots(std::string_view run) {
  for (char c : run)
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  return true;
}

// A run that holds "token" is a key name (connectorAuthToken itself, or the next key),
// never the stored token.
bool token_candidate(std::string_view run) { return core::ascii_lower(run).find("token") == std::string::npos; }

// Takes the first run of 16 or more characters that is neither a plain number such as a long
// timestamp nor a key name.
std::optional<std::string> token_in_window(std::string_view window) {
  for (std::string_view run : split_token_runs(window))
    if (run.size() >= 16 && !digits_and_dots(run) && token_candidate(run)) return std::string(run);
  return std::nullopt;
}

// Takes the first run of 3 to 64 characters that does not look like the start of a URL. After the
// key, "\":\"desk-7\"" gives "desk-7".
std::optional<std::string> display_id_in_window(std::string_view window) {
  for (std::string_view run : split_token_runs(window)) {
    if (run.size() < 3 || run.size() > 64) continue;
    std::string lower = core::ascii_lower(run);
    if (lower.starts_with("http") || lower.starts_with("ws")) continue;
    return std::string(run);
  }
  return std::nullopt;
}

// Moves on to the next occurrence of the key when one has nothing usable after it.
template <class Find>
std::optional<std::string> first_in_windows(const std::string& text, std::string_view key, Find find) {
  for (const std::string& w : legacy_value_windows(text, key))
    if (auto v = find(w)) return v;
  return std::nullopt;
}

// The "]" that closes the array opening at text[open], counting brackets outside JSON
// strings only; npos when the text ends first.
std::size_t closing_bracket(std::string_view text, std::size_t open) {
  // In ["a]",[1]] the quoted bracket is ignored, the depth goes 1, 2, 1, 0 and the result is index
  // 9.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

bool blank(std::string_view s) { return core::trim_white_space(s).empty(); }

}  // namespace

// The folder is not checked for existence; each_storage_text skips it when it cannot be opened.
std::vector<fs::path> webview_local_storage_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) return {};
  return {*base / legacy::kAppIdentifier / "EBWebView" / "Default" / "Local Storage" / "leveldb"};
}

std::vector<std::string> legacy_value_windows(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  // An empty key would match at the same place for ever and the loop below would not end.
  if (key.empty()) return out;
  std::size_t at = 0;
  for (;;) {
    std::size_t hit = text.find(key, at);
    if (hit == std::string_view::npos) return out;
    // The search resumes right after the key, not after the window, so a key repeated within 160
    // characters gets its own, overlapping window.
    at = hit + key.size();
    out.emplace_back(core::first_chars(text.substr(at), kWindowChars));
  }
}

// The runs are views into `text`, which must outlive them.
std::vector<std::string_view> split_token_runs(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !token_char(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && token_char(text[i])) ++i;
    // Separators at the end of the text would otherwise add an empty run.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

LegacyConnectorSettings discover_legacy_connector_settings(const std::vector<fs::path>& folders) {
  LegacyConnectorSettings s;
  // A variable that fails its check leaves the field empty, so the storage files may still supply
  // it.
  if (auto v = env_text("VYR_CONNECTOR_GATEWAY_URL"); v && (v->starts_with("ws://") || v->starts_with("wss://")))
    s.gateway_url = std::move(v);
  if (auto v = env_text("VYR_CONNECTOR_AUTH_TOKEN"); v && v->size() >= 16) {
    const std::string lower = core::ascii_lower(*v);
    // Refuses a URL put in the token variable by mistake; the comparison uses the lower-cased
    // copy, while the value keeps its case.
    const bool url = lower.starts_with("ws://") || lower.starts_with("wss://") || lower.starts_with("http://") ||
                     lower.starts_with("https://");
    if (!url && !has_control_or_space(*v)) s.auth_token = std::move(v);
  }
  if (auto v = env_text("VYR_CONNECTOR_DISPLAY_ID"); v && !v->empty()) s.display_id = std::move(v);
  // These must be set before the scan, since afterwards a filled field no longer tells where its
  // value came from.
  s.gateway_url_from_env = s.gateway_url.has_value();
  s.auth_token_from_env = s.auth_token.has_value();
  s.display_id_from_env = s.display_id.has_value();

  each_storage_text(folders, [&](const std::string& text) {
    // Each field is filled once, so the first file in listing order that has a value wins, and the
    // three may come from different files.
    if (!s.gateway_url) s.gateway_url = first_in_windows(text, kLegacyGatewayUrlKey, url_in_window);
    if (!s.auth_token) s.auth_token = first_in_windows(text, kLegacyAuthTokenKey, token_in_window);
    if (!s.display_id) s.display_id = first_in_windows(text, kLegacyDisplayIdKey, display_id_in_window);
  });
  return s;
}

// A setting that was not found is written as null, so the key is present either way.
std::string legacy_connector_settings_json(const LegacyConnectorSettings& s) {
  const auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["gatewayUrl"] = opt(s.gateway_url);
  j["authToken"] = opt(s.auth_token);
  j["displayId"] = opt(s.display_id);
  j["gatewayUrlFromEnv"] = s.gateway_url_from_env;
  j["authTokenFromEnv"] = s.auth_token_from_env;
  j["displayIdFromEnv"] = s.display_id_from_env;
  return j.dump();
}

std::string discover_legacy_manual_instances_json(const std::vector<fs::path>& folders) {
  std::vector<ManualInstance> found;
  each_storage_text(folders, [&](const std::string& text) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t key = text.find(kLegacyManualInstancesKey, pos);
      // Leaves only the lambda; the search goes on with the next file.
      if (key == std::string::npos) return;
      std::size_t open = text.find('[', key + kLegacyManualInstancesKey.size());
      if (open == std::string::npos) return;
      std::size_t close = closing_bracket(text, open);
      if (close == std::string::npos) {
        // The array has no end, perhaps because it was cut off or a quote is unbalanced. The
        // search goes on just behind its bracket, so a later copy of the key is still found.
        pos = open + 1;
        continue;
      }
      auto records = core::json::read_text<std::vector<ManualInstance>>(
          std::string_view(text).substr(open, close - open + 1));
      // An array that does not read as a whole adds nothing, but later ones are still tried.
      if (records) found.insert(found.end(), records->begin(), records->end());
      // Resumes behind the array, so that its contents are not searched for the key.
      pos = close + 1;
    }
  });

  std::vector<ManualInstance> kept;
  std::set<std::string> ids;
  for (auto& r : found) {
    // Must come before the id is recorded: an incomplete record with id "a" would otherwise block
    // a later complete one.
    if (blank(r.id) || blank(r.name) || blank(r.ip)) continue;
    // The same list may occur in several files or several times in one; the first complete record
    // of an id is kept.
    if (!ids.insert(r.id).second) continue;
    kept.push_back(std::move(r));
  }
  return core::json::to_compact(kept);
}

}  // namespace halvane::store
