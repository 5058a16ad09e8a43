/*
 * Keeps the device's Ed25519 identity in a JSON file and signs gateway connect requests with it.
 * Loading runs under a process mutex and a lock file: the stored key is unsealed and checked
 * against its public key, and a new identity is made when the file is missing or its content
 * unusable. A separate reader takes the nonce and time out of a challenge message. The signer
 * joins nonce, role, scopes and token into one text, signs it with the seed held in DeviceIdentity
 * and returns the device block for the request.
 */
#include "connector/device_identity.h"

#include "connector/redact.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/json/bounded.h"
#include "core/legacy_names.h"
#include "core/posix_file.h"
#include "core/log.h"
#include "core/white_space.h"
#include "platform/data_protection.h"
#include "platform/known_folders.h"
#include "platform/system_info.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace halvane::connector {

namespace {

constexpr std::string_view kLogTarget = legacy::kConnectorDeviceIdentityLog;
// Goes to both protect and unprotect, so the two must keep sharing it. A stored document that no
// longer opens makes the identity unusable, and the next load replaces it with a new device.
constexpr std::string_view kProtectEntropy = "vyr-halvane device identity";
constexpr std::uint8_t kPkcs8Prefix[16] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                           0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kPublicKeyMarker[3] = {0x81, 0x21, 0x00};

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Gives an empty pointer when OpenSSL refuses the seed, for instance because it is not 32 bytes
// long.
Pkey key_from_seed(const std::vector<std::uint8_t>& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// An empty vector means failure. In parse_pkcs8_v2 it can never equal the 32 stored bytes, so a
// failure there rejects the document.
std::vector<std::uint8_t> public_of(EVP_PKEY* key) {
  std::vector<std::uint8_t> pub(32);
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != 32) return {};
  return pub;
}

// The high half of each byte comes first: 0xA7 gives "a7".
std::string hex_lower(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  std::uint8_t md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(md, 32);
}

// Accepts both stored forms: a document that starts with the data-protection magic is unsealed
// first, and one without it is parsed as plain PKCS#8. The size test must come before the
// comparison, which would otherwise read past the end of a short document.
std::optional<std::vector<std::uint8_t>> recover_seed(const std::string& stored) {
  auto decoded = core::base64_decode(stored);
  if (!decoded) return std::nullopt;
  std::vector<std::uint8_t> document = std::move(decoded.value());
  if (document.size() >= platform::kDataProtectionMagic.size() &&
      std::equal(platform::kDataProtectionMagic.begin(), platform::kDataProtectionMagic.end(), document.begin())) {
    auto opened = platform::unprotect(document, kProtectEntropy);
    if (!opened) return std::nullopt;
    document = std::move(opened.value());
  }
  auto seed = parse_pkcs8_v2(document);
  std::fill(document.begin(), document.end(), 0);
  return seed;
}

// Nothing returned here means the caller may replace the identity, so a stricter check would make
// devices that are already paired lose theirs.
std::optional<DeviceIdentity> identity_from_text(std::string_view content) {
  auto j = core::json::parse_bounded_or_discarded(content);
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* k) -> const nlohmann::json* {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? &*it : nullptr;
  };
  // Refuses negatives, values above max and anything parsed as a float, so a version of 1.0 fails
  // while 1 passes.
  auto number = [&](const char* k, std::uint64_t max) -> std::optional<std::uint64_t> {
    auto it = j.find(k);
    if (it == j.end() || !(it->is_number_unsigned() || it->is_number_integer())) return std::nullopt;
    if (it->is_number_integer() && it->get<std::int64_t>() < 0) return std::nullopt;
    std::uint64_t v = it->get<std::uint64_t>();
    if (v > max) return std::nullopt;
    return v;
  };
  auto version = number("version", 0xFFFFFFFFull);
  auto created = number("createdAtMs", ~0ull);
  auto id = text("deviceId");
  auto key = text("privateKeyPkcs8B64");
  auto pub = text("publicKeyRawB64url");
  if (!version || !created || !id || !key || !pub) return std::nullopt;
  DeviceIdentity d;
  d.version = static_cast<std::uint32_t>(*version);
  d.created_at_ms = *created;
  d.device_id = id->get<std::string>();
  d.private_key_pkcs8_b64 = key->get<std::string>();
  d.public_key_raw_b64url = pub->get<std::string>();
  auto seed = recover_seed(d.private_key_pkcs8_b64);
  if (!seed) return std::nullopt;
  d.seed = std::move(*seed);
  return d;
}

