#pragma once
// AES-256-GCM with a 12-byte nonce and a 16-byte tag, the one cipher of the store's
// formats. Internal to the store area. Thread-safe (no shared state).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvane::store::detail {

inline constexpr std::size_t kGcmKeyLen = 32;
inline constexpr std::size_t kGcmNonceLen = 12;
inline constexpr std::size_t kGcmTagLen = 16;

struct GcmFailure {
  // Key: the cipher could not be set up with the key (the callers' "Key error: {}").
  // Cipher: the encryption or decryption itself failed; for decryption this includes
  // a tag that does not match.
  enum class Stage { Key, Cipher } stage;
  std::string text;  // the cryptographic library's text
};

// Writes ciphertext (as long as `plaintext`) to `out` and the tag to `tag`.
std::optional<GcmFailure> gcm_seal(std::span<const std::uint8_t, kGcmKeyLen> key,
                                   std::span<const std::uint8_t, kGcmNonceLen> nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> plaintext, std::uint8_t* out,
                                   std::uint8_t* tag);

// Writes the plaintext (as long as `ciphertext`) to `out`; the tag is compared in
// constant time. On any failure `out` is wiped.
std::optional<GcmFailure> gcm_open(std::span<const std::uint8_t, kGcmKeyLen> key,
                                   std::span<const std::uint8_t, kGcmNonceLen> nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> ciphertext,
                                   std::span<const std::uint8_t, kGcmTagLen> tag, std::uint8_t* out);

}  // namespace halvane::store::detail
