/*
 * Carries a single older sign-in forward in two steps: a Fernet token is opened and its plaintext
 * resealed as an envelope file, then the JSON object in that envelope becomes a one-project list.
 * load_projects_from_credentials drives both steps, while migrate_python_credentials can also run
 * alone. Each step writes its new file first, and the older files go only after the projects file
 * has been read back, so a failure in between leaves a source for another attempt.
 */
#include "store/credentials_legacy.h"

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/crypto.h"
#include "core/json/bounded.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/system_info.h"
#include "store/envelope.h"
#include "store/legacy_format.h"
#include "store/store_files.h"
#include "store/whole_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace halvane::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = legacy::kStoreCryptoLog;

// Fails like the migration's Fernet steps; none of these texts reach load_projects.
core::Result<core::WipedBytes> fernet_key() {
  std::string password = fernet_machine_password();
  std::vector<std::uint8_t> key(32);
  const bool ok = core::pbkdf2_hmac_sha256(
      password, std::span(reinterpret_cast<const std::uint8_t*>(kFernetSalt.data()), kFernetSalt.size()),
      kFernetPbkdf2Iterations, key);
  core::wipe(password);
  if (!ok) return core::err("Key error: PBKDF2 failed");
  return core::WipedBytes(std::move(key));
}

}  // namespace

std::string default_project_type() { return "cloud"; }

// The parts are joined with nothing else between them: host "box" and user "amy" give
// "box//amyhalvane-fernet-v1". A host name is converted lossily, while a user name that is empty
// or not valid UTF-8 is replaced whole. One differing character derives another key, and the token
// then fails its HMAC check.
std::string fernet_machine_password() {
  const std::string host = platform::host_name();
  const std::string user = platform::user_name();
  std::string password = host.empty() ? std::string(kLegacyHostFallback) : core::lossy_utf8(host);
  password += kFernetPasswordSeparator;
  password += user.empty() || !core::is_valid_utf8(user) ? std::string(kLegacyUserFallback) : user;
  password += kFernetPasswordSuffix;
  return password;
}

// The decoded token is version (1 byte), timestamp (8), IV (16), ciphertext, HMAC (32). The HMAC
// covers all that precedes it and is checked before decryption; the timestamp is not otherwise
// looked at, so age does not matter.
core::Result<std::vector<std::uint8_t>> open_fernet_token(std::string_view token, std::span<const std::uint8_t> key) {
  auto decoded = core::base64_decode(token, core::Base64Alphabet::UrlSafe);
  if (!decoded) return core::err("Fernet base64 decode failed: " + decoded.error());
  const std::vector<std::uint8_t>& t = *decoded;
  // The fixed parts take 1 + 8 + 16 + 32 = 57 bytes, so 56 or fewer cannot be a token, and n below
  // cannot wrap around.
  if (t.size() <= 56) return core::err("Fernet token too short");
  if (t[0] != 0x80) return core::err(fmt::format("Unknown Fernet version: {}", t[0]));

  std::array<std::uint8_t, 32> mac{};
  unsigned mac_len = 0;
  HMAC(EVP_sha256(), key.data(), 16, t.data(), t.size() - 32, mac.data(), &mac_len);
  if (mac_len != 32 || CRYPTO_memcmp(mac.data(), t.data() + t.size() - 32, 32) != 0)
    return core::err("Fernet HMAC verification failed (different machine or user)");
  const std::size_t n = t.size() - 57;
  if (n % 16 != 0) return core::err("Invalid ciphertext length");

  // The extra block is slack for EVP_DecryptUpdate: a 73-byte token has n = 16, so the buffer
  // starts at 32 bytes and shrinks to 16 after decryption.
  std::vector<std::uint8_t> plain(n + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  const bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data() + 16, t.data() + 9) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_DecryptUpdate(ctx, plain.data(), &len, t.data() + 25, static_cast<int>(n)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  plain.resize(ok ? static_cast<std::size_t>(len + fin) : 0);
  // An empty ciphertext (a signed token the encoder never makes) ends here too.
  const std::size_t p = plain.empty() ? 0 : plain.back();
  // OpenSSL's own padding check is switched off, so it is done here: the last byte p is the
  // padding length and the last p bytes must all equal it. A 16-byte plaintext ending in five
  // bytes of value 5 shrinks to 11. A failed decryption left plain empty, so p is 0 and it is
  // refused here as well.
  bool padded = p >= 1 && p <= 16 && p <= plain.size();
  for (std::size_t i = 0; padded && i < p; ++i) padded = plain[plain.size() - 1 - i] == p;
  if (!padded) {
    core::wipe(plain);
    return core::err("Invalid PKCS7 padding");
  }
  plain.resize(plain.size() - p);
  return plain;
}

core::Result<bool> migrate_python_credentials(const fs::path& folder) {
  if (has_metadata(folder / kCredentialsV2FileName)) return false;
  const fs::path fernet_path = folder / kCredentialsFernetFileName;
  if (!has_metadata(fernet_path)) return false;
  auto file = detail::read_whole_file(fernet_path);
  if (file.error != 0) return core::err(file.error_text());

  auto key = fernet_key();
  // A failed key derivation takes the same way out as a bad token: a warning and false. So false
  // does not prove that there is no older file.
  core::Result<std::vector<std::uint8_t>> opened =
      key ? open_fernet_token(std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()),
                              key->get())
          : core::Result<std::vector<std::uint8_t>>(core::err(key.error()));
  if (!opened) {
    log::warn(kLogTarget, "Failed to migrate Python credentials: {}", opened.error());
    return false;
  }
  core::WipedBytes plain(std::move(*opened));
  try {
    // Parsed only to prove that it is JSON; the decrypted bytes themselves are sealed below, so
    // key order and unknown members survive the conversion.
    const auto checked = core::json::parse_bounded(plain.get());
    (void)checked;
  } catch (const nlohmann::json::parse_error& e) {
    log::warn(kLogTarget, "Failed to migrate Python credentials: {}",
              "Fernet decrypted but invalid JSON: " + json_parse_error_position_text(e));
    return false;
  } catch (const nlohmann::json::out_of_range&) {
    log::warn(kLogTarget, "Failed to migrate Python credentials: {}",
              "Fernet decrypted but invalid JSON: " + std::string(kJsonNumberOutOfRangeText));
    return false;
  }

  auto sealed = encrypt_store_data(plain.get());
  if (!sealed) return core::err(sealed.error());
  if (auto made = ensure_data_dir(folder); !made) return core::err(made.error());
  if (auto written = core::write_file_atomic(folder / kCredentialsV2FileName, *sealed); !written)
    return core::err(written.error());
  log::info(kLogTarget, "Python credentials migrated to v2 format");
  return true;
}

