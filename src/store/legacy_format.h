#pragma once
// The store format of older releases, read only: salt (16), nonce (12), AES-256-GCM
// ciphertext, tag (16), no additional data; the key is PBKDF2-HMAC-SHA256 (100,000
// iterations, 32 bytes) over a machine-bound password built from the host name and the
// user name. Anyone who knows those two names can rebuild the key, which is why files
// in this format are resealed under the storage key at start and never written again.
//
// Thread-safe; each open costs one full PBKDF2 derivation (the derived key is not
// cached), so call it off the GTK thread where possible.

#include "core/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::store {

inline constexpr std::size_t kLegacySaltLen = 16;
inline constexpr std::size_t kLegacyNonceLen = 12;
inline constexpr std::size_t kLegacyTagLen = 16;
inline constexpr std::size_t kLegacyMinLen = kLegacySaltLen + kLegacyNonceLen + kLegacyTagLen;
inline constexpr unsigned kLegacyPbkdf2Iterations = 100'000;

// The fixed texts of the machine-bound password: host, separator, user, suffix.
inline constexpr std::string_view kLegacyPasswordSeparator = ":";
inline constexpr std::string_view kLegacyPasswordSuffix = "halvane-store-v1";
inline constexpr std::string_view kLegacyHostFallback = "UNKNOWN";
inline constexpr std::string_view kLegacyUserFallback = "unknown";
static_assert(kLegacyPasswordSeparator.size() == 1 && kLegacyPasswordSuffix.size() == 16 &&
              kLegacyHostFallback.size() == 7 && kLegacyUserFallback.size() == 7);

inline constexpr std::string_view kDataTooShortText = "Data too short";
inline constexpr std::string_view kDecryptionFailedText = "Decryption failed (wrong key or corrupted data)";

// The password for the given names: an empty host stands for one that cannot be read
// (invalid UTF-8 in it is replaced); an empty or non-UTF-8 user name takes the fallback.
std::string legacy_machine_password(std::string_view host, std::string_view user);
// The password of this machine and account.
std::string legacy_machine_password();

// Opens legacy bytes with this machine's password. Failures: "Data too short" (43 bytes
// or fewer), "Decryption failed (wrong key or corrupted data)", "Key error: {}".
core::Result<std::vector<std::uint8_t>> decrypt_legacy_store_data(std::span<const std::uint8_t> bytes);
core::Result<std::vector<std::uint8_t>> decrypt_legacy_store_data(std::string_view password,
                                                                  std::span<const std::uint8_t> bytes);

}  // namespace halvane::store
