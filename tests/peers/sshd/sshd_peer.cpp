#include "peers/sshd/sshd_peer.h"

#include "platform/child_process.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace halvane::testing {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
// A loaded CI machine under sanitizers may take seconds to start a server; this only
// bounds a server that never comes up.
constexpr auto kStartDeadline = std::chrono::seconds(60);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("sshd peer: " + what); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text, fs::perms perms) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + p.string());
  }
  fs::permissions(p, perms);
}

ProcessResult run_checked(const std::vector<std::string>& argv, const std::string& input = {}) {
  ProcessResult r = run_process(argv, input);
  if (r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    fail(cmd + "exited with " + std::to_string(r.exit_code) + ": " + r.err);
  }
  return r;
}

// "type base64" of a .pub line, the comment dropped.
std::string key_without_comment(const std::string& line) {
  std::istringstream in(line);
  std::string type, blob;
  in >> type >> blob;
  return type + " " + blob;
}

// The "SHA256:..." field of `ssh-keygen -lf`.
std::string fingerprint_of(const fs::path& pub) {
  std::istringstream in(run_checked({kSshKeygen, "-lf", pub.string()}).out);
  std::string bits, fp;
  in >> bits >> fp;
  if (fp.rfind("SHA256:", 0) != 0) fail("unexpected ssh-keygen -lf output for " + pub.string());
  return fp;
}

void generate_key(const fs::path& file, const std::vector<std::string>& type_args, const std::string& passphrase) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(fs::path(file.string() + ".pub"), ec);
  std::vector<std::string> argv{kSshKeygen, "-q"};
  argv.insert(argv.end(), type_args.begin(), type_args.end());
  argv.insert(argv.end(), {"-N", passphrase, "-C", file.filename().string(), "-f", file.string()});
  run_checked(argv);
}

std::vector<std::string> host_key_args(HostKeyType type) {
  switch (type) {
    case HostKeyType::Ed25519: return {"-t", "ed25519"};
    case HostKeyType::Ecdsa: return {"-t", "ecdsa", "-b", "256"};
    // 2048 bits keeps key generation quick on a loaded machine; any size serves.
    case HostKeyType::Rsa: return {"-t", "rsa", "-b", "2048"};
  }
  return {};
}

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int loopback_socket(std::uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    fail(std::string("bind: ") + std::strerror(e));
  }
  return fd;
}

// A port nobody listens on right now. sshd binds it a moment later; the start loop
// retries on another port when some other program took it in between.
std::uint16_t free_port() {
  int fd = loopback_socket();
  std::uint16_t p = bound_port(fd);
  ::close(fd);
  return p;
}


bool user_exists(const std::string& name) {
  passwd pw{}, *found = nullptr;
  char buf[4096];
  return getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr;
}

const fs::path kUsersRoot = "/tmp/halvane-test-users";

