// The bridge's command and file routes over real HTTP with the real bearer, on real
// OpenSSH servers: approvals answered by a scripted front end through the real command
// dispatcher, batches over hosts with different exit statuses, file windows, searches
// that must not reach secret files, and a client that leaves while its approval waits.

#include "bridge/commands.h"
#include "bridge/exec_routes.h"
#include "bridge/file_routes.h"
#include "bridge_fixture.h"
#include "bridge_sessions_fixture.h"
#include "remote/commands.h"
#include "safety/server_file_tools.h"
#include "ssh/sudo_broker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace halvane {
namespace {

namespace fs = std::filesystem;
using bridge::testing::bearer;
using bridge::testing::RawReply;
using bridge::testing::RawRequest;
using bridge::testing::raw_http;
using testing::SshdPeer;

// A folder in a test account's home (outside the restricted locations), readable by
// that account, removed with the test.
class HomeTree {
 public:
  HomeTree(const std::string& user, const std::string& name)
      : root_(fs::path("/home") / user / fmt::format("bridge-{}-{}", name, ::getpid())) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0777);
  }
  ~HomeTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    for (fs::path d = p.parent_path(); d != root_; d = d.parent_path()) ::chmod(d.c_str(), 0755);
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), 0644);
    return p;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

class BridgeRoutesTest : public testing::BridgeSessionsTest {
 protected:
  BridgeRoutesTest() : BridgeSessionsTest(table()) {
    ::setenv(bridge::kBridgeTokenFileEnv, (home.path() / "auth" / "cred.token").c_str(), 1);
    auto c = context();
    c.control = control;
    router = bridge::build_bridge_router(c, bridge::RouterOptions{.terminal_routes = true});
    boost::asio::any_io_executor socket_ex = harness.runtime.socket_io().get_executor();
    auto listener = bridge::bind_bridge_listener(socket_ex, 0);
    if (!listener) throw std::runtime_error(listener.error());
    port = listener->local_endpoint().port();
    boost::asio::co_spawn(socket_ex,
                          bridge::serve_bridge(std::move(*listener), router, bridge_state->server_started),
                          boost::asio::detached);
  }

  static ipc::CommandTable table() {
    ipc::CommandTable t;
    remote::register_remote_commands(t);
    bridge::register_bridge_commands(t);
    return t;
  }

  RawReply post(const std::string& path, const nlohmann::json& body, bool token = true) {
    RawRequest q{"POST", path, std::nullopt, {{"Content-Type", "application/json"}}, body.dump()};
    if (token) q.headers["Authorization"] = bearer();
    return raw_http(port, q);
  }
  std::future<RawReply> post_async(const std::string& path, const nlohmann::json& body) {
    return std::async(std::launch::async, [this, path, body] { return post(path, body); });
  }

  // The n-th approval request (from 1), waited for.
  nlohmann::json approval(std::size_t n) {
    EXPECT_TRUE(recorder.wait_count(bridge::kApprovalRequestEvent, n)) << "no approval request " << n;
    auto all = recorder.named(bridge::kApprovalRequestEvent);
    return all.size() >= n ? all[n - 1].payload : nlohmann::json::object();
  }
  // The front end's answer, through the dispatcher.
  testing::CallAnswer answer(const nlohmann::json& request, bool approved) {
    return call("resolve_openclaw_bridge_approval",
                {{"requestId", request.value("requestId", "")}, {"approved", approved}});
  }

  std::shared_ptr<control::AgentControlState> control = std::make_shared<control::AgentControlState>();
  std::shared_ptr<const bridge::BridgeRouter> router;
  std::uint16_t port = 0;
};

// Keys in the order the answer gives them.
nlohmann::ordered_json body_of(const RawReply& r) { return nlohmann::ordered_json::parse(r.body); }

// --- without a server ---------------------------------------------------------------------

