// Tool calls of the real `halvane mcp` against a real bridge on loopback: the routes
// as the application serves them today (the agent routes answer NOT_BUILT), a bridge
// whose agent routes are scripted by the test, listeners that cannot prove the token,
// and cancellation.

#include "bridge/bridge_fixture.h"
#include "core/text.h"
#include "mcp/bridge_client.h"
#include "mcp/mcp_process.h"
#include "support/free_port.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace halvane::mcp {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;
using testing::McpProcess;
namespace bt = bridge::testing;

// Builds the params member of a tools/call request, not the whole message.
json call(const std::string& name, const json& arguments) { return {{"name", name}, {"arguments", arguments}}; }

// Reads the first content item only, so the result must have one and it must be of the text kind.
std::string text_of(const json& result) { return result["content"][0]["text"]; }

// A bridge whose agent routes answer what the test scripts, and remember what came.
class ScriptedBridge : public ::testing::Test, public bt::BridgeServerFixture {
 protected:
  // One request as the handler saw it; body is null when the request carried no JSON.
  struct Seen {
    std::string path;
    json body;
  };

  // Both agent routes share one handler that looks up its reply by key, so a test scripts answers
  // by action name and needs no routes of its own. The token variable is cleared first because a
  // token in the environment would take the place of the published one.
  void SetUp() override {
    ::unsetenv(bridge::kBridgeTokenEnv);
    auto handler = [this](const bridge::BridgeContext&, bridge::BridgeRequest& req) -> asio::awaitable<bridge::BridgeReply> {
      json body = req.json ? *req.json : json(nullptr);
      // A control request is keyed by its action, anything else by its path: a POST with action
      // "app.state" looks up "app.state", while the status request looks up "/agent/status".
      std::string key = req.path == "/agent/control" && body.is_object() && body["action"].is_string()
                            ? body["action"].get<std::string>()
                            : req.path;
      // An unscripted key is answered with its own name, so a forgotten script shows up in the
      // tool's error text.
      bridge::BridgeReply reply = bridge::BridgeReply::text(404, "no script for " + key);
      bool hold = false;
      {
        // The lock ends with this block, before any co_await. Held across the long wait below, it
        // would block requests() and script() until the client left.
        std::lock_guard g(m);
        // Recorded before the reply goes out, so a test that has received an answer will find its
        // request here.
        seen.push_back({req.path, body});
        if (auto it = replies.find(key); it != replies.end()) reply = it->second;
        hold = key == held_action;
      }
      if (hold) {
        // Waits until the client goes away; the server then cancels this wait.
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        // With the error redirected, cancelling the timer resumes the coroutine here instead of
        // throwing, and the line that sets held_gone is reached.
        boost::system::error_code ec;
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        held_gone = true;
        co_return bridge::BridgeReply::text(500, "held call ended");
      }
      co_return reply;
    };
    // The options are filled in before the router is built from them; they are moved into it and
    // not used afterwards.
    bridge::RouterOptions options{.terminal_routes = false};
    options.agent_routes.push_back({.method = http::verb::get, .path = "/agent/status", .handler = handler});
    options.agent_routes.push_back(
        {.method = http::verb::post, .path = "/agent/control", .json_body = true, .handler = handler});
    serve(bridge::build_bridge_router(context, std::move(options)));
    ASSERT_TRUE(bridge::publish_bridge_credential());
  }

  // Scripting a key again replaces its earlier reply. The lock is needed because tests may call
  // this while the bridge is already serving.
  void script(const std::string& key, bridge::BridgeReply reply) {
    std::lock_guard g(m);
    replies[key] = std::move(reply);
  }
  // Returns a copy taken under the lock, so the caller can look through it while further requests
  // arrive.
  std::vector<Seen> requests() {
    std::lock_guard g(m);
    return seen;
  }

  // Guards replies and seen, which the handler and the test both touch.
  std::mutex m;
  std::map<std::string, bridge::BridgeReply> replies;
  std::vector<Seen> seen;
  // The one key whose call is parked instead of answered. Set it before the client starts, since
  // the test writes it without the lock.
  std::string held_action;
  // Set by the handler and polled by the test without the lock, hence atomic.
  std::atomic<bool> held_gone{false};
};