// Held while accounts are made: parallel test processes all arrive at once, and
// useradd and ssh-keygen are not safe to run twice over the same names.
class UsersLock {
 public:
  UsersLock() {
    fs::create_directories(kUsersRoot);
    fs::permissions(kUsersRoot, fs::perms::owner_all);
    fd_ = ::open((kUsersRoot / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fail("cannot lock " + (kUsersRoot / "lock").string());
    }
  }
  ~UsersLock() { ::close(fd_); }
  UsersLock(const UsersLock&) = delete;
  UsersLock& operator=(const UsersLock&) = delete;

 private:
  int fd_ = -1;
};

std::string login_shell_of(const std::string& name) {
  passwd pw{}, *found = nullptr;
  char buf[4096];
  if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return {};
  return pw.pw_shell ? pw.pw_shell : "";
}

// The account `name` with `shell`, its password and key pairs (made once, kept under
// kUsersRoot while there). The caller holds UsersLock.
TestUser ensure_account(const std::string& name, const std::string& shell, const std::string& password) {
  TestUser u;
  u.name = name;
  u.password = password;
  u.passphrase = "phrase for " + u.name;
  const fs::path dir = kUsersRoot / u.name;
  const fs::path stamp = dir / "ready";
  bool created = false;
  if (!user_exists(u.name)) {
    run_checked({"/usr/sbin/useradd", "-m", "-d", "/home/" + u.name, "-s", shell, u.name});
    created = true;
  } else if (login_shell_of(u.name) != shell) {
    run_checked({"/usr/sbin/usermod", "-s", shell, u.name});
  }
  if (created || !fs::exists(stamp)) {
    run_checked({"/usr/sbin/chpasswd"}, u.name + ":" + u.password + "\n");
    fs::create_directories(dir);
    generate_key(dir / "id_ed25519", {"-t", "ed25519"}, "");
    generate_key(dir / "id_ed25519_enc", {"-t", "ed25519"}, u.passphrase);
    generate_key(dir / "id_rsa_pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, "");
    spit(stamp, "", fs::perms::owner_read | fs::perms::owner_write);
  }
  u.private_key_file = dir / "id_ed25519";
  u.encrypted_private_key_file = dir / "id_ed25519_enc";
  u.rsa_pem_private_key_file = dir / "id_rsa_pem";
  u.private_key = slurp(u.private_key_file);
  u.encrypted_private_key = slurp(u.encrypted_private_key_file);
  u.rsa_pem_private_key = slurp(u.rsa_pem_private_key_file);
  for (const auto& f : {u.private_key_file, u.encrypted_private_key_file, u.rsa_pem_private_key_file}) {
    std::string line = slurp(f.string() + ".pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    u.public_keys.push_back(line);
  }
  return u;
}

// A file in `user`'s home, owned by the user, so the shell reads it as its own.
void write_home_file(const std::string& user, const std::string& file, const std::string& text) {
  passwd pw{}, *found = nullptr;
  char buf[4096];
  if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) fail("no account " + user);
  const fs::path p = fs::path(pw.pw_dir) / file;
  spit(p, text, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  if (::chown(p.c_str(), pw.pw_uid, pw.pw_gid) != 0) fail("cannot chown " + p.string());
}

constexpr const char* kSudoersDropIn = "/etc/sudoers.d/halvane-test-sudo";

// Writes `rule` to the drop-in `path` unless it already holds it, checked by visudo.
void install_sudoers_drop_in(const std::string& path, const std::string& rule) {
  if (fs::exists(path) && slurp(path) == rule) return;
  // sudo's includedir skips names with a dot, so the draft is never read half-written.
  const fs::path draft = path + ".draft";
  spit(draft, rule, fs::perms::owner_read | fs::perms::group_read);
  ProcessResult check = run_process({"/usr/sbin/visudo", "-cf", draft.string()});
  if (check.exit_code != 0) {
    std::error_code ec;
    fs::remove(draft, ec);
    fail("visudo rejects the test sudoers rule: " + check.out + check.err);
  }
  fs::rename(draft, path);
}

// A password at every sudo (no cached ticket), no first-time lecture, and no mail to
// root about wrong passwords (there is no mailer to send it).
void install_sudoers_rule(const std::string& user, const std::string& nopasswd_user) {
  const std::string rule = "# The Halvane test suite's sudoer: every sudo asks for the account's password.\n"
                           "Defaults:" + user + " timestamp_timeout=0, lecture=never, !mail_badpass, passwd_tries=3\n" +
                           user + " ALL=(ALL:ALL) ALL\n" +
                           "# And one account that may run id and true (only) without a password.\n" +
                           nopasswd_user + " ALL=(ALL:ALL) NOPASSWD: /usr/bin/id, /usr/bin/true\n";
  install_sudoers_drop_in(kSudoersDropIn, rule);
}

}  // namespace

// Connects to 127.0.0.1:port and reads the first bytes. True when they begin with
// "SSH-2.0-"; false when nothing listens yet or the bytes differ.
bool ssh_banner_answers(std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string got;
    char buf[64];
    while (got.size() < 8) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ok = got.rfind("SSH-2.0-", 0) == 0;
  }
  ::close(fd);
  return ok;
}

const char* host_key_type_name(HostKeyType type) {
  switch (type) {
    case HostKeyType::Ed25519: return "ed25519";
    case HostKeyType::Ecdsa: return "ecdsa";
    case HostKeyType::Rsa: return "rsa";
  }
  return "?";
}

std::string sshd_unavailable_reason() {
  if (::geteuid() != 0) return "not running as root (sshd's privilege separation needs it)";
  if (::access(kSshd, X_OK) != 0) return std::string(kSshd) + " is missing (openssh-server)";
  if (::access(kSshKeygen, X_OK) != 0) return std::string(kSshKeygen) + " is missing (openssh-client)";
  if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/sbin/chpasswd", X_OK) != 0)
    return "useradd or chpasswd is missing (passwd)";
  return {};
}

const std::vector<TestUser>& ensure_test_users() {
  static std::mutex mutex;
  static std::vector<TestUser> users;
  std::lock_guard lock(mutex);
  if (!users.empty()) return users;

  UsersLock users_lock;
  std::vector<TestUser> made;
  for (int i = 1; i <= 3; ++i) {
    // Different lengths and characters per user, so a password sent to the wrong
    // account cannot pass by accident.
    made.push_back(ensure_account("halvane-t" + std::to_string(i), "/bin/sh",
                                  "Pw" + std::to_string(i) + "-" + std::string(static_cast<std::size_t>(i) + 3, 'x') +
                                      "!q"));
  }
  users = std::move(made);
  return users;
}

std::string shell_users_unavailable_reason() {
  if (auto why = sshd_unavailable_reason(); !why.empty()) return why;
  for (const char* program : {"/bin/bash", "/bin/dash", "/bin/zsh", "/usr/bin/sudo", "/usr/sbin/visudo"})
    if (::access(program, X_OK) != 0) return std::string(program) + " is missing (scripts/install-deps installs it)";
  if (::access("/usr/sbin/usermod", X_OK) != 0) return "usermod is missing (passwd)";
  return {};
}

const AwkwardUser& ensure_awkward_user() {
  static std::mutex mutex;
  static std::optional<AwkwardUser> user;
  std::lock_guard lock(mutex);
  if (user) return *user;
  if (auto why = sshd_unavailable_reason(); !why.empty()) fail(why);

  UsersLock users_lock;
  AwkwardUser made{"halvane-q'u\"o$te", "/home/halvane-awkward/it's \"$(echo no)\" `id -u`"};
  if (!user_exists(made.name)) {
    fs::create_directories(fs::path(made.home).parent_path());
    run_checked({"/usr/sbin/useradd", "--badname", "-m", "-d", made.home, "-s", "/bin/sh", made.name});
  }
  user = std::move(made);
  return *user;
}

const TestUser& ensure_ticket_sudoer() {
  static std::mutex mutex;
  static std::optional<TestUser> user;
  std::lock_guard lock(mutex);
  if (user) return *user;
  if (auto why = shell_users_unavailable_reason(); !why.empty()) fail(why);

  UsersLock users_lock;
  TestUser made = ensure_account("halvane-ticket", "/bin/bash", "Ticket-pw-6!f");
  install_sudoers_drop_in("/etc/sudoers.d/halvane-test-ticket",
                          "# The Halvane test suite's sudoer with sudo's usual ticket.\n"
                          "Defaults:" + made.name + " lecture=never, !mail_badpass\n" + made.name +
                              " ALL=(ALL:ALL) ALL\n");
  user = std::move(made);
  return *user;
}

const ShellTestUsers& ensure_shell_users() {
  static std::mutex mutex;
  static std::optional<ShellTestUsers> users;
  std::lock_guard lock(mutex);
  if (users) return *users;
  if (auto why = shell_users_unavailable_reason(); !why.empty()) fail(why);

  UsersLock users_lock;
  auto make = [](const std::string& name, const std::string& shell, const std::string& password) {
    ShellTestUser u;
    static_cast<TestUser&>(u) = ensure_account(name, shell, password);
    u.shell = shell;
    // Mail waiting would have the shells announce it before their prompts.
    std::error_code ec;
    fs::remove(fs::path("/var/mail") / name, ec);
    return u;
  };
  ShellTestUsers made;
  made.bash = make("halvane-bash", "/bin/bash", "Bash-pw-1!a");
  made.dash = make("halvane-dash", "/bin/dash", "Dash-pw-22!b");
  made.zsh = make("halvane-zsh", "/bin/zsh", "Zsh-pw-333!c");
  made.zsh_percent = make("halvane-zshpct", "/bin/zsh", "Zshpct-pw-4444!d");
  made.sudoer = make("halvane-sudo", "/bin/bash", "Sudo-pw-55555!e");
  // zsh's line editor writes "ESC [?2004h" (bracketed paste on) after every prompt,
  // even on a "dumb" terminal, so by default no zsh prompt ends in the prompt's own
  // last character; the first account turns that off. zsh with no start-up file of
  // the user's own may run its new-user dialogue instead of a prompt; an empty one
  // keeps all of zsh's defaults.
  write_home_file(made.zsh.name, ".zshrc", "PS1='%n$ '\nunset zle_bracketed_paste\n");
  write_home_file(made.zsh_percent.name, ".zshrc", "");
  install_sudoers_rule(made.sudoer.name, made.dash.name);
  users = std::move(made);
  return *users;
}

SshdPeer::SshdPeer(SshdOptions options) : options_(std::move(options)) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) fail(why);
  if (options_.host_keys.empty()) fail("no host key type chosen");
  std::string tmpl = (fs::temp_directory_path() / "halvane-sshd-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) fail("mkdtemp failed");
  dir_ = tmpl;
  // sshd reads the authorized keys as the logging-in user, so the folders on the way
  // must be searchable by the test accounts; the host keys stay root's alone.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir_ / "authorized_keys");
  fs::permissions(dir_ / "authorized_keys", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  if (::access("/run/sshd", F_OK) != 0) fail("cannot create /run/sshd");

  try {
    if (options_.authorize_test_users)
      for (const auto& u : ensure_test_users())
        for (const auto& k : u.public_keys) authorize(u.name, k);
    if (options_.authorize_shell_users)
      for (const ShellTestUser* u : ensure_shell_users().all())
        for (const auto& k : u->public_keys) authorize(u->name, k);
    generate_host_keys();
    start();
  } catch (...) {
    stop();
    fs::remove_all(dir_, ec);
    throw;
  }
}

SshdPeer::~SshdPeer() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void SshdPeer::generate_host_keys() {
  public_keys_.clear();
  fingerprints_.clear();
  for (HostKeyType t : options_.host_keys) {
    const fs::path key = dir_ / (std::string("ssh_host_") + host_key_type_name(t) + "_key");
    generate_key(key, host_key_args(t), "");
    const fs::path pub = key.string() + ".pub";
    public_keys_[t] = key_without_comment(slurp(pub));
    fingerprints_[t] = fingerprint_of(pub);
  }
}

void SshdPeer::write_config() {
  std::ostringstream c;
  for (const auto& line : options_.extra_config) c << line << "\n";
  c << "ListenAddress 127.0.0.1:" << port_ << "\n";
  for (HostKeyType t : options_.host_keys)
    c << "HostKey " << (dir_ / (std::string("ssh_host_") + host_key_type_name(t) + "_key")).string() << "\n";
  c << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
    << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "/%u\n"
    << "UsePAM no\n"
    << "StrictModes no\n"
    << "PermitRootLogin yes\n"
    << "PasswordAuthentication yes\n"
    << "PermitEmptyPasswords no\n"
    << "PubkeyAuthentication yes\n"
    << "KbdInteractiveAuthentication no\n"
    << "AllowTcpForwarding " << (options_.allow_tcp_forwarding ? "yes" : "no") << "\n";
  if (options_.max_sessions) c << "MaxSessions " << *options_.max_sessions << "\n";
  // Parallel tests open many connections at once; sshd's default drops unauthenticated
  // ones from the tenth on.
  c << "MaxStartups 200\n"
    << "UseDNS no\n"
    << "PrintMotd no\n"
    << "PrintLastLog no\n"
    << "LogLevel VERBOSE\n";
  if (options_.sftp_subsystem) c << "Subsystem sftp " << *options_.sftp_subsystem << "\n";
  spit(dir_ / "sshd_config", c.str(), fs::perms::owner_read | fs::perms::owner_write);
}

void SshdPeer::start() {
  const bool keep_port = port_ != 0;
  for (int attempt = 0;; ++attempt) {
    if (!keep_port) port_ = free_port();
    write_config();
    const fs::path log = dir_ / "sshd.log";
    platform::ChildOptions co;
    co.caller_waits = true;
    co.new_session = true;
    auto pid = platform::spawn_child({kSshd, "-D", "-e", "-f", (dir_ / "sshd_config").string(), "-E", log.string()}, co);
    if (!pid) fail("cannot start sshd: " + pid.error());
    pid_ = *pid;

    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    bool exited = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      if (ssh_banner_answers(port_, deadline)) return;
      // Nothing listens yet: the retry interval of the poll; the deadline bounds it.
      ::poll(nullptr, 0, 5);
    }
    std::string why = slurp(log);
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // Another program took the port between free_port() and sshd's bind.
    if (exited && !keep_port && attempt < 20 && why.find("Address already in use") != std::string::npos) continue;
    fail(std::string(exited ? "sshd exited at start" : "sshd did not answer in time") + "; its log:\n" + why);
  }
}

