// The command ladder on real servers: OpenSSH for what a server does, the stub for
// channels and exec requests that a server or gateway refuses or leaves unanswered, and
// separate connections that end the ladder when the session's own one cannot carry it.

#include "remote/exec_ladder.h"
#include "remote/separate_connection.h"
#include "remote_fixture.h"
#include "peers/ssh_stub/ssh_stub_peer.h"
#include "ssh/shell.h"
#include "ssh/sudo_broker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace halvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::SshdOptions;
using testing::SshdPeer;
using testing::SshStubBehaviour;
using testing::SshStubPeer;
using testing::StubChannelOpen;
using testing::StubReply;

// Short enough that no case waits long, long enough for a loaded machine to answer.
const remote::ExecLadderLimits kQuick{2s, 2s, 2s, 30s};

class ExecLadderTest : public testing::RemoteTest {
 protected:
  ssh::AppHandle app() { return ssh::AppHandle{&harness.runtime, &harness.events}; }

  static ssh::SshConnectTarget password_target(std::uint16_t port, const std::string& user,
                                               const std::string& password) {
    ssh::SshConnectTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    t.username = user;
    t.password = password;
    return t;
  }
  ssh::SshConnectTarget sshd_target(std::uint16_t port) {
    return password_target(port, (*users)[0].name, (*users)[0].password);
  }
  static ssh::SshConnectTarget stub_target(const SshStubPeer& stub) { return password_target(stub.port(), "stub", "pw"); }
  static SshStubBehaviour stub_behaviour() {
    SshStubBehaviour b;
    b.password = "pw";
    return b;
  }

  // What ssh_connect leaves behind: the request recorded (`recorded`, or the request
  // itself) and the live session registered.
  bool open_session(const std::string& id, const ssh::SshConnectTarget& connect_to,
                    const std::optional<ssh::SshConnectTarget>& recorded = std::nullopt) {
    auto r = run(ssh::connect_recorded_target(app(), id, connect_to));
    if (!r.ok()) {
      ADD_FAILURE() << r.error();
      return false;
    }
    record(id, recorded.value_or(connect_to));
    auto locked = std::make_shared<remote::LockedSession>();
    locked->value = std::move(*r);
    auto held = ssh_state->sessions->lock.try_lock();
    ssh_state->sessions->value[id] = std::move(locked);
    return true;
  }
  void record(const std::string& id, const ssh::SshConnectTarget& target) {
    auto held = sftp_state->targets.lock.try_lock();
    sftp_state->targets.value[id] = target;
  }
  ssh::ConnectionHandle handle_of(const std::string& id) {
    auto held = ssh_state->sessions->lock.try_lock();
    return ssh_state->sessions->value.at(id)->value.handle;
  }

  core::Result<std::string> exec(const std::string& id, const std::string& command,
                                 const remote::ExecLadderLimits& limits = {}) {
    return run(remote::ssh_exec_on_session(app(), *ssh_state, *sftp_state, *bridge_state, id, command, limits));
  }
  bool separate_only(const std::string& id) { return run(sftp::is_separate_only_session(*sftp_state, id)); }
  bool exec_blocked(const std::string& id) { return run(sftp::is_exec_blocked_session(*sftp_state, id)); }

  // The separate connection, started on the runtime; the caller keeps the texts alive.
  std::future<std::optional<core::Result<std::string>>> start_fallback(const std::string& id,
                                                                      const std::string& command,
                                                                      std::chrono::seconds limit) {
    auto wrapped = [](asio::awaitable<core::Result<std::string>> inner)
        -> asio::awaitable<std::optional<core::Result<std::string>>> { co_return co_await std::move(inner); };
    return asio::co_spawn(harness.runtime.executor(),
                          wrapped(remote::ssh_exec_fallback(app(), *sftp_state, id, command, no_input, false, limit)),
                          asio::use_future);
  }

  std::size_t stub_events(const SshStubPeer& stub, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& e : stub.events())
      if (e.find(needle) != std::string::npos) ++n;
    return n;
  }

  const std::optional<std::string> no_input;
};