TEST_F(BridgeRoutesTest, FactsheetOnlyModeAnswersBeforeTargetAndCommand) {
  ASSERT_TRUE(call("set_bridge_block_exec", {{"blocked", true}}).ok);
  EXPECT_TRUE(logs->has("[openclaw-bridge] block_exec set to true"));
  auto exec = post("/exec", {{"target", "nowhere"}, {"command", ""}});
  EXPECT_EQ(exec.status, 403);
  EXPECT_EQ(exec.body, bridge::kExecBlockedText);
  EXPECT_EQ(std::string(bridge::kExecBlockedText).size(), 148u);
  EXPECT_TRUE(logs->has("[openclaw-bridge] exec BLOCKED (factsheet-only mode) target=nowhere cmd="));
  nlohmann::json nine = nlohmann::json::array();
  for (int i = 0; i < 9; ++i) nine.push_back({{"target", "x"}, {"command", "id"}});
  EXPECT_EQ(post("/multi-exec", {{"jobs", nine}}).status, 403);
  auto read = post("/file/read", {{"target", "nowhere"}, {"path", "/etc/hosts"}});
  EXPECT_EQ(read.status, 403);
  EXPECT_EQ(read.body, bridge::kFileToolsBlockedText);
  // The token is checked first.
  EXPECT_EQ(post("/exec", {{"target", "nowhere"}, {"command", "id"}}, false).status, 401);
  ASSERT_TRUE(call("set_bridge_block_exec", {{"blocked", false}}).ok);
  auto unknown = post("/exec", {{"target", "nowhere"}, {"command", "id"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Unknown SSH target: nowhere");
}

TEST_F(BridgeRoutesTest, BodiesAreReadStrictlyAndBatchesAreBounded) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string text;  // prefix
  } cases[] = {
      {"/exec", R"({"target":"a","target":"b","command":"id"})", 422,
       std::string(bridge::kJsonShapePrefix) + "duplicate field `target`"},
      {"/exec", R"({"target":"a"})", 422, std::string(bridge::kJsonShapePrefix) + "missing field `command`"},
      {"/file/grep", R"({"target":"a","path":"/srv","pattern":"x","maxDepth":-1})", 422, bridge::kJsonShapePrefix},
      {"/multi-exec", R"({"jobs":[]})", 400, "jobs must not be empty"},
      {"/multi-exec",
       nlohmann::json{{"jobs", nlohmann::json::array({{{"target", "x"}, {"command", "id"}}, {{"target", "x"}, {"command", "id"}},
                                                      {{"target", "x"}, {"command", "id"}}, {{"target", "x"}, {"command", "id"}},
                                                      {{"target", "x"}, {"command", "id"}}, {{"target", "x"}, {"command", "id"}},
                                                      {{"target", "x"}, {"command", "id"}}, {{"target", "x"}, {"command", "id"}},
                                                      {{"target", "x"}, {"command", "id"}}})}}
           .dump(),
       400, "maximum 8 jobs per batch"},
      // The array form of a record.
      {"/file/read", R"(["nowhere","/etc/hosts",null,null,null])", 404, "Unknown SSH target: nowhere"},
  };
  for (const auto& c : cases) {
    RawRequest q{"POST", c.path, std::nullopt, {{"Content-Type", "application/json"}, {"Authorization", bearer()}}, c.body};
    auto r = raw_http(port, q);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.body;
  }
}

TEST_F(BridgeRoutesTest, AFailedRunAnswers502AndStillLeavesItsHistory) {
  bridge::OpenClawBridgeSessionMeta m;
  m.session_id = "s-gone";
  m.instance_name = "vm-gone";
  m.host = m.connected_host = "127.0.0.1";
  m.connected_port = 1;
  m.user = "nobody";
  m.protocol = "ssh";
  put_session(m);
  auto r = post("/exec", {{"target", "vm-gone"}, {"command", "uptime"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind("all exec methods failed", 0), 0u) << r.body;
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].target, "vm-gone");
  EXPECT_EQ(h[0].stdout_text, "");
  EXPECT_EQ(h[0].error, r.body);
}

// A password typed into a command has no keyword before it ("echo pw | sudo -S ..."):
// the one the broker holds is masked by its value in every line that shows a command.
TEST_F(BridgeRoutesTest, ASudoPasswordTheBrokerHoldsIsMaskedInEveryLoggedCommand) {
  const std::string password = "Hunter-pw-1";
  auto publish = [&]() -> boost::asio::awaitable<bool> {
    co_await ssh::publish_verified_sudo_password(*bridge_state->sudo_broker, "host:127.0.0.1:1:nobody", password,
                                                 ssh::SudoPasswordSource::UserEntered);
    co_return true;
  };
  run(publish());
  const std::string command = "echo " + password + " | sudo -S id";

  ASSERT_TRUE(call("set_bridge_block_exec", {{"blocked", true}}).ok);
  EXPECT_EQ(post("/exec", {{"target", "vm-gone"}, {"command", command}}).status, 403);
  EXPECT_TRUE(logs->has("exec BLOCKED (factsheet-only mode) target=vm-gone cmd=echo [REDACTED] | sudo -S id"));
  ASSERT_TRUE(call("set_bridge_block_exec", {{"blocked", false}}).ok);

  bridge::OpenClawBridgeSessionMeta m;
  m.session_id = "s-gone";
  m.instance_name = "vm-gone";
  m.host = m.connected_host = "127.0.0.1";
  m.connected_port = 1;
  m.user = "nobody";
  m.protocol = "ssh";
  put_session(m);
  auto pending = post_async("/exec", {{"target", "vm-gone"}, {"command", command}});
  ASSERT_TRUE(answer(approval(1), true).ok);
  EXPECT_EQ(pending.get().status, 502);
  EXPECT_TRUE(logs->has("exec request target=vm-gone cmd=echo [REDACTED] | sudo -S id"));
  for (const auto& line : logs->all()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(BridgeRoutesTest, ResolvingAnApprovalRemovesWhateverItFinds) {
  auto unknown = answer({{"requestId", "oc-approve-99"}}, true);
  EXPECT_EQ(unknown.message(), "OpenClaw approval request not found");
  auto prompt = std::make_shared<bridge::PendingPrompt>();
  prompt->kind = bridge::PendingPrompt::Kind::Password;
  prompt->password = std::make_unique<bridge::PendingPrompt::PasswordReply>(harness.runtime.executor(), 1);
  {
    auto held = bridge_state->pending_prompts->lock.try_lock();
    bridge_state->pending_prompts->value["oc-password-5"] = prompt;
  }
  EXPECT_EQ(answer({{"requestId", "oc-password-5"}}, true).message(), "OpenClaw prompt type mismatch for approval");
  EXPECT_FALSE(prompt->password->is_open());  // that password prompt ends as closed
  EXPECT_EQ(answer({{"requestId", "oc-password-5"}}, true).message(), "OpenClaw approval request not found");
}

// --- on real servers ----------------------------------------------------------------------

TEST_F(BridgeRoutesTest, ASafeCommandRunsAtOnceAndItsOutputIsShortenedForTheAgentOnly) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto& user = (*users)[0];
  auto m = open("s-safe", server.port(), user);
  HomeTree tree(user.name, "safe");
  std::string numbers;
  for (int i = 1; i <= 10000; ++i) numbers += std::to_string(i) + "\n";
  const auto file = tree.write("numbers.txt", numbers);
  auto r = post("/exec", {{"target", "VM-S-SAFE"}, {"command", "cat " + file.string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = body_of(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "instanceName", "connectedHost", "stdout"}));
  EXPECT_EQ(j["sessionId"], "s-safe");
  EXPECT_EQ(j["instanceName"], "vm-s-safe");
  const std::string stdout_text = j["stdout"];
  EXPECT_EQ(stdout_text.rfind("1\n2\n3\n4\n5\n6\n... [9988 lines omitted for brevity] ...\n", 0), 0u) << stdout_text;
  EXPECT_NE(stdout_text.find("(original: 10000 lines, 48894 chars)."), std::string::npos) << stdout_text;
  EXPECT_EQ(recorder.count(bridge::kApprovalRequestEvent), 0u);
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].target, "VM-S-SAFE");
  EXPECT_EQ(h[0].session_id, "s-safe");
  EXPECT_NE(h[0].stdout_text.find("\n9999\n10000"), std::string::npos);
  EXPECT_FALSE(h[0].error);
  EXPECT_TRUE(logs->has("[openclaw-bridge] exec ok target=VM-S-SAFE session=s-safe output_len=48894"));
}

TEST_F(BridgeRoutesTest, ConfirmedCommandsWaitForTheOperatorAndShareTheCounterWithTheHistory) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto& user = (*users)[0];
  auto m = open("s-ask", server.port(), user);
  HomeTree tree(user.name, "ask");
  ASSERT_EQ(post("/exec", {{"target", "s-ask"}, {"command", "uptime"}}).status, 200);  // history entry 1

  // Mutating: approved, it runs; its password is masked everywhere but in the request.
  const std::string made = (tree.root() / "made").string();
  const std::string touch = "touch " + made + " " + (tree.root() / "password=hunter2").string();
  auto pending = post_async("/exec", {{"target", "s-ask"}, {"command", touch}});
  auto request = approval(1);
  EXPECT_EQ(request["requestId"], "oc-approve-2");
  EXPECT_EQ(request["command"], touch);
  EXPECT_EQ(request["instanceName"], "vm-s-ask");
  EXPECT_EQ(request["connectedHost"], "127.0.0.1");
  EXPECT_NE(request["reason"], "Requires confirmation");
  EXPECT_FALSE(fs::exists(made));
  ASSERT_TRUE(answer(request, true).ok);
  auto done = pending.get();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(fs::exists(made));
  auto h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].seq, 3u);
  EXPECT_EQ(h[1].command.find("hunter2"), std::string::npos) << h[1].command;
  for (const auto& line : logs->all()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;

  // Rated "safe" but not read-only: asked with the plain reason, refused.
  auto sleeping = post_async("/exec", {{"target", "s-ask"}, {"command", "seq 1 3"}});
  auto second = approval(2);
  EXPECT_EQ(second["reason"], "Requires confirmation");
  ASSERT_TRUE(answer(second, false).ok);
  auto refused = sleeping.get();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Command approval was denied");
  EXPECT_EQ(history().size(), 2u);
  EXPECT_EQ(answer(second, true).message(), "OpenClaw approval request not found");
}