void SshdPeer::stop() {
  if (pid_ <= 0) return;
  // The listener first, then what is left of its group: session processes that
  // would otherwise keep a test's connections alive past the peer.
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ::kill(-pid_, SIGTERM);
  pid_ = -1;
}

void SshdPeer::restart_with_new_host_keys() {
  stop();
  generate_host_keys();
  start();
}

std::string SshdPeer::host_key_fingerprint(HostKeyType type) const {
  auto it = fingerprints_.find(type);
  if (it == fingerprints_.end()) fail(std::string("no ") + host_key_type_name(type) + " host key");
  return it->second;
}

std::string SshdPeer::host_public_key(HostKeyType type) const {
  auto it = public_keys_.find(type);
  if (it == public_keys_.end()) fail(std::string("no ") + host_key_type_name(type) + " host key");
  return it->second;
}

std::vector<std::string> SshdPeer::host_public_keys() const {
  std::vector<std::string> out;
  for (HostKeyType t : options_.host_keys) out.push_back(public_keys_.at(t));
  return out;
}

std::vector<std::string> SshdPeer::known_hosts_lines(const std::string& host_pattern) const {
  const std::string host = host_pattern.empty() ? "[127.0.0.1]:" + std::to_string(port_) : host_pattern;
  std::vector<std::string> out;
  for (const auto& k : host_public_keys()) out.push_back(host + " " + k);
  return out;
}

