/*
 * Pins the certificate of each RDP host and port in a JSON file and decides, before credentials go
 * out, whether an offered one may pass. A certificate is first reduced to a hex SHA-256
 * fingerprint; decide() then accepts a matching pin, stores a first one, or refuses and parks the
 * offer in memory. A refused offer becomes a pin through trust_pending(), which needs the
 * fingerprint exactly as the refusal message displayed it. Requests for approval and parked offers
 * expire and are never written to disk. Every change rewrites the whole file through a temporary
 * one, under the instance's file mutex.
 */
#include "rdp/known_certs.h"

#include "core/atomic_file.h"
#include "core/crypto.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "core/white_space.h"
#include "platform/known_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace halvane::rdp {

namespace fs = std::filesystem;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kLog = legacy::kRdpSessionLog;
constexpr char kFileName[] = "rdp_known_certs.json";

std::string os_error(int code) { return std::strerror(code); }

// Whole seconds from `since` to `at`; nothing when the clock went backwards.
std::optional<std::chrono::seconds> whole_seconds(TimePoint since, TimePoint at) {
  // Checked first because the subtraction would otherwise give a negative age, which younger_than
  // would take for a real one.
  if (at < since) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(at - since);
}

// An age that cannot be told counts as young: for a request that means asking once too
// often, for a pending certificate keeping an offer the person may still answer.
bool younger_than(TimePoint since, TimePoint at, std::chrono::seconds lifetime) {
  // duration_cast drops the fraction: with a lifetime of 60 s an age of 59.9 s counts as 59 and is
  // still young, while exactly 60 s is not.
  auto age = whole_seconds(since, at);
  return !age || *age < lifetime;
}

// Host and session texts come from the front end or an agent; escaped, they cannot
// forge log lines.
std::string safe(std::string_view s) { return core::escape_control_chars(s); }

// Loading treats everything but Valid as no pins. The distinction matters to save_known_certs,
// which moves an Unusable file aside but leaves a Directory where it is.
enum class FileState { Missing, Valid, Directory, Unusable };

struct ReadFile {
  FileState state = FileState::Missing;
  std::map<std::string, std::string> certs;
};

// All or nothing: a ReadError at any point discards the pairs already read, so a damaged file
// never yields a partial set of pins.
std::optional<std::map<std::string, std::string>> parse_known_certs(std::string_view text) {
  core::json::Reader r(text);
  try {
    std::map<std::string, std::string> certs;
    if (r.peek() != '{') r.fail_invalid_type(core::json::kExpectMap);
    r.enter_object();
    std::string_view key;
    for (bool first = true; r.next_key(first, key); first = false) {
      std::string name(key);
      r.colon();
      std::string value;
      r.read_string(value);
      // Assignment rather than insertion, so when a key occurs twice the later value wins.
      certs[std::move(name)] = std::move(value);
    }
    r.finish();
    return certs;
  } catch (const core::json::ReadError&) {
    return std::nullopt;
  }
}

ReadFile read_known_certs(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Nothing stands there (or a file stands where a folder should): no pins to keep.
    if (errno == ENOENT || errno == ENOTDIR) return {FileState::Missing, {}};
    return {FileState::Unusable, {}};
  }
  struct stat st {};
  // Asked of the open descriptor, not the path, so the answer concerns the same object that is
  // read below.
  if (::fstat(fd.get(), &st) != 0) return {FileState::Unusable, {}};
  // Opening a directory read-only succeeds and only read() would fail. Without this test it would
  // count as Unusable and a save would rename the whole directory.
  if (S_ISDIR(st.st_mode)) return {FileState::Directory, {}};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal arriving before any byte was read is no failure; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {FileState::Unusable, {}};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto certs = parse_known_certs(text);
  if (!certs) return {FileState::Unusable, {}};
  return {FileState::Valid, std::move(*certs)};
}

// The map iterates in key order, so equal sets of pins give the same text whatever order they were
// added in.
std::string serialise(const std::map<std::string, std::string>& certs) {
  std::string out;
  core::json::PrettyWriter w(out);
  w.begin_object(certs.size());
  bool first = true;
  for (const auto& [key, fingerprint] : certs) {
    w.key(key, first);
    w.string(fingerprint);
    first = false;
  }
  w.end_object(certs.size());
  return out;
}

fs::path sibling(const fs::path& path, const char* extension) {
  fs::path p = path;
  p.replace_extension(extension);
  return p;
}

// Gives 64 lowercase hex digits, high half of each byte first (0xaf becomes "af"), or an empty
// string when the digest fails. Pins are compared as text, so the lowercase form has to stay.
std::string fingerprint_of_der(const unsigned char* der, std::size_t len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(der, len, digest, &digest_len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest_len * 2);
  for (unsigned int i = 0; i < digest_len; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xf]);
  }
  return hex;
}

core::Error encoding_failed(std::string_view when_empty) {
  return core::err("Certificate encoding failed: " + core::openssl_error_text(when_empty));
}

}  // namespace

