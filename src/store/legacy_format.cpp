#include "store/legacy_format.h"

#include "core/secret.h"
#include "core/text.h"
#include "platform/system_info.h"
#include "store/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <climits>

namespace halvane::store {

std::string legacy_machine_password(std::string_view host, std::string_view user) {
  std::string password = host.empty() ? std::string(kLegacyHostFallback) : core::lossy_utf8(host);
  password += kLegacyPasswordSeparator;
  if (user.empty() || !core::is_valid_utf8(user))
    password += kLegacyUserFallback;
  else
    password += user;
  password += kLegacyPasswordSuffix;
  return password;
}

std::string legacy_machine_password() {
  return legacy_machine_password(platform::host_name(), platform::user_name());
}

core::Result<std::vector<std::uint8_t>> decrypt_legacy_store_data(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kLegacyMinLen) return core::err(std::string(kDataTooShortText));
  std::string password = legacy_machine_password();
  auto out = decrypt_legacy_store_data(password, bytes);
  core::wipe(password);
  return out;
}

core::Result<std::vector<std::uint8_t>> decrypt_legacy_store_data(std::string_view password,
                                                                  std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kLegacyMinLen) return core::err(std::string(kDataTooShortText));

  std::array<std::uint8_t, detail::kGcmKeyLen> key{};
  struct Wipe {
    std::array<std::uint8_t, detail::kGcmKeyLen>& k;
    ~Wipe() { OPENSSL_cleanse(k.data(), k.size()); }
  } wipe_key{key};
  if (password.size() > INT_MAX ||
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes.data(), kLegacySaltLen,
                        kLegacyPbkdf2Iterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = "key derivation failed";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return core::err(std::string("Key error: ") + buf);
  }

  const auto nonce = bytes.subspan(kLegacySaltLen).first<detail::kGcmNonceLen>();
  const auto ciphertext = bytes.subspan(kLegacySaltLen + kLegacyNonceLen, bytes.size() - kLegacyMinLen);
  const auto tag = bytes.last<detail::kGcmTagLen>();
  std::vector<std::uint8_t> plaintext(ciphertext.size());
  if (auto failure = detail::gcm_open(key, nonce, {}, ciphertext, tag, plaintext.data())) {
    if (failure->stage == detail::GcmFailure::Stage::Key) return core::err("Key error: " + failure->text);
    return core::err(std::string(kDecryptionFailedText));
  }
  return plaintext;
}

}  // namespace halvane::store
