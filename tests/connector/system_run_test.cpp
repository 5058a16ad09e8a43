// Remote runs: how a gateway request becomes one child process, and the limits the
// child runs under.

#include "bridge/bridge_fixture.h"
#include "bridge/session_registry.h"
#include "connector/bridge_access.h"
#include "connector_fixture.h"
#include "connector/system_run.h"
#include "core/runtime.h"
#include "app/command_call.h"
#include "support/run_on.h"
#include "support/temp_home.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

namespace halvane::connector {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

// The rows fix where this differs from a real shell: a quoted empty word is dropped, a line break
// does not separate words, and an unclosed quote runs to the end of the text. Backslashes are
// literal inside single quotes and escape the next character in the other rows.
TEST(SplitCommandLine, ShellLikeWords) {
  const std::pair<const char*, Words> cases[] = {
      {"bridge-cli exec web01 'uptime -p'", {"bridge-cli", "exec", "web01", "uptime -p"}},
      {"  a\t\tb  ", {"a", "b"}},
      {R"("say \"hi\" now")", {R"(say "hi" now)"}},
      {R"('a\b')", {R"(a\b)"}},
      {R"(a\ b)", {"a b"}},
      {R"(x '' "" y)", {"x", "y"}},
      {"line\nbreak", {"line\nbreak"}},
      {"'unclosed rest", {"unclosed rest"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_command_line(text), words) << text;
}

// The last path component decides, after either kind of slash, in any letter case, with an
// optional .exe and optional quotes around the path. It has to match as a whole, so a longer name
// or another extension fails.
TEST(BridgeCliProgram, RecognisesTheBridgeClient) {
  for (const char* yes : {"bridge-cli", R"("C:\Tools\Bridge-CLI.EXE")", "/opt/x/bridge-cli", "C:/A/bRiDgE-cLi.exe"})
    EXPECT_TRUE(is_bridge_cli_program(yes)) << yes;
  for (const char* no : {"bridge-cli2", "mybridge-cli", "bridge-cli.sh", "cmd.exe"})
    EXPECT_FALSE(is_bridge_cli_program(no)) << no;
}

// Builds the request frame as the gateway would send it, with a fixed id, so that the tests differ
// in their params alone.
WsFrame run_request(json params) {
  WsFrame f;
  f.type = "req";
  f.id = "r1";
  f.method = "system.run";
  f.params = std::move(params);
  return f;
}

TEST(PlanSystemRun, ChoosesProgramAndArguments) {
  ::unsetenv("VYR_CONNECTOR_ALLOW_GENERIC_SYSTEM_RUN");
  ConnectorConfig config;
  config.self_exe_path = "/opt/halvane/halvane";
  struct Case {
    json params;
    std::string program;
    Words arguments;
  };
  // A non-empty rawCommand wins, so the invalid command 5 beside it is not looked at; an empty one
  // falls back to command. A cmd.exe wrapper is taken off whether the rest is one text or separate
  // words.
  const Case cases[] = {
      {{{"rawCommand", "bridge-cli exec web01 'uptime -p'"}, {"command", 5}},
       "/opt/halvane/halvane",
       {"bridge-cli", "exec", "web01", "uptime -p"}},
      {{{"command", {"cmd.exe", "/d", "/s", "/c", "bridge-cli sessions"}}}, "/opt/halvane/halvane", {"bridge-cli", "sessions"}},
      {{{"command", {R"(C:\WINDOWS\SYSTEM32\CMD.EXE)", "/C", "bridge-cli", "sessions"}}},
       "/opt/halvane/halvane",
       {"bridge-cli", "sessions"}},
      {{{"rawCommand", ""}, {"command", "bridge-cli sessions"}}, "/opt/halvane/halvane", {"bridge-cli", "sessions"}},
      // The gateway's spelling of this executable is not what starts.
      {{{"command", {"\"/OPT/HALVANE/HALVANE\"", "BRIDGE-CLI", "sessions"}}}, "/opt/halvane/halvane", {"bridge-cli", "sessions"}},
  };
  for (const auto& c : cases) {
    auto plan = plan_system_run(config, run_request(c.params));
    ASSERT_TRUE(plan) << c.params.dump() << ": " << plan.error();
    // The program is the path from the config, while "bridge-cli" stays as the first argument and
    // tells that executable to act as the bridge client.
    EXPECT_EQ(plan->program, c.program) << c.params.dump();
    EXPECT_EQ(plan->arguments, c.arguments) << c.params.dump();
    EXPECT_TRUE(plan->bridge_mode);
  }
  // The array {1, 2} has elements but no strings, so it ends as an empty command and not as a
  // wrong type.
  const std::pair<json, std::string> failures[] = {
      {json{{"cwd", "/"}}, "No 'command' field in system.run params"},
      {json{{"command", 5}}, "'command' field must be a string or array"},
      {json{{"command", {1, 2}}}, "Empty command"},
      {json{{"command", {"cmd.exe", "/c", "dir"}}},
       "system.run is restricted to bridge-cli; set VYR_CONNECTOR_ALLOW_GENERIC_SYSTEM_RUN=1 to allow legacy generic exec"},
  };
  for (const auto& [params, text] : failures) {
    auto plan = plan_system_run(config, run_request(params));
    ASSERT_FALSE(plan) << params.dump();
    EXPECT_EQ(plan.error(), text);
  }
  // A frame without any params has its own error, different from params that lack a command.
  WsFrame none;
  none.type = "req";
  EXPECT_EQ(plan_system_run(config, none).error(), "No params in system.run request");

  // The value is trimmed and compared without letter case. "ls -l" is no bridge command, so
  // whether it gets a plan depends on this variable alone.
  for (const auto& [value, allowed] : std::vector<std::pair<const char*, bool>>{
           {"  TRUE ", true}, {"on", true}, {"2", false}, {"enabled", false}}) {
    ::setenv("VYR_CONNECTOR_ALLOW_GENERIC_SYSTEM_RUN", value, 1);
    EXPECT_EQ(plan_system_run(config, run_request({{"command", "ls -l"}})).ok(), allowed) << value;
  }
  ::unsetenv("VYR_CONNECTOR_ALLOW_GENERIC_SYSTEM_RUN");
}

// Stands in for the running bridge with a fixed token and a fixed path, so that a child script can
// print them and the test can compare the exact text.
class TestBridge final : public LoopbackBridgeAccess {
 public:
  std::string token() override { return "bridge-token-for-tests-0123456789ab"; }
  core::Result<std::string> credential_path() override { return std::string("/tmp/cred/openclaw-bridge.token"); }
  std::uint16_t port() override { return 0; }
};

class RemoteRun : public ::testing::Test {
 protected:
  testing::TempHome home;
  core::Runtime rt{2, 2};
  ConnectorConfig config;

  // The bridge's usual port may be served by a real application beside the tests: the
  // client under test is pointed at a port nobody serves.
  QuietPort quiet_bridge_port;

  // The variable is set in this process and inherited by the children. It is set here, after the
  // port member exists, because members are built before the constructor's body runs.
  RemoteRun() {
    config.self_exe_path = HALVANE_EXE;
    ::setenv(bridge::kBridgePortEnv, std::to_string(quiet_bridge_port.port()).c_str(), 1);
  }
  // The environment and the bridge access belong to the whole process, so they are reset here,
  // which also happens after a failed assertion. The runtime is shut down before the members are
  // destroyed.
  ~RemoteRun() override {
    ::unsetenv(bridge::kBridgePortEnv);
    set_bridge_access(nullptr);
    ::unsetenv("VYR_CONNECTOR_ALLOW_GENERIC_SYSTEM_RUN");
    rt.shutdown(std::chrono::seconds(10));
  }
  // The completion of co_spawn carries a value even when the coroutine throws, so the result type
  // must have a default; the optional provides one. The frame is taken by value to live in the
  // coroutine, and the config may be a reference because the caller blocks until the end.
  static boost::asio::awaitable<std::optional<core::Result<json>>> run_once(const ConnectorConfig& config, WsFrame frame,
                                                                           boost::asio::thread_pool& pool,
                                                                           RunLimits limits) {
    auto r = co_await handle_system_run(config, frame, pool, limits);
    co_return std::optional<core::Result<json>>(std::move(r));
  }
  // Blocks the test thread until the remote run is over. It must not be called from one of the
  // runtime's own threads, which may be needed to finish the work.
  core::Result<json> run(json params, RunLimits limits = {}) {
    auto frame = run_request(std::move(params));
    return *boost::asio::co_spawn(rt.executor(), run_once(config, frame, rt.blocking_pool(), limits),
                                  boost::asio::use_future)
                .get();
  }
  // Writes to the same file name each time, so a second script replaces the first and must wait
  // until that one has ended. The temporary stream closes at the end of its statement, before the
  // file is made executable and started.
  std::string script(const std::string& body) {
    auto p = home.path() / "child.sh";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }
};

TEST_F(RemoteRun, StartsOurOwnBridgeClientWithTheBridgeVariables) {
  // This process's own bridge by default: none is serving, and our client says so.
  auto alone = run({{"rawCommand", "bridge-cli sessions"}});
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ((*alone)["exitCode"], 1);
  EXPECT_NE((*alone)["stdout"].get<std::string>().find(bridge::kAppNotReachableText), std::string::npos)
      << alone->dump();

  set_bridge_access(std::make_shared<TestBridge>());
  // The script takes the place of our executable and prints each argument followed by a bar, then
  // both bridge variables. "uptime -p" staying between two bars proves that it arrived as one
  // argument.
  config.self_exe_path = script(R"(printf '%s|' "$@"; echo "T=$VYR_OPENCLAW_BRIDGE_TOKEN F=$VYR_OPENCLAW_BRIDGE_TOKEN_FILE")");
  auto seen = run({{"rawCommand", "bridge-cli exec web01 'uptime -p'"}});
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["stdout"], "bridge-cli|exec|web01|uptime -p|T=bridge-token-for-tests-0123456789ab "
                               "F=/tmp/cred/openclaw-bridge.token\n");
  EXPECT_EQ((*seen)["exitCode"], 0);
}

TEST_F(RemoteRun, GenericRunsGetNoBridgeTokenAndNoStdin) {
  set_bridge_access(std::make_shared<TestBridge>());
  ::setenv("VYR_CONNECTOR_ALLOW_GENERIC_SYSTEM_RUN", "1", 1);
  ::setenv("VYR_OPENCLAW_BRIDGE_TOKEN", "leaked-token-value", 1);
  // The form with "-unset" prints that word when the variable is absent, not when it is empty, so
  // the token set above must have been removed. The cat would hang on an open stdin, and the two
  // bytes sent to stderr are not valid UTF-8.
  std::string child = script(R"(echo "T=${VYR_OPENCLAW_BRIDGE_TOKEN-unset}"; cat; printf '\377\376' >&2; exit 3)");
  auto r = run({{"command", {child}}});
  ::unsetenv("VYR_OPENCLAW_BRIDGE_TOKEN");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["stdout"], "T=unset\n");
  // Each invalid byte becomes one replacement character, so the reply can still be sent as JSON.
  EXPECT_EQ((*r)["stderr"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ((*r)["exitCode"], 3);

  // A program that cannot be started is an error without a payload, unlike one that starts and
  // exits with a non-zero code.
  auto missing = run({{"command", "/no/such/program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Failed to execute '/no/such/program': ", 0), 0u) << missing.error();
}

TEST_F(RemoteRun, LimitsKillTheWholeProcessGroup) {
  ::setenv("VYR_CONNECTOR_ALLOW_GENERIC_SYSTEM_RUN", "1", 1);
  auto pid_file = home.path() / "grandchild.pid";
  // The shell puts sleep in the background, writes its process id to the file and waits. Killing
  // the shell alone would leave the sleep running, which is what the check below looks for.
  std::string sleeper = script("sleep 60 & echo $! > " + pid_file.string() + "; wait");
  RunLimits quick;
  quick.timeout = std::chrono::milliseconds(1'500);
  auto timed_out = run({{"command", {sleeper}}}, quick);
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find("process group killed"), std::string::npos) << timed_out.error();
  pid_t grandchild = std::stoi(testing::read_file(pid_file));
  // Signal 0 sends nothing and only asks whether the process exists. A killed process stays
  // visible until it is reaped, hence the polling.
  EXPECT_TRUE(halvane::testing::eventually([&] { return ::kill(grandchild, 0) != 0; }));

  RunLimits small;
  small.max_stream = 64 * 1024;
  // The script writes 1000000 bytes against a cap of 65536 and then sleeps, so it would not end by
  // itself soon after the cap is passed.
  std::string writer = script("head -c 1000000 /dev/zero; sleep 60");
  auto capped = run({{"command", {writer}}}, small);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().find("standard output over 65536 bytes"), std::string::npos) << capped.error();
}

// The gateway asks for `bridge-cli sessions`: our own client, started with this
// process's bridge token and credential file, proves the running bridge and prints its
// session list.
class RemoteRunOnTheBridge : public ::testing::Test, public bridge::testing::BridgeServerFixture {
 protected:
  // A token left in the environment could otherwise reach the child and hide a missing one.
  void SetUp() override { ::unsetenv(bridge::kBridgeTokenEnv); }
  ~RemoteRunOnTheBridge() override { rt.shutdown(std::chrono::seconds(10)); }
};

TEST_F(RemoteRunOnTheBridge, OurBridgeClientReachesTheRunningBridge) {
  // The bridge has to be serving and its credential published before the child starts, because the
  // child looks for both.
  serve();
  ASSERT_TRUE(bridge::publish_bridge_credential());
  bridge::OpenClawBridgeSessionMeta meta;
  meta.session_id = "s1";
  meta.tab_id = "t1";
  meta.instance_name = "web1";
  meta.host = "web1.prod";
  meta.connected_host = "10.0.0.5";
  meta.connected_port = 22;
  meta.user = "ops";
  meta.protocol = "ssh";
  state->sessions->value["s1"] = meta;

  ConnectorConfig config;
  config.self_exe_path = HALVANE_EXE;
  auto frame = run_request({{"rawCommand", "bridge-cli sessions"}});
  auto r = halvane::testing::run_on(rt, handle_system_run(config, frame, rt.blocking_pool(), RunLimits{}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["exitCode"], 0) << r->dump();
  // The expected text is built from the same state, so the test follows the session format; the
  // client adds the final line break.
  const std::string expected = halvane::testing::run_on(rt, bridge::bridge_sessions_json(*state));
  EXPECT_EQ((*r)["stdout"], expected + "\n") << r->dump();
}

}  // namespace
}  // namespace halvane::connector
