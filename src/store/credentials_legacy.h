#pragma once
// The single sign-in of older releases, turned into the first project.
//
// `credentials.enc` is a Fernet token (URL-safe base64, AES-128-CBC + HMAC-SHA256)
// under a key derived from a machine-bound password; `credentials_v2.enc` is a sealed
// JSON object. Both are only read here: the token's plaintext is resealed in the
// current envelope as `credentials_v2.enc`, which becomes one Project in
// `projects_v2.enc`; once that reads back both older files are removed.
//
// Blocking (file I/O; the Fernet key costs 480,000 PBKDF2 iterations); no lock of its
// own: load_projects' callers hold the projects file's lock.

#include "core/result.h"
#include "store/projects.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::store {

inline constexpr std::string_view kCredentialsV2FileName = "credentials_v2.enc";
inline constexpr std::string_view kCredentialsFernetFileName = "credentials.enc";

// The fixed texts of the Fernet password (host, separator, user, suffix) and salt.
inline constexpr std::string_view kFernetPasswordSeparator = "//";
inline constexpr std::string_view kFernetPasswordSuffix = "halvane-fernet-v1";
inline constexpr std::string_view kFernetSalt = "halvane-python-credential-v1";
inline constexpr unsigned kFernetPbkdf2Iterations = 480'000;
static_assert(kFernetPasswordSeparator.size() == 2 && kFernetPasswordSuffix.size() == 17 &&
              kFernetSalt.size() == 28);

// "cloud".
std::string default_project_type();

// The Fernet password of this machine and account (host and user as for the legacy
// store format: fallback words when they cannot be read).
std::string fernet_machine_password();

// Opens a Fernet token with the 32-byte key (bytes 0-15 HMAC, 16-31 AES). Failures:
// "Fernet base64 decode failed: {}", "Fernet token too short", "Unknown Fernet
// version: {}", "Fernet HMAC verification failed (different machine or user)",
// "Invalid ciphertext length", "Invalid PKCS7 padding".
core::Result<std::vector<std::uint8_t>> open_fernet_token(std::string_view token,
                                                          std::span<const std::uint8_t> key);

// Converts `credentials.enc` into `credentials_v2.enc` when only the former exists.
// True when a conversion was written. Fernet-level faults are logged ("Failed to
// migrate Python credentials: {}") and answer false; read, seal and write failures
// answer their texts.
core::Result<bool> migrate_python_credentials(const std::filesystem::path& folder);

// Removes `credentials.enc`, then `credentials_v2.enc`, logging each removal and each
// failure (other than "not found"). Never fails.
void remove_superseded_credentials(const std::filesystem::path& folder);

// load_projects when `projects_v2.enc` is absent: a list of at most one project.
core::Result<std::vector<Project>> load_projects_from_credentials(const std::filesystem::path& folder);

}  // namespace halvane::store
