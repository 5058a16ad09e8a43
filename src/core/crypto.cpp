/*
 * Wraps OpenSSL's EVP interface for authenticated encryption and for deriving keys from passwords.
 * Sealing and opening follow one fixed sequence: context, cipher, nonce length, key with nonce,
 * additional data, payload, tag; they return nothing on success and a stage with its text on
 * failure. Those failures drain the thread's error queue at once, whereas the key derivation
 * answers only true or false and leaves the queue for its caller to read.
 */
#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>

namespace halvane::core {

namespace {

// Ties the context to the scope, so every early return releases it. `p` is null when the
// allocation failed, which both users test before anything else; freeing null does nothing.
struct Ctx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(p); }  // frees (and cleanses) the expanded key
};

// Passes an empty fallback, so a failure without library text stays recognisable and
// GcmFailure::reason can put in the caller's wording.
GcmFailure failure(GcmFailure::Stage stage) { return GcmFailure{stage, openssl_error_text("")}; }

}  // namespace

std::string openssl_error_text(std::string_view when_empty) {
  // This takes the oldest entry off the queue; the clear that follows drops the later ones.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(when_empty);
  char buf[256];
  // Cuts the message to the buffer if need be and always terminates it.
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::optional<GcmFailure> gcm_seal(std::span<const std::uint8_t, kGcmKeyLen> key,
                                   std::span<const std::uint8_t, kGcmNonceLen> nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> plaintext, std::uint8_t* out,
                                   std::uint8_t* tag) {
  Ctx c;
  // The cipher is chosen first without a key, because the nonce length has to be set before the
  // nonce itself is handed over. The chain stops at the first failing call, so a null context is
  // never used.
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return failure(GcmFailure::Stage::Key);
  // EVP takes lengths as int; testing first keeps the casts below from changing a value.
  if (plaintext.size() > INT_MAX || aad.size() > INT_MAX)
    return GcmFailure{GcmFailure::Stage::Cipher, "input too large"};
  int len = 0;
  // A null output buffer marks the input as additional data, which GCM must receive before any
  // plaintext. Empty inputs are skipped altogether. The tag can be fetched only after the final
  // call has completed it.
  if ((!aad.empty() && EVP_EncryptUpdate(c.p, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(c.p, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(c.p, out + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kGcmTagLen, tag) != 1)
    return failure(GcmFailure::Stage::Cipher);
  return std::nullopt;
}

std::optional<GcmFailure> gcm_open(std::span<const std::uint8_t, kGcmKeyLen> key,
                                   std::span<const std::uint8_t, kGcmNonceLen> nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> ciphertext,
                                   std::span<const std::uint8_t, kGcmTagLen> tag, std::uint8_t* out) {
  Ctx c;
  if (!c.p || EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return failure(GcmFailure::Stage::Key);
  if (ciphertext.size() > INT_MAX || aad.size() > INT_MAX)
    return GcmFailure{GcmFailure::Stage::Cipher, "input too large"};
  // The control call takes a non-const pointer, so it gets a copy rather than the caller's
  // read-only tag.
  unsigned char expected[kGcmTagLen];
  std::memcpy(expected, tag.data(), kGcmTagLen);
  int len = 0;
  // Plaintext is written to `out` before the tag has been checked: only the final call decides
  // whether it is genuine. Callers must therefore not use `out` until this function has returned
  // without a failure, and the tag must be set before that final call.
  bool ok = (aad.empty() || EVP_DecryptUpdate(c.p, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (ciphertext.empty() ||
             EVP_DecryptUpdate(c.p, out, &len, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1) &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kGcmTagLen, expected) == 1 &&
            // OpenSSL compares the computed and the stored tag in constant time here.
            EVP_DecryptFinal_ex(c.p, out + ciphertext.size(), &len) == 1;
  if (!ok) {
    // OPENSSL_cleanse is used because a plain memset of a buffer not read again could be optimised
    // away.
    if (!ciphertext.empty()) OPENSSL_cleanse(out, ciphertext.size());
    return failure(GcmFailure::Stage::Cipher);
  }
  return std::nullopt;
}

bool pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt, std::uint64_t iterations,
                        std::span<std::uint8_t> out) {
  // Nothing to derive counts as success, without asking the library for a zero-length key.
  if (out.empty()) return true;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can go at once and needs no
  // release on later paths.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  // pkcs5 = 1 lifts SP 800-132's minimums.
  int pkcs5 = 1;
  // A writable array, since the parameter constructor takes a non-const char pointer; the length 0
  // passed with it below means "measure the string".
  char digest[] = "SHA256";
  // A non-null pointer for empty inputs: OpenSSL refuses a null buffer.
  static const std::uint8_t empty = 0;
  auto octets = [](const void* p, std::size_t n) {
    return n == 0 ? const_cast<std::uint8_t*>(&empty) : static_cast<std::uint8_t*>(const_cast<void*>(p));
  };
  // The entries hold pointers, not values: `iterations`, `digest` and `pkcs5` must stay alive and
  // unchanged until the derivation returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, octets(password.data(), password.size()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt.data(), salt.size()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end()};
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) OPENSSL_cleanse(out.data(), out.size());
  return rc == 1;
}

}  // namespace halvane::core