void SshdPeer::authorize(const std::string& user, const std::string& public_key_line) {
  const fs::path f = dir_ / "authorized_keys" / user;
  std::ofstream out(f, std::ios::binary | std::ios::app);
  out << public_key_line << "\n";
  out.close();
  if (!out) fail("cannot write " + f.string());
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

std::string SshdPeer::log_text() const { return slurp(dir_ / "sshd.log"); }

// ---- TCP peers ----

ClosedPort::ClosedPort() {
  // Bound without listen: the kernel answers a SYN with a reset, as for a port that
  // nobody holds, and no other program is given the port meanwhile.
  fd_ = loopback_socket();
  port_ = bound_port(fd_);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

SilentListener::SilentListener() {
  listen_fd_ = loopback_socket();
  if (::listen(listen_fd_, 64) != 0) fail(std::string("listen: ") + std::strerror(errno));
  port_ = bound_port(listen_fd_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe failed");
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (p[0].revents & POLLIN) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          held_.push_back(c);
          accepted_.fetch_add(1);
        }
      }
    }
  });
}

SilentListener::~SilentListener() {
  (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int c : held_) ::close(c);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

int SilentListener::accepted() const { return accepted_.load(); }

BlackHole::BlackHole() {
  listen_fd_ = loopback_socket();
  // Backlog 0: Linux queues one connection, and with the queue full it drops every
  // further SYN instead of refusing it.
  if (::listen(listen_fd_, 0) != 0) fail(std::string("listen: ") + std::strerror(errno));
  port_ = bound_port(listen_fd_);
  // Fill the queue with our own connections until the kernel counts it full
  // (for a listener, TCP_INFO's tcpi_unacked is the queue length and tcpi_sacked its
  // limit; the queue is full once the length exceeds the limit).
  auto queue_full = [this] {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(listen_fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) fail("TCP_INFO failed");
    return info.tcpi_unacked > info.tcpi_sacked;
  };
  for (int i = 0; i < 16 && !queue_full(); ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) fail(std::string("socket: ") + std::strerror(errno));
    fillers_.push_back(c);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      fail(std::string("filling the black hole: ") + std::strerror(errno));
    // While the queue has room this completes at once on loopback; one that stays
    // pending means the queue filled meanwhile, which the next check sees.
    pollfd p{c, POLLOUT, 0};
    ::poll(&p, 1, 2000);
  }
  if (queue_full()) return;
  fail("the black hole's accept queue never filled");
}

BlackHole::~BlackHole() {
  for (int c : fillers_) ::close(c);
  ::close(listen_fd_);
}

}  // namespace halvane::testing
