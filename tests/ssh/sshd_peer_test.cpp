// The SSH test peers, checked with OpenSSH's own client: if these pass, a failure of
// our client against the same peers is our client's.

#include "peers/sshd/sshd_peer.h"
#include "platform/child_process.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace halvane::testing;

namespace {

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// One host as OpenSSH's client sees it in a config file of the test's own.
struct HostEntry {
  std::string alias;
  std::uint16_t port = 0;
  std::string user;
  std::optional<fs::path> identity;  // else password (or passphrase) by askpass
};

// Runs /usr/bin/ssh with a config file written for the case (never the machine's),
// known_hosts `known`, strict host-key checking, and SSH_ASKPASS answering `secret`
// to every prompt (password or key passphrase).
class OpenSshClient {
 public:
  explicit OpenSshClient(const fs::path& dir) : dir_(dir) {}

  void add_host(const HostEntry& h) { hosts_.push_back(h); }
  void trust(const std::vector<std::string>& known_hosts_lines) {
    for (const auto& l : known_hosts_lines) known_ += l + "\n";
  }
  void forget_known_hosts() { known_.clear(); }

  ProcessResult run(const std::vector<std::string>& args, const std::string& secret = {},
                    int connect_timeout_s = 20) {
    write_file(dir_ / "known_hosts", known_);
    std::string cfg;
    for (const auto& h : hosts_) {
      cfg += "Host " + h.alias + "\n  HostName 127.0.0.1\n  Port " + std::to_string(h.port) + "\n  User " + h.user +
             "\n";
      if (h.identity)
        cfg += "  IdentityFile " + h.identity->string() + "\n  IdentitiesOnly yes\n  PreferredAuthentications publickey\n";
      else
        cfg += "  PubkeyAuthentication no\n  PreferredAuthentications password\n";
    }
    cfg += "Host *\n  UserKnownHostsFile " + (dir_ / "known_hosts").string() +
           "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  NumberOfPasswordPrompts 1\n"
           "  ConnectTimeout " + std::to_string(connect_timeout_s) + "\n  ControlMaster no\n  ControlPath none\n";
    write_file(dir_ / "ssh_config", cfg);
    write_file(dir_ / "askpass", "#!/bin/sh\ncat " + (dir_ / "secret").string() + "\n");
    fs::permissions(dir_ / "askpass", fs::perms::owner_all);
    write_file(dir_ / "secret", secret + "\n");
    std::vector<std::string> argv{"/usr/bin/env", "SSH_ASKPASS=" + (dir_ / "askpass").string(),
                                  "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0", "/usr/bin/ssh", "-F",
                                  (dir_ / "ssh_config").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  }

 private:
  fs::path dir_;
  std::vector<HostEntry> hosts_;
  std::string known_;
};

class SshdPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  }
  TempHome home_;
};

// ---- logins ----

enum class Credential { Key, EncryptedKey, RsaPemKey, Password, WrongPassword, OtherUsersKey };

struct LoginCase {
  const char* name;
  int user;  // index into ensure_test_users()
  Credential credential;
  bool accepted;
  const char* log_line;  // what sshd logs for it
};

