#pragma once
// Changing one entry of a store file without losing entries the reader could not see.
//
// The readers of the settings files answer an empty list, the defaults or nothing for
// a file that exists but cannot be used (damaged, sealed under another storage key,
// the wrong shape), so a following save would silently replace entries it never read.
// Before such a save the unusable file is moved aside to
// "<name>.unreadable-<UTC stamp>" (logged at warning) and kept for the operator; for
// a sealed file this happens only once the storage key is known to be usable, so with
// an unusable key nothing is written or moved and the key's error text is answered.
//
// Only content that was read and cannot be decrypted or parsed counts as unusable. A
// file whose bytes could not be read at all (a passing EMFILE, EIO or EACCES) may hold
// every entry intact: a save after such a read fails with the read's error text and
// leaves the file where it is.
//
// Commands that read, change and write a file hold store::file_lock(name) across the
// three steps (see edit_store_json), so two commands at once never lose each other's
// change. The functions here block on file I/O.

#include "core/async_sync.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace halvane::store {

// What a reader found in a file of the data folder.
struct FileState {
  bool exists = false;       // the file's metadata could be read
  bool unusable = false;     // its content was read but could not be opened or understood
  bool read_failed = false;  // it exists but its bytes could not be read: nothing is known
};

// Moves `<dir>/<name>` aside as "<name>.unreadable-<stamp>" without replacing any
// file (core::rename_without_replacing), logging "[storage] {name} could not be used ({why}); kept as {new name}" at
// warning. Answers the system's error text when the rename fails; nothing to move is
// success.
core::Result<void> set_aside_unusable(const std::filesystem::path& dir, std::string_view name, std::string_view why);

// save_store_json(name, value) after a read that found `state`: an unusable file is
// first set aside, once the storage key is usable (else its error text, nothing moved
// or written). After a failed read, fails with `why` (the read's error text) and
// touches nothing.
core::Result<void> save_store_json_over(std::string_view name, const nlohmann::json& value, const FileState& state,
                                        std::string_view why);

// A plain (unsealed) JSON file written atomically after a read that found `state`; the
// same rules.
core::Result<void> save_plain_json_over(std::string_view name, std::string_view text, const FileState& state,
                                        std::string_view why);

// Holds file_lock(name) across `edit`, which loads, changes and saves the file.
template <class F>
auto with_file_lock(std::string_view name, F edit) -> boost::asio::awaitable<decltype(edit())>;

}  // namespace halvane::store

#include "store/store_files.h"

namespace halvane::store {

template <class F>
auto with_file_lock(std::string_view name, F edit) -> boost::asio::awaitable<decltype(edit())> {
  auto lock = co_await file_lock(name).lock();
  co_return edit();
}

}  // namespace halvane::store
