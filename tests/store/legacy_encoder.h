#pragma once
// Writes files in the legacy store format, which the product only ever reads: salt
// (16), nonce (12), AES-256-GCM ciphertext, tag (16), no additional data, under
// PBKDF2-HMAC-SHA256(password, salt, 100,000 iterations, 32 bytes). Test-only.

#include "store/legacy_format.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace halvane::testing {

inline std::vector<std::uint8_t> encode_legacy(std::string_view password, std::span<const std::uint8_t> salt,
                                               std::span<const std::uint8_t> nonce,
                                               std::span<const std::uint8_t> plaintext) {
  if (salt.size() != 16 || nonce.size() != 12) throw std::invalid_argument("salt 16, nonce 12");
  std::array<std::uint8_t, 32> key{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), 16,
                        static_cast<int>(store::kLegacyPbkdf2Iterations), EVP_sha256(), 32, key.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  std::vector<std::uint8_t> out(28 + plaintext.size() + 16);
  std::copy(salt.begin(), salt.end(), out.begin());
  std::copy(nonce.begin(), nonce.end(), out.begin() + static_cast<std::ptrdiff_t>(salt.size()));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            (plaintext.empty() || EVP_EncryptUpdate(ctx, out.data() + 28, &len, plaintext.data(),
                                                    static_cast<int>(plaintext.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, out.data() + 28 + plaintext.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 28 + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("AES-GCM failed");
  return out;
}

// With a fresh salt and nonce and this machine's password.
inline std::vector<std::uint8_t> encode_legacy(std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, 28> r{};
  if (RAND_bytes(r.data(), static_cast<int>(r.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  return encode_legacy(store::legacy_machine_password(), std::span(r).first(16), std::span(r).subspan(16), plaintext);
}

inline std::vector<std::uint8_t> encode_legacy(std::string_view plaintext) {
  return encode_legacy(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

}  // namespace halvane::testing
