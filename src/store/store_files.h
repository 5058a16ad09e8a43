#pragma once
// The data folder and the sealed JSON store files in it.
//
// The data folder is `.tidewell` in the user's profile folder (platform::profile_dir(),
// "." when there is none); it is resolved anew on every call and resolving creates
// nothing. It is kept private: created 0700, and every store file is written 0600
// through core::write_file_atomic, so a crash or a full disk leaves the old file whole.
//
// A sealed JSON file is the HVN2 envelope (envelope.h) around one compact JSON value.
// Objects are written with their members in ascending byte order of the keys: the
// value type is nlohmann::json, whose objects are std::map<std::string, ...>, and
// std::string compares its characters as unsigned bytes. Readers do not depend on the
// order.
//
// The helpers do their file work synchronously on the calling thread (blocking) and
// take no lock. A caller that changes one entry of a file holds file_lock(name) across
// its load, change and save, so two such callers in this process cannot lose a change.

#include "core/async_sync.h"
#include "core/legacy_names.h"
#include "core/result.h"
#include "store/envelope.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace halvane::store {

inline constexpr std::string_view kDataFolderName = legacy::kDataFolderName;

// The data folder; never fails, creates nothing.
std::filesystem::path app_data_dir();
inline std::filesystem::path resolve_data_folder() { return app_data_dir(); }

// Creates the data folder and missing parents with mode 0700, and closes an existing
// data folder of this user to others (its files hold keys and credentials). Fails with
// the system's error text.
core::Result<void> ensure_data_dir(const std::filesystem::path& dir);

// Reads the named file of the data folder. A file whose metadata cannot be read (above
// all a missing one) answers {} and creates nothing. Failures: the system's error text
// (a folder of that name, no access), the texts of decrypt_store_data, and
// json_parse_error_position_text's "{kind} at line {} column {}" (never a part of the
// decrypted text).
core::Result<nlohmann::json> load_store_json(std::string_view name);

// load_store_json with its two kinds of failure told apart. `read_failed`: the file's
// bytes could not be read (the system's error text: a passing EMFILE, EIO or EACCES, a
// folder at the name), so nothing is known about its content and it must not be
// treated as damaged. Otherwise a failure means the bytes were read and could not be
// opened or parsed.
struct StoreJsonRead {
  core::Result<nlohmann::json> value;
  bool read_failed = false;
};
StoreJsonRead read_store_json(std::string_view name);
StoreJsonRead read_store_json(const std::filesystem::path& data_dir, const StorageKeySource& key,
                              std::string_view name);

// Writes `value` compactly, sealed, to the named file of the data folder, creating the
// folder first. Failures: "Invalid store file name: {}" for a name that is not a plain
// file name, the system's error text, the JSON writer's text (e.g. a string that is not
// UTF-8), the texts of encrypt_store_data. On failure the old file is untouched.
core::Result<void> save_store_json(std::string_view name, const nlohmann::json& value);

// The same two with an explicit data folder and key source.
core::Result<nlohmann::json> load_store_json(const std::filesystem::path& data_dir, const StorageKeySource& key,
                                             std::string_view name);
core::Result<void> save_store_json(const std::filesystem::path& data_dir, const StorageKeySource& key,
                                   std::string_view name, const nlohmann::json& value);

// The JSON reader's message for a parse failure: "{description} at line {} column {}".
// The description may quote the text around the fault ("last read: '…'"): use it only
// for text that holds no secrets.
std::string json_parse_error_text(const nlohmann::json::parse_error& e);

// The same with the kind of fault and its position alone, no part of the text: for
// decrypted content, whose messages are logged and shown ("syntax error while parsing
// value - invalid literal at line 1 column 2").
std::string json_parse_error_position_text(const nlohmann::json::parse_error& e);

// nlohmann throws a number too large for a double ("1e999") as out_of_range, not as a
// parse error, and gives no position: every reader of store JSON catches it too and
// answers this text.
inline constexpr std::string_view kJsonNumberOutOfRangeText = "number out of range";

// The in-process lock of one store file, by its plain name. The same name always gives
// the same mutex for the life of the process. Thread-safe. Not reentrant: the store
// helpers themselves never take it.
core::AsyncMutex& file_lock(std::string_view name);

// True when `path` names something that stat can see (a file, folder or anything
// else), so a reader can tell "absent" from "present but unusable".
bool has_metadata(const std::filesystem::path& path);

}  // namespace halvane::store
