// The SSH stub server, checked with OpenSSH's own client as the oracle: what `ssh`
// prints for a refusal, an unanswered open or request, a canned answer and a relay
// is what any correct client must see from the same stub.

#include "peers/ssh_stub/ssh_stub_peer.h"
#include "peers/sshd/sshd_peer.h"
#include "platform/child_process.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace halvane::testing;
using namespace std::chrono_literals;

namespace {

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Long enough for a loaded CI machine; a passing run takes a fraction of it.
constexpr auto kLimit = 60s;

// A client key for the oracle; the stub takes its public half.
struct ClientKey {
  fs::path file;
  std::string public_line;
};

ClientKey make_client_key(const fs::path& dir) {
  ClientKey k{dir / "client_key", {}};
  auto r = run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "oracle", "-f", k.file.string()});
  if (r.exit_code != 0) throw std::runtime_error("ssh-keygen: " + r.err);
  k.public_line = read_file(k.file.string() + ".pub");
  while (!k.public_line.empty() && k.public_line.back() == '\n') k.public_line.pop_back();
  return k;
}

// An `ssh` left running in the background (for servers that never answer); killed
// and reaped by the destructor.
class RunningSsh {
 public:
  // Standard output goes to `out_file` and standard input comes from `in_file` when
  // they are given (else /dev/null).
  RunningSsh(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& out_file = {},
             const fs::path& in_file = {})
      : err_file_(dir / "ssh-bg.err") {
    int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int out = out_file.empty() ? -1 : ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = in_file.empty() ? -1 : ::open(in_file.c_str(), O_RDONLY | O_CLOEXEC);
    halvane::platform::ChildOptions o;
    o.stderr_fd = err;
    o.stdout_fd = out;
    o.stdin_fd = in;
    o.caller_waits = true;
    auto pid = halvane::platform::spawn_child(argv, o);
    ::close(err);
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    if (!pid) throw std::runtime_error("cannot start ssh: " + pid.error());
    pid_ = *pid;
  }
  ~RunningSsh() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() {
    if (!exited_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  std::string err() const { return read_file(err_file_); }

 private:
  fs::path err_file_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// OpenSSH's client with a config and known_hosts of the test's own (never the
// machine's), strict host-key checking, and key login unless a password is given
// (answered through SSH_ASKPASS).
class Oracle {
 public:
  Oracle() : key_(make_client_key(home_.path())) {
    askpass_ = home_.path() / "askpass";
    write_file(askpass_, "#!/bin/sh\nprintf '%s\\n' \"$HALVANE_ASKPASS_ANSWER\"\n");
    ::chmod(askpass_.c_str(), 0700);
    write_file(home_.path() / "ssh_config", "Host *\n"
                                            "  IdentityFile " + key_.file.string() + "\n"
                                            "  IdentitiesOnly yes\n"
                                            "  BatchMode yes\n"
                                            "  UserKnownHostsFile " + (home_.path() / "known_hosts").string() + "\n"
                                            "  GlobalKnownHostsFile /dev/null\n"
                                            "  StrictHostKeyChecking yes\n"
                                            "  ConnectTimeout 30\n");
  }

  const ClientKey& key() const { return key_; }
  const fs::path& dir() const { return home_.path(); }
  void trust(const std::string& known_hosts_line) { known_ += known_hosts_line + "\n"; }

  std::vector<std::string> argv(const std::vector<std::string>& args) {
    write_file(home_.path() / "known_hosts", known_);
    std::vector<std::string> a{"/usr/bin/ssh", "-F", (home_.path() / "ssh_config").string()};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  ProcessResult run(const std::vector<std::string>& args) { return run_process(argv(args)); }
  ProcessResult run_with_password(const std::string& password, std::vector<std::string> args) {
    ::setenv("SSH_ASKPASS", askpass_.c_str(), 1);
    ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
    ::setenv("HALVANE_ASKPASS_ANSWER", password.c_str(), 1);
    args.insert(args.begin(), {"-o", "BatchMode=no", "-o", "PreferredAuthentications=password", "-o",
                               "NumberOfPasswordPrompts=1"});
    auto r = run(args);
    ::unsetenv("SSH_ASKPASS");
    ::unsetenv("SSH_ASKPASS_REQUIRE");
    ::unsetenv("HALVANE_ASKPASS_ANSWER");
    return r;
  }

 private:
  TempHome home_;
  ClientKey key_;
  fs::path askpass_;
  std::string known_;
};

std::vector<std::string> to_stub(const SshStubPeer& stub, std::vector<std::string> more) {
  std::vector<std::string> a{"-p", std::to_string(stub.port()), "stub@127.0.0.1"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

SshStubBehaviour with_key(const Oracle& o) {
  SshStubBehaviour b;
  b.authorized_keys = {o.key().public_line};
  return b;
}

// ---------------------------------------------------------------------------
// Channel-open refusals: every RFC 4254 reason code arrives with its description,
// for direct-tcpip and session channels alike (one stub refuses both).

struct RefusalCase {
  OpenFailure code;
  const char* openssh_text;  // how OpenSSH names the code
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << "reason" << static_cast<int>(c.code); }

class StubRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StubRefusal, OpensAreRefusedWithTheCodeAndDescription) {
  const auto& c = GetParam();
  Oracle o;
  auto b = with_key(o);
  b.direct_tcpip = StubChannelOpen::refuse(c.code, "forwarding says no");
  b.session = StubChannelOpen::refuse(c.code, "sessions say no");
  SshStubPeer stub(b);
  o.trust(stub.known_hosts_line());

  auto fwd = o.run(to_stub(stub, {"-W", "10.9.8.7:2222"}));
  EXPECT_EQ(fwd.exit_code, 255);
  EXPECT_TRUE(contains(fwd.err, std::string("open failed: ") + c.openssh_text + ": forwarding says no")) << fwd.err;
  // The open reached the stub with the fields the client sent.
  EXPECT_TRUE(stub.wait_for_event("open direct-tcpip 10.9.8.7:2222 from ", kLimit)) << fwd.err;

  auto sess = o.run(to_stub(stub, {"true"}));
  EXPECT_EQ(sess.exit_code, 255);
  EXPECT_TRUE(contains(sess.err, std::string("open failed: ") + c.openssh_text + ": sessions say no")) << sess.err;
}

INSTANTIATE_TEST_SUITE_P(Codes, StubRefusal,
                         ::testing::Values(RefusalCase{OpenFailure::AdministrativelyProhibited,
                                                       "administratively prohibited"},
                                           RefusalCase{OpenFailure::ConnectFailed, "connect failed"},
                                           RefusalCase{OpenFailure::UnknownChannelType, "unknown channel type"},
                                           RefusalCase{OpenFailure::ResourceShortage, "resource shortage"}),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.code));
                         });

// ---------------------------------------------------------------------------
// Never answered: the open or request stays pending for ever while the connection
// itself is still served. The client's keep-alives (every second, one unanswered
// one is fatal) go on being answered after the open or request arrived. The client
// handles messages in order and logs each reply (-vv) before it sends anything
// more, so by its second keep-alive any answer would be in its log.

struct SilentCase {
  const char* name;
  SshStubBehaviour (*behaviour)(const Oracle&);
  std::vector<std::string> ssh_args;
  const char* arrived;      // the stub's event for the open or request
  const char* answer_sign;  // what `ssh -vv` logs for any answer to it
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class StubSilence : public ::testing::TestWithParam<SilentCase> {};

TEST_P(StubSilence, IsNeverAnsweredWhileTheConnectionLives) {
  const auto& c = GetParam();
  Oracle o;
  SshStubPeer stub(c.behaviour(o));
  o.trust(stub.known_hosts_line());
  std::vector<std::string> args{"-vv", "-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=1"};
  auto rest = to_stub(stub, c.ssh_args);
  args.insert(args.end(), rest.begin(), rest.end());
  RunningSsh ssh(o.argv(args), o.dir());

  ASSERT_TRUE(stub.wait_for_event(c.arrived, kLimit)) << ssh.err();
  ASSERT_TRUE(stub.wait_for_event_after(c.arrived, "global keepalive@openssh.com", kLimit, 2)) << ssh.err();
  EXPECT_TRUE(ssh.running()) << ssh.err();
  EXPECT_FALSE(contains(ssh.err(), c.answer_sign)) << ssh.err();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StubSilence,
    ::testing::Values(
        SilentCase{"DirectTcpip",
                   [](const Oracle& o) {
                     auto b = with_key(o);
                     b.direct_tcpip = StubChannelOpen::silent();
                     return b;
                   },
                   {"-W", "127.0.0.1:9"}, "open direct-tcpip 127.0.0.1:9", "channel 0: open "},
        SilentCase{"Session",
                   [](const Oracle& o) {
                     auto b = with_key(o);
                     b.session = StubChannelOpen::silent();
                     return b;
                   },
                   {"true"}, "open session", "channel 0: open "},
        SilentCase{"Exec",
                   [](const Oracle& o) {
                     auto b = with_key(o);
                     b.exec = StubReply::Silent;
                     b.answer_stdout = "never sent";
                     return b;
                   },
                   {"echo", "hi"}, "request exec echo hi", "channel_input_status_confirm"},
        SilentCase{"Shell",
                   [](const Oracle& o) {
                     auto b = with_key(o);
                     b.shell = StubReply::Silent;
                     return b;
                   },
                   {"-T"}, "request shell", "channel_input_status_confirm"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Requests on a session channel: refused ones fail the way OpenSSH reports them (a
// pseudo-terminal asked for with -tt is required, so its refusal ends the session).

struct RequestCase {
  const char* name;
  StubReply SshStubBehaviour::*request;
  std::vector<std::string> ssh_args;
  const char* openssh_text;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class StubRequestRefusal : public ::testing::TestWithParam<RequestCase> {};

TEST_P(StubRequestRefusal, FailsTheRequest) {
  const auto& c = GetParam();
  Oracle o;
  auto b = with_key(o);
  b.*(c.request) = StubReply::Refuse;
  b.answer_stdout = "answered\n";
  SshStubPeer stub(b);
  o.trust(stub.known_hosts_line());

  auto r = o.run(to_stub(stub, c.ssh_args));
  EXPECT_TRUE(contains(r.err, c.openssh_text)) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 255);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StubRequestRefusal,
    ::testing::Values(
        RequestCase{"Exec", &SshStubBehaviour::exec, {"uptime"}, "exec request failed on channel 0"},
        RequestCase{"Shell", &SshStubBehaviour::shell, {"-T"}, "shell request failed on channel 0"},
        RequestCase{"Pty", &SshStubBehaviour::pty_req, {"-tt", "uptime"}, "PTY allocation request failed on channel 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Canned answers: the exact bytes on both streams and the exit status, under each
// host-key type (the known_hosts line and fingerprint the peer reports are the key
// the client really sees).

struct HostKeyCase {
  const char* name;
  StubHostKey type;
  const char* ssh_name;
};

void PrintTo(const HostKeyCase& c, std::ostream* os) { *os << c.name; }

class StubAnswer : public ::testing::TestWithParam<HostKeyCase> {};

TEST_P(StubAnswer, ExecGetsTheGivenOutputAndStatus) {
  Oracle o;
  auto b = with_key(o);
  b.host_key = GetParam().type;
  b.answer_stdout = "line one\nline two \xff\xfe\n";
  b.answer_stderr = "warning: something\n";
  b.answer_exit_status = 3;
  SshStubPeer stub(b);
  o.trust(stub.known_hosts_line());
  EXPECT_EQ(stub.host_key_line().rfind(GetParam().ssh_name, 0), 0u) << stub.host_key_line();

  auto r = o.run(to_stub(stub, {"-v", "cat /etc/hostname; exit 3"}));
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, b.answer_stdout);
  EXPECT_TRUE(contains(r.err, "warning: something\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "Exit status 3")) << r.err;
  EXPECT_TRUE(contains(r.err, "Server host key: " + std::string(GetParam().ssh_name) + " " +
                                  stub.host_key_fingerprint()))
      << r.err;
  EXPECT_TRUE(stub.wait_for_event("request exec cat /etc/hostname; exit 3", kLimit));
}

INSTANTIATE_TEST_SUITE_P(HostKeys, StubAnswer,
                         ::testing::Values(HostKeyCase{"Ed25519", StubHostKey::Ed25519, "ssh-ed25519"},
                                           HostKeyCase{"Ecdsa", StubHostKey::Ecdsa, "ecdsa-sha2-nistp256"},
                                           HostKeyCase{"Rsa", StubHostKey::Rsa, "ssh-rsa"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StubAnswer, WithoutExitStatusTheClientHasNone) {
  Oracle o;
  auto b = with_key(o);
  b.answer_stdout = "partial";
  b.answer_exit_status.reset();
  SshStubPeer stub(b);
  o.trust(stub.known_hosts_line());

  auto r = o.run(to_stub(stub, {"-v", "anything"}));
  EXPECT_EQ(r.out, "partial");
  // OpenSSH's "no status received".
  EXPECT_TRUE(contains(r.err, "Exit status -1")) << r.err;
  EXPECT_EQ(r.exit_code, 255);
}

// ---------------------------------------------------------------------------
// How a run ends, seen message by message: paramiko's client as a raw observer
// prints every message of the session channel in arrival order (OpenSSH's client
// drops exit-signals and extended data of other types with a log line only). The
// requests go one at a time, each awaited, as libssh sends them.

constexpr const char* kRawObserver = R"PY(
import socket, sys, threading, time
import paramiko
from paramiko.common import (cMSG_CHANNEL_CLOSE, cMSG_CHANNEL_REQUEST, MSG_CHANNEL_CLOSE, MSG_CHANNEL_DATA,
                             MSG_CHANNEL_EOF, MSG_CHANNEL_EXTENDED_DATA, MSG_CHANNEL_FAILURE, MSG_CHANNEL_REQUEST,
                             MSG_CHANNEL_SUCCESS)
from paramiko.message import Message

port, key_file, requests, hold = int(sys.argv[1]), sys.argv[2], sys.argv[3].split(","), float(sys.argv[4])
settled = int(sys.argv[5])
lines, changed = [], threading.Condition()

def note(text):
    with changed:
        lines.append(text)
        changed.notify_all()

def text(b):
    return b.decode("utf-8", "backslashreplace")

def on_request(chan, m):
    kind = m.get_text()
    m.get_boolean()
    if kind == "exit-status":
        note("exit-status {}".format(m.get_int()))
    elif kind == "exit-signal":
        name, core, message = m.get_text(), m.get_boolean(), m.get_text()
        note("exit-signal {} core={} message={}".format(name, int(core), message))
    else:
        note("request " + kind)

table = paramiko.Transport._channel_handler_table
table[MSG_CHANNEL_SUCCESS] = lambda chan, m: note("success")
table[MSG_CHANNEL_FAILURE] = lambda chan, m: note("failure")
table[MSG_CHANNEL_DATA] = lambda chan, m: note("data " + text(m.get_binary()))
table[MSG_CHANNEL_EXTENDED_DATA] = lambda chan, m: note("ext {} {}".format(m.get_int(), text(m.get_binary())))
table[MSG_CHANNEL_REQUEST] = on_request
table[MSG_CHANNEL_EOF] = lambda chan, m: note("eof")
table[MSG_CHANNEL_CLOSE] = lambda chan, m: note("close")

def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    with changed:
        while not pred():
            left = end - time.monotonic()
            if left <= 0:
                return False
            changed.wait(left)
    return True

t = paramiko.Transport(socket.create_connection(("127.0.0.1", port)))
t.start_client(timeout=60)
t.auth_publickey("stub", paramiko.Ed25519Key.from_private_key_file(key_file))
chan = t.open_session(timeout=60)
for request in requests:
    kind, _, command = request.partition(":")
    m = Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(chan.remote_chanid)
    m.add_string(kind)
    m.add_boolean(True)
    if kind == "pty-req":
        m.add_string("dumb"); m.add_int(200); m.add_int(50); m.add_int(0); m.add_int(0); m.add_string(b"")
    elif kind == "exec":
        m.add_string(command)
    before = len(lines)
    t._send_user_message(m)
    if not wait_for(lambda: any(l in ("success", "failure", "close") for l in lines[before:]), 60):
        note("no reply")
        break
    if lines[-1] != "success":
        break
wait_for(lambda: "close" in lines or len(lines) >= settled, 60)
if not wait_for(lambda: "close" in lines, hold):
    note("still open")
    m = Message()
    m.add_byte(cMSG_CHANNEL_CLOSE)
    m.add_int(chan.remote_chanid)
    t._send_user_message(m)
    wait_for(lambda: "close" in lines, 60)
with changed:
    for l in lines:
        print(l.replace("\n", "\\n"))
t.close()
)PY";

// The observer's lines for `requests` ("pty-req,exec:COMMAND", "shell"). A channel
// still open `hold_seconds` after `settled` lines arrived (or the close) is reported
// as "still open" and then closed by the observer.
std::vector<std::string> observe(const Oracle& o, const SshStubPeer& stub, const std::string& requests,
                                 double hold_seconds = 60, int settled = 0) {
  write_file(o.dir() / "observer.py", kRawObserver);
  auto r = run_process({"/usr/bin/python3", (o.dir() / "observer.py").string(), std::to_string(stub.port()),
                        o.key().file.string(), requests, std::to_string(hold_seconds), std::to_string(settled)});
  EXPECT_EQ(r.exit_code, 0) << r.err << stub.log_text();
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t eol; (eol = r.out.find('\n', at)) != std::string::npos; at = eol + 1)
    lines.push_back(r.out.substr(at, eol - at));
  return lines;
}

using Lines = std::vector<std::string>;

struct EndingCase {
  const char* name;
  void (*shape)(SshStubBehaviour&);
  Lines observed;            // the raw observer's lines
  int openssh_exit;          // OpenSSH's client's exit code
  const char* openssh_log;   // what `ssh -v` says of it
  const char* openssh_stdout;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class StubEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(StubEnding, ChannelEndsInOpenSshOrder) {
  const auto& c = GetParam();
  Oracle o;
  auto b = with_key(o);
  b.answer_stdout = "out\n";
  b.answer_stderr = "err\n";
  c.shape(b);
  SshStubPeer stub(b);
  o.trust(stub.known_hosts_line());

  EXPECT_EQ(observe(o, stub, "exec:run it"), c.observed);
  // A pseudo-terminal first changes nothing in how the run ends.
  Lines with_pty{"success"};
  with_pty.insert(with_pty.end(), c.observed.begin(), c.observed.end());
  EXPECT_EQ(observe(o, stub, "pty-req,exec:run it"), with_pty);

  auto r = o.run(to_stub(stub, {"-v", "run it"}));
  EXPECT_EQ(r.exit_code, c.openssh_exit) << r.err;
  EXPECT_TRUE(contains(r.err, c.openssh_log)) << r.err;
  EXPECT_EQ(r.out, c.openssh_stdout);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, StubEnding,
    ::testing::Values(
        EndingCase{"ExitStatus", [](SshStubBehaviour& b) { b.answer_exit_status = 3; },
                   {"success", "data out\\n", "ext 1 err\\n", "eof", "exit-status 3", "close"}, 3,
                   "Exit status 3", "out\n"},
        EndingCase{"ExitSignal",
                   [](SshStubBehaviour& b) { b.answer_exit_signal = StubExitSignal{"TERM", false, ""}; },
                   {"success", "data out\\n", "ext 1 err\\n", "eof", "exit-signal TERM core=0 message=", "close"},
                   255, "rtype exit-signal reply 0", "out\n"},
        // Any name goes out as it is, with the flag and message; a signal wins over a
        // status that is also set.
        EndingCase{"CustomSignalWithCore",
                   [](SshStubBehaviour& b) {
                     b.answer_exit_status = 9;
                     b.answer_exit_signal = StubExitSignal{"XCPU", true, "-cpu time limit exceeded"};
                   },
                   {"success", "data out\\n", "ext 1 err\\n", "eof",
                    "exit-signal XCPU core=1 message=-cpu time limit exceeded", "close"},
                   255, "rtype exit-signal reply 0", "out\n"},
        EndingCase{"NoStatus", [](SshStubBehaviour& b) { b.answer_exit_status.reset(); },
                   {"success", "data out\\n", "ext 1 err\\n", "eof", "close"}, 255, "Exit status -1", "out\n"},
        // Accepted, then closed with nothing at all.
        EndingCase{"NothingAfterSuccess",
                   [](SshStubBehaviour& b) {
                     b.answer_stdout.clear();
                     b.answer_stderr.clear();
                     b.answer_exit_status.reset();
                   },
                   {"success", "eof", "close"}, 255, "Exit status -1", ""},
        // OpenSSH drops extended data of any type but 1.
        EndingCase{"OtherExtendedType", [](SshStubBehaviour& b) { b.answer_ext_type = 2; },
                   {"success", "data out\\n", "ext 2 err\\n", "eof", "exit-status 0", "close"}, 0,
                   "channel 0: bad ext data", "out\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A held answer: the output arrives and then nothing, until the client closes the
// channel, which the stub reports.
TEST(StubEnding, HeldAnswerKeepsTheChannelOpen) {
  Oracle o;
  auto b = with_key(o);
  b.answer_stdout = "started\n";
  b.answer_stderr = "working\n";
  b.answer_exit_status = 0;
  b.answer_hold = true;
  SshStubPeer stub(b);
  o.trust(stub.known_hosts_line());

  EXPECT_EQ(observe(o, stub, "exec:sleep 1000", 2, 3),
            (Lines{"success", "data started\\n", "ext 1 working\\n", "still open", "eof", "close"}));
  EXPECT_TRUE(stub.wait_for_event_after("request exec sleep 1000", "client close", kLimit)) << stub.log_text();

  // OpenSSH's client shows the output and waits on, while its keep-alives are
  // answered.
  fs::path out = o.dir() / "held.out";
  RunningSsh ssh(o.argv(to_stub(stub, {"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=1", "sleep 1000"})),
                 o.dir(), out);
  ASSERT_TRUE(stub.wait_for_event_after("request exec sleep 1000", "global keepalive@openssh.com", kLimit, 2))
      << ssh.err();
  EXPECT_TRUE(ssh.running()) << ssh.err();
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while ((read_file(out).empty() || !contains(ssh.err(), "working")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);  // the poll's interval; the deadline bounds it
  EXPECT_EQ(read_file(out), "started\n");
  EXPECT_TRUE(contains(ssh.err(), "working\n")) << ssh.err();
}

// Requests answered by closing the channel: no reply of either kind, only the end.
struct CloseCase {
  const char* name;
  StubReply SshStubBehaviour::*request;
  const char* requests;  // for the raw observer
  Lines observed;
  const char* arrived;   // the stub's event for the last request sent
  std::vector<std::string> ssh_args;  // OpenSSH's client sends that request last
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class StubRequestClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(StubRequestClose, ClosesWithoutReply) {
  const auto& c = GetParam();
  Oracle o;
  auto b = with_key(o);
  b.*(c.request) = StubReply::Close;
  b.answer_stdout = "never sent";
  SshStubPeer stub(b);
  o.trust(stub.known_hosts_line());

  EXPECT_EQ(observe(o, stub, c.requests), c.observed);
  EXPECT_TRUE(stub.wait_for_event(c.arrived, kLimit));

  // OpenSSH's client logs any reply it gets (-vv); here none comes, and the run
  // ends with no status.
  std::vector<std::string> args{"-vv"};
  args.insert(args.end(), c.ssh_args.begin(), c.ssh_args.end());
  auto r = o.run(to_stub(stub, args));
  EXPECT_EQ(r.exit_code, 255) << r.err;
  EXPECT_FALSE(contains(r.err, "channel_input_status_confirm")) << r.err;
  EXPECT_FALSE(contains(r.err, "request failed")) << r.err;
  EXPECT_FALSE(contains(r.out, "never sent"));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StubRequestClose,
    ::testing::Values(CloseCase{"Pty", &SshStubBehaviour::pty_req, "pty-req,shell", {"eof", "close"},
                                "request pty-req dumb 200x50", {"-tt", "anything"}},
                      CloseCase{"Shell", &SshStubBehaviour::shell, "pty-req,shell", {"success", "eof", "close"},
                                "request shell", {"-T"}},
                      CloseCase{"Exec", &SshStubBehaviour::exec, "exec:uptime", {"eof", "close"},
                                "request exec uptime", {"anything"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the client sends on a session channel after its requests is reported: the
// data in byte counts and its end-of-file (the answer is held, so the channel stays
// open for them however late they come).
TEST(StubClientEvents, DataAndEndOfFileAreReported) {
  Oracle o;
  auto b = with_key(o);
  b.answer_stdout = "ok\n";
  b.answer_hold = true;
  SshStubPeer stub(b);
  o.trust(stub.known_hosts_line());

  write_file(o.dir() / "input", "12345");
  {
    RunningSsh ssh(o.argv(to_stub(stub, {"cat"})), o.dir(), {}, o.dir() / "input");
    ASSERT_TRUE(stub.wait_for_event_after("request exec cat", "client eof", kLimit)) << ssh.err();
  }
  auto events = stub.events();
  auto exec_at = std::find(events.begin(), events.end(), "request exec cat");
  auto eof_at = std::find(exec_at, events.end(), "client eof");
  EXPECT_NE(std::find(exec_at, eof_at, "client data 5"), eof_at);

  // No input: end-of-file alone.
  {
    RunningSsh ssh(o.argv(to_stub(stub, {"true"})), o.dir());
    ASSERT_TRUE(stub.wait_for_event_after("request exec true", "client eof", kLimit)) << ssh.err();
  }
  events = stub.events();
  exec_at = std::find(events.begin(), events.end(), "request exec true");
  EXPECT_EQ(std::count_if(exec_at, events.end(), [](const std::string& e) { return e.starts_with("client data"); }),
            0);
}

// ---------------------------------------------------------------------------
// Login: the password and the key each let the user in; anything else does not.

TEST(StubLogin, PasswordAndKeyLoginAcceptOnlyTheirCredentials) {
  Oracle o;
  auto b = with_key(o);
  b.password = "correct horse";
  b.answer_stdout = "in\n";
  SshStubPeer stub(b);
  o.trust(stub.known_hosts_line());

  struct Case {
    const char* name;
    std::optional<std::string> password;  // else key login
    std::string user;
    bool logs_in;
  };
  const Case cases[] = {
      {"key", std::nullopt, "stub", true},
      {"password", "correct horse", "stub", true},
      {"wrong password", "correct hors", "stub", false},
      {"empty password", "", "stub", false},
      {"key of another user name", std::nullopt, "other", false},
      {"password of another user name", "correct horse", "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-p", std::to_string(stub.port()), c.user + "@127.0.0.1", "id"};
    auto r = c.password ? o.run_with_password(*c.password, args) : o.run(args);
    EXPECT_EQ(r.exit_code, c.logs_in ? 0 : 255) << r.err;
    EXPECT_EQ(r.out, c.logs_in ? "in\n" : "");
    if (!c.logs_in) {
      EXPECT_TRUE(contains(r.err, "Permission denied")) << r.err;
    }
  }
  // The stub's events never carry a password.
  for (const auto& e : stub.events()) EXPECT_FALSE(contains(e, "horse")) << e;
}

// After key exchange the login is never answered: the client has the service
// accepted and its first authentication request is received, then nothing comes.
TEST(StubLogin, StalledLoginIsNeverAnswered) {
  Oracle o;
  auto b = with_key(o);
  b.stall_auth = true;
  SshStubPeer stub(b);
  o.trust(stub.known_hosts_line());
  RunningSsh ssh(o.argv(to_stub(stub, {"-v", "true"})), o.dir());

  ASSERT_TRUE(stub.wait_for_event("auth none stub", kLimit)) << ssh.err();
  // An answer to the first request would bring the client's next one (its key) at
  // once; none may come within a generous window.
  EXPECT_FALSE(stub.wait_for_event("auth publickey", 2s)) << ssh.err();
  EXPECT_TRUE(ssh.running()) << ssh.err();
  EXPECT_TRUE(contains(ssh.err(), "SSH2_MSG_SERVICE_ACCEPT received")) << ssh.err();
  EXPECT_FALSE(contains(ssh.err(), "Authentications that can continue")) << ssh.err();
}

// ---------------------------------------------------------------------------
// The relay: a chain through the stub reaches a real sshd and runs a command there;
// an unreachable destination is refused the way sshd refuses it.

TEST(StubRelay, ChainThroughTheStubReachesRealSshd) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& user = ensure_test_users().at(0);
  SshdPeer sshd;
  Oracle o;
  // The jump's own ssh takes its key from the config, the target's from -i.
  SshStubPeer stub(with_key(o));
  o.trust(stub.known_hosts_line());
  for (const auto& l : sshd.known_hosts_lines()) o.trust(l);

  auto r = o.run({"-i", user.private_key_file.string(), "-J", "stub@127.0.0.1:" + std::to_string(stub.port()), "-p",
                  std::to_string(sshd.port()), user.name + "@127.0.0.1", "echo relayed-through-$((6*7))"});
  EXPECT_EQ(r.exit_code, 0) << r.err << sshd.log_text() << stub.log_text();
  EXPECT_EQ(r.out, "relayed-through-42\n");
  EXPECT_TRUE(stub.wait_for_event("open direct-tcpip 127.0.0.1:" + std::to_string(sshd.port()), kLimit));

  // Bytes pass unchanged both ways, and the client's end-of-file reaches the target
  // (sha256sum answers only after it), through the relay's half-closed socket.
  std::string data(4 << 20, '\0');
  std::mt19937 random(20);
  for (auto& ch : data) ch = static_cast<char>(random());
  write_file(o.dir() / "payload", data);
  auto local = run_process({"/usr/bin/sha256sum", (o.dir() / "payload").string()});
  auto remote = run_process(o.argv({"-i", user.private_key_file.string(), "-J",
                                    "stub@127.0.0.1:" + std::to_string(stub.port()), "-p",
                                    std::to_string(sshd.port()), user.name + "@127.0.0.1", "sha256sum"}),
                            data);
  EXPECT_EQ(remote.exit_code, 0) << remote.err;
  EXPECT_EQ(remote.out.substr(0, 64), local.out.substr(0, 64));
}

TEST(StubRelay, UnreachableDestinationIsRefusedAsConnectFailed) {
  Oracle o;
  ClosedPort closed;
  SshStubPeer stub(with_key(o));
  o.trust(stub.known_hosts_line());

  auto r = o.run(to_stub(stub, {"-W", "127.0.0.1:" + std::to_string(closed.port())}));
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_TRUE(contains(r.err, "open failed: connect failed: connect to 127.0.0.1:" + std::to_string(closed.port()) +
                                  " failed"))
      << r.err;
}

// ---------------------------------------------------------------------------

TEST(StubPeer, StopsWithItsOwner) {
  std::uint16_t port = 0;
  fs::path folder;
  {
    SshStubPeer stub;
    port = stub.port();
    folder = stub.folder();
    EXPECT_TRUE(fs::exists(folder / "host_key"));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
