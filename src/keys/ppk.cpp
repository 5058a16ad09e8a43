#include "keys/ppk.h"

#include "core/base64.h"
#include "core/secret.h"
#include "core/text.h"
#include "keys/openssh_format.h"
#include "keys/wire.h"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <limits>
#include <semaphore>

namespace halvane::keys {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kV3Prefix = "PuTTY-User-Key-File-3:";
constexpr std::string_view kV2Prefix = "PuTTY-User-Key-File-2:";
constexpr std::string_view kMacKeyLabel = "putty-private-key-file-mac-key";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An unsigned decimal within the range of T, nothing else around it.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  s = core::trim_ascii(s);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Bytes sha1(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out(SHA_DIGEST_LENGTH);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// AES-256-CBC without padding; `data` is a multiple of 16 bytes.
bool aes256_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                        std::span<const std::uint8_t> data, Bytes& out) {
  out.assign(data.size(), 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) core::wipe(out);
  return ok;
}

// Argon2 is memory-hard by design: bounding how many run at once bounds the memory a
// burst of connections with hostile key files can take.
std::counting_semaphore<>& argon2_slots() {
  static std::counting_semaphore<> slots(2);
  return slots;
}

struct SlotGuard {
  SlotGuard() { argon2_slots().acquire(); }
  ~SlotGuard() { argon2_slots().release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

struct DerivedKeys {
  core::WipedBytes cipher_key, iv, mac_key;
};

core::Result<DerivedKeys> derive_v3_keys(const PpkFile& f, std::string_view passphrase) {
  if (!f.key_derivation) return core::err(std::string(kPpkMissingKdf));
  argon2_type type;
  const std::string& name = f.key_derivation->name;
  if (name == "Argon2d") type = Argon2_d;
  else if (name == "Argon2i") type = Argon2_i;
  else if (name == "Argon2id") type = Argon2_id;
  else return core::err(std::string(kPpkUnsupportedKdf));
  if (f.argon2_memory > kPpkMaxArgon2MemoryKiB || f.argon2_passes > kPpkMaxArgon2Passes ||
      f.argon2_parallelism > kPpkMaxArgon2Parallelism)
    return core::err(std::string(kPpkKdfOutOfRange));
  if (f.argon2_parallelism == 0 || f.argon2_passes == 0 || f.argon2_memory < 8 ||
      f.argon2_memory < 8 * f.argon2_parallelism)
    return core::err(std::string(kPpkKdfInvalid));

  core::WipedBytes out(Bytes(80));
  Bytes salt = f.key_derivation->salt;
  argon2_context ctx{};
  ctx.out = out.get().data();
  ctx.outlen = static_cast<std::uint32_t>(out.get().size());
  ctx.pwd = const_cast<std::uint8_t*>(bytes_of(passphrase).data());
  ctx.pwdlen = static_cast<std::uint32_t>(passphrase.size());
  ctx.salt = salt.empty() ? nullptr : salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = f.argon2_passes;
  ctx.m_cost = f.argon2_memory;
  ctx.lanes = f.argon2_parallelism;
  ctx.threads = f.argon2_parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc;
  {
    SlotGuard slot;
    rc = argon2_ctx(&ctx, type);
  }
  if (rc != ARGON2_OK) return core::err(std::string(kPpkKdfFailed));
  const auto& o = out.get();
  DerivedKeys k;
  k.cipher_key = core::WipedBytes(Bytes(o.begin(), o.begin() + 32));
  k.iv = core::WipedBytes(Bytes(o.begin() + 32, o.begin() + 48));
  k.mac_key = core::WipedBytes(Bytes(o.begin() + 48, o.end()));
  return k;
}

DerivedKeys derive_v2_keys(std::string_view passphrase) {
  static constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
  static constexpr std::uint8_t kOne[4] = {0, 0, 0, 1};
  core::WipedBytes a(sha1({kZero, bytes_of(passphrase)}));
  core::WipedBytes b(sha1({kOne, bytes_of(passphrase)}));
  DerivedKeys k;
  Bytes key(a.get().begin(), a.get().end());
  key.insert(key.end(), b.get().begin(), b.get().begin() + 12);
  k.cipher_key = core::WipedBytes(std::move(key));
  k.iv = core::WipedBytes(Bytes(16, 0));
  k.mac_key = core::WipedBytes(sha1({bytes_of(kMacKeyLabel), bytes_of(passphrase)}));
  return k;
}

// The private-section key fields of the OpenSSH form, each with its length prefix.
core::Result<core::WipedBytes> key_fields(const PpkFile& f, std::span<const std::uint8_t> private_blob) {
  const auto truncated = [] { return core::err(std::string(kPpkKeyTruncated)); };
  wire::Reader pub(f.public_blob);
  auto declared = pub.string();
  if (!declared) return truncated();
  if (wire::as_text(*declared) != f.algorithm) return core::err(std::string(kPpkAlgorithmMismatch));

  core::WipedBytes section;
  Bytes& s = section.get();
  s.reserve(private_blob.size() + f.public_blob.size() + 64);
  wire::Reader priv(private_blob);
  if (f.algorithm == "ssh-rsa") {
    auto e = pub.string_with_prefix();
    auto n = pub.string_with_prefix();
    if (!e || !n) return truncated();
    auto d = priv.string_with_prefix();
    auto p = priv.string_with_prefix();
    auto q = priv.string_with_prefix();
    auto iqmp = priv.string_with_prefix();
    if (!d || !p || !q || !iqmp) return truncated();
    for (auto field : {*n, *e, *d, *iqmp, *p, *q}) wire::put_raw(s, field);
  } else if (f.algorithm == "ssh-ed25519") {
    auto pk = pub.string();
    if (!pk) return truncated();
    auto sk = priv.string();
    if (!sk) return truncated();
    if (pk->size() != 32 || sk->size() != 32) return core::err(std::string(kPpkEd25519Length));
    wire::put_string(s, *pk);
    Bytes both(sk->begin(), sk->end());
    both.insert(both.end(), pk->begin(), pk->end());
    wire::put_string(s, both);
    core::wipe(both);
  } else if (f.algorithm == "ecdsa-sha2-nistp256" || f.algorithm == "ecdsa-sha2-nistp384" ||
             f.algorithm == "ecdsa-sha2-nistp521") {
    auto curve = pub.string_with_prefix();
    auto point = pub.string_with_prefix();
    if (!curve || !point) return truncated();
    auto k = priv.string_with_prefix();
    if (!k) return truncated();
    for (auto field : {*curve, *point, *k}) wire::put_raw(s, field);
  } else {
    return core::err(ppk_unsupported_type_text(f.algorithm));
  }
  return section;
}

}  // namespace

std::string ppk_unsupported_type_text(std::string_view algorithm) {
  return fmt::format("PPK keys of type {} are not supported", algorithm);
}

PpkFile::~PpkFile() { core::wipe(private_blob); }

std::optional<std::string_view> PpkLines::next() {
  // A final line feed ends the last line; it does not begin another, empty one, which
  // would count as a line of a cut-off block and hide that the block is truncated.
  if (done_ || at_ >= text_.size()) return std::nullopt;
  const auto lf = text_.find('\n', at_);
  std::string_view line;
  if (lf == std::string_view::npos) {
    line = text_.substr(at_);
    done_ = true;
  } else {
    line = text_.substr(at_, lf - at_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at_ = lf + 1;
  }
  return line;
}

core::Result<std::vector<std::uint8_t>> decode_ppk_base64(PpkLines& lines, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    auto line = lines.next();
    if (!line) {
      core::wipe(joined);
      return core::err(std::string(kPpkTruncatedFile));
    }
    joined += core::trim_ascii(*line);
  }
  auto decoded = core::base64_decode(joined);
  core::wipe(joined);
  if (!decoded) return core::err(std::string(kPpkInvalidBase64));
  return decoded;
}

core::Result<std::vector<std::uint8_t>> decode_ppk_hex(std::string_view value) {
  value = core::trim_ascii(value);
  if (value.size() % 2 != 0) return core::err(std::string(kPpkInvalidHex));
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(value.size() / 2);
  for (std::size_t i = 0; i < value.size(); i += 2) {
    int hi = digit(value[i]), lo = digit(value[i + 1]);
    if (hi < 0 || lo < 0) return core::err(std::string(kPpkInvalidHex));
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

core::Result<PpkFile> parse_ppk(std::string_view text) {
  // A pasted key often starts with a blank line; the kind test looks past it too.
  text = core::trim_ascii_start(text);
  PpkLines lines(text);
  const std::string_view first = core::trim_ascii(lines.next().value_or(""));
  PpkFile f;
  if (first.size() < kV3Prefix.size()) return core::err(std::string(kPpkUnsupportedVersion));
  if (first.starts_with(kV3Prefix)) f.version = 3;
  else if (first.starts_with(kV2Prefix)) f.version = 2;
  else return core::err(std::string(kPpkUnsupportedVersion));
  f.algorithm = std::string(core::trim_ascii(first.substr(kV3Prefix.size())));

  const auto invalid = [] { return core::err(std::string(kPpkInvalidHeader)); };
  std::string kdf_name;
  Bytes kdf_salt;
  while (auto line = lines.next()) {
    const auto colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = core::trim_ascii(line->substr(0, colon));
    std::string_view raw = line->substr(colon + 1);
    if (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);

    if (key == "Encryption") {
      f.encryption = std::string(core::trim_ascii(raw));
    } else if (key == "Comment") {
      f.comment = std::string(raw);
    } else if (key == "Public-Lines" || key == "Private-Lines") {
      auto count = parse_unsigned<std::size_t>(raw);
      if (!count) return invalid();
      auto blob = decode_ppk_base64(lines, *count);
      if (!blob) return core::err(blob.error());
      if (key == "Public-Lines") {
        f.public_blob = std::move(*blob);
      } else {
        core::wipe(f.private_blob);
        f.private_blob = std::move(*blob);
      }
    } else if (key == "Private-MAC") {
      auto mac = decode_ppk_hex(raw);
      if (!mac) return core::err(mac.error());
      f.mac = std::move(*mac);
    } else if (key == "Key-Derivation") {
      kdf_name = std::string(core::trim_ascii(raw));
    } else if (key == "Argon2-Memory" || key == "Argon2-Passes" || key == "Argon2-Parallelism") {
      auto v = parse_unsigned<std::uint32_t>(raw);
      if (!v) return invalid();
      (key == "Argon2-Memory" ? f.argon2_memory : key == "Argon2-Passes" ? f.argon2_passes : f.argon2_parallelism) =
          *v;
    } else if (key == "Argon2-Salt") {
      auto salt = decode_ppk_hex(raw);
      if (!salt) return core::err(salt.error());
      kdf_salt = std::move(*salt);
    }
  }
  if (f.public_blob.empty() || f.private_blob.empty() || f.mac.empty()) return core::err(std::string(kPpkIncomplete));
  if (!kdf_name.empty()) f.key_derivation = PpkKeyDerivation{std::move(kdf_name), std::move(kdf_salt)};
  return f;
}

}  // namespace halvane::keys

namespace halvane::keys {

core::Result<void> verify_ppk_mac(const PpkFile& f, std::span<const std::uint8_t> private_blob,
                                  std::span<const std::uint8_t> mac_key) {
  core::WipedBytes input;
  wire::put_string(input.get(), f.algorithm);
  wire::put_string(input.get(), f.encryption);
  wire::put_string(input.get(), f.comment);
  wire::put_string(input.get(), f.public_blob);
  wire::put_string(input.get(), private_blob);

  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned mac_len = 0;
  // HMAC refuses a null key pointer even for an empty key (version 3, unencrypted).
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* key = mac_key.empty() ? &kNoKey : mac_key.data();
  const bool computed = HMAC(f.version == 3 ? EVP_sha256() : EVP_sha1(), key, static_cast<int>(mac_key.size()),
                             input.get().data(), input.get().size(), mac.data(), &mac_len) != nullptr;
  const bool equal = computed && mac_len == f.mac.size() && CRYPTO_memcmp(mac.data(), f.mac.data(), mac_len) == 0;
  OPENSSL_cleanse(mac.data(), mac.size());
  if (equal) return {};
  return core::err(std::string(f.encryption == "none" ? kPpkIntegrityFailed : kPpkWrongPassphrase));
}

core::Result<std::string> convert_ppk_to_openssh(std::string_view text, std::string_view passphrase) {
  auto parsed = parse_ppk(text);
  if (!parsed) return core::err(parsed.error());
  const PpkFile& f = *parsed;

  core::WipedBytes decrypted;
  core::WipedBytes mac_key;
  std::span<const std::uint8_t> private_blob;
  if (f.encryption == "none") {
    private_blob = f.private_blob;
    if (f.version == 2) mac_key = core::WipedBytes(sha1({bytes_of(kMacKeyLabel)}));
  } else if (f.encryption == "aes256-cbc") {
    if (passphrase.empty()) return core::err(std::string(kPpkNeedsPassphrase));
    if (f.private_blob.size() % 16 != 0) return core::err(std::string(kPpkDataDamaged));
    DerivedKeys keys;
    if (f.version == 3) {
      auto derived = derive_v3_keys(f, passphrase);
      if (!derived) return core::err(derived.error());
      keys = std::move(*derived);
    } else {
      keys = derive_v2_keys(passphrase);
    }
    if (!aes256_cbc_decrypt(keys.cipher_key.get(), keys.iv.get(), f.private_blob, decrypted.get()))
      return core::err(std::string(kPpkDataDamaged));
    private_blob = decrypted.get();
    mac_key = std::move(keys.mac_key);
  } else {
    return core::err(std::string(kPpkUnsupportedEncryption));
  }

  if (auto mac = verify_ppk_mac(f, private_blob, mac_key.get()); !mac) return core::err(mac.error());
  auto fields = key_fields(f, private_blob);
  if (!fields) return core::err(fields.error());
  return write_openssh_private_key(f.algorithm, f.public_blob, fields->get(), f.comment);
}

}  // namespace halvane::keys
