// Commands typed into shells on a pseudo-terminal: real sshd accounts (their login
// shells), and the stub for requests a server refuses or leaves unanswered.

#include "peers/ssh_stub/ssh_stub_peer.h"
#include "ssh/shell.h"
#include "run_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

namespace halvane {
namespace {

using namespace std::chrono_literals;
using ssh::ExecResult;
using testing::run_to_end;
using testing::SshdPeer;
using testing::SshStubBehaviour;
using testing::SshStubPeer;
using testing::StubReply;

class ShellTest : public testing::RunTest {
 protected:
  ssh::ConnectionHandle connect_key(std::uint16_t port, const testing::TestUser& user) {
    return keep_session(port, key_of(user));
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
  const testing::TestUser& dash_user() { return (*users)[0]; }  // login shell /bin/sh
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
      // The terminal sends a CR LF for each line end.
      {"line ends", "printf 'a\\nb\\n'", "a\nb", 0},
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

  // dash has no line editor: the terminal echoes the typed "exit" at once, and the
  // prompt printed before dash reads it stays at the end.
  auto plain = run_to_end(runtime, ssh::exec_bridge_shell_plain(h, "echo one; echo two", 20, false));
  ASSERT_TRUE(plain.ok()) << shown(plain);
  EXPECT_EQ(plain->stdout_text.rfind("one\ntwo", 0), 0u) << plain->stdout_text;
  EXPECT_EQ(plain->stdout_text.find("exit"), std::string::npos) << plain->stdout_text;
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
  // The framing counts: a command that fits but whose typed line does not is refused
  // too (dash would run the first 4,095 bytes of it).
  const auto framed = marked(*shell, "echo " + std::string(3950, 'z'));
  EXPECT_EQ(shown(framed).rfind("shell input refused: line of 4", 0), 0u) << shown(framed);
  const std::string under = "echo " + std::string(3800, 'y');
  auto ok = marked(*shell, under);
  ASSERT_TRUE(ok.ok()) << shown(ok);
  EXPECT_EQ(ok->stdout_text, std::string(3800, 'y'));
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
    auto b = stub_behaviour();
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

TEST_F(ShellTest, EveryLoginShell) {
  const std::string why = testing::shell_users_unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  const auto& shells = testing::ensure_shell_users();
  testing::SshdOptions options;
  options.authorize_shell_users = true;
  SshdPeer server(options);
  for (const testing::ShellTestUser* u : {&shells.bash, &shells.dash, &shells.zsh}) {
    SCOPED_TRACE(u->shell);
    auto h = connect_key(server.port(), *u);
    ASSERT_TRUE(h);
    auto shell = open_shell(h, true);
    ASSERT_TRUE(shell);
    auto lines = marked(*shell, "printf 'a\\nb\\n'; exit 3");
    ASSERT_TRUE(lines.ok()) << shown(lines);
    EXPECT_EQ(lines->stdout_text, "a\nb");
    EXPECT_EQ(lines->exit_status, 3u);
    auto quietly = quiet(*shell, "echo q1; echo q2");
    ASSERT_TRUE(quietly.ok()) << shown(quietly);
    EXPECT_EQ(quietly->stdout_text.rfind("q1\nq2", 0), 0u) << quietly->stdout_text;

    auto sentinel = run_to_end(runtime, ssh::exec_bridge_shell_sentinel(h, "echo ok; false", 20));
    ASSERT_TRUE(sentinel.ok()) << shown(sentinel);
    EXPECT_EQ(sentinel->stdout_text, "ok");
    EXPECT_EQ(sentinel->exit_status, 1u);
    // The input's lines, continuation prompts and echo stay out of the output.
    auto typed = run_to_end(runtime, ssh::exec_bridge_shell_stdin(h, "cat -n", "one\ntwo\n\nthree", 20));
    ASSERT_TRUE(typed.ok()) << shown(typed);
    EXPECT_EQ(typed->stdout_text, "     1\tone\n     2\ttwo\n     3\t\n     4\tthree");
    EXPECT_EQ(typed->exit_status, 0u);

    auto plain = run_to_end(runtime, ssh::exec_bridge_shell_plain(h, "echo one; echo two", 20, true));
    ASSERT_TRUE(plain.ok()) << shown(plain);
    EXPECT_EQ(plain->stdout_text.rfind("one\ntwo", 0), 0u) << plain->stdout_text;
    EXPECT_EQ(plain->stdout_text.find("exit"), std::string::npos) << plain->stdout_text;
  }
}

TEST_F(ShellTest, APromptNotRecognisedOnlyCostsItsWait) {
  const std::string why = testing::shell_users_unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  const auto& shells = testing::ensure_shell_users();
  testing::SshdOptions options;
  options.authorize_shell_users = true;
  SshdPeer server(options);
  auto h = connect_key(server.port(), shells.zsh_percent);
  ASSERT_TRUE(h);
  const auto started = std::chrono::steady_clock::now();
  auto shell = open_shell(h);
  ASSERT_TRUE(shell);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  auto r = marked(*shell, "echo still");
  ASSERT_TRUE(r.ok()) << shown(r);
  EXPECT_EQ(r->stdout_text, "still");
}

TEST_F(ShellTest, SudoPasswordTypedIntoAShell) {
  const std::string why = testing::shell_users_unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  const auto& shells = testing::ensure_shell_users();
  testing::SshdOptions options;
  options.authorize_shell_users = true;
  SshdPeer server(options);
  auto h = connect_key(server.port(), shells.sudoer);
  ASSERT_TRUE(h);
  auto shell = open_shell(h);
  ASSERT_TRUE(shell);
  const std::string& password = shells.sudoer.password;

  auto right = quiet_input(*shell, "sudo id -u", password + "\n");
  ASSERT_TRUE(right.ok()) << shown(right);
  EXPECT_NE(right->stdout_text.find("\n0"), std::string::npos) << right->stdout_text;
  EXPECT_EQ(right->stdout_text.find(password), std::string::npos) << right->stdout_text;

  // A wrong password: sudo asks again, one interrupt ends it, and the run ends soon
  // after rather than at its limit.
  const auto started = std::chrono::steady_clock::now();
  auto wrong = quiet_input(*shell, "sudo id -u", "not-the-password\n", 60);
  ASSERT_TRUE(wrong.ok()) << shown(wrong);
  EXPECT_NE(wrong->stdout_text.find("Sorry, try again"), std::string::npos) << wrong->stdout_text;
  EXPECT_EQ(wrong->stdout_text.find("not-the-password"), std::string::npos) << wrong->stdout_text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(shell->reusable());
  // The interrupt left the shell at its prompt, not inside sudo.
  auto after = marked(*shell, "echo alive");
  ASSERT_TRUE(after.ok()) << shown(after);
  EXPECT_EQ(after->stdout_text, "alive");
}

// With a cached ticket or NOPASSWD sudo asks nothing and has gone on by the time the
// password would be typed: the shell would run it as a command line.
TEST_F(ShellTest, SudoThatAsksForNoPasswordIsNotGivenOne) {
  const std::string why = testing::shell_users_unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  const auto& shells = testing::ensure_shell_users();
  const auto& ticket = testing::ensure_ticket_sudoer();
  testing::SshdOptions options;
  options.authorize_shell_users = true;
  SshdPeer server(options);
  // Typed as a command line, this would print TYPED-42.
  const std::string typed = "echo TYPED-$((6*7))\n";
  struct Case {
    const char* name;
    ssh::Credentials login;
    std::optional<std::string> first_password;  // a run that leaves sudo's ticket behind
  } cases[] = {
      {"NOPASSWD", key_of(shells.dash), std::nullopt},
      {"cached ticket", password_of(ticket), ticket.password + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = keep_session(server.port(), c.login);
    ASSERT_TRUE(h);
    auto shell = open_shell(h);
    ASSERT_TRUE(shell);
    if (c.first_password) {
      auto first = quiet_input(*shell, "sudo id -u", *c.first_password);
      ASSERT_TRUE(first.ok()) << shown(first);
      EXPECT_NE(first->stdout_text.find("\n0"), std::string::npos) << first->stdout_text;
    }
    auto r = quiet_input(*shell, "sudo id -u", typed);
    ASSERT_FALSE(r.ok()) << shown(r);
    ASSERT_TRUE(std::holds_alternative<ssh::ExecTransport>(r.error())) << shown(r);
    EXPECT_EQ(std::get<ssh::ExecTransport>(r.error()).text, ssh::kSudoNoPromptText);
    EXPECT_FALSE(shell->reusable());
    // The shell ran sudo and nothing else.
    auto after = marked(*shell, "echo alive");
    ASSERT_TRUE(after.ok()) << shown(after);
    EXPECT_EQ(after->stdout_text, "alive");
  }
}

// bash saves an interactive shell's history when it exits, here-documents and all.
TEST_F(ShellTest, OneShotInputStaysOutOfTheServersHistory) {
  const std::string why = testing::shell_users_unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  const auto& shells = testing::ensure_shell_users();
  testing::SshdOptions options;
  options.authorize_shell_users = true;
  SshdPeer server(options);
  auto h = connect_key(server.port(), shells.bash);
  ASSERT_TRUE(h);
  const std::string secret = fmt::format("history-secret-{}-{}-{}", ::getpid(), server.port(), std::random_device{}());
  // $$ is the interactive shell's own process, which must be gone before its history
  // file says anything.
  // The command is this run's own too: the file keeps what earlier runs left.
  const std::string command = "cat >/dev/null; : " + secret + "-command; echo $$";
  auto r = run_to_end(runtime, ssh::exec_bridge_shell_stdin(h, command, secret, 20));
  ASSERT_TRUE(r.ok()) << shown(r);
  ASSERT_EQ(r->exit_status, 0u);
  const pid_t shell_pid = static_cast<pid_t>(std::stol(r->stdout_text));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::kill(shell_pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(::kill(shell_pid, 0), 0) << "the shell did not exit";
  const std::filesystem::path history = std::filesystem::path("/home") / shells.bash.name / ".bash_history";
  std::ifstream in(history);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(text.find(command), std::string::npos) << text;
}

TEST_F(ShellTest, AChannelClosedInsteadOfAReply) {
  auto b = stub_behaviour();
  b.pty_req = StubReply::Close;
  SshStubPeer stub(b);
  auto h = connect_stub(stub);
  ASSERT_TRUE(h);
  for (int variant = 0; variant < 3; ++variant) {
    auto r = variant == 0   ? run_to_end(runtime, ssh::exec_bridge_shell_sentinel(h, "true", 5))
             : variant == 1 ? run_to_end(runtime, ssh::exec_bridge_shell_stdin(h, "cat", "x", 5))
                            : run_to_end(runtime, ssh::exec_bridge_shell_plain(h, "true", 5, false));
    EXPECT_EQ(shown(r), "remote closed channel without reply") << variant;
  }
  // The kept-open shell goes on past a channel that ended; its first run finds out.
  auto shell = open_shell(h);
  ASSERT_TRUE(shell);
  auto r = marked(*shell, "true");
  EXPECT_EQ(shown(r), "remote closed channel without reply");
}

// libssh sends a command as C text and a shell ends a line at NUL: a command holding one
// would run cut short, here as `touch FILE`. Every path refuses it before anything goes
// out, so the file never appears, and a kept shell stays usable.
TEST_F(ShellTest, ACommandHoldingNulIsRefusedOnEveryPath) {
  SshdPeer server;
  auto h = connect_key(server.port(), dash_user());
  ASSERT_TRUE(h);
  auto shell = open_shell(h);
  ASSERT_TRUE(shell);
  namespace fs = std::filesystem;
  const std::string stem = fmt::format("/tmp/halvane-nul-{}-", ::getpid());
  auto hostile = [](const std::string& file) { return "touch " + file + std::string(1, '\0') + "; rm -rf /tmp/x"; };
  using Run = std::function<ExecResult(const std::string&)>;
  struct Case {
    const char* name;
    Run run;
  };
  const Case cases[] = {
      {"exec", [&](const std::string& c) { return testing::run_to_end(runtime, ssh::exec_with_pty(h, c, 10, 10, false)); }},
      {"exec on a pty", [&](const std::string& c) { return testing::run_to_end(runtime, ssh::exec_with_pty(h, c, 10, 10, true)); }},
      {"exec with stdin", [&](const std::string& c) { return testing::run_to_end(runtime, ssh::exec_with_stdin(h, c, "in", 10, 10)); }},
      {"kept shell, marked", [&](const std::string& c) { return marked(*shell, c); }},
      {"kept shell, until quiet", [&](const std::string& c) { return quiet(*shell, c); }},
      {"kept shell, with input", [&](const std::string& c) { return quiet_input(*shell, c, "in"); }},
      {"one-shot sentinel", [&](const std::string& c) { return testing::run_to_end(runtime, ssh::exec_bridge_shell_sentinel(h, c, 10)); }},
      {"one-shot stdin", [&](const std::string& c) { return testing::run_to_end(runtime, ssh::exec_bridge_shell_stdin(h, c, "in", 10)); }},
      {"one-shot plain", [&](const std::string& c) { return testing::run_to_end(runtime, ssh::exec_bridge_shell_plain(h, c, 10, false)); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = stem + std::to_string(n++);
    fs::remove(file);
    EXPECT_EQ(shown(c.run(hostile(file))), ssh::kCommandHoldsNulText);
    EXPECT_FALSE(fs::exists(file));
  }
  // The same command without the NUL does make the file: the refusal is what kept it away.
  const std::string control = stem + "control";
  auto made = marked(*shell, "touch " + control);
  ASSERT_TRUE(made.ok()) << shown(made);
  EXPECT_TRUE(fs::exists(control));
  fs::remove(control);
  // Nothing was typed into the kept shell.
  EXPECT_TRUE(shell->reusable());
  auto after = marked(*shell, "echo fine");
  ASSERT_TRUE(after.ok()) << shown(after);
  EXPECT_EQ(after->stdout_text, "fine");
  // The channel's own request refuses too, for callers that drive a channel themselves.
  auto channel = testing::run_to_end(runtime, ssh::open_exec_channel(h));
  ASSERT_TRUE(channel.ok()) << channel.error();
  auto reply = testing::run_to_end(runtime, (*channel)->request_exec(hostile(stem + "channel"), ssh::Clock::now() + 10s));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), ssh::kCommandHoldsNulText);
}

}  // namespace
}  // namespace halvane