// An authenticated client that asks for approvals and goes away before the operator
// answers leaves no prompt behind in the bridge state, however many it asked for.
TEST_F(BridgeRoutesTest, ClientsThatLeaveWhileTheirApprovalsWaitLeaveNoPromptBehind) {
  REQUIRE_SSHD();
  SshdPeer server;
  open("s-left", server.port(), (*users)[0]);
  const std::string body = nlohmann::json{{"target", "s-left"}, {"command", "seq 1 3"}}.dump();
  constexpr std::size_t kClients = 20;
  std::vector<int> fds;
  for (std::size_t i = 0; i < kClients; ++i) {
    int fd = bridge::testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    bridge::testing::send_all(fd, fmt::format("POST /exec HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: {}\r\n"
                                              "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                              port, bearer(), body.size(), body));
    fds.push_back(fd);
  }
  auto last = approval(kClients);
  auto first = approval(1);
  auto pending = [&] {
    auto held = bridge_state->pending_prompts->lock.try_lock();
    return held ? bridge_state->pending_prompts->value.size() : kClients;
  };
  EXPECT_EQ(pending(), kClients);
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(bridge::testing::poll_until([&] { return pending() == 0; })) << pending() << " prompts left";
  EXPECT_TRUE(logs->has("[openclaw-bridge] client left while POST /exec waited; request cancelled"));
  for (const auto& request : {first, last})
    EXPECT_EQ(answer(request, true).message(), "OpenClaw approval request not found");
  EXPECT_TRUE(history().empty());
}

TEST_F(BridgeRoutesTest, ABatchReportsEachJobInOrderWithItsRealExitStatus) {
  REQUIRE_SSHD();
  SshdPeer one, two;
  open("s-one", one.port(), (*users)[0]);
  open("s-two", two.port(), (*users)[1]);
  nlohmann::json jobs = nlohmann::json::array({
      {{"target", "s-one"}, {"label", "ok"}, {"command", "ls /"}},
      {{"target", "vm-s-two"}, {"command", "ls /no-such-dir-here"}},
      {{"target", "s-two"}, {"command", "grep -q no-such-text-here /etc/hostname"}},
      {{"target", "nowhere"}, {"command", "uptime"}},
      {{"target", "s-one"}, {"command", "echo '=== step 2'"}},
      {{"target", "s-one"}, {"timeoutSec", 0}, {"command", "uptime"}},
  });
  auto r = post("/multi-exec", {{"jobs", jobs}, {"continueOnError", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = body_of(r);
  EXPECT_EQ(j["status"], "partial");
  EXPECT_EQ(j["summary"].dump(), R"({"ok":3,"timeout":1,"error":2})");
  const auto& res = j["results"];
  ASSERT_EQ(res.size(), 6u);
  struct Expect {
    const char* target;
    const char* status;
    nlohmann::ordered_json exit_code;
  } expected[] = {
      {"s-one", "ok", 0}, {"vm-s-two", "ok", 2}, {"s-two", "ok", 1},
      {"nowhere", "error", nullptr}, {"s-one", "error", nullptr}, {"s-one", "timeout", nullptr},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(res[i]["target"], expected[i].target) << i;
    EXPECT_EQ(res[i]["status"], expected[i].status) << i << res[i].dump();
    EXPECT_EQ(res[i]["exitCode"], expected[i].exit_code) << i << res[i].dump();
  }
  EXPECT_EQ(res[0]["label"], "ok");
  EXPECT_TRUE(res[1]["label"].is_null());
  EXPECT_NE(res[0]["stdout"].get<std::string>().find("etc"), std::string::npos);
  EXPECT_TRUE(res[0]["error"].is_null());
  EXPECT_EQ(res[3]["error"], "target 'nowhere' not found in active sessions");
  EXPECT_TRUE(logs->has("[openclaw-bridge] multi-exec: cannot resolve target=nowhere: Unknown SSH target: nowhere"));
  EXPECT_EQ(res[4]["error"], "감사 이력에 남는 echo 구분자/주석성 마커 명령은 허용되지 않습니다.");
  EXPECT_EQ(res[4]["elapsedMs"], 0);
  EXPECT_EQ(res[5]["error"], "command timed out after 0s");
  EXPECT_EQ(res[5]["stdout"], "");
  std::vector<std::string> order;
  for (auto it = res[0].begin(); it != res[0].end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"target", "label", "status", "exitCode", "elapsedMs", "stdout", "error"}));
  // Executed jobs only, the timed-out one with its own text.
  auto h = history();
  ASSERT_EQ(h.size(), 4u);
  bool timed_out_entry = false;
  for (const auto& e : h) timed_out_entry |= e.error == std::optional<std::string>("timed out after 0s");
  EXPECT_TRUE(timed_out_entry);
  EXPECT_TRUE(logs->has("[openclaw-bridge] multi-exec done: ok=3 timeout=1 error=2"));
}

TEST_F(BridgeRoutesTest, FileReadsAWindowAndNeverASecret) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto& user = (*users)[0];
  open("s-read", server.port(), user);
  HomeTree tree(user.name, "read");
  const auto big = tree.write("big.txt", std::string(20 * 1024 * 1024, 'a'));
  const auto hosts = tree.write("hosts.txt", "one\ntwo password=hunter2\nthree\n");
  fs::create_symlink("/etc/shadow", tree.root() / "shadow-link");

  auto r = post("/file/read", {{"target", "s-read"}, {"path", big.string()}, {"maxFileBytes", 10}, {"limit", 0}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  auto j = body_of(r);
  EXPECT_EQ(j["limit"], 1);
  EXPECT_EQ(j["truncated"], true);
  const std::string content = j["content"];
  EXPECT_EQ(content, "__VYR_META__: large file 20971520B; returning requested line window only\n" +
                         std::string(1024, 'a') + "\n__VYR_META__: line window cut at 1024 bytes");

  auto w = post("/file/read", {{"target", "s-read"}, {"path", "  " + hosts.string() + "  "}, {"offset", 1}});
  ASSERT_EQ(w.status, 200) << w.body;
  auto wj = body_of(w);
  EXPECT_EQ(wj["path"], "  " + hosts.string() + "  ");
  EXPECT_EQ(wj["content"], "two password=[REDACTED]\nthree");
  EXPECT_EQ(wj["truncated"], false);

  auto doubled = post("/file/read", {{"target", "s-read"}, {"path", "/etc//shadow"}});
  EXPECT_EQ(doubled.status, 400);
  EXPECT_EQ(doubled.body, "File path is not allowed for reading: /etc//shadow");
  const std::size_t before = history().size();
  auto linked = post("/file/read", {{"target", "s-read"}, {"path", (tree.root() / "shadow-link").string()}});
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(body_of(linked)["content"], "");
  EXPECT_EQ(history().size(), before + 1);
  EXPECT_EQ(post("/file/read", {{"target", "s-read"}, {"path", "/var/log/*.log"}}).body,
            "File path must be an exact path, not a glob");
}

TEST_F(BridgeRoutesTest, SearchesNeverReturnKeysOrCertificates) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto& user = (*users)[0];
  open("s-find", server.port(), user);
  HomeTree tree(user.name, "find");
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nsecretmaterial\n";
  tree.write("notes.txt", "see PRIVATE KEY rotation\n");
  tree.write("app.conf", "token=abc123 PRIVATE KEY path\n");
  tree.write(".ssh/id_work", key);
  tree.write("certs/server.pem", key);
  tree.write("certs/Backup.PEM.old", key);

  auto g = post("/file/grep", {{"target", "s-find"}, {"path", tree.root().string()}, {"pattern", "private key"}});
  ASSERT_EQ(g.status, 200) << g.body;
  auto gj = body_of(g);
  std::vector<std::string> paths;
  for (const auto& m : gj["matches"]) paths.push_back(m["path"]);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(tree.root() / "app.conf").string(), (tree.root() / "notes.txt").string()}));
  EXPECT_EQ(gj["total"], 2);
  EXPECT_EQ(g.body.find("secretmaterial"), std::string::npos);
  EXPECT_EQ(g.body.find("abc123"), std::string::npos);

  auto l = post("/file/glob", {{"target", "s-find"}, {"path", tree.root().string()}, {"pattern", "*"}});
  ASSERT_EQ(l.status, 200) << l.body;
  auto lj = body_of(l);
  EXPECT_EQ(lj["total"], 2) << l.body;
  EXPECT_EQ(l.body.find("id_work"), std::string::npos);
  EXPECT_EQ(l.body.find(".pem"), std::string::npos);
  EXPECT_EQ(l.body.find(".PEM"), std::string::npos);

  const std::string ssh_dir = "/home/" + user.name + "/.ssh";
  auto refused = post("/file/grep", {{"target", "s-find"}, {"path", ssh_dir}, {"pattern", "PRIVATE"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Path is not allowed for recursive inspection: " + ssh_dir);
  // A folder that leads into one by a symlink is refused on the server.
  fs::create_symlink(tree.root() / ".ssh", tree.root() / "keys");
  auto via_link = post("/file/grep", {{"target", "s-find"}, {"path", (tree.root() / "keys/").string()}, {"pattern", "secret"}});
  ASSERT_EQ(via_link.status, 200) << via_link.body;
  EXPECT_EQ(body_of(via_link)["total"], 0);
  EXPECT_EQ(via_link.body.find("secretmaterial"), std::string::npos);
}

TEST_F(BridgeRoutesTest, DiscoverSurveysTheServer) {
  REQUIRE_SSHD();
  SshdPeer server;
  open("s-disc", server.port(), (*users)[0]);
  auto r = post("/file/discover", {{"target", "s-disc"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = body_of(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"raw", "pathHints"}));
  EXPECT_EQ(j["raw"].get<std::string>().rfind("===HOST===", 0), 0u);
  EXPECT_NE(j["raw"].get<std::string>().find("===PATH_HINTS==="), std::string::npos);
  EXPECT_TRUE(j["pathHints"].is_array());
  EXPECT_EQ(history().back().command, std::string(safety::kServiceSurveyCommand));
}

}  // namespace
}  // namespace halvane
