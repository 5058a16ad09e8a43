/*
 * Keeps SSH settings in two store files, one mapping instance ids to settings and one holding the
 * defaults, each with an unencrypted legacy file behind it. A load tries the store file first,
 * then the legacy file, whose content it moves into the store. What the load learned about the
 * store file, its state and the reason for trouble, is passed on to save_store_json_over with the
 * new content. The functions ending in `_locked` take the file's lock; the others leave that to
 * their caller.
 */
#include "store/ssh_settings.h"

#include "core/secret.h"
#include "store/json_records.h"
#include "store/store_edit.h"
#include "store/store_files.h"
#include "store/whole_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace halvane::store {

namespace fs = std::filesystem;

namespace {

// The whole legacy file as text, or nothing (absent, unreadable).
std::optional<std::string> read_legacy_text(std::string_view name) {
  // The raw bytes are wiped once copied, but the returned text is a second copy that the caller
  // must wipe after parsing.
  auto file = detail::read_whole_file(app_data_dir() / name);
  if (file.error != 0) return std::nullopt;
  std::string text(file.bytes.begin(), file.bytes.end());
  core::wipe(file.bytes);
  return text;
}

// A JSON object of id to SSHSettings; a repeated id keeps its later value.
core::Result<InstanceSshMap> parse_instance_map(std::string_view text) {
  // Declared outside the try block because the handler needs it: the thrown error becomes a text
  // only with the reader's help.
  core::json::Reader r(text);
  try {
    InstanceSshMap map;
    if (r.peek() != '{') r.fail_invalid_type(core::json::kExpectMap);
    r.enter_object();
    std::string_view key;
    for (bool first = true; r.next_key(first, key); first = false) {
      std::string id(key);
      r.colon();
      SSHSettings s;
      core::json::read_record(r, s);
      map[std::move(id)] = std::move(s);
    }
    r.finish();
    return map;
  } catch (const core::json::ReadError& e) {
    return core::err(r.error_text(e));
  }
}

nlohmann::json map_to_value(const InstanceSshMap& map) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [id, s] : map) obj[id] = ssh_settings_to_value(s);
  return obj;
}

// `state` and `why` describe the store file even when `map` came from the legacy one. An empty map
// alone does not say whether there were no entries or the file could not be used.
struct LoadedMap {
  InstanceSshMap map;
  FileState state;
  std::string why;
};

LoadedMap load_map_with_state() {
  LoadedMap out;
  const fs::path dir = app_data_dir();
  out.state.exists = has_metadata(dir / kSshInstancesFileName);
  if (out.state.exists) {
    auto read = read_store_json(kSshInstancesFileName);
    auto& value = read.value;
    if (!value) {
      out.why = value.error();
    } else if (!value->is_object()) {
      out.why = "not an object";
    } else {
      // Filled on the side and handed over only when each entry has parsed. One bad entry drops
      // the whole map; otherwise a later save would write back the part before it as if that were
      // everything.
      InstanceSshMap map;
      for (const auto& [id, v] : value->items()) {
        auto s = ssh_settings_from_value(v);
        if (!s) {
          out.why = s.error();
          break;
        }
        map[id] = std::move(*s);
      }
      if (out.why.empty()) {
        out.map = std::move(map);
        return out;
      }
    }
    (read.read_failed ? out.state.read_failed : out.state.unusable) = true;
  }

  // Reached when the store file is absent and also when it exists but gave no usable map.
  auto legacy = read_legacy_text(kSshInstancesLegacyFileName);
  if (!legacy) return out;
  auto parsed = parse_instance_map(*legacy);
  core::wipe(*legacy);
  if (!parsed) return out;
  // The legacy file is removed only once its content is in the store. If the save fails, it stays
  // for the next load to try again, and the caller still gets the parsed map.
  if (save_store_json_over(kSshInstancesFileName, map_to_value(*parsed), out.state, out.why)) {
    (void)::unlink((dir / kSshInstancesLegacyFileName).c_str());
    // From here the state describes the file just written; save_instance_ssh passes it on and must
    // not report the trouble of the replaced one.
    out.state = FileState{true, false};
  }
  out.map = std::move(*parsed);
  return out;
}

}  // namespace

