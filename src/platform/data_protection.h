#pragma once
// Stand-in for the Windows per-user data-protection API (CryptProtectData and
// CryptUnprotectData for the current user, with optional entropy).
//
// protect() seals bytes with AES-256-GCM under a per-user wrapping key that lives
// outside the application's data folder, at <local app data>/halvane/protect-key
// (platform::local_app_data_dir()). The key is 32 random bytes, made on the first
// protect() and never derived from host name, user name or machine id, so a blob
// copied to another account or machine — or a key file brought from elsewhere — does
// not open, as on Windows.
//
// The key's folder is created 0700; an existing one must be a real folder (not a
// symlink) owned by this user that no one else may write. The key file is created
// exclusively (written beside its name and published with a hard link, so two
// processes racing for the first key end with one) with mode 0600; it is only used when
// it is a regular file, not a symlink, owned by this user, closed to everyone else and
// exactly 32 bytes long.
//
// Blob layout: "HVDP", version byte 1, 12-byte nonce, ciphertext (as long as the
// data), 16-byte tag. The additional authenticated data is the 5 header bytes followed
// by the entropy, so a blob opens only with the entropy it was sealed with.
//
// Blocking (file I/O); thread-safe; no state is kept between calls (the key file is
// read on every call, so a replaced key takes effect at once). Plaintext handed back is
// the caller's to wipe.
//
// Failure texts, standing in for the system's text of the last error code:
// - "The data is invalid." — the blob is not of this layout (too short, other magic or
//   version);
// - "Key not valid for use in specified state." — the blob does not open with this
//   user's key and the given entropy (another account or machine, another entropy,
//   altered bytes);
// - "Key not valid for use in specified state. (no data-protection key at {path})" —
//   unprotect() found no key file;
// - "data-protection key {path}: {reason}" — the key file or its folder is unusable
//   (a symlink, another owner, open to others, wrong length, an I/O error);
// - "no folder for the data-protection key (HOME and XDG_DATA_HOME are unset)";
// - "secure random source failed", or the cryptographic library's text.

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace halvane::platform {

inline constexpr std::string_view kDataProtectionMagic = "HVDP";
inline constexpr std::uint8_t kDataProtectionVersion = 1;
inline constexpr std::size_t kDataProtectionOverhead = 4 + 1 + 12 + 16;

inline constexpr std::string_view kDataInvalidText = "The data is invalid.";
inline constexpr std::string_view kKeyNotValidText = "Key not valid for use in specified state.";

// <local app data>/halvane/protect-key, or nothing when there is no local app data
// folder. Creates nothing.
std::optional<std::filesystem::path> protection_key_path();

core::Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> data,
                                                std::string_view entropy);
core::Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                                  std::string_view entropy);

}  // namespace halvane::platform