// The hash covers the whole DER certificate, not just its key, so a renewed certificate counts as
// changed even when it keeps the old key.
core::Result<std::string> certificate_sha256_hex(X509* cert) {
  if (!cert) return core::err("Certificate encoding failed: no certificate");
  // A reason left on this thread's queue by an earlier call must not be reported as ours.
  ERR_clear_error();
  // Must be null: i2d_X509 then allocates the buffer itself, and `owned` releases it on every path
  // after success.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return encoding_failed("the certificate has no DER encoding");
  std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> owned(der);
  auto hex = fingerprint_of_der(der, static_cast<std::size_t>(len));
  if (hex.empty()) return encoding_failed("SHA-256 is unavailable");
  return hex;
}

// Reads the first certificate in the text; for a chain, those after it are ignored.
core::Result<std::string> certificate_sha256_hex_pem(std::string_view pem) {
  ERR_clear_error();
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return core::err("Certificate encoding failed: PEM text too long");
  // The BIO reads the caller's memory without copying it. The length needs the check above because
  // it is passed as an int, and a negative one would make OpenSSL look for a terminating zero.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return encoding_failed("out of memory");
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!cert) return encoding_failed("no certificate in the PEM text");
  return certificate_sha256_hex(cert.get());
}

// Upper-cases the digits and groups them in pairs: "0aff" becomes "SHA256:0A:FF". An odd last
// digit stands alone rather than being read past the end.
std::string display_fingerprint(std::string_view hex) {
  std::string out = "SHA256:";
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(':');
    for (std::size_t j = i; j < i + 2 && j < hex.size(); ++j) {
      const char c = hex[j];
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
  }
  return out;
}

// Spelling variants of a host share one pin: " Srv1 " with port 3389 gives "srv1:3389". Another
// port on the same host is pinned separately.
std::string known_cert_key(std::string_view host, std::uint16_t port) {
  return core::ascii_lower(core::trim_white_space(host)) + ":" + std::to_string(port);
}

fs::path known_certs_path() {
  auto profile = platform::profile_dir();
  // Without a profile folder the path becomes relative to the working directory.
  fs::path base = profile && !profile->empty() ? *profile : fs::path(".");
  return base / legacy::kDataFolderName / kFileName;
}

std::map<std::string, std::string> load_known_certs(const fs::path& path) { return read_known_certs(path).certs; }

core::Result<void> save_known_certs(const fs::path& path, const std::map<std::string, std::string>& certs) {
  // The reader refuses text that is not UTF-8, so writing such a key would make the
  // whole file read as empty on the next connect.
  for (const auto& [key, fingerprint] : certs)
    if (!core::is_valid_utf8(key) || !core::is_valid_utf8(fingerprint)) return core::err(os_error(EILSEQ));

  const fs::path parent = path.parent_path();
  if (auto made = core::create_private_directories(parent); !made) return made;

  // The new text is written in full before the existing file is touched, so a failed write leaves
  // the old pins in place.
  const fs::path temp = sibling(path, ".json.tmp");
  const std::string text = serialise(certs);
  if (int e = core::write_private_file(
          temp, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
          core::PrivateFileCreation::Truncate);
      e != 0)
    return core::err(os_error(e));

  // Renaming over an unreadable file would destroy whatever pins it still holds, so it is kept
  // under another name. An earlier .json.corrupt file is replaced.
  if (read_known_certs(path).state == FileState::Unusable) {
    const fs::path aside = sibling(path, ".json.corrupt");
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      // Saved before unlink, which may overwrite errno.
      const int e = errno;
      ::unlink(temp.c_str());
      return core::err(os_error(e));
    }
    log::warn(kLog, "[rdp] {} could not be read as known certificates; moved it to {} before saving",
              safe(path.string()), safe(aside.string()));
  }

  // The rename swaps the file in one step, so a reader finds either the old pins or the new ones.
  // When a directory stands at the path it fails, and the temporary file is removed.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return core::err(os_error(e));
  }
  core::sync_directory(parent);
  return {};
}

// Builds a sentence followed by one JSON object, for example
// {"host":"srv1","port":3389,"offered":"SHA256:AB:12","previous":[]} after the code and "no
// credentials sent".
std::string certificate_error_message(std::string_view code, std::string_view host, std::uint16_t port,
                                      std::string_view offered, const std::optional<std::string>& previous) {
  std::string out = fmt::format("{}: no credentials sent. ", code);
  // The front end parses the object; text that is not UTF-8 would make it invalid JSON.
  if (!core::is_valid_utf8(host) || !core::is_valid_utf8(offered) || (previous && !core::is_valid_utf8(*previous)))
    return out;
  core::json::CompactWriter w(out);
  w.begin_object(4);
  w.plain_key("host", true);
  w.string(host);
  w.plain_key("port", false);
  w.integer(port);
  w.plain_key("offered", false);
  w.string(display_fingerprint(offered));
  w.plain_key("previous", false);
  // `previous` is an array in either case, empty for a host without a pin and holding one
  // fingerprint for a changed certificate.
  const std::size_t n = previous ? 1 : 0;
  w.begin_array(n);
  if (previous) {
    w.element(true);
    w.string(display_fingerprint(*previous));
  }
  w.end_array(n);
  w.end_object(4);
  return out;
}