SSHSettings blank_ssh_settings() {
  SSHSettings s;
  s.username.clear();
  s.port = 0;
  s.screensaver_timeout = 0;
  return s;
}

core::Result<SSHSettings> ssh_settings_from_value(const nlohmann::json& value) {
  return read_record_value<SSHSettings>(value);
}

core::Result<SSHSettings> parse_ssh_settings_json(std::string_view text) {
  return core::json::read_text<SSHSettings>(text);
}

nlohmann::json ssh_settings_to_value(const SSHSettings& s) { return record_to_value(s); }

std::string ssh_settings_to_text(const SSHSettings& s) { return core::json::to_compact(s); }

// Even this read can write, because the migration saves the store file and unlinks the legacy one.
// It needs the file's lock as much as a save does.
InstanceSshMap load_instance_ssh_map() { return load_map_with_state().map; }

std::optional<SSHSettings> find_instance_ssh_settings(std::string_view instance_id) {
  auto map = load_instance_ssh_map();
  auto it = map.find(std::string(instance_id));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

SSHSettings read_ssh_defaults() {
  const fs::path dir = app_data_dir();
  FileState state;
  std::string why;
  state.exists = has_metadata(dir / kSshDefaultsFileName);
  if (state.exists) {
    auto read = read_store_json(kSshDefaultsFileName);
    auto& value = read.value;
    if (value) {
      auto s = ssh_settings_from_value(*value);
      if (s) return *s;
      why = s.error();
    } else {
      why = value.error();
    }
    (read.read_failed ? state.read_failed : state.unusable) = true;
  }
  if (auto legacy = read_legacy_text(kSshDefaultsLegacyFileName)) {
    auto parsed = parse_ssh_settings_json(*legacy);
    core::wipe(*legacy);
    if (parsed) {
      if (save_store_json_over(kSshDefaultsFileName, ssh_settings_to_value(*parsed), state, why))
        (void)::unlink((dir / kSshDefaultsLegacyFileName).c_str());
      return *parsed;
    }
  }
  // No store file means a first start and gives the type's own initial values. One that exists but
  // could not be used gives the blank settings, with an empty user name and port 0, so ordinary
  // defaults do not pass for the stored ones.
  return state.exists ? blank_ssh_settings() : SSHSettings{};
}

core::Result<void> write_ssh_defaults(const SSHSettings& settings) {
  const fs::path dir = app_data_dir();
  FileState state;
  state.exists = has_metadata(dir / kSshDefaultsFileName);
  std::string why;
  // The old content is replaced in full and read only to learn its condition, which the save is
  // told.
  if (state.exists) {
    auto read = read_store_json(kSshDefaultsFileName);
    auto& value = read.value;
    if (!value) why = value.error();
    else if (auto s = ssh_settings_from_value(*value); !s) why = s.error();
    // At most one of the two flags is set: `read_failed` when the file could not be read,
    // `unusable` when it was read but held no valid settings.
    state.read_failed = read.read_failed;
    state.unusable = !why.empty() && !read.read_failed;
  }
  return save_store_json_over(kSshDefaultsFileName, ssh_settings_to_value(settings), state, why);
}

core::Result<void> save_instance_ssh(const std::string& instance_id, const SSHSettings& settings) {
  // Loads the whole map, sets one entry and writes everything back. The caller must hold the
  // file's lock across the call, or a change made between load and save would be lost.
  auto loaded = load_map_with_state();
  loaded.map[instance_id] = settings;
  return save_store_json_over(kSshInstancesFileName, map_to_value(loaded.map), loaded.state, loaded.why);
}

// The id is taken by value so that the coroutine owns it: a reference or view could dangle while
// it waits for the lock.
boost::asio::awaitable<std::optional<SSHSettings>> find_instance_ssh_settings_locked(std::string instance_id) {
  auto lock = co_await file_lock(kSshInstancesFileName).lock();
  co_return find_instance_ssh_settings(instance_id);
}

boost::asio::awaitable<SSHSettings> read_ssh_defaults_locked() {
  auto lock = co_await file_lock(kSshDefaultsFileName).lock();
  co_return read_ssh_defaults();
}

}  // namespace halvane::store