// Each tool's request and what its answer becomes.
TEST_F(ScriptedBridge, ToolsMapToTheirRequestsAndConvertTheAnswers) {
  // Treated as opaque text: the same string must come back unchanged in the image item.
  const std::string png = "iVBORw0KGgo=";
  script("/agent/status", bridge::BridgeReply::json(R"({"enabled":true,"running":true})"));
  script("app.state", bridge::BridgeReply::json(R"({"result":{"screen":"main"}})"));
  script("custom.answer", bridge::BridgeReply::json(R"({"result":42})"));
  // The extra member w shows that an image answer keeps its other members: data moves to the image
  // item and the rest is repeated as text.
  script("custom.image", bridge::BridgeReply::json(
                             R"({"result":{"type":"image","mimeType":"image/png","data":")" + png + R"(","w":2}})"));
  // An answer with no result member is not an error; it becomes a null result.
  script("custom.empty", bridge::BridgeReply::json(R"({})"));
  script("custom.denied", bridge::BridgeReply::text(403, "Agent control is off"));
  script("custom.notjson", bridge::BridgeReply::json("{oops"));
  script("app.screenshot", bridge::BridgeReply::json(R"({"result":{"mimeType":"image/png","data":")" + png + R"("}})"));
  // This reply has a mimeType but no data, so the screenshot tool must refuse it, although the
  // route itself answered without error.
  script("terminal.screenshot", bridge::BridgeReply::json(R"({"result":{"mimeType":"image/png"}})"));
  script("terminal.run", bridge::BridgeReply::json(R"({"result":{"state":"input_sent"}})"));
  script("operation.get", bridge::BridgeReply::json(R"({"result":[1,"two"]})"));

  // The expected result is compared whole, so a stray isError, or structuredContent beside an
  // image, fails the row as surely as a wrong text.
  struct Case {
    json params;
    std::string action;  // the action posted, empty for the status route
    // What the bridge must receive, which may differ from what the client sent: target becomes
    // sessionId for terminal actions, and a call without arguments posts an empty object.
    json action_args;
    json expected;  // the tool result
  } cases[] = {
      {call("halvane_status", json::object()), "", nullptr,
       {{"content", {{{"type", "text"}, {"text", R"({"enabled":true,"running":true})"}}}},
        {"structuredContent", {{"result", {{"enabled", true}, {"running", true}}}}}}},
      {call("halvane_get_state", json::object()), "app.state", json::object(),
       {{"content", {{{"type", "text"}, {"text", R"({"screen":"main"})"}}}},
        {"structuredContent", {{"result", {{"screen", "main"}}}}}}},
      {call("halvane_call_action", {{"action", "custom.answer"}, {"timeoutMs", 1000}}), "custom.answer", json::object(),
       {{"content", {{{"type", "text"}, {"text", "42"}}}}, {"structuredContent", {{"result", 42}}}}},
      {call("halvane_call_action", {{"action", "custom.image"}, {"arguments", {{"x", 1}}}}), "custom.image",
       {{"x", 1}},
       {{"content",
         {{{"type", "image"}, {"mimeType", "image/png"}, {"data", png}},
          {{"type", "text"}, {"text", R"({"mimeType":"image/png","type":"image","w":2})"}}}}}},
      {call("halvane_call_action", {{"action", "custom.empty"}}), "custom.empty", json::object(),
       {{"content", {{{"type", "text"}, {"text", "null"}}}}, {"structuredContent", {{"result", nullptr}}}}},
      {call("halvane_call_action", {{"action", "custom.denied"}}), "custom.denied", json::object(),
       {{"content", {{{"type", "text"}, {"text", "Agent control is off"}}}}, {"isError", true}}},
      {call("halvane_call_action", {{"action", "custom.notjson"}}), "custom.notjson", json::object(),
       {{"content", {{{"type", "text"}, {"text", "App returned invalid JSON"}}}}, {"isError", true}}},
      {call("halvane_capture_screenshot", {{"scope", "app"}, {"target", "s1"}}), "app.screenshot", json::object(),
       {{"content",
         {{{"type", "image"}, {"mimeType", "image/png"}, {"data", png}},
          {{"type", "text"}, {"text", R"({"mimeType":"image/png"})"}}}}}},
      {call("halvane_capture_screenshot", {{"target", "s1"}}), "terminal.screenshot", {{"sessionId", "s1"}},
       {{"content", {{{"type", "text"}, {"text", "Invalid screenshot response"}}}}, {"isError", true}}},
      {call("halvane_execute_command", {{"target", "s1"}, {"command", "uptime"}, {"waitMs", 0}}), "terminal.run",
       {{"sessionId", "s1"}, {"command", "uptime"}, {"waitMs", 0}},
       {{"content", {{{"type", "text"}, {"text", R"({"state":"input_sent"})"}}}},
        {"structuredContent", {{"result", {{"state", "input_sent"}}}}}}},
      {call("halvane_get_job", {{"jobId", "j1"}}), "operation.get", {{"jobId", "j1"}},
       {{"content", {{{"type", "text"}, {"text", R"([1,"two"])"}}}}, {"structuredContent", {{"result", {1, "two"}}}}}},
  };
  McpProcess p;
  p.initialize();
  int id = 1;
  for (const auto& c : cases) {
    // Counting before and after shows that each tool call makes exactly one request to the bridge.
    std::size_t before = requests().size();
    p.request(id, "tools/call", c.params);
    auto r = p.next_message();
    ASSERT_TRUE(r) << c.params.dump();
    EXPECT_EQ((*r)["id"], id);
    EXPECT_EQ((*r)["result"], c.expected) << c.params.dump();
    auto seen = requests();
    ASSERT_EQ(seen.size(), before + 1) << c.params.dump();
    if (c.action.empty()) {
      EXPECT_EQ(seen.back().path, "/agent/status");
    } else {
      EXPECT_EQ(seen.back().body["action"], c.action);
      EXPECT_EQ(seen.back().body["arguments"], c.action_args) << c.params.dump();
      // A timeout must be passed through unchanged, as with 1000 in the custom.answer row. Without
      // one null is expected, and since reading a member that is not there also yields null here,
      // leaving it out passes too. The contains check comes first because the row is const and
      // must not be indexed by an absent key.
      json timeout = c.params["arguments"].contains("timeoutMs") ? c.params["arguments"]["timeoutMs"] : json(nullptr);
      EXPECT_EQ(seen.back().body["timeoutMs"], timeout);
    }
    ++id;
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(ScriptedBridge, ActionListIsFilteredAndCompactedUnlessAsked) {
  // The word SfTp sits in the title of ssh.connect's schema and nowhere else in that entry, so a
  // search can find the entry only by looking inside schemas and ignoring case.
  json catalog = {{"actions",
                   {{{"name", "sftp.upload"}, {"category", "SFTP"}, {"inputSchema", {{"type", "object"}}},
                     {"argumentTypes", {{"path", "string"}}}},
                    {{"name", "ssh.connect"}, {"category", "ssh"}, {"inputSchema", {{"title", "uses SfTp"}}}}}},
                  {"uiActions", {{{"name", "ui.open"}, {"category", "ui"}}}},
                  {"version", 3}};
  script("app.actions", bridge::BridgeReply::json(json{{"result", catalog}}.dump()));
  McpProcess p;
  p.initialize();
  // Gives a null value when no answer comes, which the checks below then fail on. The id can be
  // reused because each call is answered before the next is sent.
  auto list = [&](const json& args) {
    p.request(1, "tools/call", call("halvane_list_actions", args));
    auto r = p.next_message();
    return r ? (*r)["result"]["structuredContent"]["result"] : json();
  };
  auto names = [](const json& answer, const char* list) {
    std::vector<std::string> out;
    for (const auto& e : answer[list]) out.push_back(e["name"]);
    return out;
  };
  // With no filter, entries lose inputSchema and argumentTypes and a hint is added, while members
  // outside the lists, such as version, pass through.
  json compact = list(json::object());
  EXPECT_EQ(compact["hint"], "Filter by category/search to get exact input schemas before call_action");
  EXPECT_EQ(names(compact, "actions"), (std::vector<std::string>{"sftp.upload", "ssh.connect"}));
  EXPECT_FALSE(compact["actions"][0].contains("inputSchema"));
  EXPECT_FALSE(compact["actions"][0].contains("argumentTypes"));
  EXPECT_EQ(compact["version"], 3);

  // A filter narrows the list enough to keep the schemas, so the hint goes away. Both actions
  // match: sftp.upload by its name and ssh.connect by its schema title.
  json searched = list({{"search", "SFTP"}});
  EXPECT_EQ(names(searched, "actions"), (std::vector<std::string>{"sftp.upload", "ssh.connect"}));
  EXPECT_TRUE(searched["actions"][0].contains("inputSchema"));
  EXPECT_FALSE(searched.contains("hint"));
  // The search covers the second list as well: ui.open has no sftp in it and drops out.
  EXPECT_EQ(names(searched, "uiActions"), std::vector<std::string>{});

  // Category also ignores case, but SFTP is a different category, so sftp.upload is left out.
  json by_category = list({{"category", "Ssh"}});
  EXPECT_EQ(names(by_category, "actions"), std::vector<std::string>{"ssh.connect"});

  // Asking for schemas outright has the same effect on entries as a filter, with the full list
  // kept.
  json full = list({{"includeSchemas", true}});
  EXPECT_TRUE(full["actions"][0].contains("argumentTypes"));
  EXPECT_FALSE(full.contains("hint"));
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

// Arguments are checked before anything is sent.
TEST_F(ScriptedBridge, ArgumentsAreValidatedAgainstTheSchema) {
  // Some rows pin down finer points. JSON objects are sorted by key here, so alpha is named before
  // zeta although it was written second. 1000.0 is refused as a type although its value is whole
  // and in range. A jobId of null counts as given with the wrong type, not as absent.
  struct Case {
    json params;
    std::string error;
  } cases[] = {
      {json::object(), "Unknown tool"},
      {json{{"name", 5}}, "Unknown tool"},
      {call("halvane_nothing", json::object()), "Unknown tool"},
      {json{{"name", "halvane_status"}, {"arguments", json::array()}}, "arguments must be an object"},
      {call("halvane_execute_command", json::object()), "Missing argument: \"target\""},
      {call("halvane_execute_command", {{"target", "s"}}), "Missing argument: \"command\""},
      {call("halvane_status", {{"zeta", 1}, {"alpha", 2}}), "Unknown argument: alpha"},
      {call("halvane_call_action", {{"action", "a"}, {"timeoutMs", 999}}), "Argument below minimum: timeoutMs"},
      {call("halvane_call_action", {{"action", "a"}, {"timeoutMs", 300001}}), "Argument above maximum: timeoutMs"},
      {json::parse(R"({"name":"halvane_call_action","arguments":{"action":"a","timeoutMs":1000.0}})"),
       "Invalid argument type: timeoutMs"},
      {call("halvane_call_action", {{"action", "a"}, {"arguments", "x"}}), "Invalid argument type: arguments"},
      {call("halvane_execute_command", {{"target", "s"}, {"command", "x"}, {"waitMs", -1}}),
       "Argument below minimum: waitMs"},
      {call("halvane_execute_command", {{"target", "s"}, {"command", ""}}), "Argument too short: command"},
      {call("halvane_execute_command", {{"target", "s"}, {"command", "x"}, {"completionMode", "POSIX"}}),
       "Invalid value: completionMode"},
      {call("halvane_execute_command", {{"target", "s"}, {"command", "x"}, {"expectedPrompt", "root"}}),
       "Invalid argument type: expectedPrompt"},
      {call("halvane_execute_command", {{"target", "s"}, {"command", std::string(16385, 'a')}}),
       "Argument too long: command"},
      {call("halvane_execute_command", {{"target", "s"}, {"command", [] {
                                          std::string s;
                                          // Three bytes a turn: 6000 characters make 18000 bytes,
                                          // over the 16384 limit although the character count is
                                          // well under it. The limit therefore counts bytes.
                                          for (int i = 0; i < 6000; ++i) s += "\xEA\xB0\x80";
                                          return s;
                                        }()}}),
       "Argument too long: command"},
      {call("halvane_list_actions", {{"includeSchemas", "yes"}}), "Invalid argument type: includeSchemas"},
      {call("halvane_get_job", {{"jobId", nullptr}, {"x", 1}}), "Invalid argument type: jobId"},
  };
  McpProcess p;
  p.initialize();
  int id = 1;
  for (const auto& c : cases) {
    p.request(id, "tools/call", c.params);
    auto r = p.next_message();
    ASSERT_TRUE(r) << c.params.dump().substr(0, 200);
    EXPECT_EQ((*r)["result"], (json{{"content", {{{"type", "text"}, {"text", c.error}}}}, {"isError", true}}))
        << c.params.dump().substr(0, 200);
    ++id;
  }
  // Checked after all the rows, so it covers every refusal above: not one of them reached the
  // bridge.
  EXPECT_TRUE(requests().empty());
  // The longest command that passes is sent.
  script("terminal.run", bridge::BridgeReply::json(R"({"result":"ok"})"));
  // One byte less than the 16385 refused in the table, so the two calls fix the limit from both
  // sides.
  p.request(id, "tools/call", call("halvane_execute_command", {{"target", "s"}, {"command", std::string(16384, 'a')}}));
  auto r = p.next_message();
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)["result"].contains("isError"));
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

// The limit is on the whole HTTP body, not on the result inside it. The wrapping takes 11 bytes
// before and 2 after, so the body at the limit of 12582912 bytes carries 12582899 letters.
TEST_F(ScriptedBridge, ReplySizeLimit) {
  const std::size_t limit = 12'582'912;
  const std::string head = R"({"result":")", tail = "\"}";
  script("exact", bridge::BridgeReply::json(head + std::string(limit - head.size() - tail.size(), 'a') + tail));
  // The same body with one more letter, so only the size can make the difference.
  script("over", bridge::BridgeReply::json(head + std::string(limit + 1 - head.size() - tail.size(), 'a') + tail));
  McpProcess p;
  p.initialize();
  p.request(1, "tools/call", call("halvane_call_action", {{"action", "exact"}}));
  auto exact = p.next_message();
  ASSERT_TRUE(exact);
  EXPECT_FALSE((*exact)["result"].contains("isError"));
  // The length is compared as well, since a reply cut short could still come back without isError.
  EXPECT_EQ((*exact)["result"]["structuredContent"]["result"].get<std::string>().size(),
            limit - head.size() - tail.size());
  p.request(2, "tools/call", call("halvane_call_action", {{"action", "over"}}));
  auto over = p.next_message();
  ASSERT_TRUE(over);
  EXPECT_EQ(text_of((*over)["result"]), "App response is too large");
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

// Concurrent calls answer in completion order, every line whole.
TEST_F(ScriptedBridge, ConcurrentCallsEachAnswerOnceOnWholeLines) {
  // Far larger than a pipe usually buffers, so such a line is written in several pieces, and
  // another answer could land in between if writes were not kept apart.
  std::string big(200'000, 'z');
  script("big", bridge::BridgeReply::json(json{{"result", big}}.dump()));
  script("app.state", bridge::BridgeReply::json(R"({"result":{"n":1}})"));
  McpProcess p;
  p.initialize();
  const int n = 40;
  for (int i = 0; i < n; ++i) {
    // Odd numbers ask for the big answer and even ones for the small, so long and short lines
    // compete for the output.
    if (i % 2)
      p.request(i, "tools/call", call("halvane_call_action", {{"action", "big"}}));
    else
      p.request(i, "tools/call", call("halvane_get_state", json::object()));
    // String ids let the reading loop tell pings from calls, whose ids are numbers.
    p.request("ping-" + std::to_string(i), "ping");
  }
  // Input ends before a single answer has been read, so the process must finish the calls under
  // way before it exits.
  p.close_stdin();
  std::set<int> calls;
  int pings = 0;
  for (const auto& m : p.rest()) {  // every line parsed, or the test threw
    if (m["id"].is_string()) {
      ++pings;
      continue;
    }
    // insert reports whether the id was new, so a second answer to the same call fails here, and
    // the final count shows that none was lost.
    EXPECT_TRUE(calls.insert(m["id"].get<int>()).second) << "answered twice: " << m["id"];
    EXPECT_FALSE(m["result"].contains("isError")) << m.dump().substr(0, 300);
  }
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(pings, n);
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(n));
}

// A cancelled call is never answered and its request is dropped; the key of a
// cancellation is the id's JSON text, so the string "5" does not stop the number 5.
TEST_F(ScriptedBridge, CancellationStopsOnlyTheMatchingCall) {
  held_action = "hold";
  script("quick", bridge::BridgeReply::json(R"({"result":"done"})"));
  McpProcess p;
  p.initialize();
  p.request(5, "tools/call", call("halvane_call_action", {{"action", "hold"}}));
  // Waits until the call is parked in the bridge; cancelling sooner might stop it before a
  // transfer exists, and held_gone would never be set.
  ASSERT_TRUE(bt::poll_until([&] { return requests().size() == 1; }, std::chrono::seconds(120)));
  p.notify("notifications/cancelled", json{{"requestId", "5"}});
  // Sent after the mismatched cancellation on the same input, so by the time this call is answered
  // the process has read past that notice. If "5" had matched, the held call could be gone by now.
  p.request(6, "tools/call", call("halvane_call_action", {{"action", "quick"}}));
  auto quick = p.next_message();
  ASSERT_TRUE(quick);
  EXPECT_EQ((*quick)["id"], 6);
  EXPECT_FALSE(held_gone.load());
  // Now the id has the same JSON type as the request, so this one matches.
  p.notify("notifications/cancelled", json{{"requestId", 5}});
  // The transfer is dropped: the bridge sees its client go.
  EXPECT_TRUE(bt::poll_until([&] { return held_gone.load(); }, std::chrono::seconds(120)));
  // A ping whose answer is the very next message shows that call 5 produced nothing and that the
  // process still serves requests after a cancellation.
  p.request(7, "ping");
  auto pong = p.next_message();
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["id"], 7);
  p.close_stdin();
  EXPECT_TRUE(p.rest().empty());
  EXPECT_EQ(p.wait_exit(), 0);
}

// The same call keeps going after the client closed our output: the bridge still gets
// the request, and the process ends cleanly when its input ends.
TEST_F(ScriptedBridge, CallsStillRunAfterTheOutputIsClosed) {
  script("app.state", bridge::BridgeReply::json(R"({"result":{}})"));
  McpProcess p;
  p.initialize();
  // Closed after initialize, which needs an answer, and before the call, whose answer then has
  // nowhere to go.
  p.close_stdout();
  p.request(1, "tools/call", call("halvane_get_state", json::object()));
  // With no output to read, the bridge's own record is the only sign that the call ran.
  EXPECT_TRUE(bt::poll_until([&] { return requests().size() == 1; }, std::chrono::seconds(120)));
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.stderr_text(), "");
}