// ---- KnownCertificates ----

KnownCertificates::KnownCertificates(std::function<fs::path()> path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

// Looking does not use the request up: it holds for further connections of that session until it
// expires.
bool KnownCertificates::approval_requested(std::string_view session_id, TimePoint at) {
  std::lock_guard g(approvals_mutex_);
  auto it = approvals_.find(std::string(session_id));
  return it != approvals_.end() && younger_than(it->second, at, kCertApprovalLifetime);
}

// The caller must hold pending_mutex_.
void KnownCertificates::drop_expired_pending_locked(TimePoint at) {
  std::erase_if(pending_,
                [&](const auto& e) { return !younger_than(e.second.offered_at, at, kPendingCertificateLifetime); });
}

// Repeating the request for a session restarts its lifetime. Expired entries of other sessions are
// cleared here, which keeps the map from growing.
void KnownCertificates::require_approval(std::string_view session_id) {
  const TimePoint at = clock_();
  std::lock_guard g(approvals_mutex_);
  std::erase_if(approvals_, [&](const auto& e) { return !younger_than(e.second, at, kCertApprovalLifetime); });
  approvals_.insert_or_assign(std::string(session_id), at);
}

// One offer is kept per host and port; a newer one replaces it, so a fingerprint shown earlier no
// longer matches in trust_pending.
void KnownCertificates::remember_pending(std::string_view host, std::uint16_t port, std::string_view fingerprint) {
  const TimePoint at = clock_();
  std::lock_guard g(pending_mutex_);
  drop_expired_pending_locked(at);
  pending_.insert_or_assign(known_cert_key(host, port), Pending{std::string(fingerprint), at});
}

core::Result<void> KnownCertificates::decide(std::string_view session_id, std::string_view host, std::uint16_t port,
                                             std::string_view fingerprint) {
  // Held from load to save. Otherwise two first connections could both load the old map, and the
  // later save would drop the other's pin. The approval and pending mutexes are taken inside this
  // one, so no code may take them in the reverse order.
  std::unique_lock file(file_mutex_);
  const fs::path path = path_();
  auto certs = load_known_certs(path);
  const std::string key = known_cert_key(host, port);

  // The pin is consulted before any approval request, so a known, unchanged certificate passes
  // without a question.
  if (auto it = certs.find(key); it != certs.end()) {
    if (it->second == fingerprint) return {};
    remember_pending(host, port, fingerprint);
    log::warn(kLog, "[rdp] certificate changed for {}; connection stopped before credentials", safe(key));
    return core::err(certificate_error_message(kCertChangedCode, host, port, fingerprint, it->second));
  }

  if (approval_requested(session_id, clock_())) {
    remember_pending(host, port, fingerprint);
    return core::err(certificate_error_message(kCertApprovalRequiredCode, host, port, fingerprint, std::nullopt));
  }

  const std::string shown = display_fingerprint(fingerprint);
  certs.insert_or_assign(key, std::string(fingerprint));
  // A first certificate that cannot be stored is an error, and the connection is not accepted.
  if (auto saved = save_known_certs(path, certs); !saved) return saved;
  log::info(kLog, "[rdp] remembered the certificate of {} on first connection: {}", safe(key), shown);
  file.unlock();
  log::info(kLog, "[rdp] {} first connection to {}:{}, certificate {}", safe(session_id), safe(host), port, shown);
  return {};
}

core::Result<void> KnownCertificates::trust_pending(std::string_view host, std::uint16_t port, std::string_view shown) {
  const std::string key = known_cert_key(host, port);
  std::string fingerprint;
  {
    // This block ends before file_mutex_ is taken, which keeps to the lock order of decide().
    const TimePoint at = clock_();
    std::lock_guard g(pending_mutex_);
    drop_expired_pending_locked(at);
    auto it = pending_.find(key);
    if (it == pending_.end()) return core::err(kPendingCertificateGoneText);
    // A mismatch leaves the offer pending, so a later call with the right fingerprint can still
    // succeed.
    if (display_fingerprint(it->second.fingerprint) != shown) return core::err(kPendingCertificateMismatchText);
    fingerprint = std::move(it->second.fingerprint);
    pending_.erase(it);
  }

  std::lock_guard file(file_mutex_);
  const fs::path path = path_();
  // Loaded afresh, since other hosts may have been pinned after the offer was made. The assignment
  // then replaces a changed host's old pin.
  auto certs = load_known_certs(path);
  certs.insert_or_assign(key, fingerprint);
  if (auto saved = save_known_certs(path, certs); !saved) return saved;
  log::info(kLog, "[rdp] the person trusted the certificate of {}: {}", safe(key), display_fingerprint(fingerprint));
  return {};
}

// Created on first use and shared by all callers; the mutexes protect the file only between users
// of the same instance.
KnownCertificates& known_certificates() {
  static KnownCertificates instance;
  return instance;
}

}  // namespace halvane::rdp