// What reading the stored identity found. Only a missing file or content that is not a
// usable identity may be replaced: an identity that exists but could not be read this
// time (an I/O error, a permission problem) must survive, or the gateway would see a new
// device and ask for a new pairing.
struct StoredIdentity {
  std::optional<DeviceIdentity> identity;
  int read_error = 0;  // errno of a failed open or read other than a missing file
};

// The whole file's bytes; nothing for a missing file; `error` set for any other failure.
std::optional<std::string> read_identity_file(const std::filesystem::path& path, int& error) {
  error = 0;
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT) error = errno;
    return std::nullopt;
  }
  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      // A signal that interrupts the read is no fault of the file; without the retry, the load
      // would fail as unreadable.
      if (errno == EINTR) continue;
      error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Three outcomes: an identity; neither identity nor error, which permits creating one; or an error
// number, which forbids it.
StoredIdentity read_identity(const std::filesystem::path& path) {
  StoredIdentity out;
  auto text = read_identity_file(path, out.read_error);
  if (text) out.identity = identity_from_text(*text);
  return out;
}

// Returns base64 in either case. The reader tells the two forms apart by their leading bytes, so
// no flag is stored beside them.
std::string sealed_document(const std::vector<std::uint8_t>& document) {
  auto sealed = platform::protect(document, kProtectEntropy);
  if (!sealed) {
    // Without a data-protection key the document can only be kept as it is.
    log::warn(kLogTarget, "[connector] device key not protected at rest: {}", sealed.error());
    return core::base64_encode(document);
  }
  return core::base64_encode(sealed.value());
}

// A failed save is logged and not reported to the caller, which still gets an identity it can sign
// with during this run.
void write_identity(const std::filesystem::path& path, const DeviceIdentity& d) {
  nlohmann::ordered_json j;
  j["version"] = d.version;
  j["deviceId"] = d.device_id;
  j["privateKeyPkcs8B64"] = d.private_key_pkcs8_b64;
  j["publicKeyRawB64url"] = d.public_key_raw_b64url;
  j["createdAtMs"] = d.created_at_ms;
  auto written = core::write_file_atomic(path, j.dump(2));
  if (!written) log::warn(kLogTarget, "[connector] device identity not saved: {}", written.error());
}

DeviceIdentity create_identity() {
  std::vector<std::uint8_t> seed(32);
  if (!platform::secure_random(seed.data(), seed.size()))
    throw std::runtime_error("secure random source failed while creating the device identity");
  Pkey key = key_from_seed(seed);
  if (!key) throw std::runtime_error("Ed25519 key could not be made");
  auto pub = public_of(key.get());
  auto document = build_pkcs8_v2(seed, pub);
  DeviceIdentity d;
  d.version = 1;
  // The id is the SHA-256 of the raw public key as 64 hex digits, so a new key pair always means a
  // new device id. The 32 key bytes become 43 characters of unpadded base64.
  d.device_id = sha256_hex(pub);
  d.public_key_raw_b64url = core::base64_encode(pub, core::Base64Alphabet::UrlSafe, false);
  d.private_key_pkcs8_b64 = sealed_document(document);
  std::fill(document.begin(), document.end(), 0);
  d.created_at_ms = now_ms();
  d.seed = std::move(seed);
  return d;
}

std::mutex& identity_mutex() {
  static std::mutex m;
  return m;
}

// An advisory lock on "<identity>.lock" for the whole load-or-create; none when the
// folder cannot be made (the process mutex still serialises this process).
class FileLock {
 public:
  // The lock sits on a sibling file, so replacing the identity file does not disturb it. LOCK_EX
  // waits until another process holding the lock lets go.
  explicit FileLock(const std::filesystem::path& path) {
    if (!core::create_private_directories(path.parent_path())) return;
    fd_ = ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  // Closing the descriptor releases the lock; the lock file itself stays in the folder.
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace

// A clock set before 1970 gives 0; a bare cast would wrap the negative count to a huge number.
std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// With a 32-byte seed and key the layout is 16 + 32 + 3 + 32 = 83 bytes: seed at 16 to 47, marker
// at 48 to 50, public key at 51 to 82. parse_pkcs8_v2 reads at these fixed offsets, so the two
// must change together.
std::vector<std::uint8_t> build_pkcs8_v2(const std::vector<std::uint8_t>& seed, const std::vector<std::uint8_t>& pub) {
  // Sized once and filled in place: inserting into a vector grown from the 16-byte
  // prefix made GCC see a copy past that prefix's end.
  std::vector<std::uint8_t> out(sizeof kPkcs8Prefix + seed.size() + sizeof kPublicKeyMarker + pub.size());
  auto at = std::copy(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix), out.begin());
  at = std::copy(seed.begin(), seed.end(), at);
  at = std::copy(std::begin(kPublicKeyMarker), std::end(kPublicKeyMarker), at);
  std::copy(pub.begin(), pub.end(), at);
  return out;
}

std::optional<std::vector<std::uint8_t>> parse_pkcs8_v2(const std::vector<std::uint8_t>& doc) {
  // The exact length is checked first, which keeps every fixed offset below in range. Other PKCS#8
  // encodings, such as one without the public key, are refused.
  if (doc.size() != 83) return std::nullopt;
  if (!std::equal(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix), doc.begin())) return std::nullopt;
  if (!std::equal(std::begin(kPublicKeyMarker), std::end(kPublicKeyMarker), doc.begin() + 48)) return std::nullopt;
  std::vector<std::uint8_t> seed(doc.begin() + 16, doc.begin() + 48);
  std::vector<std::uint8_t> stored_pub(doc.begin() + 51, doc.end());
  // Deriving the public key again and comparing it catches a seed or key damaged in storage, which
  // the length and prefix checks would miss.
  Pkey key = key_from_seed(seed);
  if (!key || public_of(key.get()) != stored_pub) return std::nullopt;
  return seed;
}

