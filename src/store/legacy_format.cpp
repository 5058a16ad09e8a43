/*
 * Opens old store bytes by rebuilding their key from the host and user names and checking the tag.
 * The one-argument call gets this machine's password, passes it to the two-argument call and wipes
 * it afterwards. That second call derives the key, splits the bytes by fixed offsets and decrypts.
 */
#include "store/legacy_format.h"

#include "core/crypto.h"
#include "core/secret.h"
#include "core/text.h"
#include "platform/system_info.h"

#include <openssl/crypto.h>

#include <array>
#include <climits>

namespace halvane::store {

// The result must match byte for byte what sealed the file, or another key comes out. Host "box"
// and user "ann" give "box:annhalvane-store-v1".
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
  // Checked here too, so that short input never causes the password to be built.
  if (bytes.size() < kLegacyMinLen) return core::err(std::string(kDataTooShortText));
  std::string password = legacy_machine_password();
  auto out = decrypt_legacy_store_data(password, bytes);
  core::wipe(password);
  return out;
}

core::Result<std::vector<std::uint8_t>> decrypt_legacy_store_data(std::string_view password,
                                                                  std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kLegacyMinLen) return core::err(std::string(kDataTooShortText));

  std::array<std::uint8_t, core::kGcmKeyLen> key{};
  // Clears the derived key on every way out, including the error returns.
  struct Wipe {
    std::array<std::uint8_t, core::kGcmKeyLen>& k;
    ~Wipe() { OPENSSL_cleanse(k.data(), k.size()); }
  } wipe_key{key};
  if (!core::pbkdf2_hmac_sha256(password, bytes.first(kLegacySaltLen), kLegacyPbkdf2Iterations, key))
    return core::err("Key error: " + core::openssl_error_text("key derivation failed"));

  const auto nonce = bytes.subspan(kLegacySaltLen).first<core::kGcmNonceLen>();
  // For 60 bytes the ciphertext is the 60 - 44 = 16 bytes from offset 28; 44 bytes hold an empty
  // plaintext.
  const auto ciphertext = bytes.subspan(kLegacySaltLen + kLegacyNonceLen, bytes.size() - kLegacyMinLen);
  const auto tag = bytes.last<core::kGcmTagLen>();
  std::vector<std::uint8_t> plaintext(ciphertext.size());
  if (auto failure = core::gcm_open(key, nonce, {}, ciphertext, tag, plaintext.data())) {
    if (failure->stage == core::GcmFailure::Stage::Key) return core::err("Key error: " + failure->reason("unspecified error"));
    return core::err(std::string(kDecryptionFailedText));
  }
  return plaintext;
}

}  // namespace halvane::store
