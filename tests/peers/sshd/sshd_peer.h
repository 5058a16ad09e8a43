#pragma once
// Real OpenSSH servers and plain TCP peers on 127.0.0.1 for the SSH tests.
//
// SshdPeer runs `/usr/sbin/sshd -D` from a private folder of its own (configuration,
// host keys, authorized keys, pid file, log), listening on a free loopback port. It
// needs root (sshd's privilege separation) and the openssh-server package;
// `sshd_unavailable_reason()` says when they are missing, and the tests skip with it.
// Any number may run at once, in one process or in parallel test processes.
//
// The constructor returns once the server answers with its "SSH-2.0-" banner; it
// throws std::runtime_error (with sshd's log) when the server cannot be started. The
// destructor stops it (SIGTERM to the server and the session processes it started,
// then reaped). Methods are not thread-safe against each other; the server itself runs
// in its own processes.
//
// Test users: `ensure_test_users()` creates local accounts with known passwords and
// key pairs, once per machine; peers accept every key of every user it returned
// unless the options say otherwise (`AllowUsers` in `extra_config`, or `authorize`).
//
// The TCP peers stand in for servers that fail below SSH: ClosedPort (connection
// refused), SilentListener (accepts, never sends a byte) and BlackHole (the TCP
// connect never completes).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvane::testing {

enum class HostKeyType { Ed25519, Ecdsa, Rsa };

// ssh-keygen's type name: "ed25519", "ecdsa", "rsa".
const char* host_key_type_name(HostKeyType type);