// Without a local data folder the path is relative, so the identity found then depends on the
// working directory.
std::filesystem::path device_identity_path() {
  auto base = platform::local_app_data_dir();
  std::filesystem::path root = base && !base->empty() ? *base : std::filesystem::path(".");
  return root / "vyr-halvane" / "device-identity.json";
}

// Both locks are taken before the read and held until the write is done. Otherwise two starters
// could each find no file and each create a different device.
core::Result<DeviceIdentity> load_or_create_device_identity(const std::filesystem::path& path) {
  std::lock_guard g(identity_mutex());
  FileLock lock(path);
  StoredIdentity stored = read_identity(path);
  if (stored.read_error != 0) {
    return core::err(fmt::format("Device identity unreadable: {}: {}", path.string(), std::strerror(stored.read_error)));
  }
  if (auto& d = stored.identity) {
    // A decoded size of 83 marks a document stored unsealed. It is rebuilt from the seed and
    // written again through sealed_document; if sealing fails once more, the plain form goes back
    // and the next load tries again.
    auto decoded = core::base64_decode(d->private_key_pkcs8_b64);
    bool plain = decoded && decoded->size() == 83;
    if (plain) {
      Pkey key = key_from_seed(d->seed);
      auto document = build_pkcs8_v2(d->seed, public_of(key.get()));
      d->private_key_pkcs8_b64 = sealed_document(document);
      std::fill(document.begin(), document.end(), 0);
      write_identity(path, *d);
    }
    // The reference points into a local, so without the move the identity would be copied.
    return std::move(*d);
  }
  DeviceIdentity d = create_identity();
  write_identity(path, d);
  return d;
}

std::optional<ChallengeNonce> extract_challenge_nonce(std::string_view text) {
  auto top = core::json::parse_bounded_or_discarded(text);
  if (top.is_discarded()) return std::nullopt;
  const nlohmann::json* t = &top;
  // Unwraps one outer envelope: {"payload":{"nonce":"n"}} leaves the inner object, whose own nonce
  // is found further down. A payload that is not an object ends the search.
  if (top.is_object() && top.contains("payload")) t = &top["payload"];
  if (!t->is_object()) return std::nullopt;
  const nlohmann::json* nonce = nullptr;
  // A nested payload is tried before params, and both before the object's own nonce. The first
  // nonce found settles it: if it is not a string, the result is nothing, with no further search.
  for (const char* inner : {"payload", "params"}) {
    auto it = t->find(inner);
    if (it != t->end() && it->is_object() && it->contains("nonce")) {
      nonce = &(*it)["nonce"];
      break;
    }
  }
  if (!nonce && t->contains("nonce")) nonce = &(*t)["nonce"];
  if (!nonce || !nonce->is_string()) return std::nullopt;
  ChallengeNonce out{nonce->get<std::string>(), std::nullopt};
  const nlohmann::json* time = nullptr;
  // The unwrapped object is searched before the whole message, and "ts" before "timestamp" in
  // each. With no envelope both pointers name the same object and the second pass finds nothing
  // new.
  for (const nlohmann::json* obj : std::initializer_list<const nlohmann::json*>{t, &top}) {
    if (!obj->is_object()) continue;
    for (const char* k : {"ts", "timestamp"}) {
      auto it = obj->find(k);
      if (it != obj->end()) {
        time = &*it;
        break;
      }
    }
    if (time) break;
  }
  // The time is optional: a value of the wrong kind, a negative or a malformed string leaves ts
  // unset, and the nonce is still returned.
  if (time) {
    if (time->is_number_unsigned()) {
      out.ts = time->get<std::uint64_t>();
    } else if (time->is_number_integer() && time->get<std::int64_t>() >= 0) {
      out.ts = static_cast<std::uint64_t>(time->get<std::int64_t>());
    } else if (time->is_string()) {
      std::string s = time->get<std::string>();
      std::string_view digits = s;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      bool ok = !digits.empty();
      std::uint64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
        // gives exactly the 64-bit maximum and passes, while 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (v > (~0ull - d) / 10) {
          ok = false;
          break;
        }
        v = v * 10 + d;
      }
      if (ok) out.ts = v;
    }
  }
  return out;
}

