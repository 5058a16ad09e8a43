#pragma once
// The agent bridge's secret and how local programs learn and check it: the per-process
// bearer token, the credential file that names the bridge's port and token, the proof
// a listener gives that it holds the token (so a client never hands its token to an
// impostor on the port), and the client side of that handshake.
//
// Shared by the bridge server, `bridge-cli`, the MCP mode and the gateway connector;
// everything here is thread-safe. The file functions block (file system calls, fsync,
// retry sleeps of 10 ms): call them from the blocking pool or a thread that may block.
//
// The credential file and its folders are private to the user: the folders are made
// 0700, the file is always written 0600. A reader opens it without following a symbolic
// link and refuses a file that is not a regular file, is owned by another user or is
// writable by group or others, or that sits in a folder others may write to without the
// sticky bit ("credential file is not private to this user"), so a file planted by
// another local user is never believed. The publisher treats any such file, and any
// mode bit outside 0600, as drift and replaces it.

#include "core/http/http_client.h"
#include "core/legacy_names.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane::bridge {

inline constexpr std::uint16_t kDefaultBridgePort = 18891;
inline constexpr char kBridgePortEnv[] = "HALVANE_BRIDGE_PORT";
inline constexpr char kBridgeTokenEnv[] = "VYR_OPENCLAW_BRIDGE_TOKEN";
inline constexpr char kBridgeTokenFileEnv[] = "VYR_OPENCLAW_BRIDGE_TOKEN_FILE";
inline constexpr char kChallengeHeader[] = "x-halvane-challenge";
// Leads every proof message, so a proof can never stand for any other use of the token
// as a key. The same 29 bytes in the bridge and in every client.
inline constexpr std::string_view kProofLabel = "halvane/bridge-listener/proof";

// The port the bridge prefers and a client assumes when its credential names none:
// HALVANE_BRIDGE_PORT when it holds a port number (1 to 65535), else 18891. Lets a test,
// or a second copy of the application, keep off the usual port.
std::uint16_t default_bridge_port();
static_assert(kProofLabel.size() == 29);
inline constexpr std::size_t kCredentialFileMax = 4096;
inline constexpr std::size_t kMinEnvTokenBytes = 32;

// --- Errors of the file functions -----------------------------------------------------

enum class IoKind { NotFound, PermissionDenied, AlreadyExists, InvalidInput, InvalidData, Other };

// "NotFound", "PermissionDenied", "AlreadyExists", "InvalidInput", "InvalidData", "Other".
std::string_view io_kind_name(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
  std::optional<int> os_code;  // the errno behind it, when it came from the system
};

template <class T>
struct IoResult {
  std::optional<T> value;
  IoError error;
  bool ok() const { return value.has_value(); }
};

inline constexpr char kInvalidCredentialText[] = "invalid credential file";
inline constexpr char kNotPrivateText[] = "credential file is not private to this user";

// --- Process-wide records -------------------------------------------------------------

// The port the bridge listens on; 0 until it has bound.
inline std::atomic<std::uint16_t> BRIDGE_BOUND_PORT{0};
// True while the file is known to hold this process's current credential.
inline std::atomic<bool> CREDENTIAL_FILE_READY{false};
// Rewrites made by the periodic drift check.
inline std::atomic<std::uint32_t> CREDENTIAL_REPAIR_COUNT{0};
// Set once at exit; afterwards publishing does nothing.
inline std::atomic<bool> CREDENTIAL_WITHDRAWN{false};

// --- Token, path, content -------------------------------------------------------------

// The process's bearer token, fixed at first use: VYR_OPENCLAW_BRIDGE_TOKEN (trimmed)
// when it is at least 32 bytes, else "bridge-" + a random UUID (a shorter variable is
// logged at warning and ignored).
const std::string& bridge_token();

// VYR_OPENCLAW_BRIDGE_TOKEN_FILE when set (must be absolute: InvalidInput "credential
// override must be absolute"), else <profile>/.tidewell/bridge-auth/openclaw-bridge.token
// (NotFound "Windows/user profile directory unavailable" without an absolute profile).
IoResult<std::filesystem::path> bridge_credential_path();

// {"port":P,"token":"T","version":2}, compact.
std::string bridge_credential_json(std::string_view token, std::uint16_t port);