// Connects to 127.0.0.1:port and reads the first bytes: true when they begin with
// "SSH-2.0-" before `deadline`; false when nothing listens yet or the bytes differ.
bool ssh_banner_answers(std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// Empty when SshdPeer can run here; else why not ("not running as root", ...).
std::string sshd_unavailable_reason();

struct TestUser {
  std::string name;
  std::string password;
  // OpenSSH private-key text, ed25519, not encrypted.
  std::string private_key;
  // OpenSSH private-key text, ed25519, encrypted with `passphrase`.
  std::string encrypted_private_key;
  std::string passphrase;
  // A traditional PEM ("BEGIN RSA PRIVATE KEY") RSA key, not encrypted.
  std::string rsa_pem_private_key;
  // Paths of the same three keys (mode 0600, owned by root), for OpenSSH's own client.
  std::filesystem::path private_key_file, encrypted_private_key_file, rsa_pem_private_key_file;
  // "type base64 comment" lines of the three keys, in the order above.
  std::vector<std::string> public_keys;
};

// Creates (once) the accounts halvane-t1, halvane-t2 and halvane-t3 (shell /bin/sh,
// home under /home) with their passwords and keys, and answers them in that order.
// Idempotent and safe to call from parallel processes (a file lock); the key pairs
// are kept under /tmp/halvane-test-users and reused while they are there. Throws
// std::runtime_error when an account cannot be made (not root).
const std::vector<TestUser>& ensure_test_users();

// Accounts whose login shells differ, for the shell-driving code. Every one has a
// password, the three key pairs of TestUser and a home under /home. On a "dumb"
// pseudo-terminal their interactive login shells show these prompts (HOST is the
// short host name):
//   bash         halvane-bash    Debian's ~/.bashrc:   "halvane-bash@HOST:~$ "
//   dash         halvane-dash    dash's default:       "$ "
//   zsh          halvane-zsh     ~/.zshrc PS1='%n$ ' and unset zle_bracketed_paste:
//                                "halvane-zsh$ "
//   zsh_percent  halvane-zshpct  zsh as installed (an empty ~/.zshrc, which only keeps
//                                zsh's first-run dialogue away): "HOST% " followed by
//                                "ESC [?2004h", zsh's bracketed-paste switch, which it
//                                writes after every prompt unless told not to; so this
//                                prompt ends in none of "#", "$" and ">", even with the
//                                escape sequence dropped
//   sudoer       halvane-sudo    bash as above: "halvane-sudo@HOST:~$ "
// zsh starts each prompt with its PROMPT_SP padding (a "%", spaces to the end of the
// line and carriage returns), as it does for anyone, and ends the echo of a typed line
// with "\r\r\n". No account has mail, and sshd prints neither a motd nor the last
// login, so nothing comes before the first prompt but zsh's padding. With TERM=xterm,
// bash writes "ESC [?2004h" before its prompt and zsh more escape sequences after it.
//
// `sudoer` may run anything with sudo after giving its own password, asked again at
// every sudo (timestamp_timeout=0; /etc/sudoers.d/halvane-test-sudo), with sudo's own
// prompt "[sudo] password for halvane-sudo: " and "Sorry, try again." after a wrong
// one (three tries). `dash` may run /usr/bin/id and /usr/bin/true with sudo without a
// password, and nothing else. The others have no sudo rights.
struct ShellTestUser : TestUser {
  std::string shell;  // the login shell's path: "/bin/bash", "/bin/dash", "/bin/zsh"
};

struct ShellTestUsers {
  ShellTestUser bash, dash, zsh, zsh_percent, sudoer;
  // Every account above, in that order.
  std::vector<const ShellTestUser*> all() const { return {&bash, &dash, &zsh, &zsh_percent, &sudoer}; }
};

// Creates (once) the accounts above, as ensure_test_users() does its own, and answers
// them. Needs bash, dash, zsh and sudo (scripts/install-deps); throws
// std::runtime_error when one is missing or an account cannot be made. The first call
// in each process puts the prompt files and the sudoers rule back as they should be.
const ShellTestUsers& ensure_shell_users();

// Empty when ensure_shell_users() can work here; else why not.
std::string shell_users_unavailable_reason();

// An account whose name and home folder both need quoting for the shell (a single and
// a double quote and a "$" in the name; quotes, a command substitution and a back-quote
// in the home folder, made from /etc/skel), shell /bin/sh, no password; made once, as
// ensure_test_users() makes its own. It never logs in: it is there to be listed.
struct AwkwardUser {
  std::string name;
  std::string home;
};
const AwkwardUser& ensure_awkward_user();

// An account (shell /bin/bash, password, keys) that may run anything with sudo after
// giving its password, with sudo's usual ticket: one password per process tree, not one
// per call as for ShellTestUsers::sudoer (/etc/sudoers.d/halvane-test-ticket). For
// scripts that call sudo a hundred times.
const TestUser& ensure_ticket_sudoer();

struct SshdOptions {
  std::vector<HostKeyType> host_keys{HostKeyType::Ed25519, HostKeyType::Ecdsa, HostKeyType::Rsa};
  bool allow_tcp_forwarding = true;
  std::optional<int> max_sessions;
  // Install every key of ensure_test_users() for its user (calls it).
  bool authorize_test_users = true;
  // Likewise for ensure_shell_users() (off by default: it needs zsh and sudo).
  bool authorize_shell_users = false;
  // Lines placed before the defaults: sshd keeps the first value it reads for a
  // keyword, so these override them ("AllowUsers halvane-t2", "LogLevel DEBUG3").
  // Not for Subsystem: sshd refuses a second line for the same subsystem.
  std::vector<std::string> extra_config;
  // The command of the "Subsystem sftp" line. Anything but "internal-sftp" is run as
  // the logged-in user, through the user's shell ("/bin/sh -c COMMAND" for the test
  // accounts) with the user's environment, and its first word must be a file sshd can
  // stat. std::nullopt writes no Subsystem line: sshd then refuses every subsystem
  // request.
  std::optional<std::string> sftp_subsystem = "internal-sftp";
};

class SshdPeer {
 public:
  explicit SshdPeer(SshdOptions options = {});
  ~SshdPeer();
  SshdPeer(const SshdPeer&) = delete;
  SshdPeer& operator=(const SshdPeer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return dir_; }

  // "SHA256:..." as `ssh-keygen -lf` prints it; throws for a type the peer lacks.
  std::string host_key_fingerprint(HostKeyType type) const;
  // "ssh-ed25519 AAAA..." (type and base64, no comment), one per host key, in the
  // order of the options.
  std::vector<std::string> host_public_keys() const;
  std::string host_public_key(HostKeyType type) const;
  // known_hosts lines for this server: "[127.0.0.1]:<port> <type> <base64>", or with
  // `host_pattern` in place of the bracketed address.
  std::vector<std::string> known_hosts_lines(const std::string& host_pattern = {}) const;

  // Adds a public-key line to `user`'s authorized keys; sshd reads them at every login.
  void authorize(const std::string& user, const std::string& public_key_line);

  // sshd's log so far (its -E file).
  std::string log_text() const;

  // Stops the server, makes new host keys of the same types and starts it again on the
  // same port. Sessions already open end with it.
  void restart_with_new_host_keys();

  // Stops the server now (the destructor does it otherwise).
  void stop();

 private:
  void generate_host_keys();
  void write_config();
  void start();

  SshdOptions options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::map<HostKeyType, std::string> public_keys_;
  std::map<HostKeyType, std::string> fingerprints_;
};

// A port on 127.0.0.1 where every connection is refused: the port stays bound (so
// no other program can take it while the peer lives) but never listens.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Accepts every connection and keeps it open without sending or reading a byte,
// until the peer is destroyed.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() const;

 private:
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> held_;  // the accepting thread's own
  std::atomic<int> accepted_{0};
};

// A listening port whose accept queue is full and never served: the kernel drops
// further SYNs, so a TCP connect to it neither succeeds nor fails until the client's
// own time limit ends it.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace halvane::testing