TEST_F(ExecLadderTest, CommandsRunOnAnExecChannel) {
  REQUIRE_SSHD();
  SshdPeer server;
  const std::string id = "plain";
  ASSERT_TRUE(open_session(id, sshd_target(server.port())));
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> input;
    std::string output;
  };
  const Case cases[] = {
      // Both streams in arrival order; a failing exit status is still a success.
      {"interleaved streams", "echo one; sleep 0.3; echo two >&2; sleep 0.3; echo three; exit 3", std::nullopt,
       "one\ntwo\nthree\n"},
      {"input", "cat; echo done", "a\nb\n", "a\nb\ndone\n"},
      // End-of-file follows even an empty input, or `cat` would wait for it.
      {"empty input", "cat", "", ""},
      {"input never read", "echo skipped", "unread", "skipped\n"},
      {"secret in the command", "password=hunter2 sh -c 'echo hidden'", std::nullopt, "hidden\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json args = {{"sessionId", id}, {"command", c.command}};
    if (c.input) args["stdin"] = *c.input;
    auto answer = call(c.input ? "ssh_exec_with_input" : "ssh_exec", args);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.json(), c.output);
  }
  EXPECT_TRUE(logs->has("[ssh_exec_with_input] entry session=plain cmd_len=14 stdin_len=4"));
  EXPECT_TRUE(logs->has("[ssh_exec] session=plain cmd=password=[REDACTED]"));
  for (const auto& line : logs->all()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  // Cut at the NUL the command would run as `touch FILE`: refused before any rung, so no
  // shell and no separate connection is tried either.
  const std::string file = fmt::format("/tmp/halvane-ladder-nul-{}", ::getpid());
  std::filesystem::remove(file);
  auto nul = exec(id, "touch " + file + std::string(1, '\0') + "; rm -rf /tmp/x", kQuick);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), ssh::kCommandHoldsNulText);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(logs->has("session=plain exec failed, trying shell fallback"));
  EXPECT_FALSE(separate_only(id));
  EXPECT_FALSE(exec_blocked(id));
}

// MaxSessions 1 with the one session taken: the session's connection opens no channel
// at all, so exec and the shell fail, and a separate connection (with a session of its
// own) runs the command. A refusal for lack of sessions is no gateway: nothing is marked.
TEST_F(ExecLadderTest, ASessionWithNoChannelLeftEndsOnASeparateConnection) {
  REQUIRE_SSHD();
  SshdOptions options;
  options.max_sessions = 1;
  SshdPeer server(options);
  const std::string id = "full";
  ASSERT_TRUE(open_session(id, sshd_target(server.port())));
  auto occupied = run(ssh::persistent_shell(handle_of(id), false));
  ASSERT_TRUE(occupied.ok()) << ssh::format_exec_error(occupied.error());

  auto r = exec(id, "echo separate", kQuick);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "separate");
  EXPECT_TRUE(logs->has("[ssh_exec] session=full exec failed, trying shell fallback: Failed to open exec channel"));
  EXPECT_TRUE(logs->has("[ssh_exec] session=full shell fallback failed, trying separate SSH connection: "));
  EXPECT_TRUE(logs->has(fmt::format("[ssh_exec:fallback] start session=full target=127.0.0.1:{} user={} jump=-",
                                    server.port(), (*users)[0].name)));
  EXPECT_TRUE(logs->has("[ssh_exec:fallback] ready session=full"));
  // This path calls the fallback itself, without the announcing line.
  EXPECT_FALSE(logs->has("session=full using separate SSH connection fallback"));
  EXPECT_FALSE(separate_only(id));
  EXPECT_FALSE(exec_blocked(id));
}

