#pragma once
// The cryptographic primitives every stored format is built from: AES-256-GCM with a
// 12-byte nonce and a 16-byte tag, PBKDF2-HMAC-SHA256, and the text of the library's
// last failure. Thread-safe: no shared state (OpenSSL's error queue is per thread).
// Where the nonce and tag sit in a file is each format's own layout; these functions
// take and give them as separate buffers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane::core {

inline constexpr std::size_t kGcmKeyLen = 32;
inline constexpr std::size_t kGcmNonceLen = 12;
inline constexpr std::size_t kGcmTagLen = 16;

// The text of the oldest failure on this thread's OpenSSL error queue, or
// `when_empty` when the library failed without saying why. The queue is emptied, so
// a later call does not report a stale failure.
std::string openssl_error_text(std::string_view when_empty);

struct GcmFailure {
  // Key: the cipher could not be set up with the key (the callers' "Key error: {}").
  // Cipher: the encryption or decryption itself failed; for decryption this includes
  // a tag that does not match.
  enum class Stage { Key, Cipher } stage;
  std::string text;  // the cryptographic library's text; empty when it gave none

  // The text, or `when_empty` when the library failed without one.
  std::string reason(std::string_view when_empty) const { return text.empty() ? std::string(when_empty) : text; }
};

// Writes ciphertext (as long as `plaintext`) to `out` and the tag to `tag`.
std::optional<GcmFailure> gcm_seal(std::span<const std::uint8_t, kGcmKeyLen> key,
                                   std::span<const std::uint8_t, kGcmNonceLen> nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> plaintext, std::uint8_t* out,
                                   std::uint8_t* tag);

// Writes the plaintext (as long as `ciphertext`) to `out`; the tag is compared in
// constant time. On any failure `out` is wiped, so no unauthenticated byte survives.
std::optional<GcmFailure> gcm_open(std::span<const std::uint8_t, kGcmKeyLen> key,
                                   std::span<const std::uint8_t, kGcmNonceLen> nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> ciphertext,
                                   std::span<const std::uint8_t, kGcmTagLen> tag, std::uint8_t* out);

// Fills `out` with PBKDF2-HMAC-SHA256 of `password` and `salt`. SP 800-132's minimums
// (salt, iterations, output length) are not enforced: stored records and imported
// files may carry any of them. False on failure, the reason left on the error queue
// for openssl_error_text; `out` is then wiped.
bool pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt, std::uint64_t iterations,
                        std::span<std::uint8_t> out);

}  // namespace halvane::core