// The file's text, trimmed; at most 4096 bytes of UTF-8, not blank. InvalidData
// "invalid credential file" / "stream did not contain valid UTF-8" / kNotPrivateText;
// NotFound and PermissionDenied are retried (10 attempts, 10 ms apart).
IoResult<std::string> read_credential_file(const std::filesystem::path& path);

// read_credential_file succeeds with exactly `expected` and the file has mode 0600.
bool credential_file_matches(const std::filesystem::path& path, std::string_view expected);

// What a reader makes of the file's text: a JSON object {"token": non-blank string,
// "port": 1..65535} (other members ignored) or a plain token with port 18891.
struct BridgeCredential {
  std::uint16_t port = kDefaultBridgePort;
  std::string token;
};
std::optional<BridgeCredential> parse_credential_text(std::string_view text);

// --- Publishing (serialised by one process-wide lock) ---------------------------------

// Makes the file hold exactly `text` with mode 0600 in 0700 folders, through a flushed
// temporary file renamed over it (a missing file is never replaced by a rename, so a
// file someone else creates meanwhile fails the attempt with AlreadyExists). True when
// it had to write; with `initial` false a write counts as a repair. Does nothing once
// withdrawn.
IoResult<bool> publish_bridge_credential_file(const std::filesystem::path& path, std::string_view text,
                                              bool initial);

// Publishes this process's credential (initial). The path on success, else
// "Bridge credential path unavailable: {}" or
// "Bridge credential publication failed ({kind}, os={Some(n)|None})".
core::Result<std::filesystem::path> publish_bridge_credential();

// The two-second repair: publishes with `initial` false.
IoResult<bool> check_credential_drift();

// At exit: stops all later publishing and deletes the file when it still holds this
// process's credential. Never fails; logs its outcome.
void remove_bridge_credential_on_exit();

// --- Proof ----------------------------------------------------------------------------

std::string hex_encode_lower(std::span<const std::uint8_t> bytes);

// 32 to 128 characters, all hexadecimal digits of either case.
bool valid_challenge(std::string_view challenge);

// label \n port \n challenge (the challenge exactly as sent).
std::string bridge_proof_message(std::uint16_t port, std::string_view challenge);

// 64 lower-case hexadecimal digits of HMAC-SHA256(token, proof message).
std::string compute_bridge_proof(std::string_view token, std::uint16_t port, std::string_view challenge);

// Whether `proof` (trimmed; even length, at most 256 hexadecimal digits of either case)
// decodes to the expected HMAC. Constant time over the bytes compared.
bool verify_bridge_proof(std::string_view token, std::uint16_t port, std::string_view challenge,
                         std::string_view proof);

// Whether an Authorization header value is exactly "Bearer " + token; the bytes are
// compared in constant time (only the length shows).
bool bearer_matches(std::string_view header_value, std::string_view token);

// --- Client side of the handshake -----------------------------------------------------

inline constexpr char kAuthPathUnavailableText[] =
    "MCP_AUTH_PATH_UNAVAILABLE: Cannot resolve the user profile or absolute VYR_OPENCLAW_BRIDGE_TOKEN_FILE "
    "override. No legacy-file fallback is used.";
inline constexpr auto& kAuthFileUnavailableText = legacy::kAuthFileUnavailableText;
inline constexpr char kBridgeUnverifiedText[] =
    "MCP_BRIDGE_UNVERIFIED: The program listening on the port named in Halvane's credential file did not prove "
    "it holds this user's credential, so the credential was not sent and nothing was run. Restart Halvane (it "
    "publishes a fresh credential); if VYR_OPENCLAW_BRIDGE_TOKEN is set for this MCP client, check that it "
    "matches the app.";
inline constexpr char kChallengeUnavailableText[] = "random challenge unavailable";
inline constexpr char kAppNotReachableText[] = "Halvane is not reachable. Start the app first.";

struct BridgeEndpoint {
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::string token;
};

// Reads the credential (file, then VYR_OPENCLAW_BRIDGE_TOKEN over it), asks the listener
// on GET /auth/proof for the proof of a fresh 32-byte challenge (10 s limit, no proxy:
// the client must have been made with no_proxy) and yields the endpoint only when the
// proof verifies; the token is never sent before. Fails with one of the texts above.
boost::asio::awaitable<core::Result<BridgeEndpoint>> resolve_bridge_credential(core::http::HttpClient& client);

}  // namespace halvane::bridge