TEST_F(ExecLadderTest, AJumpChainSessionRunsOnOneKeptShell) {
  REQUIRE_SSHD();
  SshdPeer server;
  const std::string id = "gated";
  const std::string key = ssh::terminal_shell_key(id);
  auto target = sshd_target(server.port());
  target.jump_chain = {ssh::SshJumpHop{"127.0.0.1", server.port(), (*users)[1].name, (*users)[1].password,
                                       std::nullopt, std::nullopt}};
  ASSERT_TRUE(open_session(id, target));

  auto first = call("ssh_exec", {{"sessionId", id}, {"command", "KEPT=yes; echo set"}});
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.json().get<std::string>().rfind("set", 0), 0u) << first.text;
  EXPECT_TRUE(logs->has("[ssh_exec] session=gated access-gated mode: using persistent plain shell path"));
  EXPECT_TRUE(logs->has("[ssh_exec] session=gated access-gated opening persistent shell shell_key=gated|audit-safe"));
  EXPECT_TRUE(logs->has("[ssh_exec] session=gated access-gated persistent shell cached shell_key=gated|audit-safe"));
  EXPECT_TRUE(logs->has("[persistent_shell] shell history guard skipped"));
  // The bridge knows no such session: the record is skipped, and says so.
  EXPECT_TRUE(logs->has("[bridge-history] skip record: session=gated not found cmd=KEPT=yes; echo set"));
  EXPECT_TRUE(run(bridge_state->persistent_shells->holds(key)));

  // The same shell: what the first command set is still there.
  auto second = call("ssh_exec", {{"sessionId", id}, {"command", "echo $KEPT"}});
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(second.json().get<std::string>().rfind("yes", 0), 0u) << second.text;
  EXPECT_TRUE(logs->has("[ssh_exec] session=gated access-gated persistent shell reuse shell_key=gated|audit-safe"));
  EXPECT_EQ(logs->matching("session=gated access-gated opening persistent shell").size(), 1u);

  // A cached shell that has ended is replaced within the same call.
  {
    auto dead = run(ssh::persistent_shell(handle_of(id), false));
    ASSERT_TRUE(dead.ok());
    auto ended = run(ssh::shell_exec_until_quiet(*dead.value(), "exit", 10));
    ASSERT_TRUE(!ended.ok() && std::holds_alternative<ssh::ExecClosedWithoutReply>(ended.error()));
    auto insert = [](ssh::PersistentShellCache& cache, const std::string& k,
                     std::unique_ptr<ssh::PersistentShell>& shell) -> asio::awaitable<bool> {
      co_await cache.insert(k, std::move(shell));
      co_return true;
    };
    run(insert(*bridge_state->persistent_shells, key, dead.value()));
  }
  auto third = call("ssh_exec", {{"sessionId", id}, {"command", "echo again"}});
  ASSERT_TRUE(third.ok) << third.text;
  EXPECT_EQ(third.json().get<std::string>().rfind("again", 0), 0u) << third.text;
  EXPECT_TRUE(logs->has("session=gated access-gated persistent shell closed; reopening shell_key=gated|audit-safe"));
  EXPECT_TRUE(run(bridge_state->persistent_shells->holds(key)));
  EXPECT_FALSE(logs->has("session=gated using separate SSH connection fallback"));
}

// A refused or unanswered channel open is a gateway that allows no extra channels: the
// session goes to separate connections (to the recorded server, here a real sshd), now
// and on every later call, without asking its own connection again.
TEST_F(ExecLadderTest, ABlockedChannelSendsTheSessionToSeparateConnections) {
  REQUIRE_SSHD();
  SshdPeer server;
  struct Case {
    const char* name;
    StubChannelOpen open;
  };
  const Case cases[] = {
      {"refused with code 1", StubChannelOpen::refuse(testing::OpenFailure::AdministrativelyProhibited, "no")},
      {"never answered", StubChannelOpen::silent()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = stub_behaviour();
    b.session = c.open;
    SshStubPeer stub(b);
    const std::string id = fmt::format("blocked{}", ++n);
    ASSERT_TRUE(open_session(id, stub_target(stub), sshd_target(server.port())));

    auto first = exec(id, "echo separate", kQuick);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, "separate");
    EXPECT_TRUE(separate_only(id));
    EXPECT_TRUE(logs->has(fmt::format(
        "[ssh_route] session={} switching to separate connections only: shared exec failed: ", id)));
    EXPECT_TRUE(logs->has(fmt::format(
        "[ssh_exec] session={} using separate SSH connection fallback: shared exec path was blocked", id)));
    EXPECT_FALSE(logs->has(fmt::format("session={} exec failed, trying shell fallback", id)));
    ASSERT_TRUE(stub.wait_for_event("open session", 30s));
    const auto opens = stub_events(stub, "open session");

    auto second = exec(id, "echo again", kQuick);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, "again");
    EXPECT_TRUE(logs->has(fmt::format("[ssh_exec] session={} using separate SSH connection fallback: route "
                                      "previously marked as additional-channel-blocked",
                                      id)));
    EXPECT_EQ(stub_events(stub, "open session"), opens);
  }
}

