#pragma once
// The single stored sign-in of older releases: `save_credentials` writes it and
// `load_credentials` reads it back from `credentials_v2.enc` in the data folder (the
// store envelope around one compact JSON object, keys in ascending order), upgrading
// `credentials.enc` first when there is no current file.
//
// The file is written whole through core::write_file_atomic (0600, temporary file beside
// it, renamed over), so a failed or interrupted save leaves the earlier file intact; a
// failed write is logged (without any of the values) and answered with the system's
// error text. The file is not locked: of two overlapping saves the last rename wins.
//
// Blocking (file I/O; the upgrade derives a key with 480,000 PBKDF2 iterations): the
// commands run these on the blocking pool. Failure texts: the system's error texts,
// those of encrypt_store_data / decrypt_store_data and migrate_python_credentials, and
// the JSON reader's "{} at line {} column {}". The password is wiped from every buffer
// this code owns once it is no longer needed.

#include "core/legacy_names.h"
#include "core/result.h"
#include "ipc/dispatcher.h"

#include <filesystem>
#include <optional>
#include <string>

namespace halvane::store {

struct Credentials {
  std::string tenant_id;
  std::string username;
  std::string password;
  std::string region;
  std::string cloud_type;
  bool operator==(const Credentials&) const = default;
};

inline constexpr std::string_view kCredentialCommandsLog = legacy::kAuthCommandsLog;

core::Result<void> save_credentials(const std::filesystem::path& data_dir, const Credentials& credentials);

// The stored record; nothing when there is none, or the stored value is not an object
// holding all five keys as strings (other keys are ignored).
core::Result<std::optional<Credentials>> load_credentials(const std::filesystem::path& data_dir);

// {"tenant_id","username","password","region","cloud_type"} in that order.
std::string credentials_reply_json(const Credentials& credentials);

// save_credentials {tenantId, username, password, region, cloudType}: null.
// load_credentials: the reply above, or null when nothing is stored. The file work runs
// on the blocking pool.
boost::asio::awaitable<ipc::Answer> save_credentials_command(ipc::CommandContext& c);
boost::asio::awaitable<ipc::Answer> load_credentials_command(ipc::CommandContext& c);

}  // namespace halvane::store
