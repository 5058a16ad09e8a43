// Commands typed into shells on a pseudo-terminal: real sshd accounts (their login
// shells), and the stub for requests a server refuses or leaves unanswered.

#include "peers/ssh_stub/ssh_stub_peer.h"
#include "ssh/shell.h"
#include "ssh_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace halvane {
namespace {

using namespace std::chrono_literals;
using ssh::ExecResult;
using testing::run_to_end;
using testing::SshdPeer;
using testing::SshStubBehaviour;
using testing::SshStubPeer;
using testing::StubReply;

class ShellTest : public testing::SshTest {
 protected:
  ssh::ConnectionHandle connect_key(std::uint16_t port, const testing::TestUser& user) {
    auto r = connect(fmt::format("shell-{}", port), target(port, key_of(user)));
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return nullptr;
    sessions.push_back(std::move(*r));
    return sessions.back().handle;
  }
  ssh::ConnectionHandle connect_stub(const SshStubPeer& stub) {
    auto r = connect(fmt::format("stub-{}", stub.port()),
                     target(stub.port(), ssh::Credentials{"stub", std::string("pw"), std::nullopt, std::nullopt}));
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return nullptr;
    sessions.push_back(std::move(*r));
    return sessions.back().handle;
  }
  std::unique_ptr<ssh::PersistentShell> open_shell(const ssh::ConnectionHandle& h, bool guard = false) {
    auto r = run_to_end(runtime, ssh::persistent_shell(h, guard));
    EXPECT_TRUE(r.ok()) << ssh::format_exec_error(r.error());
    return r.ok() ? std::move(r.value()) : nullptr;
  }
  ExecResult marked(ssh::PersistentShell& s, const std::string& cmd, std::uint64_t limit = 20) {
    return run_to_end(runtime, ssh::persistent_shell_exec(s, cmd, limit));
  }
  ExecResult quiet(ssh::PersistentShell& s, const std::string& cmd, std::uint64_t limit = 20) {
    return run_to_end(runtime, ssh::shell_exec_until_quiet(s, cmd, limit));
  }
  ExecResult quiet_input(ssh::PersistentShell& s, const std::string& cmd, const std::string& input,
                         std::uint64_t limit = 20) {
    return run_to_end(runtime, ssh::shell_exec_with_input_until_quiet(s, cmd, input, limit));
  }
  static std::string shown(const ExecResult& r) { return r.ok() ? "ok" : ssh::format_exec_error(r.error()); }
  void TearDown() override {
    for (auto& s : sessions) testing::run_disconnect(runtime, s);
  }
  const testing::TestUser& dash_user() { return (*users)[0]; }  // login shell /bin/sh
  std::vector<ssh::SshSession> sessions;
};

TEST_F(ShellTest, MarkedRunsOnAKeptShell) {
  SshdPeer server;
  auto h = connect_key(server.port(), dash_user());
  ASSERT_TRUE(h);
  auto shell = open_shell(h);
  ASSERT_TRUE(shell);
  EXPECT_FALSE(logs->matching("[persistent_shell] shell history guard skipped").empty());
  struct Case {
    const char* name;
    std::string command;
    std::string stdout_text;
    std::optional<std::uint32_t> status;
  };
  const Case cases[] = {
      {"line ends", "printf 'a\\r\\nb\\r\\n'", "a\nb", 0},
      {"nothing, status 2", "sh -c 'exit 2'", "", 2},
      // Only the subshell ends: the shell stays.
      {"exit 3", "exit 3", "", 3},
      {"after the exit", "echo again", "again", 0},
      {"leading blanks kept, trailing lines dropped", "echo '  lead'; echo; echo '   '", "  lead", 0},
      {"invalid UTF-8", "printf 'x\\377y'", "x\xEF\xBF\xBDy", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = marked(*shell, c.command);
    ASSERT_TRUE(r.ok()) << shown(r);
    EXPECT_EQ(r->stdout_text, c.stdout_text);
    EXPECT_EQ(r->stderr_text, "");
    EXPECT_EQ(r->exit_status, c.status);
    EXPECT_TRUE(shell->reusable());
  }
  EXPECT_FALSE(logs->matching("[persistent_shell] raw_output len=").empty());
}

TEST_F(ShellTest, AKeptShellPastItsLimitIsNotReused) {
  SshdPeer server;
  auto h = connect_key(server.port(), dash_user());
  ASSERT_TRUE(h);
  auto shell = open_shell(h, true);
  ASSERT_TRUE(shell);
  EXPECT_FALSE(logs->matching("[persistent_shell] shell history guard installed").empty());
  auto r = marked(*shell, "echo part; sleep 30", 1);
  ASSERT_FALSE(r.ok());
  const auto* t = std::get_if<ssh::ExecTimedOutAfterAccept>(&r.error());
  ASSERT_NE(t, nullptr) << shown(r);
  EXPECT_NE(t->stdout_text.find("part"), std::string::npos);
  EXPECT_FALSE(shell->reusable());
}

TEST_F(ShellTest, UnmarkedRunsEndWhenTheShellFallsQuiet) {
  SshdPeer server;
  auto h = connect_key(server.port(), dash_user());
  ASSERT_TRUE(h);
  auto shell = open_shell(h);
  ASSERT_TRUE(shell);
  auto r = quiet(*shell, "echo hello; echo world   ");
  ASSERT_TRUE(r.ok()) << shown(r);
  // The echo of the typed line is gone; the next prompt stays.
  EXPECT_EQ(r->stdout_text.rfind("hello\nworld", 0), 0u) << r->stdout_text;
  EXPECT_EQ(r->exit_status, std::nullopt);

  auto typed = quiet_input(*shell, "read a; read b; echo \"got $a+$b\"", "x1\ny2\n");
  ASSERT_TRUE(typed.ok()) << shown(typed);
  EXPECT_NE(typed->stdout_text.find("got x1+y2"), std::string::npos) << typed->stdout_text;
  EXPECT_EQ(typed->stdout_text.find("x1\n"), std::string::npos) << typed->stdout_text;

  // Typed into the shell itself, exit ends it, and so every later run.
  auto gone = quiet(*shell, "exit 3");
  EXPECT_TRUE(!gone.ok() && std::holds_alternative<ssh::ExecClosedWithoutReply>(gone.error())) << shown(gone);
  auto again = quiet(*shell, "echo x");
  EXPECT_TRUE(!again.ok() && std::holds_alternative<ssh::ExecClosedWithoutReply>(again.error())) << shown(again);
}

TEST_F(ShellTest, OneShotShells) {
  SshdPeer server;
  auto h = connect_key(server.port(), dash_user());
  ASSERT_TRUE(h);
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> input;
    std::string stdout_text;
    std::optional<std::uint32_t> status;
  };
  const Case cases[] = {
      {"ok", "echo ok", std::nullopt, "ok", 0},
      {"fails quietly", "false", std::nullopt, "", 1},
      {"input lines", "cat", "a\nb", "a\nb", 0},
      {"input taken literally", "cat", "$HOME `id` \\", "$HOME `id` \\", 0},
      {"empty input is one empty line", "wc -l", "", "1", 0},
      {"status through the pipe", "cat >/dev/null; exit 5", "x", "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.input ? run_to_end(runtime, ssh::exec_bridge_shell_stdin(h, c.command, *c.input, 20))
                     : run_to_end(runtime, ssh::exec_bridge_shell_sentinel(h, c.command, 20));
    ASSERT_TRUE(r.ok()) << shown(r);
    EXPECT_EQ(r->stdout_text, c.stdout_text);
    EXPECT_EQ(r->exit_status, c.status);
  }
  // Still running at the limit: what came after the begin marker, no status.
  auto slow = run_to_end(runtime, ssh::exec_bridge_shell_sentinel(h, "echo early; sleep 30", 2));
  ASSERT_TRUE(slow.ok()) << shown(slow);
  EXPECT_EQ(slow->stdout_text, "early");
  EXPECT_EQ(slow->exit_status, std::nullopt);
  // Inputs are logged by length only.
  for (const auto& line : logs->matching("[exec_bridge_shell_stdin] raw_output"))
    EXPECT_EQ(line.find("preview"), std::string::npos) << line;

  auto plain = run_to_end(runtime, ssh::exec_bridge_shell_plain(h, "echo one; echo two", 20, false));
  ASSERT_TRUE(plain.ok()) << shown(plain);
  EXPECT_EQ(plain->stdout_text, "one\ntwo");
  EXPECT_EQ(plain->exit_status, std::nullopt);
}

TEST_F(ShellTest, TextNoShellReadsWholeIsRefused) {
  SshdPeer server;
  auto h = connect_key(server.port(), dash_user());
  ASSERT_TRUE(h);
  const std::string long_line = "echo " + std::string(3995, 'x');
  auto r = run_to_end(runtime, ssh::exec_bridge_shell_sentinel(h, long_line, 20));
  EXPECT_EQ(shown(r), "shell input refused: line of 4000 bytes");
  auto cr = run_to_end(runtime, ssh::exec_bridge_shell_stdin(h, "cat", "a\rb", 20));
  EXPECT_EQ(shown(cr), "shell input refused: control character 0x0D");
  auto shell = open_shell(h);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shown(marked(*shell, long_line)), "shell input refused: line of 4000 bytes");
  // Nothing was typed: the shell is still good.
  auto after = marked(*shell, "echo fine");
  ASSERT_TRUE(after.ok()) << shown(after);
  EXPECT_EQ(after->stdout_text, "fine");
  // A line just under the limit goes through.
  const std::string under = "echo " + std::string(3994, 'y');
  auto ok = marked(*shell, under);
  ASSERT_TRUE(ok.ok()) << shown(ok);
  EXPECT_EQ(ok->stdout_text, std::string(3994, 'y'));
}

TEST_F(ShellTest, RequestsRefusedOrUnanswered) {
  struct Case {
    const char* name;
    StubReply pty_req, shell;
    std::string shown;
  };
  const Case cases[] = {
      {"pty refused", StubReply::Refuse, StubReply::Accept, "exec request rejected: server rejected PTY request"},
      {"shell refused", StubReply::Accept, StubReply::Refuse, "exec request rejected: server rejected shell request"},
      {"pty never answered", StubReply::Silent, StubReply::Accept, "PTY request: no reply within 3 s"},
      {"shell never answered", StubReply::Accept, StubReply::Silent, "shell request: no reply within 3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SshStubBehaviour b;
    b.password = "pw";
    b.pty_req = c.pty_req;
    b.shell = c.shell;
    SshStubPeer stub(b);
    auto h = connect_stub(stub);
    ASSERT_TRUE(h);
    auto kept = run_to_end(runtime, ssh::persistent_shell(h, false));
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(ssh::format_exec_error(kept.error()), c.shown);
    for (int variant = 0; variant < 3; ++variant) {
      auto r = variant == 0   ? run_to_end(runtime, ssh::exec_bridge_shell_sentinel(h, "true", 5))
               : variant == 1 ? run_to_end(runtime, ssh::exec_bridge_shell_stdin(h, "cat", "x", 5))
                              : run_to_end(runtime, ssh::exec_bridge_shell_plain(h, "true", 5, false));
      EXPECT_EQ(shown(r), c.shown) << variant;
    }
  }
}

}  // namespace
}  // namespace halvane
