#pragma once
// An SSH server on 127.0.0.1 that plays the peers OpenSSH's sshd cannot: channel opens
// refused with any RFC 4254 reason code and description, opens and requests that are
// never answered or answered by closing the channel, canned exec answers (ending with
// an exit status, an exit-signal, neither, or never ending; stderr under any
// extended-data type code), a login that stalls after key exchange, and a real
// direct-tcpip forwarder for chains through it.
//
// The server is the program `halvane-ssh-stub` beside this file (its header comment
// lists the behaviours as flags). It runs on paramiko's server side, because libssh
// 0.10's server API refuses every channel open with code 1 and an empty description
// (`ssh_message_reply_default`), and offers no call that sends another code.
//
// `SshStubPeer` starts one stub with a behaviour in a private temporary folder (the
// host key is one per key type for the whole test process, so a port that comes round
// again never shows a changed key), waits until it answers with an SSH banner, and stops it (SIGTERM,
// reaped) in its destructor. What clients did arrives as event lines ("open session",
// "open direct-tcpip HOST:PORT from HOST:PORT", "request exec COMMAND", "global
// keepalive@openssh.com", and on session channels "client data N", "client eof",
// "client close"; see the program's header), which tests wait for with a
// deadline. Passwords never appear in them. The first "connection" event is the
// constructor's own readiness probe. Several peers may run at once; each is used
// from one test thread, `events` and `wait_for_event` from any thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvane::testing {

// RFC 4254 reason codes of a refused channel open.
enum class OpenFailure : std::uint32_t {
  AdministrativelyProhibited = 1,
  ConnectFailed = 2,
  UnknownChannelType = 3,
  ResourceShortage = 4,
};

struct StubChannelOpen {
  enum class Mode { Accept, Refuse, Silent } mode = Mode::Accept;
  std::uint32_t reason = 1;  // sent as it is, so codes outside 1..4 can be tried too
  std::string description;

  static StubChannelOpen accept() { return {}; }
  static StubChannelOpen refuse(OpenFailure reason, std::string description) {
    return {Mode::Refuse, static_cast<std::uint32_t>(reason), std::move(description)};
  }
  static StubChannelOpen silent() { return {Mode::Silent, 1, {}}; }
};

// The answer to a "pty-req", "shell" or "exec" request on a session channel. Refuse
// is a failure reply (to a request that asks for one); Silent is no reply ever; Close
// is no reply, the channel closed instead (end-of-file, then close; a request sent
// meanwhile, as OpenSSH sends exec right behind pty-req, is not answered either).
enum class StubReply { Accept, Refuse, Silent, Close };

// An exit-signal (RFC 4254 section 6.10) that ends an accepted exec or shell.
struct StubExitSignal {
  // Without "SIG": "TERM", "KILL", or a name outside the RFC's list such as "XCPU".
  std::string name;
  bool core_dumped = false;
  std::string error_message;
};

enum class StubHostKey { Ed25519, Ecdsa, Rsa };

struct SshStubBehaviour {
  // Login: the password and/or any of the public keys (OpenSSH public-key lines) for
  // `user`. Without either no login succeeds.
  std::string user = "stub";
  std::optional<std::string> password;
  std::vector<std::string> authorized_keys;
  // After key exchange no authentication request is ever answered.
  bool stall_auth = false;
  // Accept on direct-tcpip relays to the requested host and port (a connect error is
  // refused with ConnectFailed and the system's reason).
  StubChannelOpen direct_tcpip;
  StubChannelOpen session;
  StubReply pty_req = StubReply::Accept;
  StubReply shell = StubReply::Accept;
  StubReply exec = StubReply::Accept;
  // What an accepted exec or shell sends after its success reply, in OpenSSH's
  // order: data, extended data (stderr), end-of-file, exit status, close. NUL bytes
  // cannot be passed on the stub's command line. Without an exit status (and no
  // signal) the channel ends with end-of-file and close alone; with nothing printed
  // either, that is a channel closed right after its success reply.
  std::string answer_stdout;
  std::string answer_stderr;
  std::optional<std::uint32_t> answer_exit_status = 0;
  // Sent in place of the exit status: data, extended data, end-of-file, exit-signal,
  // close, as sshd ends a command killed by a signal.
  std::optional<StubExitSignal> answer_exit_signal;
  // The type code of the extended data carrying `answer_stderr`; 1 is standard error,
  // the only code RFC 4254 defines.
  std::uint32_t answer_ext_type = 1;
  // Send the data and extended data, then nothing more (no end-of-file, status or
  // close): a command that runs for ever. The stub's "client close" event shows when
  // the client gave up on it.
  bool answer_hold = false;
  StubHostKey host_key = StubHostKey::Ed25519;
};

class SshStubPeer {
 public:
  // Throws std::runtime_error holding the stub's own output when it cannot start
  // (python3-paramiko missing: scripts/install-deps installs it).
  explicit SshStubPeer(SshStubBehaviour behaviour = {});
  ~SshStubPeer();
  SshStubPeer(const SshStubPeer&) = delete;
  SshStubPeer& operator=(const SshStubPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ssh-ed25519 AAAA..." (type and base64, no comment).
  const std::string& host_key_line() const { return host_key_line_; }
  // "SHA256:..." as `ssh-keygen -l` prints it.
  const std::string& host_key_fingerprint() const { return host_key_fingerprint_; }
  // The known_hosts line for this server: "[127.0.0.1]:PORT TYPE BASE64".
  std::string known_hosts_line() const;
  // The private folder (removed by the destructor).
  const std::filesystem::path& folder() const { return folder_; }

  // The event lines so far, oldest first, without their "event " prefix.
  std::vector<std::string> events() const;
  // Waits until at least `count` events contain `needle` or the time passes.
  bool wait_for_event(std::string_view needle, std::chrono::milliseconds timeout, std::size_t count = 1) const;
  // Waits until, after the first event containing `after`, at least `count` events
  // contain `needle`.
  bool wait_for_event_after(std::string_view after, std::string_view needle, std::chrono::milliseconds timeout,
                            std::size_t count = 1) const;
  // What the stub wrote on standard error (paramiko's warnings, a traceback).
  std::string log_text() const;

 private:
  void stop();
  void read_output();
  std::size_t count_events(std::string_view after, std::string_view needle) const;

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string host_key_line_;
  std::string host_key_fingerprint_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::uint16_t> listening_;  // from the "listening PORT" line
  std::vector<std::string> events_;
  bool ended_ = false;  // the stub's output closed
  std::thread reader_;
};

}  // namespace halvane::testing
