#pragma once
// The screen-saver lock: a salted PBKDF2-HMAC-SHA256 hash of the lock password, sealed
// with the store envelope in `screensaver_lock.enc` in the data folder
// (store::app_data_dir(), resolved on every call). The password itself is never kept;
// no state lives in memory, the file is the whole state.
//
// Every operation below is blocking (file I/O and 600,000 HMAC iterations): the
// commands run each as one job on the blocking pool. Nothing is logged or emitted.
//
// Setting writes the sealed record to a temporary file of its own beside the lock file
// (core::write_file_atomic) and renames it over the lock file; sets within this process
// are serialised from the folder step to the rename, so the lock file always holds the
// old record or one complete new record.
//
// Failure texts: "The password is too long", "Random salt unavailable", the texts of
// encrypt_store_data / decrypt_store_data, the JSON reader's "{} at line {} column {}",
// and the system's text for a failed read, delete, folder creation, write or rename.

#include "core/result.h"
#include "ipc/dispatcher.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::app {

inline constexpr std::string_view kLockFileName = "screensaver_lock.enc";
inline constexpr std::uint32_t kLockRecordVersion = 1;
inline constexpr std::uint32_t kLockIterations = 600'000;
inline constexpr std::size_t kLockSaltBytes = 16;
inline constexpr std::size_t kLockHashBytes = 32;
inline constexpr std::size_t kMaxLockPasswordBytes = 1024;
inline constexpr std::string_view kPasswordTooLongText = "The password is too long";
inline constexpr std::string_view kRandomSaltUnavailableText = "Random salt unavailable";

// Read as a JSON object (members in any order, unknown ones ignored, each of the four
// exactly once) or as an array of the four values in this order; bytes are arrays of
// integers 0 to 255. Written compactly, members in this order.
struct LockRecord {
  std::uint32_t version = kLockRecordVersion;
  std::uint32_t iterations = kLockIterations;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

core::Result<LockRecord> parse_lock_record(std::string_view text);
std::string lock_record_json(const LockRecord& record);

// Nothing when there is no lock file in `data_dir`.
core::Result<std::optional<LockRecord>> read_lock_record(const std::filesystem::path& data_dir);

// True when a readable lock record exists, false when there is no lock file; a file
// that cannot be opened or parsed is an error, never false.
core::Result<bool> screensaver_lock_exists();

// An empty password deletes the lock file (a missing one counts as deleted) and
// creates nothing. Otherwise a fresh salt, a 600,000-iteration hash, sealed and
// written. A failure leaves the old lock file as it was.
core::Result<void> set_screensaver_password(std::string_view password);

// False without a lock file, for an empty password and for one over 1,024 bytes;
// otherwise whether the password matches (compared in constant time). A lock file that
// cannot be read fails before the password is looked at.
core::Result<bool> verify_screensaver_password(std::string_view password);

// ui_screensaver_lock_status, ui_screensaver_lock_set {password},
// ui_screensaver_lock_verify {password}: each answers true or false. The file work runs
// on the blocking pool; the password argument is wiped once it has been used.
boost::asio::awaitable<ipc::Answer> screensaver_lock_status_command(ipc::CommandContext& c);
boost::asio::awaitable<ipc::Answer> screensaver_lock_set_command(ipc::CommandContext& c);
boost::asio::awaitable<ipc::Answer> screensaver_lock_verify_command(ipc::CommandContext& c);

}  // namespace halvane::app