void remove_superseded_credentials(const fs::path& folder) {
  // The Fernet file goes first: if the run stopped after removing only the envelope file,
  // migrate_python_credentials would find the token alone and convert it again.
  for (std::string_view name : {kCredentialsFernetFileName, kCredentialsV2FileName}) {
    const fs::path p = folder / name;
    if (::unlink(p.c_str()) == 0) {
      log::info(kLogTarget, "[storage] removed {}, superseded by {}", name, kProjectsFileName);
    } else if (errno != ENOENT) {
      log::warn(kLogTarget, "[storage] could not remove superseded {}: {}", name, std::strerror(errno));
    }
  }
}

core::Result<std::vector<Project>> load_projects_from_credentials(const fs::path& folder) {
  const fs::path v2 = folder / kCredentialsV2FileName;
  if (!has_metadata(v2)) {
    auto migrated = migrate_python_credentials(folder);
    // Logged, not returned: if there is still no envelope file, the check below answers an empty
    // list, as if nothing had been stored.
    if (!migrated) log::warn(kLogTarget, "[storage] Python credentials not migrated: {}", migrated.error());
  }
  if (!has_metadata(v2)) return std::vector<Project>{};

  auto file = detail::read_whole_file(v2);
  if (file.error != 0) return core::err(file.error_text());
  auto opened = decrypt_store_data(file.bytes);
  if (!opened) return core::err(opened.error());
  core::WipedBytes plain(std::move(*opened));
  nlohmann::json value;
  try {
    value = core::json::parse_bounded(plain.get());
  } catch (const nlohmann::json::parse_error& e) {
    return core::err(json_parse_error_position_text(e));
  } catch (const nlohmann::json::out_of_range&) {
    return core::err(std::string(kJsonNumberOutOfRangeText));
  }
  const auto text_member = [&](const char* key, std::string fallback) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  // Only tenant_id is required here, whereas load_credentials wants all five strings.
  // {"tenant_id":"t1","region":5} becomes a project with region "kr1", cloud type "public" and an
  // empty username and password.
  if (!value.is_object() || !value.contains("tenant_id") || !value["tenant_id"].is_string())
    return std::vector<Project>{};

  Project p;
  p.id = core::uuid_v4();
  p.project_type = default_project_type();
  p.cloud_type = text_member("cloud_type", "public");
  p.tenant_id = value["tenant_id"].get<std::string>();
  p.username = text_member("username", "");
  p.password = text_member("password", "");
  p.region = text_member("region", "kr1");
  if (value.contains("password") && value["password"].is_string()) {
    auto& pw = value["password"].get_ref<std::string&>();
    core::wipe(pw);
  }
  // The list holds a copy, so wiping p.password does not touch the password that save_projects and
  // the caller need.
  std::vector<Project> list{p};
  core::wipe(p.password);
  // The id is freshly generated, so the list is answered only once it is saved; otherwise the next
  // load would give the same sign-in another id.
  if (auto saved = save_projects(folder, list); !saved) return core::err(saved.error());
  log::info(kLogTarget, "Migrated credentials_v2.enc → projects_v2.enc");
  if (read_projects_file(folder)) remove_superseded_credentials(folder);
  return list;
}

}  // namespace halvane::store