// Today's application: the agent routes are not built, and every tool that reaches
// them reports the route's own answer as a tool error.
class TodaysBridge : public ::testing::Test, public bt::BridgeServerFixture {
 protected:
  void SetUp() override {
    ::unsetenv(bridge::kBridgeTokenEnv);
    // Unlike ScriptedBridge, no router is passed in, so the fixture serves its default one.
    serve();
    ASSERT_TRUE(bridge::publish_bridge_credential());
  }
};

TEST_F(TodaysBridge, EveryToolReportsTheNotBuiltRoute) {
  struct Case {
    json params;
    std::string route;
  } cases[] = {
      {call("halvane_status", json::object()), "GET /agent/status"},
      {call("halvane_list_actions", json::object()), "POST /agent/control"},
      {call("halvane_call_action", {{"action", "app.state"}}), "POST /agent/control"},
      {call("halvane_get_state", json::object()), "POST /agent/control"},
      {call("halvane_list_sessions", json::object()), "POST /agent/control"},
      {call("halvane_execute_command", {{"target", "s"}, {"command", "ls"}}), "POST /agent/control"},
      {call("halvane_read_terminal", {{"target", "s"}}), "POST /agent/control"},
      {call("halvane_capture_screenshot", json::object()), "POST /agent/control"},
      {call("halvane_get_job", {{"jobId", "j"}}), "POST /agent/control"},
      {call("halvane_list_jobs", json::object()), "POST /agent/control"},
      {call("halvane_cancel_job", {{"jobId", "j"}}), "POST /agent/control"},
  };
  McpProcess p;
  p.initialize();
  int id = 1;
  // All calls are sent before any answer is read, so they run side by side and may finish in any
  // order.
  for (const auto& c : cases) p.request(id++, "tools/call", c.params);
  // Answers are filed by id because arrival order says nothing about which call they belong to.
  std::map<int, json> answers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto m = p.next_message();
    ASSERT_TRUE(m);
    answers[(*m)["id"].get<int>()] = (*m)["result"];
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Ids started at 1, so the answer to case 0 is under 1.
    const json& r = answers[static_cast<int>(i + 1)];
    EXPECT_EQ(r["isError"], true) << cases[i].params.dump();
    EXPECT_EQ(text_of(r), "NOT_BUILT: route " + cases[i].route + " is not built yet") << cases[i].params.dump();
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(TodaysBridge, StaleTokensAreReportedBySource) {
  // A credential file that names the bridge's port but not its token: the listener
  // cannot prove a token it does not hold.
  auto path = bridge::bridge_credential_path();
  ASSERT_TRUE(path.ok());
  // Replaces the credential that SetUp published. The port stays right, so the client does reach
  // the bridge and fails on the proof rather than on the connection.
  ASSERT_TRUE(bridge::publish_bridge_credential_file(*path.value,
                                                     bridge::bridge_credential_json("bridge-other-token", port), true)
                  .ok());
  {
    McpProcess p;
    p.initialize();
    p.request(1, "tools/call", call("halvane_get_state", json::object()));
    auto r = p.next_message();
    ASSERT_TRUE(r);
    // The text is the one for an unproven listener, not for a refused token: the exchange ends
    // before the token is sent.
    EXPECT_EQ(text_of((*r)["result"]), bridge::kBridgeUnverifiedText);
  }
}

// --- Listeners that cannot prove the token ---------------------------------------------

// A loopback listener answering every request with one scripted reply, recording the
// raw requests it received.
class RogueListener {
 public:
  // The socket is listening and port is filled in before the thread starts, so a test can publish
  // the port at once. Starting the thread in the body, not the initializer list, matters because
  // m_ and received_ are declared after thread_ and would not exist yet.
  explicit RogueListener(std::function<std::string(const std::string& request)> answer) : answer_(std::move(answer)) {
    fd_ = bt::listen_loopback(port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the flag and the shutdown wake the loop, join waits for it to end, and only
  // then is the descriptor closed. Closed earlier, its number could be reused while the thread
  // still polls it.
  ~RogueListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> received() {
    std::lock_guard g(m_);
    return received_;
  }
  std::uint16_t port = 0;

 private:
  // Serves one connection at a time and gives each a single reply, so received_ is in the order
  // the connections were accepted.
  void run() {
    while (!stop_) {
      // The poll gives up after 100 ms, so an idle listener notices stop_ soon even if no
      // connection ever comes.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Reads the request head; what a test can inspect is the request line and headers.
      std::string req = bt::read_request_head(c, std::chrono::seconds(10));
      {
        std::lock_guard g(m_);
        received_.push_back(req);
      }
      // The answer runs on this thread, so whatever a test's function shares with the test body
      // must be constant or atomic. The request is already recorded by then.
      bt::send_all(c, answer_(req));
      // Closing with a request body still unread would reset the connection under the
      // reply: let the client read it and close first.
      ::shutdown(c, SHUT_WR);
      bt::read_until_close(c, std::chrono::seconds(10));
      ::close(c);
    }
  }
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> received_;
};

// Content-Length is the body's size in bytes, so an empty body gives 0 and the client need not
// wait for the connection to close.
std::string http_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Changes ASCII letters only, whatever the locale; digits in a proof stay as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Header names ignore case, so the search runs on a lower-case copy, but the value is cut from the
// original text to keep its case, which goes into the proof. Gives an empty string when the header
// is absent.
std::string challenge_of(const std::string& request) {
  std::string lower = core::ascii_lower(request);
  auto at = lower.find("x-halvane-challenge: ");
  if (at == std::string::npos) return {};
  // 21 is the length of the header name with its colon and space.
  at += 21;
  return request.substr(at, request.find("\r\n", at) - at);
}

class Rogue : public ::testing::Test {
 protected:
  // Only names the credential file; nothing is written until publish is called, and
  // CredentialSources relies on that for its first block. The variable must be set before a client
  // process starts.
  void SetUp() override {
    ::unsetenv(bridge::kBridgeTokenEnv);
    ::setenv(bridge::kBridgeTokenFileEnv, (home.path() / "auth" / "cred.token").c_str(), 1);
  }
  // A failed assertion in here leaves this helper only; the calling test is marked as failed but
  // runs on.
  void publish(const std::string& token, std::uint16_t port) {
    ASSERT_TRUE(bridge::publish_bridge_credential_file(home.path() / "auth" / "cred.token",
                                                       bridge::bridge_credential_json(token, port), true)
                    .ok());
  }
  ::halvane::testing::TempHome home;
};

// Each row fails the proof in its own way, from no route at all to a well-formed proof made with
// the wrong token. The last row's body is valid JSON of 5002 bytes, over the 4096 its name gives.
TEST_F(Rogue, ListenersWithoutTheTokenNeverSeeIt) {
  const std::string token = "bridge-test-token-that-the-client-holds";
  struct Case {
    std::string what;
    std::function<std::string(const std::string&)> answer;
  } cases[] = {
      {"404", [](const std::string&) { return http_reply(404, ""); }},
      {"another key",
       [](const std::string& r) {
         // Uses the client's real challenge, so the reply looks right in form; only the token and
         // the port behind it are wrong.
         return http_reply(200, json{{"proof", bridge::compute_bridge_proof("bridge-wrong", 1, challenge_of(r))}}.dump());
       }},
      {"258 digits", [](const std::string&) { return http_reply(200, json{{"proof", std::string(258, 'a')}}.dump()); }},
      {"no proof member", [](const std::string&) { return http_reply(200, R"({"ok":true})"); }},
      {"not JSON", [](const std::string&) { return http_reply(200, "proof"); }},
      {"over 4096 bytes", [](const std::string&) { return http_reply(200, std::string(5000, ' ') + "{}"); }},
  };
  // One process for all: the credential file is read afresh for every call.
  McpProcess p;
  p.initialize();
  int id = 1;
  for (const auto& c : cases) {
    // A new listener on its own port for each row, so the credential must be published again
    // before the call or the client would look for the previous listener.
    RogueListener rogue(c.answer);
    publish(token, rogue.port);
    p.request(id++, "tools/call", call("halvane_call_action", {{"action", "app.state"}}));
    auto r = p.next_message();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(text_of((*r)["result"]), bridge::kBridgeUnverifiedText) << c.what;
    for (const auto& req : rogue.received()) {
      EXPECT_EQ(req.rfind("GET /auth/proof ", 0), 0u) << c.what << ": " << req;
      // Lower-cased first, as the header could be written in any case. Together with the search
      // for the token itself, this covers both the header and the secret anywhere in the request
      // head.
      EXPECT_EQ(core::ascii_lower(req).find("authorization"), std::string::npos) << c.what;
      EXPECT_EQ(req.find(token), std::string::npos) << c.what;
    }
    // Exactly one request: the client neither tries the proof again nor goes on to the control
    // route.
    EXPECT_EQ(rogue.received().size(), 1u) << c.what;
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

// A listener that does hold the token may prove it in upper-case digits; only then
// does the bearer go out.
TEST_F(Rogue, AnUpperCaseProofIsAccepted) {
  const std::string token = "bridge-test-token-that-the-client-holds";
  // The answer function needs the port, which is known only once the listener exists, so it is
  // filled in afterwards. The listener thread reads it, hence atomic.
  std::atomic<std::uint16_t> port{0};
  RogueListener listener([&](const std::string& r) {
    if (r.rfind("GET /auth/proof ", 0) == 0) {
      std::string proof = bridge::compute_bridge_proof(token, port, challenge_of(r));
      return http_reply(200, json{{"proof", upper(proof)}}.dump());
    }
    return http_reply(200, R"({"result":"hello"})");
  });
  // Must come before publish: once the file names the port a client may connect, and a proof
  // computed with port 0 would not match.
  port = listener.port;
  publish(token, listener.port);
  McpProcess p;
  p.initialize();
  p.request(1, "tools/call", call("halvane_get_state", json::object()));
  auto r = p.next_message();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["structuredContent"]["result"], "hello");
  auto got = listener.received();
  // Two requests in a fixed order: the proof without any authorization header, then the control
  // call with the bearer.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(core::ascii_lower(got[0]).find("authorization"), std::string::npos);
  EXPECT_EQ(got[1].rfind("POST /agent/control ", 0), 0u);
  EXPECT_NE(got[1].find("Bearer " + token), std::string::npos);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

// Each block starts its own process because the variables it changes are read from that process's
// environment. The blocks run in order, and the first three depend on no credential file having
// been written yet.
TEST_F(Rogue, CredentialSources) {
  auto answer_of = [](McpProcess& p) {
    p.request(1, "tools/call", call("halvane_get_state", json::object()));
    auto r = p.next_message();
    return r ? text_of((*r)["result"]) : std::string("<no answer>");
  };
  {
    McpProcess p;  // no credential file
    p.initialize();
    EXPECT_EQ(answer_of(p), bridge::kAuthFileUnavailableText);
  }
  {
    ::setenv(bridge::kBridgeTokenFileEnv, "relative/cred.token", 1);
    // A relative path is refused as a path, with a text of its own, rather than reported as a file
    // that cannot be read.
    McpProcess p;
    p.initialize();
    EXPECT_EQ(answer_of(p), bridge::kAuthPathUnavailableText);
    ::setenv(bridge::kBridgeTokenFileEnv, (home.path() / "auth" / "cred.token").c_str(), 1);
  }
  {
    ::setenv(bridge::kBridgeTokenEnv, "   ", 1);  // blank: ignored
    McpProcess p;
    p.initialize();
    // The same text as with no variable at all, which shows that the blank token was passed over
    // and the file looked for instead.
    EXPECT_EQ(answer_of(p), bridge::kAuthFileUnavailableText);
  }
  {
    // Nothing listens on the named port: nothing can have been sent.
    std::uint16_t port = ::halvane::testing::free_tcp_port();
    ::unsetenv(bridge::kBridgeTokenEnv);
    // The file is now valid, so the failure moves on from the credential to the connection.
    publish("bridge-some-token", port);
    McpProcess p;
    p.initialize();
    EXPECT_EQ(answer_of(p), bridge::kAppNotReachableText);
  }
}

// An explicit environment token replaces the file's; a 401 then blames it.
TEST_F(Rogue, UnauthorizedNamesTheTokenSource) {
  const std::string file_token = "bridge-file-token", env_token = "bridge-env-token";
  std::atomic<std::uint16_t> port{0};
  // Chooses which token the listener proves, so one listener can play both halves of the test.
  std::atomic<bool> env_holds{false};
  RogueListener listener([&](const std::string& r) {
    // The listener proves the token the client holds and still refuses the call, so the client
    // gets past the proof and meets the 401.
    const std::string& proving = env_holds ? env_token : file_token;
    if (r.rfind("GET /auth/proof ", 0) == 0)
      return http_reply(200, json{{"proof", bridge::compute_bridge_proof(proving, port, challenge_of(r))}}.dump());
    return std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\nConnection: close\r\n\r\nUnauthorized");
  });
  port = listener.port;
  publish(file_token, listener.port);
  {
    McpProcess p;
    p.initialize();
    p.request(1, "tools/call", call("halvane_list_jobs", json::object()));
    auto r = p.next_message();
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of((*r)["result"]), kAuthFileMismatchText);
  }
  // Switched before the second process starts; otherwise the listener would prove the file's token
  // to a client that now holds the other one, and the call would end as unverified. The file stays
  // in place, and the client still learns the port from it.
  env_holds = true;
  ::setenv(bridge::kBridgeTokenEnv, ("  " + env_token + " ").c_str(), 1);
  {
    McpProcess p;
    p.initialize();
    p.request(1, "tools/call", call("halvane_list_jobs", json::object()));
    auto r = p.next_message();
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of((*r)["result"]), kAuthEnvMismatchText);
    auto got = listener.received();
    ASSERT_FALSE(got.empty());
    // The variable was set with spaces around the token. The line end right after it shows that
    // they were trimmed before the header was built.
    EXPECT_NE(got.back().find("Bearer " + env_token + "\r\n"), std::string::npos);
  }
  ::unsetenv(bridge::kBridgeTokenEnv);
}

}  // namespace
}  // namespace halvane::mcp
