// The bridge's execution core, its sudo handling and the diagnostics' preflight path on
// real OpenSSH servers: the methods it climbs, the shells it keeps per login, the sudo
// password flow with the operator's answers, and the history it leaves.

#include "bridge/exec_core.h"
#include "bridge/preflight.h"
#include "bridge/sudo.h"
#include "bridge_fixture.h"
#include "bridge_sessions_fixture.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace halvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bridge::OpenClawBridgeSessionMeta;
using testing::SshdOptions;
using testing::SshdPeer;

// --- pure pieces -------------------------------------------------------------------

TEST(BridgeSudoText, SudoWordIsReadAsTheShellReadsIt) {
  // A sudo word counts at the start of a command, after a separator with or without a blank
  // ("x;sudo ls"), and after a pipe. As an argument, inside either kind of quotes, or as the
  // beginning of a longer word such as sudoedit, it does not.
  struct Case {
    const char* command;
    bool sudo;
  } cases[] = {
      {"sudo ls", true},          {"ls; sudo id", true},       {"a && sudo ls", true},  {"x;sudo ls", true},
      {"cat f | sudo tee g", true}, {"echo sudo", false},      {"echo \"sudo ls\"", false},
      {"echo 'a; sudo id'", false}, {"sudoedit f", false},      {"ls", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::bridge_command_invokes_sudo(c.command), c.sudo) << c.command;
}

// The flags go directly behind each sudo word, and a -n or -S that sudo already had is dropped.
// Options behind the command word belong to that command and stay. In "sudo -Su root id" the S is
// taken out of the cluster while u keeps its argument, which gives "sudo -n -u root id".
TEST(BridgeSudoText, AddSudoFlagsRewritesOnlySudosOwnOptions) {
  struct Case {
    const char* command;
    const char* flags;
    const char* expected;
  } cases[] = {
      {"ls && sudo cat /etc/shadow", "-n", "ls && sudo -n cat /etc/shadow"},
      {"sudo tail -n 50 f", "-n", "sudo -n tail -n 50 f"},
      {"sudo -S -p '' cat x", "-n", "sudo -n -p '' cat x"},
      {"sudo -n true", "-S -p ''", "sudo -S -p '' true"},
      {"sudo -u root -n head -n 1 f", "-n", "sudo -n -u root head -n 1 f"},
      {"sudo -Su root id", "-n", "sudo -n -u root id"},
      {"echo \"sudo ls\"", "-n", "echo \"sudo ls\""},
      {"echo sudo", "-n", "echo sudo"},
      {"sudo", "-n", "sudo -n"},
      {"export PATH=/bin:$PATH; sudo id; sudo -- ls -n", "-n", "export PATH=/bin:$PATH; sudo -n id; sudo -n -- ls -n"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::add_sudo_flags(c.command, c.flags), c.expected) << c.command;
}

// Sudo failures are recognised by their stderr text, so a redirection that hides or merges that
// stream has to go. The blank before it goes too: "sudo ls 2>&1 | head" becomes "sudo ls| head",
// which the shell reads the same way.
TEST(BridgeSudoText, StderrRedirectionsAreStripped) {
  EXPECT_EQ(bridge::strip_stderr_redirections("sudo cat /etc/shadow 2>/dev/null"), "sudo cat /etc/shadow");
  EXPECT_EQ(bridge::strip_stderr_redirections("sudo ls 2>&1 | head"), "sudo ls| head");
  EXPECT_EQ(bridge::strip_stderr_redirections("sudo ls 2>>/dev/null"), "sudo ls");
}

// The exit status is weighed before the text. No status is Indeterminate, and zero is Completed
// even when stderr still shows a rejected try. For other statuses the order of the checks matters:
// the fourth row matches three messages and must come out as BadPassword. A failure without a
// known sudo message, like that of ls, belongs to the command and is Completed.
TEST(BridgeSudoText, ClassifiesSudoFailures) {
  using K = bridge::SudoOutcome::Kind;
  struct Case {
    std::optional<std::uint32_t> status;
    const char* stderr_text;
    K kind;
  } cases[] = {
      {std::nullopt, "", K::Indeterminate},
      {0, "Sorry, try again.", K::Completed},
      {1, "sudo: a password is required", K::PasswordRequired},
      {1, "Sorry, try again.\nsudo: a password is required\nuser is not allowed", K::BadPassword},
      {1, "x is not in the sudoers file.", K::NotAllowed},
      {1, "sudo: sorry, you must have a tty to run sudo", K::RequireTty},
      {1, "sudo: a terminal is required to read the password", K::TerminalRequired},
      {1, "sudo: no password was provided", K::PasswordRequired},
      {2, "ls: cannot access", K::Completed},
  };
  for (const auto& c : cases) {
    ssh::ExecOutput out{"", c.stderr_text, c.status};
    EXPECT_EQ(bridge::classify_sudo_failure(out).kind, c.kind) << c.stderr_text;
  }
}

// One password may be the beginning of another. Replacing pw1234 first would turn "pw1234 pw12345"
// into "[REDACTED] [REDACTED]5" and leave a piece of the longer one, so the longer match has to
// win.
TEST(BridgeSudoText, TriedPasswordsAreMasked) {
  struct Case {
    const char* text;
    std::vector<std::string> passwords;
    const char* expected;
  } cases[] = {
      {"line hunter2 end", {"hunter2"}, "line [REDACTED] end"},
      {"a\nx\nax xa\n", {"x"}, "a\n[REDACTED]\nax xa\n"},  // one character: its echo only
      {"pw1234 pw12345", {"pw1234", "pw12345"}, "[REDACTED] [REDACTED]"},
      {"nothing", {}, "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::mask_tried_passwords(c.text, c.passwords), c.expected) << c.text;
}

// Milliseconds are rounded up to whole seconds and then held between 5 and 180: 1500 gives 2 and
// is raised to 5, 10001 gives 11, and 400000 gives 400 and is capped at 180.
TEST(BridgePreflightLimits, CoreLimitIsRoundedRaisedAndCapped) {
  EXPECT_EQ(bridge::preflight_core_limit_secs(1'500), 5u);
  EXPECT_EQ(bridge::preflight_core_limit_secs(10'000), 10u);
  EXPECT_EQ(bridge::preflight_core_limit_secs(10'001), 11u);
  EXPECT_EQ(bridge::preflight_core_limit_secs(120'000), 120u);
  EXPECT_EQ(bridge::preflight_core_limit_secs(400'000), 180u);
}

// --- on real servers -----------------------------------------------------------------

class BridgeExecTest : public testing::BridgeSessionsTest {
 protected:
  // Presets the method level from which the next run starts. The key stands for the server, not
  // the session or login, so one call also affects other sessions open on the same host and port.
  void set_capability(const OpenClawBridgeSessionMeta& m, std::uint8_t level) {
    auto body = [](bridge::OpenClawBridgeState& s, std::string key, std::uint8_t level) -> asio::awaitable<bool> {
      auto w = co_await s.exec_capabilities->lock.write();
      s.exec_capabilities->value[key] = level;
      co_return true;
    };
    run(body(*bridge_state, bridge::bridge_server_key(m), level));
  }

  std::uint8_t capability(const OpenClawBridgeSessionMeta& m) {
    bridge::BridgePreflight port(bridge_state);
    return run(port.exec_capability(bridge::bridge_server_key(m)));
  }

  // Blocks until the run is over. A command that waits for an operator's answer needs start_exec()
  // instead, because the test could not answer while it is stuck here.
  core::Result<std::string> exec(const OpenClawBridgeSessionMeta& m, const std::string& command,
                                 std::uint64_t limit = 30) {
    return run(bridge::bridge_exec_on_session(context(), m, command, limit));
  }

  using Pending = std::future<std::optional<core::Result<std::string>>>;
  Pending start_exec(const OpenClawBridgeSessionMeta& m, const std::string& command,
                     asio::cancellation_signal* cancel = nullptr) {
    // The parameters are taken by value because the run goes on after start_exec() has returned.
    // The optional makes the result default-constructible, so that co_spawn has a value to deliver
    // beside an exception.
    auto body = [](bridge::BridgeContext c, OpenClawBridgeSessionMeta m,
                   std::string command) -> asio::awaitable<std::optional<core::Result<std::string>>> {
      co_return co_await bridge::bridge_exec_on_session(c, m, command, 30);
    };
    // A cancellable run keeps to the fixture's strand, where its cancellation is emitted
    // (a signal is not to be emitted from another thread while the run goes on).
    if (cancel)
      return asio::co_spawn(run_strand, body(context(), m, command),
                            asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
    return asio::co_spawn(harness.runtime.executor(), body(context(), m, command), asio::use_future);
  }

  bool holds_shell(const std::string& key) { return run(bridge_state->persistent_shells->holds(key)); }

  // The n-th password prompt (from 1), waited for.
  nlohmann::json prompt(std::size_t n) {
    // Prompts are counted from the start of the test, so n includes those already answered. If the
    // prompt does not arrive, the test is marked failed and an empty object is returned, on which
    // the callers' value() lookups give their defaults.
    EXPECT_TRUE(recorder.wait_count(bridge::kPasswordRequestEvent, n)) << "no password prompt " << n;
    auto all = recorder.named(bridge::kPasswordRequestEvent);
    return all.size() >= n ? all[n - 1].payload : nlohmann::json::object();
  }

  // Plays the operator. An empty optional declines the prompt, which ends the waiting run with an
  // error; a prompt that is no longer pending gives an error here.
  core::Result<void> answer(const nlohmann::json& prompt, std::optional<std::string> password) {
    return run(bridge::resolve_openclaw_bridge_password(*bridge_state, prompt.value("requestId", ""), password));
  }

  // shells stays null until this has succeeded, so a test that uses it must begin with
  // REQUIRE_SHELL_USERS.
  bool need_shell_users() {
    if (!need_sshd()) return false;
    const std::string why = testing::shell_users_unavailable_reason();
    if (!why.empty()) {
      skip_reason = why;
      return false;
    }
    shells = &testing::ensure_shell_users();
    return true;
  }

  const testing::ShellTestUsers* shells = nullptr;
  // The initializer reads harness, which is ready by then because base classes are constructed
  // before the members of a derived class.
  asio::strand<asio::any_io_executor> run_strand = asio::make_strand(harness.runtime.executor());
};

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a
// helper it would leave the helper and let the test body go on.
#define REQUIRE_SHELL_USERS()                          \
  do {                                                 \
    if (!need_shell_users()) GTEST_SKIP() << skip_reason; \
  } while (0)

TEST_F(BridgeExecTest, PlainExecRunsOnTheSessionAndCachesLevelOneOnce) {
  REQUIRE_SSHD();
  SshdPeer server;
  auto m = open("s-l1", server.port(), (*users)[0]);
  auto first = exec(m, "echo out; echo err >&2; exit 3");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, "out\n\nerr\n");  // a non-zero exit is a success; stderr after a line feed
  EXPECT_EQ(capability(m), 1);
  auto second = exec(m, "echo $PATH");
  ASSERT_TRUE(second.ok()) << second.error();
  // The bridge puts its fixed directories ahead of the server's own PATH; the colon at the end of
  // the expected text shows that something may follow them.
  EXPECT_EQ(second->rfind("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:", 0), 0u) << *second;
  const std::string cached = fmt::format("capability cached host=127.0.0.1:{} level=1", server.port());
  // Both runs succeeded at level 1 but the line was logged once, so the second run found the level
  // already cached and did not store it again.
  EXPECT_EQ(logs->matching(cached).size(), 1u);
}

// Cut at the NUL the command would run as `touch FILE`: whichever method the session
// starts from refuses it, no cheaper or dearer one is tried, and nothing runs.
TEST_F(BridgeExecTest, ACommandHoldingNulIsRefusedAtEveryLevel) {
  REQUIRE_SSHD();
  SshdPeer server;
  for (std::uint8_t level : {1, 2, 3, 4}) {
    SCOPED_TRACE(static_cast<int>(level));
    auto m = open(fmt::format("s-nul-{}", level), server.port(), (*users)[0]);
    set_capability(m, level);
    // The process id and the level keep parallel test runs and the four rounds apart. A leftover
    // file is removed first, since it would look as if the refused command had run.
    const std::string file = fmt::format("/tmp/halvane-bridge-nul-{}-{}", ::getpid(), level);
    std::filesystem::remove(file);
    // The NUL is added as a one-character string because a string literal appended as a C string
    // would end right there, and the part behind it would be lost.
    auto r = exec(m, "touch " + file + std::string(1, '\0') + "; rm -rf /tmp/x");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().ends_with(ssh::kCommandHoldsNulText)) << r.error();
    EXPECT_FALSE(std::filesystem::exists(file));
    // A refusal says nothing about what the server can do, so it must leave the cached level as it
    // was.
    EXPECT_EQ(capability(m), level);
  }
}

TEST_F(BridgeExecTest, CachedLevelsSkipTheCheaperMethods) {
  REQUIRE_SSHD();
  SshdPeer server;
  auto m = open("s-l3", server.port(), (*users)[0]);
  // The level is preset because this server also accepts plain exec, and a run with an empty cache
  // would stop there. The exit status of 1 must not count as a failure of the method.
  set_capability(m, 3);
  auto r = exec(m, "echo pty; exit 1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(r->find("pty"), std::string::npos);
  // Plain exec would have worked here: had it been tried, the level would now be 1.
  EXPECT_EQ(capability(m), 3);
}

TEST_F(BridgeExecTest, ShellsAreKeptPerLoginAndReused) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto& t1 = (*users)[0];
  const auto& t2 = (*users)[1];
  auto a = open("s-a", server.port(), t1);
  auto b = open("s-b", server.port(), t1);
  auto c = open("s-c", server.port(), t2);
  // Set through one session only: b and c are on the same server and therefore start at level 4 as
  // well, even though c logs in as another user.
  set_capability(a, 4);
  auto ra = exec(a, "id -un");
  ASSERT_TRUE(ra.ok()) << ra.error();
  EXPECT_NE(ra->find(t1.name), std::string::npos) << *ra;
  // The shell key is made of login, host and port. It holds no session id, which is why s-b can
  // take over the shell that s-a opened, and it holds the user name, which keeps s-c away from it.
  const std::string key1 = fmt::format("{}@127.0.0.1:{}", t1.name, server.port());
  const std::string key2 = fmt::format("{}@127.0.0.1:{}", t2.name, server.port());
  EXPECT_TRUE(holds_shell(key1));
  // The same login on another session uses that shell; another login never does.
  auto rb = exec(b, "id -un");
  ASSERT_TRUE(rb.ok()) << rb.error();
  EXPECT_TRUE(logs->has("L4 persistent shell reuse session=s-b shell_key=" + key1));
  auto rc = exec(c, "id -un");
  ASSERT_TRUE(rc.ok()) << rc.error();
  EXPECT_NE(rc->find(t2.name), std::string::npos) << *rc;
  EXPECT_EQ(rc->find(t1.name), std::string::npos) << *rc;
  EXPECT_TRUE(holds_shell(key2));
  EXPECT_TRUE(logs->has("L4 persistent shell created and cached session=s-c shell_key=" + key2));
}

TEST_F(BridgeExecTest, AShellWhoseCommandTimedOutIsDroppedAndTheNextRunOpensAnother) {
  REQUIRE_SSHD();
  SshdPeer server;
  auto m = open("s-to", server.port(), (*users)[0]);
  set_capability(m, 4);
  // A first command puts a shell into the cache. Without it the later check that the shell is gone
  // would prove nothing.
  ASSERT_TRUE(exec(m, "true").ok());
  const std::string key = bridge::bridge_shell_key(m);
  ASSERT_TRUE(holds_shell(key));
  // The sleep outlasts the five-second limit, and the shell may still be busy with it when the run
  // gives up. A later command sent to that shell could wait behind the sleep or pick up stray
  // output, so the shell has to leave the cache.
  auto slow = exec(m, "sleep 20", 5);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().rfind("persistent shell exec failed: ", 0), 0u) << slow.error();
  EXPECT_FALSE(holds_shell(key));
  auto again = exec(m, "echo back");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again->find("back"), std::string::npos);
}

TEST_F(BridgeExecTest, AccessGatedSessionsUseTheirOwnShellWithoutThePathPrefix) {
  REQUIRE_SSHD();
  SshdPeer server;
  auto m = open("s-gated", server.port(), (*users)[0], /*gated=*/true);
  // The sum is worked out by the remote shell, so "gated-5" shows that the command ran. An echo of
  // the typed line would contain "$((2+3))" instead.
  auto r = exec(m, "echo gated-$((2+3))");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(r->find("gated-5"), std::string::npos) << *r;
  // A gated session's shell is stored under the session id with its own suffix, not under the
  // login, so it is not shared with other sessions of the same user. Level 4 is reached here
  // without any preset.
  EXPECT_TRUE(holds_shell("s-gated|audit-safe"));
  EXPECT_TRUE(logs->has("audit-safe L4 opening persistent shell on primary session=s-gated"));
  EXPECT_EQ(capability(m), 4);
}

TEST_F(BridgeExecTest, MissingConnectionTargetEndsTheShellLevelWithItsText) {
  REQUIRE_SSHD();
  SshdPeer server;
  auto m = open("s-nocfg", server.port(), (*users)[0], false, /*record_target=*/false);
  // Plain exec uses the existing connection and would succeed without a target. Starting at level
  // 2 forces the run onto methods that must open another connection.
  set_capability(m, 2);
  auto r = exec(m, "true");
  ASSERT_FALSE(r.ok());
  const std::string missing = "No connection config for session s-nocfg (vm-s-nocfg). Cannot create fallback exec connection.";
  // The same text is logged at levels 2 and 3 and then comes back to the caller behind a prefix,
  // so the session and its instance name can be seen in the final error.
  EXPECT_EQ(r.error(), "all exec methods failed, cannot create fallback connection: " + missing);
  EXPECT_TRUE(logs->has("L2 fallback connection failed session=s-nocfg: " + missing));
  EXPECT_TRUE(logs->has("L3 fallback connection failed session=s-nocfg: " + missing));
}

TEST_F(BridgeExecTest, ConcurrentRunsOpenOneSeparateConnection) {
  REQUIRE_SSHD();
  SshdPeer server;
  auto m = open("s-par", server.port(), (*users)[0]);
  set_capability(m, 2);
  // Both runs are started before either result is fetched, so they can want the separate
  // connection at the same time. One creation line in the log means that the two shared it.
  auto f1 = start_exec(m, "echo one");
  auto f2 = start_exec(m, "echo two");
  auto r1 = *f1.get();
  auto r2 = *f2.get();
  ASSERT_TRUE(r1.ok()) << r1.error();
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(*r1, "one\n");
  EXPECT_EQ(*r2, "two\n");
  EXPECT_EQ(logs->matching("creating fallback exec connection for session=s-par").size(), 1u);
}

// --- sudo ------------------------------------------------------------------------------

TEST_F(BridgeExecTest, SudoWithoutPasswordNeedsNoOperator) {
  REQUIRE_SHELL_USERS();
  SshdPeer server(SshdOptions{.authorize_shell_users = true});
  auto m = open("s-nopw", server.port(), shells->dash);
  auto ok = exec(m, "sudo id -u");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, "0\n");
  // With two sudo words in one line, each has to work without a prompt. The first prints nothing,
  // so the output is that of the second.
  auto both = exec(m, "sudo true && sudo id -un");
  ASSERT_TRUE(both.ok()) << both.error();
  EXPECT_EQ(*both, "root\n");
  EXPECT_EQ(recorder.count(bridge::kPasswordRequestEvent), 0u);
}

TEST_F(BridgeExecTest, QuotedSudoIsAPlainCommand) {
  REQUIRE_SHELL_USERS();
  SshdPeer server(SshdOptions{.authorize_shell_users = true});
  // This user has to type a password for sudo, so mistaking the quoted text for a call would show
  // up as a prompt. The closing "false" makes the exit status non-zero, and the output must still
  // come back as a plain success.
  auto m = open("s-quoted", server.port(), shells->sudoer);
  auto r = exec(m, "echo \"sudo ls\"; false");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "sudo ls\n");
  EXPECT_EQ(recorder.count(bridge::kPasswordRequestEvent), 0u);
}

TEST_F(BridgeExecTest, PasswordPromptWrongThenRightRunsTheCommandWithItsOwnOptions) {
  REQUIRE_SHELL_USERS();
  SshdPeer server(SshdOptions{.authorize_shell_users = true});
  const auto& u = shells->sudoer;
  auto m = open("s-pw", server.port(), u);
  // The option "-n 2" is chosen because sudo has a -n of its own: rewriting sudo's flags too
  // eagerly would take it away from tail and change the number of lines.
  auto running = start_exec(m, "sudo tail -n 2 /etc/shadow");
  auto first = prompt(1);
  EXPECT_EQ(first.value("promptText", ""),
            "sudo password required for server inspection\n\nTarget: vm-s-pw (127.0.0.1)");
  // The command shown to the operator has 80 characters in front of the caller's text, so a change
  // to what the bridge puts there moves this offset.
  EXPECT_EQ(first.value("command", "").find("sudo tail -n 2 /etc/shadow"), 80u);
  ASSERT_TRUE(answer(first, std::string("wrong-one")).ok());
  // A wrong password leads to a new prompt with its own request id; the first one cannot be
  // answered again.
  auto second = prompt(2);
  EXPECT_EQ(second.value("promptText", "").rfind("Wrong sudo password. Please try again.", 0), 0u);
  ASSERT_TRUE(answer(second, u.password).ok());
  auto r = *running.get();
  ASSERT_TRUE(r.ok()) << r.error();
  // Two lines of /etc/shadow: "tail -n 2" kept its own option.
  std::size_t lines = 0;
  for (char ch : *r) lines += ch == '\n';
  EXPECT_EQ(lines, 2u) << *r;
  EXPECT_NE(r->find(':'), std::string::npos);
  EXPECT_EQ(r->find(u.password), std::string::npos);
  // A late answer to an answered prompt is told it is gone.
  EXPECT_EQ(answer(first, std::string("x")).error(), "OpenClaw password request not found");
  // The typed password is remembered for the login: the next sudo asks nobody.
  auto again = exec(m, "sudo id -u");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, "0\n");
  // The recorder counts over the whole test, so two means that the third sudo call added no
  // prompt.
  EXPECT_EQ(recorder.count(bridge::kPasswordRequestEvent), 2u);
  for (const auto& line : logs->all()) EXPECT_EQ(line.find(u.password), std::string::npos) << line;
}

TEST_F(BridgeExecTest, TwoWrongPasswordsTripTheBreakerBeforeAThirdPrompt) {
  REQUIRE_SHELL_USERS();
  SshdPeer server(SshdOptions{.authorize_shell_users = true});
  auto m = open("s-breaker", server.port(), shells->sudoer);
  auto running = start_exec(m, "sudo id -u");
  ASSERT_TRUE(answer(prompt(1), std::string("bad-1")).ok());
  ASSERT_TRUE(answer(prompt(2), std::string("bad-2")).ok());
  auto r = *running.get();
  // The breaker answers with a successful result whose text begins with the block notice, not with
  // an error, so callers have to look at the text.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rfind(bridge::kSudoBlockedText, 0), 0u) << *r;
  EXPECT_EQ(recorder.count(bridge::kPasswordRequestEvent), 2u);
}

TEST_F(BridgeExecTest, ACommandReadingStdinBeforeSudoNeverShowsThePassword) {
  REQUIRE_SHELL_USERS();
  SshdPeer server(SshdOptions{.authorize_shell_users = true});
  const auto& u = shells->sudoer;
  auto m = open("s-stdin", server.port(), u);
  // The password is sent on standard input, where cat reads it before sudo can. The correct first
  // answer is therefore used up and a second prompt appears; declining that one ends the run.
  // Whatever cat printed must reach neither the error nor the logs.
  auto running = start_exec(m, "cat; sudo id -u");
  ASSERT_TRUE(answer(prompt(1), u.password).ok());
  ASSERT_TRUE(answer(prompt(2), std::nullopt).ok());
  auto r = *running.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sudo password not provided.");
  for (const auto& line : logs->all()) EXPECT_EQ(line.find(u.password), std::string::npos) << line;
}

TEST_F(BridgeExecTest, AFlowWhoseClientLeftRemovesItsPrompt) {
  REQUIRE_SHELL_USERS();
  SshdPeer server(SshdOptions{.authorize_shell_users = true});
  auto m = open("s-gone", server.port(), shells->sudoer);
  asio::cancellation_signal cancel;
  auto running = start_exec(m, "sudo id -u", &cancel);
  auto p = prompt(1);
  asio::post(run_strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // Cancellation leaves the coroutine as an exception, which the future passes on; it does not
  // arrive as an error inside the Result.
  EXPECT_THROW(running.get(), boost::system::system_error);
  // The prompt may be removed slightly after the future is ready, so the map is polled. A lock
  // that is busy counts as "not yet" and the poll tries again.
  ASSERT_TRUE(bridge::testing::poll_until([&] {
    auto held = bridge_state->pending_prompts->lock.try_lock();
    return held && bridge_state->pending_prompts->value.empty();
  }));
  auto late = answer(p, std::string("pw"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "OpenClaw password request not found");
}

TEST_F(BridgeExecTest, ResolveRefusesUnknownAndApprovalPrompts) {
  auto unknown = run(bridge::resolve_openclaw_bridge_password(*bridge_state, "oc-password-9", std::string("x")));
  EXPECT_EQ(unknown.error(), "OpenClaw password request not found");
  auto approval = std::make_shared<bridge::PendingPrompt>();
  approval->kind = bridge::PendingPrompt::Kind::Approval;
  // An approval prompt is planted by hand, so this test needs neither a server nor a running flow.
  approval->approval = std::make_unique<bridge::PendingPrompt::ApprovalReply>(harness.runtime.executor(), 1);
  {
    auto held = bridge_state->pending_prompts->lock.try_lock();
    bridge_state->pending_prompts->value["oc-approve-1"] = approval;
  }
  auto mismatch = run(bridge::resolve_openclaw_bridge_password(*bridge_state, "oc-approve-1", std::string("x")));
  EXPECT_EQ(mismatch.error(), "OpenClaw prompt type mismatch for password");
  // Even the mismatched answer closes the approval's reply, so the prompt is used up by it and
  // does not stay open for a later approval.
  EXPECT_FALSE(approval->approval->is_open());
}

// --- preflight ---------------------------------------------------------------------------

TEST_F(BridgeExecTest, PreflightRunsRecordsAndRefuses) {
  REQUIRE_SSHD();
  SshdPeer server;
  auto m = open("s-pre", server.port(), (*users)[0]);
  auto gated = open("s-pre-gated", server.port(), (*users)[1], /*gated=*/true);
  bridge::BridgePreflight port(bridge_state);
  // The session is looked up before the run is announced or recorded, so an unknown id leaves
  // neither a history entry nor a START line.
  auto unknown = run(port.preflight_exec(app(), *ssh_state, "nope", "true", std::nullopt, 10'000));
  EXPECT_EQ(unknown.error(), "session nope not found");
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(logs->has("START session=nope"));

  auto ok = run(port.preflight_exec(app(), *ssh_state, "s-pre", "echo probe", std::nullopt, 10'000));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->output, "probe\n");
  auto input = run(port.preflight_exec(app(), *ssh_state, "s-pre", "cat", std::string("given\n"), 10'000));
  ASSERT_TRUE(input.ok()) << input.error();
  EXPECT_EQ(input->output, "given\n");
  auto refused = run(port.preflight_exec(app(), *ssh_state, "s-pre-gated", "cat", std::string("x"), 10'000));
  EXPECT_EQ(refused.error(), "exec error: stdin unavailable: this session only allows an interactive shell");
  auto h = history();
  // The entries are the echo, the cat with input and the refused gated run. A refusal for a known
  // session is recorded, unlike the unknown id above.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].stdout_text, "probe\n");
  // History keeps the bare error, while the caller gets the same text behind "exec error: ".
  EXPECT_EQ(h[2].error.value_or(""), "stdin unavailable: this session only allows an interactive shell");
  EXPECT_TRUE(logs->has("[preflight-exec] ERR session=s-pre-gated"));
}

TEST_F(BridgeExecTest, PreflightDeadlineEndsARunThatDoesNotFinish) {
  REQUIRE_SSHD();
  SshdPeer server;
  auto m = open("s-slow", server.port(), (*users)[0]);
  bridge::BridgePreflight port(bridge_state);
  const auto before = std::chrono::steady_clock::now();
  // The 1500 ms are raised to the five-second minimum for the run itself, and the command would
  // need 40 seconds.
  auto r = run(port.preflight_exec(app(), *ssh_state, "s-slow", "sleep 40", std::nullopt, 1'500));
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(r.ok());
  // Thirty seconds leaves room for a slow machine but stays below the 40 of the sleep, so passing
  // shows that the run was cut short.
  EXPECT_LT(took, 30s);
  // The run's own five-second limit and the outer deadline (the limit plus its slack)
  // race on a loaded machine; whichever ends it, the run ends long before the command.
  if (r.error() == "timeout after 1500ms") {
    EXPECT_TRUE(logs->has("[preflight-exec] TIMEOUT session=s-slow"));
  } else {
    EXPECT_FALSE(r.error().empty());
  }
}

TEST_F(BridgeExecTest, AProbesSudoPromptOnADerivedStateIsAnsweredOnTheLiveOne) {
  REQUIRE_SHELL_USERS();
  SshdPeer server(SshdOptions{.authorize_shell_users = true});
  const auto& u = shells->sudoer;
  // The returned metadata is not needed, because the preflight path finds the session by its id in
  // the shared state.
  open("s-probe", server.port(), u);
  bridge::BridgePreflight live(bridge_state);
  auto derived = live.derive_preflight_bridge_state();
  // The shared pointer is copied into the coroutine and keeps the derived bridge alive while the
  // run waits for its answer. The SSH state is passed by reference and belongs to the fixture,
  // which outlives the run.
  auto body = [](std::shared_ptr<diag::PreflightBridge> d, ssh::AppHandle app,
                 remote::SshState& ssh) -> asio::awaitable<std::optional<core::Result<diag::PreflightOutput>>> {
    co_return co_await d->preflight_exec(app, ssh, "s-probe", "sudo id -u", std::nullopt, 10'000);
  };
  auto running = asio::co_spawn(harness.runtime.executor(), body(derived, app(), *ssh_state), asio::use_future);
  auto p = prompt(1);
  ASSERT_TRUE(answer(p, u.password).ok());  // on the live state
  auto r = *running.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->output, "0\n");
  auto second = run(derived->preflight_exec(app(), *ssh_state, "s-probe", "id -u", std::nullopt, 10'000));
  ASSERT_TRUE(second.ok()) << second.error();
  auto h = history();
  // Both runs went through the derived state, yet their entries are found in the live history.
  ASSERT_EQ(h.size(), 2u);
  // With its prefix cut off, the request id leaves the prompt's number. History entries must not
  // carry that same number, even though the prompt and the entries came from a derived state.
  const std::string prompt_seq = p.value("requestId", "").substr(std::string("oc-password-").size());
  EXPECT_LT(h[0].seq, h[1].seq);
  EXPECT_NE(std::to_string(h[0].seq), prompt_seq);
  EXPECT_NE(std::to_string(h[1].seq), prompt_seq);
  // The derived state shares the caches and the broker with the live one.
  auto* d = dynamic_cast<bridge::BridgePreflight*>(derived.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->state()->sudo_broker, bridge_state->sudo_broker);
  // Addresses are compared, not contents: the two bridges have to use the very same object,
  // because an equal copy would drift apart after the first change.
  EXPECT_EQ(&derived->sudo_broker(), &live.sudo_broker());
  EXPECT_EQ(&derived->evidence_stores(), &live.evidence_stores());
  auto host = run(derived->session_host_port("s-probe"));
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->second, server.port());
}

}  // namespace
}  // namespace halvane
