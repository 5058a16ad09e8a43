/*
 * Publishes this process's bridge port and token in a private file, and lets a client check that a
 * listener knows the token before using it. Publishing, drift repair and removal at exit all build
 * the same JSON text, compare it with the file and change the file only under one process-wide
 * lock. Reads go through one checked routine, which the writer also uses to confirm its own
 * result. The client side parses that file, sends a random challenge to the named port and
 * compares the answer with an HMAC it computes itself. The bound port must be stored before
 * publishing, because the text is built from it.
 */
#include "bridge/bridge_auth.h"

#include "core/atomic_file.h"
#include "core/env.h"
#include "core/json/bounded.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "core/uuid.h"
#include "core/white_space.h"
#include "platform/known_folders.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace halvane::bridge {

namespace fs = std::filesystem;

namespace {

constexpr auto& kLogTarget = legacy::kBridgeCommandsLog;
// Ten attempts have nine pauses between them, so a lasting failure costs at least 90 ms of sleep
// in each retry loop.
constexpr int kAttempts = 10;
constexpr auto kRetryPause = std::chrono::milliseconds(10);

// Shared by publishing and the removal at exit. The function-local static is constructed on first
// use, so it does not depend on the order of static initialisation.
std::mutex& publisher_lock() {
  static std::mutex m;
  return m;
}

// The kind chosen here also decides whether the operation is repeated: the codes mapped to
// NotFound and PermissionDenied are retried, the others are final. The errno is kept beside the
// text for the published failure message.
IoError os_error(int code) {
  IoKind kind = IoKind::Other;
  switch (code) {
    case ENOENT:
    case ENOTDIR: kind = IoKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoKind::PermissionDenied; break;
    case EEXIST: kind = IoKind::AlreadyExists; break;
    default: break;
  }
  return IoError{kind, std::strerror(code), code};
}

IoError invalid_data(const char* text) { return IoError{IoKind::InvalidData, text, std::nullopt}; }

// InvalidData, AlreadyExists and Other end a loop at once; a file refused as not private is
// therefore reported without waiting.
bool retried(const IoError& e) { return e.kind == IoKind::NotFound || e.kind == IoKind::PermissionDenied; }

template <class T>
IoResult<T> fail(IoError e) {
  IoResult<T> r;
  r.error = std::move(e);
  return r;
}

template <class T>
IoResult<T> success(T v) {
  IoResult<T> r;
  r.value = std::move(v);
  return r;
}

// A folder others may write to (its group or anyone) without the sticky bit lets another
// user swap the file.
bool folder_is_safe(const fs::path& file) {
  // A bare file name has an empty parent, which stands for the current folder.
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return true;  // the open reports it
  // Mode 0755 passes, 0777 fails, and 1777 passes because the sticky bit stops users from renaming
  // or deleting files they do not own.
  return !((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX));
}

// The mode travels with the text so that a caller can demand exactly 0600 without a second look at
// the path.
struct FileRead {
  std::string text;
  mode_t mode = 0;
};

IoResult<FileRead> read_once(const fs::path& path) {
  if (!folder_is_safe(path)) return fail<FileRead>(invalid_data(kNotPrivateText));
  // O_NOFOLLOW makes a symbolic link as the last component fail with ELOOP, reported below as not
  // private. O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file
  // test then rejects it.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    int e = errno;
    if (e == ELOOP) return fail<FileRead>(invalid_data(kNotPrivateText));
    return fail<FileRead>(os_error(e));
  }
  // Examined through the descriptor, not the path, so the checks apply to the very file being read
  // even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail<FileRead>(os_error(errno));
  // Being readable by others is accepted here: a 0644 file can be read, but the publisher's
  // stricter comparison sees it as drift.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return fail<FileRead>(invalid_data(kNotPrivateText));
  // One byte over the limit is requested, so a file of exactly 4096 bytes can be told from a
  // longer one without reading the rest.
  std::string bytes(kCredentialFileMax + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail<FileRead>(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (!core::is_valid_utf8(bytes)) return fail<FileRead>(invalid_data("stream did not contain valid UTF-8"));
  std::string_view trimmed = core::trim_white_space(bytes);
  // The limit counts the bytes as read, before trimming, so trailing blanks use it up too.
  if (got > kCredentialFileMax || trimmed.empty()) return fail<FileRead>(invalid_data(kInvalidCredentialText));
  // The mask drops the file-type bits but keeps setuid, setgid and sticky, so any of those also
  // makes the mode differ from 0600.
  return success(FileRead{std::string(trimmed), st.st_mode & 07777});
}

// The last failure is returned without a further pause. A file that simply does not exist goes
// through all ten attempts before the caller hears of it.
IoResult<FileRead> read_with_retries(const fs::path& path) {
  for (int attempt = 1;; ++attempt) {
    auto r = read_once(path);
    if (r.ok() || attempt >= kAttempts || !retried(r.error)) return r;
    std::this_thread::sleep_for(kRetryPause);
  }
}

// The text matches and, when asked, the file has exactly mode 0600.
bool matches(const fs::path& path, std::string_view expected, bool private_mode) {
  auto r = read_with_retries(path);
  return r.ok() && r.value->text == expected && (!private_mode || r.value->mode == 0600);
}

std::optional<fs::path> default_credential_folder() {
  auto profile = platform::profile_dir();
  if (!profile || !profile->is_absolute()) return std::nullopt;
  return *profile / legacy::kDataFolderName / "bridge-auth";
}

// Our own folders on the default path are kept at 0700, also when something loosened
// them; a folder the user named is left as it is.
void keep_default_folders_private(const fs::path& folder) {
  // The paths are compared as written, without resolving links, so another spelling of the default
  // folder counts as one the user named.
  auto ours = default_credential_folder();
  if (!ours || folder != *ours) return;
  for (const fs::path& p : {ours->parent_path(), *ours}) {
    // lstat does not follow links while chmod does; requiring a real directory here keeps a link
    // in this place from passing the change on to its target. A failed chmod is ignored, since the
    // read-back after writing still refuses an unsafe folder.
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != 0700)
      (void)::chmod(p.c_str(), 0700);
  }
}

// One complete try: folder, temporary file, rename, read-back. Its success value is true, meaning
// that the file was written.
IoResult<bool> write_attempt(const fs::path& path, std::string_view text) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // An error is tolerated when the folder is there anyway. Otherwise it is reported as NotFound,
  // which makes the caller try again.
  if (auto made = core::create_private_directories(folder); !made) {
    std::error_code ec;
    bool exists = fs::is_directory(folder, ec);
    if (!exists) return fail<bool>(IoError{IoKind::NotFound, made.error(), std::nullopt});
  }
  keep_default_folders_private(folder);
  // The temporary file sits in the target's folder because a rename cannot cross file systems. The
  // random part keeps concurrent writers apart.
  fs::path tmp = folder / (".bridge-token-" + core::uuid_v4() + ".tmp");
  // A lambda, so that every early return still reaches the unlink below. After a successful rename
  // the temporary name is gone and that unlink has nothing to do.
  auto outcome = [&]() -> IoResult<bool> {
    core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail<bool>(os_error(errno));
    // The mode given to open is reduced by the process's umask; fchmod sets exactly 0600
    // regardless, which the read-back requires.
    if (::fchmod(fd.get(), 0600) != 0) return fail<bool>(os_error(errno));
    if (int e = core::write_all(fd.get(), text); e != 0) return fail<bool>(os_error(e));
    // Flushed before the rename, so that a crash does not leave the final name on a file whose
    // content never reached the disk.
    if (::fsync(fd.get()) != 0) return fail<bool>(os_error(errno));
    // Closed explicitly because a close can report a late write error, which must stop the rename.
    if (int e = fd.close(); e != 0) return fail<bool>(os_error(e));
    struct stat st {};
    // lstat counts a dangling symbolic link as existing. The rename then replaces the link itself
    // and leaves its target alone.
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists) {
      if (::rename(tmp.c_str(), path.c_str()) != 0) return fail<bool>(os_error(errno));
    } else if (int e = core::rename_without_replacing(tmp, path); e != 0) {
      return fail<bool>(os_error(e));
    }
    core::sync_directory(folder);
    // Reads the final path with all the reader's checks, which catches a folder that is still
    // unsafe or content replaced in between. The mismatch has kind Other, so it is not retried.
    if (!matches(path, text, true))
      return fail<bool>(IoError{IoKind::Other, "credential read-back mismatch", std::nullopt});
    return success(true);
  }();
  (void)::unlink(tmp.c_str());
  return outcome;
}