class SshdLogin : public SshdPeerTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(SshdLogin, OpenSshClientLogsInOrIsRefused) {
  const auto& c = GetParam();
  const auto& users = ensure_test_users();
  const auto& u = users[static_cast<std::size_t>(c.user)];
  SshdPeer peer;
  OpenSshClient ssh(home_.path());
  ssh.trust(peer.known_hosts_lines());
  HostEntry h{"peer", peer.port(), u.name, std::nullopt};
  std::string secret;
  switch (c.credential) {
    case Credential::Key: h.identity = u.private_key_file; break;
    case Credential::EncryptedKey: h.identity = u.encrypted_private_key_file; secret = u.passphrase; break;
    case Credential::RsaPemKey: h.identity = u.rsa_pem_private_key_file; break;
    case Credential::Password: secret = u.password; break;
    case Credential::WrongPassword: secret = users[(static_cast<std::size_t>(c.user) + 1) % users.size()].password; break;
    case Credential::OtherUsersKey:
      h.identity = users[(static_cast<std::size_t>(c.user) + 1) % users.size()].private_key_file;
      break;
  }
  ssh.add_host(h);
  auto r = ssh.run({"peer", "id -un"}, secret);
  if (c.accepted) {
    EXPECT_EQ(r.exit_code, 0) << r.err << "\nsshd log:\n" << peer.log_text();
    EXPECT_EQ(r.out, u.name + "\n");
  } else {
    EXPECT_EQ(r.exit_code, 255) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Permission denied")) << r.err;
  }
  EXPECT_TRUE(contains(peer.log_text(), c.log_line)) << peer.log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, SshdLogin,
    ::testing::Values(
        LoginCase{"ed25519_key", 0, Credential::Key, true, "Accepted publickey for halvane-t1"},
        LoginCase{"passphrase_key", 1, Credential::EncryptedKey, true, "Accepted publickey for halvane-t2"},
        LoginCase{"rsa_pem_key", 2, Credential::RsaPemKey, true, "Accepted publickey for halvane-t3"},
        LoginCase{"password", 0, Credential::Password, true, "Accepted password for halvane-t1"},
        LoginCase{"password_t3", 2, Credential::Password, true, "Accepted password for halvane-t3"},
        LoginCase{"another_users_password", 0, Credential::WrongPassword, false, "Failed password for halvane-t1"},
        LoginCase{"another_users_key", 1, Credential::OtherUsersKey, false, "Failed publickey for halvane-t2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SshdPeerTest, AllowUsersInExtraConfigRestrictsTheHop) {
  const auto& users = ensure_test_users();
  SshdPeer peer({.extra_config = {"AllowUsers " + users[1].name}});
  OpenSshClient ssh(home_.path());
  ssh.trust(peer.known_hosts_lines());
  ssh.add_host({"as_t1", peer.port(), users[0].name, users[0].private_key_file});
  ssh.add_host({"as_t2", peer.port(), users[1].name, users[1].private_key_file});
  EXPECT_EQ(ssh.run({"as_t2", "true"}).exit_code, 0) << peer.log_text();
  auto refused = ssh.run({"as_t1", "true"});
  EXPECT_EQ(refused.exit_code, 255);
  EXPECT_TRUE(contains(peer.log_text(), "not allowed because not listed in AllowUsers")) << peer.log_text();
}

// ---- host keys ----

struct HostKeyCase {
  HostKeyType type;
  const char* algorithm;  // what the client asks for
};

class SshdHostKey : public SshdPeerTest, public ::testing::WithParamInterface<HostKeyCase> {};

// The fingerprint and known_hosts line the peer reports are those the server proves.
TEST_P(SshdHostKey, ServerShowsTheReportedKey) {
  const auto& c = GetParam();
  const auto& u = ensure_test_users()[0];
  SshdPeer peer({.host_keys = {c.type}});
  OpenSshClient ssh(home_.path());
  ssh.trust({"[127.0.0.1]:" + std::to_string(peer.port()) + " " + peer.host_public_key(c.type)});
  ssh.add_host({"peer", peer.port(), u.name, u.private_key_file});
  auto r = ssh.run({"-v", "-o", std::string("HostKeyAlgorithms=") + c.algorithm, "peer", "true"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto at = r.err.find("Server host key: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string shown = r.err.substr(at, r.err.find_first_of("\r\n", at) - at);
  EXPECT_TRUE(shown.ends_with(" " + peer.host_key_fingerprint(c.type))) << shown;
  EXPECT_EQ(peer.host_public_keys().size(), 1u);
  EXPECT_THROW(peer.host_key_fingerprint(c.type == HostKeyType::Rsa ? HostKeyType::Ed25519 : HostKeyType::Rsa),
               std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Types, SshdHostKey,
                         ::testing::Values(HostKeyCase{HostKeyType::Ed25519, "ssh-ed25519"},
                                           HostKeyCase{HostKeyType::Ecdsa, "ecdsa-sha2-nistp256"},
                                           HostKeyCase{HostKeyType::Rsa, "rsa-sha2-512"}),
                         [](const auto& info) { return std::string(host_key_type_name(info.param.type)); });

TEST_F(SshdPeerTest, RestartWithNewHostKeysKeepsThePortAndChangesEveryKey) {
  const auto& u = ensure_test_users()[0];
  SshdPeer peer;
  const auto port = peer.port();
  const auto old_lines = peer.known_hosts_lines();
  std::vector<std::string> old_fps;
  for (auto t : {HostKeyType::Ed25519, HostKeyType::Ecdsa, HostKeyType::Rsa}) old_fps.push_back(peer.host_key_fingerprint(t));

  peer.restart_with_new_host_keys();
  EXPECT_EQ(peer.port(), port);
  int i = 0;
  for (auto t : {HostKeyType::Ed25519, HostKeyType::Ecdsa, HostKeyType::Rsa})
    EXPECT_NE(peer.host_key_fingerprint(t), old_fps[static_cast<std::size_t>(i++)]) << host_key_type_name(t);

  OpenSshClient ssh(home_.path());
  ssh.add_host({"peer", port, u.name, u.private_key_file});
  ssh.trust(old_lines);
  auto stale = ssh.run({"peer", "true"});
  EXPECT_EQ(stale.exit_code, 255);
  EXPECT_TRUE(contains(stale.err, "REMOTE HOST IDENTIFICATION HAS CHANGED")) << stale.err;
  ssh.forget_known_hosts();
  ssh.trust(peer.known_hosts_lines());
  auto fresh = ssh.run({"peer", "true"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err << peer.log_text();
}

// ---- jump chains ----

struct ChainCase {
  const char* name;
  std::vector<bool> forwarding;  // per jump host, first to last
  bool reaches_target;
};

class SshdChain : public SshdPeerTest, public ::testing::WithParamInterface<ChainCase> {};

// Every hop admits only its own user, so a chain that reaches the target has used the
// right credentials on every hop.
TEST_P(SshdChain, OpenSshJumpsThroughThePeers) {
  const auto& c = GetParam();
  const auto& users = ensure_test_users();
  std::vector<std::unique_ptr<SshdPeer>> jumps;
  OpenSshClient ssh(home_.path());
  std::string jump_list;
  for (std::size_t i = 0; i < c.forwarding.size(); ++i) {
    const auto& u = users[i % users.size()];
    jumps.push_back(std::make_unique<SshdPeer>(
        SshdOptions{.allow_tcp_forwarding = c.forwarding[i], .extra_config = {"AllowUsers " + u.name}}));
    ssh.trust(jumps.back()->known_hosts_lines());
    const std::string alias = "jump" + std::to_string(i + 1);
    ssh.add_host({alias, jumps.back()->port(), u.name, u.private_key_file});
    jump_list += (jump_list.empty() ? "" : ",") + alias;
  }
  const auto& tu = users[c.forwarding.size() % users.size()];
  SshdPeer target({.extra_config = {"AllowUsers " + tu.name}});
  ssh.trust(target.known_hosts_lines());
  ssh.add_host({"target", target.port(), tu.name, tu.rsa_pem_private_key_file});

  auto r = ssh.run({"-J", jump_list, "target", "id -un"});
  if (c.reaches_target) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, tu.name + "\n");
  } else {
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(contains(r.err, "administratively prohibited")) << r.err;
    bool some_refused = false;
    for (std::size_t i = 0; i < jumps.size(); ++i)
      if (!c.forwarding[i])
        some_refused |= contains(jumps[i]->log_text(), "refused local port forward");
    EXPECT_TRUE(some_refused);
    EXPECT_FALSE(contains(target.log_text(), "Accepted publickey")) << target.log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Hops, SshdChain,
                         ::testing::Values(ChainCase{"one_jump", {true}, true},
                                           ChainCase{"two_jumps", {true, true}, true},
                                           ChainCase{"first_forbids", {false, true}, false},
                                           ChainCase{"second_forbids", {true, false}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- options ----

// `sshd -T` prints the configuration the server runs with: the options and the extra
// lines take effect, and an extra line wins over a default.
TEST_F(SshdPeerTest, OptionsReachTheRunningConfiguration) {
  SshdPeer peer({.allow_tcp_forwarding = false, .max_sessions = 1, .authorize_test_users = false,
                 .extra_config = {"LogLevel DEBUG1", "PasswordAuthentication no"}});
  auto r = run_process({"/usr/sbin/sshd", "-T", "-f", (peer.folder() / "sshd_config").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* want : {"allowtcpforwarding no", "maxsessions 1", "loglevel DEBUG", "passwordauthentication no",
                           "usepam no", "strictmodes no", "permitrootlogin yes"})
    EXPECT_TRUE(contains(r.out, std::string(want) + "\n")) << want;
}

TEST_F(SshdPeerTest, SeveralPeersRunAtOnceOnTheirOwnPorts) {
  const auto& u = ensure_test_users()[0];
  std::vector<std::unique_ptr<SshdPeer>> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<SshdPeer>(SshdOptions{.host_keys = {HostKeyType::Ed25519}}));
  OpenSshClient ssh(home_.path());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(peers[i]->port(), peers[j]->port());
    ssh.trust(peers[i]->known_hosts_lines());
    ssh.add_host({"p" + std::to_string(i), peers[i]->port(), u.name, u.private_key_file});
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto r = ssh.run({"p" + std::to_string(i), "true"});
    EXPECT_EQ(r.exit_code, 0) << i << ": " << r.err;
  }
}

TEST_F(SshdPeerTest, StopEndsTheServer) {
  auto peer = std::make_unique<SshdPeer>(SshdOptions{.host_keys = {HostKeyType::Ed25519}, .authorize_test_users = false});
  const auto port = peer->port();
  const auto folder = peer->folder();
  peer.reset();
  EXPECT_FALSE(fs::exists(folder));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
}

// ---- shell accounts ----

// Long enough for a loaded CI machine; a passing run takes a fraction of it.
constexpr auto kShellLimit = std::chrono::seconds(60);

// OpenSSH's client logged in by key, with its own options only (never a config file
// of the machine's) and host keys taken unchecked: these tests look at the accounts,
// not at the server's identity.
std::vector<std::string> ssh_as(const TestUser& u, std::uint16_t port, std::vector<std::string> more) {
  std::vector<std::string> a{"/usr/bin/env", "TERM=dumb", "/usr/bin/ssh", "-F", "/dev/null", "-i",
                             u.private_key_file.string(), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
                             "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                             "LogLevel=ERROR", "-p", std::to_string(port), u.name + "@127.0.0.1"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// An interactive `ssh -tt` session: what the remote terminal shows is read as it
// comes, and lines are typed only once the expected text is there, as a program
// driving a shell would.
class TerminalSession {
 public:
  explicit TerminalSession(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    halvane::platform::ChildOptions o;
    o.stdin_fd = in[0];
    o.stdout_fd = out[1];
    o.stderr_fd = out[1];
    o.caller_waits = true;
    auto pid = halvane::platform::spawn_child(argv, o);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (!pid) throw std::runtime_error("cannot start ssh: " + pid.error());
    pid_ = *pid;
  }
  ~TerminalSession() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Reads until `done(all output so far)` holds, the output ends or the limit passes.
  template <class Done>
  bool read_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kShellLimit;
    while (!done(text_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return done(text_);
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(const std::string& line) {
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The exit code once the client ends (waits for it).
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string text_;
};

std::string short_host_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string name = buf;
  return name.substr(0, name.find('.'));
}

class SshdPeerShellTest : public SshdPeerTest {
 protected:
  void SetUp() override {
    SshdPeerTest::SetUp();
    if (IsSkipped()) return;
    if (auto why = shell_users_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  }
};

struct ShellCase {
  const char* name;
  ShellTestUser ShellTestUsers::*user;
  const char* program;  // what /proc/$$/exe names
  bool recognised;      // the prompt ends in "#", "$" or ">"
};

void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

class SshdPeerShell : public SshdPeerShellTest, public ::testing::WithParamInterface<ShellCase> {};

// The first thing the login shell shows is its prompt, nothing before it that ends
// like one; the shell is the one named, and a typed line runs.
TEST_P(SshdPeerShell, LoginShellShowsItsPromptAndRunsTypedLines) {
  const auto& c = GetParam();
  const auto& u = ensure_shell_users().*(c.user);
  SshdPeer peer({.authorize_shell_users = true});
  const std::string host = short_host_name();
  const std::map<std::string, std::string> prompts{{"bash", u.name + "@" + host + ":~$ "},
                                                   {"dash", "$ "},
                                                   {"zsh", "halvane-zsh$ "},
                                                   {"zsh_percent", host + "% \x1b[?2004h"},
                                                   {"sudoer", u.name + "@" + host + ":~$ "}};
  const std::string prompt = prompts.at(c.name);

  TerminalSession term(ssh_as(u, peer.port(), {"-tt"}));
  ASSERT_TRUE(term.read_until([&](const std::string& t) { return t.ends_with(prompt); }))
      << "shown: [" << term.text() << "]\n" << peer.log_text();
  // Trailing white space dropped, the prompt ends the way a prompt detector expects,
  // or (the default zsh prompt) in none of the prompt characters.
  std::string shown = term.text();
  while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) shown.pop_back();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back() == '$' || shown.back() == '#' || shown.back() == '>', c.recognised) << shown;
  // Nothing before it (no motd, last login or mail notice) but zsh's padding.
  const std::string before = term.text().substr(0, term.text().size() - prompt.size());
  EXPECT_EQ(before.find_first_not_of("% \r"), std::string::npos) << before;

  term.type("readlink /proc/$$/exe; echo \"done-$((6*7))\"\n");
  ASSERT_TRUE(term.read_until([](const std::string& t) { return contains(t, "done-42"); })) << term.text();
  EXPECT_TRUE(contains(term.text(), std::string(c.program) + "\r\n")) << term.text();
  term.type("exit 7\n");
  EXPECT_EQ(term.wait(), 7) << term.text();
}

INSTANTIATE_TEST_SUITE_P(
    Shells, SshdPeerShell,
    ::testing::Values(ShellCase{"bash", &ShellTestUsers::bash, "/usr/bin/bash", true},
                      ShellCase{"dash", &ShellTestUsers::dash, "/usr/bin/dash", true},
                      ShellCase{"zsh", &ShellTestUsers::zsh, "/usr/bin/zsh", true},
                      ShellCase{"zsh_percent", &ShellTestUsers::zsh_percent, "/usr/bin/zsh", false},
                      ShellCase{"sudoer", &ShellTestUsers::sudoer, "/usr/bin/bash", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SshdPeerShellTest, AccountsAreDistinctAndKeptAcrossCalls) {
  const auto& users = ensure_shell_users();
  EXPECT_EQ(&users, &ensure_shell_users());
  std::set<std::string> names, passwords;
  for (const ShellTestUser* u : users.all()) {
    names.insert(u->name);
    passwords.insert(u->password);
    EXPECT_EQ(u->public_keys.size(), 3u) << u->name;
    EXPECT_TRUE(u->private_key.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) << u->name;
    EXPECT_GE(u->password.size(), 4u) << u->name;
  }
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(passwords.size(), 5u);
  // An ordinary peer does not let them in; one asked to does.
  SshdPeer plain;
  auto refused = run_process(ssh_as(users.bash, plain.port(), {"true"}));
  EXPECT_EQ(refused.exit_code, 255) << refused.err;
}

struct SudoCase {
  const char* name;
  bool right_password;
  const char* stdout_text;
  const char* stderr_needle;
  int exit_code;
};

void PrintTo(const SudoCase& c, std::ostream* os) { *os << c.name; }

class SshdPeerSudo : public SshdPeerShellTest, public ::testing::WithParamInterface<SudoCase> {};

TEST_P(SshdPeerSudo, SudoAsksForThePasswordEveryTime) {
  const auto& c = GetParam();
  const auto& u = ensure_shell_users().sudoer;
  SshdPeer peer({.authorize_shell_users = true});
  const std::string password = c.right_password ? u.password : u.password + "-wrong";
  // The second sudo in the same shell finds no ticket left by the first.
  auto r = run_process(ssh_as(u, peer.port(), {"sudo -S -p 'PW:' id -u; sudo -n true || echo asks-again"}),
                       password + "\n");
  EXPECT_EQ(r.out, c.stdout_text) << r.err;
  EXPECT_TRUE(r.err.starts_with("PW:")) << r.err;
  EXPECT_TRUE(contains(r.err, c.stderr_needle)) << r.err;
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, SshdPeerSudo,
    ::testing::Values(SudoCase{"right", true, "0\nasks-again\n", "a password is required", 0},
                      SudoCase{"wrong", false, "asks-again\n", "Sorry, try again.", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With a terminal, sudo asks on it with its own prompt, and a wrong password is
// answered on the terminal too.
TEST_F(SshdPeerShellTest, SudoOnATerminalPromptsAndRejects) {
  const auto& u = ensure_shell_users().sudoer;
  SshdPeer peer({.authorize_shell_users = true});
  TerminalSession term(ssh_as(u, peer.port(), {"-tt", "sudo id -u; echo status-$?"}));
  const std::string sudo_prompt = "[sudo] password for " + u.name + ": ";
  ASSERT_TRUE(term.read_until([&](const std::string& t) { return t.ends_with(sudo_prompt); })) << term.text();
  term.type("not-" + u.password + "\n");
  ASSERT_TRUE(term.read_until([&](const std::string& t) {
    return contains(t, "Sorry, try again.") && t.ends_with(sudo_prompt);
  })) << term.text();
  term.type(u.password + "\n");
  ASSERT_TRUE(term.read_until([](const std::string& t) { return contains(t, "status-0"); })) << term.text();
  EXPECT_TRUE(contains(term.text(), "\r\n0\r\n")) << term.text();
  EXPECT_FALSE(contains(term.text(), u.password)) << "the terminal echoed the password";
  EXPECT_EQ(term.wait(), 0);
}

TEST_F(SshdPeerShellTest, OthersHaveNoSudo) {
  const auto& u = ensure_shell_users().bash;
  SshdPeer peer({.authorize_shell_users = true});
  auto r = run_process(ssh_as(u, peer.port(), {"sudo -S -p 'PW:' true"}), u.password + "\n");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(contains(r.err, "is not in the sudoers file")) << r.err;
}

// ---- TCP failure peers ----

TEST_F(SshdPeerTest, TcpPeersFailTheWayTheyClaim) {
  ClosedPort closed;
  SilentListener silent;
  BlackHole hole;
  OpenSshClient ssh(home_.path());
  ssh.add_host({"closed", closed.port(), "root", std::nullopt});
  ssh.add_host({"silent", silent.port(), "root", std::nullopt});
  ssh.add_host({"hole", hole.port(), "root", std::nullopt});
  struct Case {
    const char* alias;
    const char* error;
  };
  for (const Case& c : {Case{"closed", "Connection refused"}, Case{"silent", "Connection timed out during banner exchange"},
                        Case{"hole", "Connection timed out"}}) {
    auto started = std::chrono::steady_clock::now();
    auto r = ssh.run({c.alias, "true"}, {}, 1);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 255) << c.alias;
    EXPECT_TRUE(contains(r.err, c.error)) << c.alias << ": " << r.err;
    if (std::string(c.alias) != "closed") {
      EXPECT_GE(took, std::chrono::milliseconds(900)) << c.alias;
    }
  }
  EXPECT_GE(silent.accepted(), 1);
}

// A raw connect to the black hole stays pending, while one to the silent listener
// completes: the difference the TCP and handshake time-outs rest on.
TEST_F(SshdPeerTest, BlackHoleConnectNeverCompletes) {
  BlackHole hole;
  SilentListener silent;
  for (auto [port, completes] : {std::pair{hole.port(), false}, std::pair{silent.port(), true}}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, completes ? 20'000 : 1500);
    int err = -1;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (completes) {
      EXPECT_EQ(ready, 1);
      EXPECT_EQ(err, 0);
    } else {
      EXPECT_EQ(ready, 0) << "connect finished with " << err;
    }
    ::close(fd);
  }
}

}  // namespace
