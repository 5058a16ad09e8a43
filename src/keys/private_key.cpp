#include "keys/private_key.h"

#include "core/base64.h"
#include "core/secret.h"
#include "core/text.h"
#include "keys/openssh_format.h"
#include "keys/ppk.h"
#include "keys/wire.h"

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <mutex>

namespace halvane::keys {

namespace {

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";

void init_libssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// libssh asks this for a passphrase it was not given. Without it, the OpenSSL backend
// would prompt on the terminal for an encrypted PEM or PKCS#8 key.
int refuse_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }

// The cipher name in the clear header of an OpenSSH key, when the block reads.
std::optional<std::string> openssh_cipher(std::string_view text) {
  std::string body = extract_openssh_key_body(text);
  if (body.empty()) return std::nullopt;
  auto bytes = core::base64_decode(body);
  if (!bytes) return std::nullopt;
  core::WipedBytes raw(std::move(*bytes));
  wire::Reader r(raw.get());
  static constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  auto magic = r.raw(kMagic.size());
  if (!magic || wire::as_text(*magic) != kMagic) return std::nullopt;
  auto cipher = r.string();
  if (!cipher) return std::nullopt;
  return std::string(wire::as_text(*cipher));
}

bool supported_type(ssh_keytypes_e t) {
  switch (t) {
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
      return true;
    default:
      return false;
  }
}

// OpenSSL asks this for the passphrase of an encrypted PEM or PKCS#8 key: the given
// one, or a refusal (never a terminal prompt).
int pem_passphrase(char* buf, int size, int, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  if (!pass || pass->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

// libssh 0.10 on OpenSSL imports a PKCS#8 Ed25519 key but can neither encode its
// public key nor sign with it, so such a key is read with OpenSSL and handed to libssh
// in the OpenSSH form. Nothing for every other key.
std::optional<core::WipedText> pkcs8_ed25519_as_openssh(std::string_view text, const std::string* passphrase) {
  if (text.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos &&
      text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string_view::npos)
    return std::nullopt;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::nullopt;
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, pem_passphrase, const_cast<std::string*>(passphrase));
  BIO_free(bio);
  ERR_clear_error();
  if (!pkey) return std::nullopt;
  std::optional<core::WipedText> out;
  core::WipedBytes priv(std::vector<std::uint8_t>(32));
  std::vector<std::uint8_t> pub(32);
  std::size_t priv_len = 32, pub_len = 32;
  if (EVP_PKEY_get_id(pkey) == EVP_PKEY_ED25519 &&
      EVP_PKEY_get_raw_private_key(pkey, priv.get().data(), &priv_len) == 1 &&
      EVP_PKEY_get_raw_public_key(pkey, pub.data(), &pub_len) == 1 && priv_len == 32 && pub_len == 32) {
    std::vector<std::uint8_t> blob;
    wire::put_string(blob, "ssh-ed25519");
    wire::put_string(blob, pub);
    core::WipedBytes fields;
    wire::put_string(fields.get(), pub);
    core::WipedBytes both(priv.get());
    both.get().insert(both.get().end(), pub.begin(), pub.end());
    wire::put_string(fields.get(), both.get());
    out.emplace(write_openssh_private_key("ssh-ed25519", blob, fields.get(), ""));
  }
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return out;
}

}  // namespace

PrivateKey& PrivateKey::operator=(PrivateKey&& o) noexcept {
  if (this != &o) {
    if (key_) ssh_key_free(key_);
    key_ = o.key_;
    o.key_ = nullptr;
  }
  return *this;
}

PrivateKey::~PrivateKey() {
  if (key_) ssh_key_free(key_);
}

ssh_key PrivateKey::release() {
  ssh_key k = key_;
  key_ = nullptr;
  return k;
}

std::string PrivateKey::type_name() const {
  if (!key_) return {};
  const char* name = ssh_key_type_to_char(ssh_key_type(key_));
  return name ? name : "";
}

core::Result<std::vector<std::uint8_t>> PrivateKey::public_blob() const {
  if (!key_) return core::err("no key");
  // libssh exports the blob only as base64 in its public API.
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key_, &b64) != SSH_OK || !b64) return core::err("the public key cannot be encoded");
  auto blob = core::base64_decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return core::err("the public key cannot be encoded");
  return std::move(*blob);
}

std::string extract_openssh_key_body(std::string_view text) {
  std::string body;
  PpkLines lines(text);
  bool inside = false;
  while (auto raw = lines.next()) {
    const std::string_view line = core::trim_ascii(*raw);
    if (!inside) {
      inside = line.starts_with(kOpensshBegin);
      continue;
    }
    if (line.starts_with("-----END")) break;
    body += line;
  }
  return body;
}

bool private_key_text_is_encrypted(std::string_view text) {
  if (auto cipher = openssh_cipher(text)) return *cipher != "none";
  return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
         text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

core::Result<PrivateKey> decode_private_key(std::string_view text, std::optional<std::string_view> passphrase) {
  init_libssh();
  // The PEM reader of libssh's OpenSSL backend does not look past leading blank lines
  // for every key kind; armour never needs them.
  text = core::trim_ascii_start(text);
  core::WipedText pass{std::string(passphrase.value_or(""))};
  auto converted = pkcs8_ed25519_as_openssh(text, passphrase ? &pass.get() : nullptr);
  core::WipedText key_text{std::string(converted ? std::string_view(converted->get()) : text)};
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_base64(key_text.get().c_str(),
                                               passphrase && !converted ? pass.get().c_str() : nullptr,
                                               refuse_passphrase, nullptr, &key);
  if (rc != SSH_OK || !key) {
    if (key) ssh_key_free(key);
    if (!private_key_text_is_encrypted(text)) return core::err(std::string(kKeyUnreadableText));
    return core::err(std::string(passphrase ? kKeyWrongPassphraseText : kKeyEncryptedText));
  }
  PrivateKey owned(key);
  if (!supported_type(ssh_key_type(key))) return core::err(std::string(kKeyTypeUnsupportedText));
  return owned;
}

core::Result<PrivateKey> load_private_key(std::string_view text, std::optional<std::string_view> passphrase) {
  if (core::trim_ascii_start(text).starts_with(kPpkPrefix)) {
    auto converted = convert_ppk_to_openssh(text, passphrase.value_or(""));
    if (!converted) return core::err(converted.error());
    core::WipedText openssh(std::move(*converted));
    auto decoded = decode_private_key(openssh.get(), std::nullopt);
    if (!decoded) return core::err("Failed to parse private key: " + decoded.error());
    return decoded;
  }
  auto decoded = decode_private_key(text, passphrase);
  if (!decoded) return core::err("Failed to parse private key: " + decoded.error());
  return decoded;
}

}  // namespace halvane::keys