// Error 13 gives "Some(13)"; an error made here without an errno gives "None".
std::string os_text(const IoError& e) { return e.os_code ? fmt::format("Some({})", *e.os_code) : "None"; }

}  // namespace

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::Other: return "Other";
  }
  // Reached only for a value outside the enumerators.
  return "Other";
}

const std::string& bridge_token() {
  // Initialised once, even with several threads calling, so later changes to the environment have
  // no effect and every published text and proof uses the same token.
  static const std::string token = [] {
    if (auto env = core::env_var_trimmed(kBridgeTokenEnv)) {
      if (env->size() >= kMinEnvTokenBytes) return *env;
      log::warn(kLogTarget, "[openclaw-bridge] {} is shorter than {} characters; using a random token instead",
                kBridgeTokenEnv, kMinEnvTokenBytes);
    }
    return "bridge-" + core::uuid_v4();
  }();
  return token;
}

// The environment is read on each call and nothing is cached. A client finds the file only if it
// resolves to the same override or profile as the application.
IoResult<fs::path> bridge_credential_path() {
  if (auto over = core::env_var_trimmed(kBridgeTokenFileEnv)) {
    fs::path p(*over);
    if (!p.is_absolute())
      return fail<fs::path>(IoError{IoKind::InvalidInput, "credential override must be absolute", std::nullopt});
    return success(p);
  }
  auto folder = default_credential_folder();
  if (!folder)
    return fail<fs::path>(IoError{IoKind::NotFound, "Windows/user profile directory unavailable", std::nullopt});
  return success(*folder / "openclaw-bridge.token");
}