// The field order, the comma-joined scopes and the closing "|" are part of what is signed, so a
// verifier must rebuild the same bytes. Scopes a and b at time 1700 give
// "v3|id|client|mode|role|a,b|1700|token|nonce|platform|".
std::string v3_payload(const std::string& device_id, const SignParams& p, std::uint64_t signed_at) {
  std::string scopes;
  for (std::size_t i = 0; i < p.scopes.size(); ++i) scopes += (i ? "," : "") + p.scopes[i];
  return "v3|" + device_id + "|" + p.client_id + "|" + p.client_mode + "|" + p.role + "|" + scopes + "|" +
         std::to_string(signed_at) + "|" + p.token + "|" + p.nonce + "|" + p.platform + "|";
}

nlohmann::json sign_connect_payload(const DeviceIdentity& identity, const SignParams& params) {
  // The time is fixed once, so the signed text and the signedAt member agree even if the clock
  // moves on in between.
  std::uint64_t signed_at = params.signed_at ? *params.signed_at : now_ms();
  std::string payload = v3_payload(identity.device_id, params, signed_at);
  // The logged text is built a second time from a copy whose token is replaced; the payload to be
  // signed is left untouched.
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    SignParams shown = params;
    shown.token = "[REDACTED]";
    log::debug(kLogTarget, "[connector] v3 sign payload: {}",
               redact_connector_log(v3_payload(identity.device_id, shown, signed_at)));
  }
  Pkey key = key_from_seed(identity.seed);
  if (!key) throw std::runtime_error("device key unusable");
  std::vector<std::uint8_t> sig(64);
  // Goes in as the buffer's capacity and comes back as the signature's length, hence the resize
  // afterwards.
  std::size_t sig_len = sig.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument is null and OpenSSL requires the one-shot
  // call in place of separate updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(payload.data()),
                     payload.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  sig.resize(sig_len);
  nlohmann::json block;
  block["id"] = identity.device_id;
  block["publicKey"] = identity.public_key_raw_b64url;
  block["signature"] = core::base64_encode(sig, core::Base64Alphabet::UrlSafe, false);
  block["signedAt"] = signed_at;
  block["nonce"] = params.nonce;
  return block;
}

PreparedGatewayConnect sign_connect_payload_with_scopes(const DeviceIdentity& identity,
                                                        const std::string& gateway_token, SignParams params,
                                                        const std::optional<std::string>& device_token,
                                                        const std::string& display_name) {
  PreparedGatewayConnect out;
  // A device token made up of white space counts as none. A usable one is sent and signed exactly
  // as given, without trimming.
  bool use_device = device_token && !core::trim_white_space(*device_token).empty();
  // The token must be set before signing, because it is part of the signed text. The auth member
  // carries the same value, under a key that names its kind.
  params.token = use_device ? *device_token : gateway_token;
  out.auth = nlohmann::json::object();
  out.auth[use_device ? "deviceToken" : "token"] = params.token;
  out.device = sign_connect_payload(identity, params);
  out.display_name = display_name;
  out.device_id = identity.device_id;
  out.platform = params.platform;
  out.scopes = params.scopes;
  return out;
}

nlohmann::ordered_json prepared_connect_json(const PreparedGatewayConnect& p) {
  nlohmann::ordered_json j;
  // nlohmann::json keeps its keys sorted, so the text round trip moves auth into the ordered type.
  j["auth"] = nlohmann::ordered_json::parse(p.auth.dump());
  nlohmann::ordered_json device;
  // The list fixes the output order. Each key must already be present, since indexing a const JSON
  // object by a missing key is undefined; sign_connect_payload sets all five.
  for (const char* k : {"id", "publicKey", "signature", "signedAt", "nonce"}) device[k] = p.device[k];
  j["device"] = device;
  j["displayName"] = p.display_name;
  j["deviceId"] = p.device_id;
  j["platform"] = p.platform;
  j["scopes"] = p.scopes;
  return j;
}

}  // namespace halvane::connector
