#pragma once
// Trust in RDP servers: the SHA-256 fingerprint of the certificate a server presents in
// the TLS handshake, the file of fingerprints trusted per host and port, and the
// decision a connection takes on them before CredSSP sends any credential.
//
// A server seen for the first time is trusted on first use, unless the front end asked
// (require_approval) that the session's next connects stop for approval; a server whose
// certificate changed is never trusted silently. Either stop keeps the offered
// fingerprint as pending for 600 s, and trust_pending turns exactly that certificate
// into the trusted one; the front end then connects again.
//
// The file: <profile>/.tidewell/rdp_known_certs.json, one JSON object mapping keys of
// servers ("srv01:3389") to 64 lower-case hex digits. It is private (the folder made
// 0700 when missing, the file 0600) and replaced whole through a sibling ".json.tmp"
// that is flushed to disk first, so a crash never leaves half a file.
//
// Functions without state are pure and thread-safe; the file functions block on file
// system calls and fsync and are serialised only by KnownCertificates' file lock.

#include "core/result.h"

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvane::rdp {

inline constexpr char kCertChangedCode[] = "RDP_CERT_CHANGED";
inline constexpr char kCertApprovalRequiredCode[] = "RDP_CERT_APPROVAL_REQUIRED";

inline constexpr char kPendingCertificateGoneText[] = "The certificate is no longer available; connect again to see it.";
inline constexpr char kPendingCertificateMismatchText[] =
    "The server sent a different certificate than the one shown; connect again.";

// An approval request holds while younger than this; a pending certificate can be
// trusted while younger than kPendingCertificateLifetime. Ages count in whole seconds,
// and an age that cannot be told (the clock went backwards) counts as young.
inline constexpr std::chrono::seconds kCertApprovalLifetime{300};
inline constexpr std::chrono::seconds kPendingCertificateLifetime{600};

// The fingerprint: SHA-256 over the certificate's DER encoding, as 64 lower-case hex
// digits without separators, the very text the file stores and the decision compares.
// Fails with "Certificate encoding failed: {}" (the library's reason) for a null or
// unencodable certificate.
core::Result<std::string> certificate_sha256_hex(X509* cert);
// The same for the first certificate of PEM text (what FreeRDP hands its verify
// callback); text that holds none fails with "Certificate encoding failed: {}" too.
core::Result<std::string> certificate_sha256_hex_pem(std::string_view pem);

// "SHA256:" + the hex digits upper-cased in groups of two joined by ":"; an odd last
// digit forms a group of its own. The form a person is shown and must hand back to
// trust_pending.
std::string display_fingerprint(std::string_view hex);

// The host without surrounding (Unicode) white space, ASCII letters lower-cased, then
// ":" and the port in decimal: " Srv01 " and 3389 give "srv01:3389".
std::string known_cert_key(std::string_view host, std::uint16_t port);

// <profile>/.tidewell/rdp_known_certs.json, "." in place of a profile folder that is
// unknown or empty; worked out on every call.
std::filesystem::path known_certs_path();

// The map the file holds. Never fails: a missing or unreadable file, or one that is not
// a single JSON object of string members (trailing text included), reads as empty.
std::map<std::string, std::string> load_known_certs(const std::filesystem::path& path);

// Replaces the file with `certs`, indented by two spaces, members in byte order. A file
// that stands at `path` and does not read as a valid map is first renamed to the
// sibling ".json.corrupt" (replacing an older one) with a warning logged, since
// load_known_certs read it as empty and this save would otherwise drop the pins it
// held. Fails with the operating system's error text of the step that failed (making
// the folder, writing or flushing the temporary file, moving the old file aside,
// renaming). A failure leaves the file at `path` as it was, except that a malformed
// file may already stand aside when the last rename fails.
core::Result<void> save_known_certs(const std::filesystem::path& path, const std::map<std::string, std::string>& certs);

// The text a connection stops with: `code`, ": no credentials sent. ", then the compact
// JSON object {"host","port","offered","previous"}: the host exactly as given, the port
// as a number, the display form of `offered`, and an array holding the display form of
// `previous` or nothing. When the object cannot be written (a host that is not UTF-8)
// the text ends after "sent. ".
std::string certificate_error_message(std::string_view code, std::string_view host, std::uint16_t port,
                                      std::string_view offered, const std::optional<std::string>& previous);

// The file together with the two in-memory tables behind the certificate commands:
// approval requests (session id -> time asked) and pending certificates (key -> offered
// fingerprint, time offered). Thread-safe. Each table has its own std::mutex, and one
// more is held around every load-change-save of the file. Lock order: the file lock
// before either table; no table lock is held while the file lock is taken. Nothing is
// held across the network: the decision is one read and at most one write of a small
// file.
class KnownCertificates {
 public:
  // Read from any thread that calls in; a test hands in one it drives.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `path` is asked on every load and save, so a profile that changes is followed.
  explicit KnownCertificates(std::function<std::filesystem::path()> path = known_certs_path,
                             Clock clock = std::chrono::steady_clock::now);

  // Called from a session's connect thread once the TLS handshake gave fingerprint F,
  // before any credential is sent. Proceeds (ok) when F is stored for the key of
  // host and port, or, for a key not stored and no approval request of `session_id`
  // in force, after storing F (trust on first use). Otherwise the error is the stop
  // message (RDP_CERT_CHANGED with the stored fingerprint as previous, or
  // RDP_CERT_APPROVAL_REQUIRED) and F becomes pending, the file left as it was; or the
  // text of a failed save. An approval request is not used up by a stop: every connect
  // of the session stops the same way until the request runs out. Blocks on the file.
  core::Result<void> decide(std::string_view session_id, std::string_view host, std::uint16_t port,
                            std::string_view fingerprint);

  // rdp_require_certificate_approval: the session's connects to servers not yet known
  // stop for approval for the next kCertApprovalLifetime, from now (an older request of
  // the session is replaced). Requests that ran out are dropped.
  void require_approval(std::string_view session_id);

  // rdp_trust_pending_certificate: stores the certificate pending for host and port,
  // replacing what was stored, when `shown` is exactly its display form. Failures:
  // kPendingCertificateGoneText (nothing pending, or it ran out),
  // kPendingCertificateMismatchText (the entry stays pending), or the text of a failed
  // save (the entry is used up all the same). Blocks on the file; the pending table's
  // lock is let go before the file lock is taken.
  core::Result<void> trust_pending(std::string_view host, std::uint16_t port, std::string_view shown);

  // Keeps `fingerprint` as pending for host and port from now, replacing an older entry,
  // after dropping entries that ran out.
  void remember_pending(std::string_view host, std::uint16_t port, std::string_view fingerprint);

 private:
  struct Pending {
    std::string fingerprint;
    std::chrono::steady_clock::time_point offered_at;
  };

  bool approval_requested(std::string_view session_id, std::chrono::steady_clock::time_point at);
  void drop_expired_pending_locked(std::chrono::steady_clock::time_point at);

  std::function<std::filesystem::path()> path_;
  Clock clock_;

  std::mutex file_mutex_;

  std::mutex approvals_mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> approvals_;

  std::mutex pending_mutex_;
  std::map<std::string, Pending, std::less<>> pending_;
};

// The process's one instance, on the real profile and clock; created on first use.
KnownCertificates& known_certificates();

}  // namespace halvane::rdp