// Member order and spacing are fixed because the file is compared with this text byte for byte.
// The token is quoted and escaped by the JSON library, whose dump throws on invalid UTF-8, so the
// token must be valid UTF-8.
std::string bridge_credential_json(std::string_view token, std::uint16_t port) {
  return "{\"port\":" + std::to_string(port) + ",\"token\":" + nlohmann::json(std::string(token)).dump() +
         ",\"version\":2}";
}

IoResult<std::string> read_credential_file(const fs::path& path) {
  auto r = read_with_retries(path);
  if (!r.ok()) return fail<std::string>(r.error);
  return success(std::move(r.value->text));
}

bool credential_file_matches(const fs::path& path, std::string_view expected) { return matches(path, expected, true); }

std::uint16_t default_bridge_port() {
  auto text = core::env_var_trimmed(kBridgePortEnv);
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow. "00080" gives 80,
  // while "70000" passes this test and is turned down by the range check.
  if (!text || text->empty() || text->size() > 5) return kDefaultBridgePort;
  unsigned value = 0;
  for (char ch : *text) {
    if (ch < '0' || ch > '9') return kDefaultBridgePort;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value == 0 || value > 65535) return kDefaultBridgePort;
  return static_cast<std::uint16_t>(value);
}

std::optional<BridgeCredential> parse_credential_text(std::string_view raw) {
  std::string_view text = core::trim_white_space(raw);
  if (text.empty()) return std::nullopt;
  // Only text that does not start with a brace is a plain token. Broken JSON is refused below and
  // never taken as a token.
  if (text.front() != '{') return BridgeCredential{default_bridge_port(), std::string(text)};
  // With exceptions turned off, a syntax error yields a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto token = doc.find("token");
  auto port = doc.find("port");
  if (token == doc.end() || !token->is_string() || port == doc.end() || !port->is_number_integer())
    return std::nullopt;
  std::string t(core::trim_white_space(token->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  // The number is read in the signedness it was parsed with, so no conversion can alter it before
  // the range check: 65536 fails the unsigned branch and -1 the signed one. A port such as 80.0
  // was already refused as not an integer.
  bool in_range = port->is_number_unsigned() ? port->get<std::uint64_t>() >= 1 && port->get<std::uint64_t>() <= 65535
                                             : port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
  if (!in_range) return std::nullopt;
  return BridgeCredential{static_cast<std::uint16_t>(port->get<std::int64_t>()), std::move(t)};
}

// The lock is held through comparison, writes and pauses, so the removal at exit waits for a
// running publication to finish.
IoResult<bool> publish_bridge_credential_file(const fs::path& path, std::string_view text, bool initial) {
  std::lock_guard hold(publisher_lock());
  // Tested under the lock that the removal at exit holds while setting it, so no publication can
  // bring the file back after it was deleted.
  if (CREDENTIAL_WITHDRAWN.load()) return success(false);
  // The usual case for the periodic check: the file is read, found right and left untouched.
  if (matches(path, text, true)) {
    CREDENTIAL_FILE_READY.store(true);
    return success(false);
  }
  // Cleared before the first write and set again only by success, so a failed publication leaves
  // the file marked as not ready until a later call succeeds.
  CREDENTIAL_FILE_READY.store(false);
  for (int attempt = 1;; ++attempt) {
    auto r = write_attempt(path, text);
    if (r.ok()) {
      CREDENTIAL_FILE_READY.store(true);
      if (!initial) CREDENTIAL_REPAIR_COUNT.fetch_add(1);
      return r;
    }
    if (attempt >= kAttempts || !retried(r.error)) return r;
    std::this_thread::sleep_for(kRetryPause);
  }
}

// Call it once the listener has stored its port. With port 0 the text would still be written, but
// parse_credential_text refuses that port.
core::Result<fs::path> publish_bridge_credential() {
  auto path = bridge_credential_path();
  if (!path.ok()) return core::err("Bridge credential path unavailable: " + path.error.message);
  auto text = bridge_credential_json(bridge_token(), BRIDGE_BOUND_PORT.load());
  auto published = publish_bridge_credential_file(*path.value, text, true);
  if (!published.ok())
    return core::err(fmt::format("Bridge credential publication failed ({}, os={})", io_kind_name(published.error.kind),
                                 os_text(published.error)));
  return *path.value;
}

// The expected text is rebuilt from the current port, so a changed port is repaired like an edited
// file. Errors go back to the caller unlogged.
IoResult<bool> check_credential_drift() {
  auto path = bridge_credential_path();
  if (!path.ok()) return fail<bool>(path.error);
  return publish_bridge_credential_file(*path.value, bridge_credential_json(bridge_token(), BRIDGE_BOUND_PORT.load()),
                                        false);
}

void remove_bridge_credential_on_exit() {
  std::uint16_t port = BRIDGE_BOUND_PORT.load();
  if (port == 0) return;
  auto path = bridge_credential_path();
  if (!path.ok()) return;
  std::string expected = bridge_credential_json(bridge_token(), port);
  std::optional<IoError> failed;
  bool deleted = false;
  {
    // A file that holds another text, for example one published by a second running copy with its
    // own token, does not match and stays.
    std::lock_guard hold(publisher_lock());
    // Set before the file is deleted: a drift check waiting for the lock then sees the flag and
    // returns without writing.
    CREDENTIAL_WITHDRAWN.store(true);
    CREDENTIAL_FILE_READY.store(false);
    // Only the text decides here: our own credential goes whatever its mode.
    if (matches(*path.value, expected, false)) {
      if (::unlink(path.value->c_str()) == 0)
        deleted = true;
      else
        failed = os_error(errno);
    }
  }
  if (deleted) log::info(kLogTarget, "[openclaw-bridge] credential file removed on exit");
  if (failed)
    log::warn(kLogTarget, "[openclaw-bridge] could not remove the credential file on exit: {}",
              io_kind_name(failed->kind));
}

// --- Proof ----------------------------------------------------------------------------

std::string hex_encode_lower(std::span<const std::uint8_t> bytes) {
  // The high half of each byte comes first and leading zeros are kept, so 0x0A becomes "0a" and
  // the output is always twice the input's length.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

namespace {

// Returns -1 for anything that is not a hexadecimal digit; callers must test for it before
// combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Making and checking a proof both come through here, so the two sides cannot differ in how the
// message is built. SHA-256 gives 32 bytes, which fill the array exactly.
std::array<std::uint8_t, 32> proof_mac(std::string_view token, std::uint16_t port, std::string_view challenge) {
  std::string message = bridge_proof_message(port, challenge);
  std::array<std::uint8_t, 32> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac.data(), &len);
  return mac;
}

}  // namespace

// The digits are only checked, not decoded: the proof covers the characters as sent, so "AB" and
// "ab" lead to different proofs.
bool valid_challenge(std::string_view challenge) {
  if (challenge.size() < 32 || challenge.size() > 128) return false;
  for (char c : challenge)
    if (hex_value(c) < 0) return false;
  return true;
}

// Port 18891 and challenge "ab12" give the label, "18891" and "ab12" on three lines. Including the
// port makes a proof for one port useless on another, and a hexadecimal challenge cannot contain
// the separating newline.
std::string bridge_proof_message(std::uint16_t port, std::string_view challenge) {
  std::string m(kProofLabel);
  m += '\n';
  m += std::to_string(port);
  m += '\n';
  m += challenge;
  return m;
}

std::string compute_bridge_proof(std::string_view token, std::uint16_t port, std::string_view challenge) {
  auto mac = proof_mac(token, port, challenge);
  return hex_encode_lower(mac);
}

bool verify_bridge_proof(std::string_view token, std::uint16_t port, std::string_view challenge,
                         std::string_view proof) {
  std::string_view p = core::trim_white_space(proof);
  // Bounds the buffer to 128 bytes before anything is decoded from the listener's answer.
  if (p.size() % 2 != 0 || p.size() > 256) return false;
  std::vector<std::uint8_t> got(p.size() / 2);
  for (std::size_t i = 0; i < got.size(); ++i) {
    int hi = hex_value(p[2 * i]);
    int lo = hex_value(p[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The shift binds tighter than the or: "af" gives 10 << 4 | 15, which is 175.
    got[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  auto want = proof_mac(token, port, challenge);
  // CRYPTO_memcmp reads the given length from both buffers, so a proof of any size other than 32
  // bytes must be turned away first.
  if (got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// The scheme is compared along with the token, so "bearer" in lower case or a second blank does
// not match.
bool bearer_matches(std::string_view header_value, std::string_view token) {
  std::string expected = "Bearer ";
  expected += token;
  if (header_value.size() != expected.size()) return false;
  bool same = CRYPTO_memcmp(header_value.data(), expected.data(), expected.size()) == 0;
  // Wipes the temporary copy of the token once the comparison is done; unlike a plain memset, this
  // call is not optimised away.
  OPENSSL_cleanse(expected.data(), expected.size());
  return same;
}

// --- Client side ----------------------------------------------------------------------

boost::asio::awaitable<core::Result<BridgeEndpoint>> resolve_bridge_credential(core::http::HttpClient& client) {
  // A failure is only recorded at first, because a token in the environment can still make up for
  // a missing path or file.
  enum class Failure { None, Path, File } failure = Failure::None;
  std::optional<BridgeCredential> credential;
  auto path = bridge_credential_path();
  if (!path.ok()) {
    failure = Failure::Path;
  } else {
    auto text = read_credential_file(*path.value);
    if (text.ok()) credential = parse_credential_text(*text.value);
    if (!credential) failure = Failure::File;
  }
  // The variable replaces the token but keeps the file's port; without a usable file the default
  // port is assumed. No minimum length applies here, whereas bridge_token() ignores a value under
  // 32 bytes, so with a short one the proof fails.
  if (auto env = core::env_var_trimmed(kBridgeTokenEnv)) {
    if (!credential) credential = BridgeCredential{default_bridge_port(), {}};
    credential->token = *env;
    failure = Failure::None;
  }
  if (failure == Failure::Path) co_return core::err(kAuthPathUnavailableText);
  if (failure == Failure::File) co_return core::err(kAuthFileUnavailableText);

  // Fresh random bytes for each call keep a recorded proof from being replayed. They become 64
  // digits, within the range valid_challenge accepts.
  std::array<std::uint8_t, 32> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) co_return core::err(kChallengeUnavailableText);
  std::string challenge = hex_encode_lower(random);
  // The loopback address is written out, so no name lookup can direct the request elsewhere.
  std::string base = "http://127.0.0.1:" + std::to_string(credential->port);

  core::http::Request request;
  request.method = "GET";
  request.url = base + "/auth/proof";
  request.headers.push_back({kChallengeHeader, challenge});
  request.timeout = std::chrono::seconds(10);
  // A proof reply is small; a body cut off at this limit is refused below.
  request.max_body = kCredentialFileMax;
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return core::err(kAppNotReachableText);
  const auto& response = *reply;
  // Once something has answered, every defect in the reply gives the same "unverified" text; only
  // a failed exchange is reported as the application not being reachable.
  if (response.status < 200 || response.status > 299 || response.body_error || response.body_capped)
    co_return core::err(kBridgeUnverifiedText);
  auto doc = core::json::parse_bounded_or_discarded(response.body);
  if (doc.is_discarded() || !doc.is_object()) co_return core::err(kBridgeUnverifiedText);
  auto proof = doc.find("proof");
  if (proof == doc.end() || !proof->is_string()) co_return core::err(kBridgeUnverifiedText);
  // Checked with the port that was contacted and the challenge that was sent, not with anything
  // the reply claims.
  if (!verify_bridge_proof(credential->token, credential->port, challenge, proof->get_ref<const std::string&>()))
    co_return core::err(kBridgeUnverifiedText);
  // The token leaves this function only here, after the proof has matched.
  co_return BridgeEndpoint{std::move(base), std::move(credential->token)};
}

}  // namespace halvane::bridge