// An exec request refused or never answered, with a shell that works: the shell runs
// the command and the session is marked exec-blocked, so the next call starts with the
// shell and asks for no exec.
TEST_F(ExecLadderTest, ARefusedExecMovesTheSessionToShells) {
  struct Case {
    const char* name;
    StubReply exec;
    std::string error;
  };
  const Case cases[] = {
      {"refused", StubReply::Refuse, "exec request rejected by server"},
      {"never answered", StubReply::Silent, "exec: no reply within 2 seconds"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = stub_behaviour();
    b.exec = c.exec;
    // The shell shows a prompt and then runs for ever: the one-shot shell ends at its
    // limit with what came, which is no failure.
    b.answer_stdout = "stub$ ";
    b.answer_hold = true;
    SshStubPeer stub(b);
    const std::string id = fmt::format("noexec{}", ++n);
    ASSERT_TRUE(open_session(id, stub_target(stub)));

    auto first = exec(id, "echo hi", kQuick);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(logs->has(fmt::format("[ssh_exec] session={} exec failed, trying shell fallback: {}", id, c.error)));
    EXPECT_TRUE(exec_blocked(id));
    EXPECT_FALSE(separate_only(id));
    EXPECT_TRUE(logs->has(fmt::format("exec failed but shell fallback succeeded: {}", c.error)));
    ASSERT_TRUE(stub.wait_for_event("request exec", 30s));

    auto second = exec(id, "echo again", kQuick);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(logs->has(fmt::format("[ssh_exec] session={} exec-blocked flag set, using shell sentinel directly", id)));
    ASSERT_TRUE(stub.wait_for_event("request shell", 30s, 2));
    EXPECT_EQ(stub_events(stub, "request exec"), 1u);
  }
}

// A command that printed and then outlived its time may still be running: it is not
// started a second time in a shell.
TEST_F(ExecLadderTest, ACommandThatMayHaveStartedRunsOnlyOnce) {
  auto b = stub_behaviour();
  b.answer_stdout = "partial\n";
  b.answer_hold = true;
  SshStubPeer stub(b);
  const std::string id = "stalled";
  ASSERT_TRUE(open_session(id, stub_target(stub)));
  for (bool with_input : {false, true}) {
    SCOPED_TRACE(with_input ? "with input" : "plain");
    const std::string command = "long-running";
    const std::string input = "x";
    auto r = with_input ? run(remote::ssh_exec_with_input_on_session(app(), *ssh_state, *sftp_state, *bridge_state,
                                                                     id, command, input, kQuick))
                        : exec(id, command, kQuick);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), with_input ? "exec with input failed: Command timed out after 2 seconds"
                                    : "exec failed: Command timed out after 2 seconds");
  }
  ASSERT_TRUE(stub.wait_for_event("client close", 30s, 2));
  EXPECT_EQ(stub_events(stub, "request exec"), 2u);
  EXPECT_EQ(stub_events(stub, "request shell"), 0u);
  EXPECT_EQ(stub_events(stub, "request pty-req"), 0u);
  EXPECT_FALSE(exec_blocked(id));
  EXPECT_FALSE(separate_only(id));
}

// A password typed into the command has no keyword before it; the one the bridge's
// broker holds is masked by value in the command's log line.
TEST_F(ExecLadderTest, TheCommandLineLoggedHidesTheSudoPasswordsTheBrokerHolds) {
  const std::string password = "Ladder-pw-9";
  auto publish = [&]() -> boost::asio::awaitable<bool> {
    co_await ssh::publish_verified_sudo_password(*bridge_state->sudo_broker, "host:10.0.0.9:22:ops", password,
                                                 ssh::SudoPasswordSource::UserEntered);
    co_return true;
  };
  run(publish());
  for (const char* name : {"ssh_exec", "ssh_exec_with_input"}) {
    SCOPED_TRACE(name);
    auto answer = call(name, {{"sessionId", "nobody"}, {"command", "echo " + password + " | sudo -S id"}, {"stdin", ""}});
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(logs->has(fmt::format("[{}] session=nobody cmd=echo [REDACTED] | sudo -S id", name)));
  }
  for (const auto& line : logs->all()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// The server took the command, which appends a line and never reads its input: the
// input fills the channel's window and stops there. The call ends with the time-out,
// and no shell or separate connection starts the command a second time.
TEST_F(ExecLadderTest, ACommandWhoseInputIsNotTakenRunsOnlyOnce) {
  REQUIRE_SSHD();
  SshdPeer server;
  const std::string id = "unread";
  ASSERT_TRUE(open_session(id, sshd_target(server.port())));
  const passwd* pw = ::getpwnam((*users)[0].name.c_str());
  ASSERT_NE(pw, nullptr);
  const std::filesystem::path ran = fmt::format("{}/ladder-once-{}", pw->pw_dir, ::getpid());
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } cleanup{ran};
  const std::string command = fmt::format("echo ran >> '{}'; sleep 5", ran.string());
  // Well past OpenSSH's 2 MiB session window and the pipe behind it, in lines, so
  // that a shell could take it as a here-document.
  std::string input;
  while (input.size() < (4u << 20)) input += std::string(99, 'x') + "\n";
  const remote::ExecLadderLimits limits{5s, 2s, 60s, 60s};
  auto r = run(remote::ssh_exec_with_input_on_session(app(), *ssh_state, *sftp_state, *bridge_state, id, command,
                                                      input, limits));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "exec with input failed: Command timed out after 2 seconds");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(ran) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::ifstream in(ran);
  const std::string lines{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(lines, "ran\n");
  EXPECT_FALSE(logs->has("session=unread exec failed, trying shell fallback"));
  EXPECT_FALSE(exec_blocked(id));
  EXPECT_FALSE(separate_only(id));
}

TEST_F(ExecLadderTest, SessionsTheLadderCannotReach) {
  // Unknown: nothing else is consulted.
  for (const char* name : {"ssh_exec", "ssh_exec_with_input"}) {
    SCOPED_TRACE(name);
    auto answer = call(name, {{"sessionId", "nobody"}, {"command", "true"}, {"stdin", ""}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message(), "Session not found");
  }
  EXPECT_TRUE(logs->has("[ssh_exec] session not found: nobody"));
  EXPECT_TRUE(logs->has("[ssh_exec_with_input] session not found: nobody"));
  EXPECT_FALSE(logs->has("session=nobody using separate SSH connection fallback"));

  // Registered but no longer connected, and no request recorded to reach it again.
  {
    auto held = ssh_state->sessions->lock.try_lock();
    ssh_state->sessions->value["gone"] = std::make_shared<remote::LockedSession>();
  }
  for (const char* name : {"ssh_exec", "ssh_exec_with_input"}) {
    SCOPED_TRACE(name);
    auto answer = call(name, {{"sessionId", "gone"}, {"command", "true"}, {"stdin", ""}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message(), "SSH exec fallback config not found for session gone");
  }
  EXPECT_TRUE(logs->has("[ssh_exec] session=gone connected=false"));
  EXPECT_TRUE(logs->has(
      "[ssh_exec] session=gone using separate SSH connection fallback: primary shell channel is no longer connected"));
  EXPECT_FALSE(logs->has("[ssh_exec:fallback] start session=gone"));
}

// Separate connections of one session run one after the other; those of different
// sessions at once.
TEST_F(ExecLadderTest, SeparateConnectionsOfOneSessionTakeTurns) {
  REQUIRE_SSHD();
  SshdPeer server;
  const std::string serial = "serial";
  record(serial, sshd_target(server.port()));
  const std::string slow = "sleep 1; echo done";
  auto a = start_fallback(serial, slow, 30s);
  auto b = start_fallback(serial, slow, 30s);
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_TRUE(r && r->ok()) << (r ? r->error() : "no result");
    EXPECT_EQ(r->value(), "done");
  }
  std::string order;
  for (const auto& line : logs->all()) {
    if (line.find("[ssh_exec:fallback] start session=serial ") != std::string::npos) order += 'S';
    if (line.find("[ssh_exec:fallback] ready session=serial ") != std::string::npos) order += 'R';
  }
  EXPECT_EQ(order, "SRSR");

  // The first waits for a file that only the second makes: both must run at once.
  char dir_template[] = "/tmp/halvane-ladder-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  const std::string one = "one", two = "two";
  record(one, sshd_target(server.port()));
  record(two, sshd_target(server.port()));
  const std::string waits = fmt::format("while [ ! -e {0}/go ]; do sleep 0.05; done; echo first", dir.string());
  const std::string makes = fmt::format("touch {0}/go; echo second", dir.string());
  auto first = start_fallback(one, waits, 30s);
  auto second = start_fallback(two, makes, 30s);
  auto r1 = first.get();
  auto r2 = second.get();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r1 && r1->ok()) << (r1 ? r1->error() : "no result");
  ASSERT_TRUE(r2 && r2->ok()) << (r2 ? r2->error() : "no result");
  EXPECT_EQ(r1->value(), "first");
  EXPECT_EQ(r2->value(), "second");
}

}  // namespace
}  // namespace halvane
