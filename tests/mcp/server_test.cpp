// The real `halvane mcp` over pipes: the protocol's housekeeping, its errors, the input
// limit and the end of input. Tool calls here find no running application (no
// credential file), which every call answers as a tool error.

#include "bridge/bridge_auth.h"
#include "mcp/mcp_process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace halvane::mcp {
namespace {

using testing::McpProcess;
using nlohmann::json;

// Tests start without bridge settings from the calling shell. `home` is a member, so it is built
// before SetUp runs and outlives the test body, including every McpProcess declared there.
class McpServer : public ::testing::Test {
 protected:
  // McpProcess hands this process's environ to the child at spawn, so the variables must be gone
  // before a test constructs one; clearing them later would not reach the server.
  void SetUp() override {
    ::unsetenv(bridge::kBridgeTokenEnv);
    ::unsetenv(bridge::kBridgeTokenFileEnv);
  }
  ::halvane::testing::TempHome home;
};

// Builds the whole reply rather than just the code, so a comparison also fails on a missing or
// extra member. `id` is json because it must echo numbers, strings, booleans, objects and null
// (passed as nullptr).
json error_of(int code, const std::string& message, const json& id) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

TEST_F(McpServer, InitializeAnswersTheKnownVersionsAndDefaultsTheRest) {
  struct Case {
    std::optional<json> params;
    std::string version;
  } cases[] = {
      {json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {json{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {json{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {json{{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
      {json{{"protocolVersion", "2026-01-01"}}, "2025-06-18"},
      {json{{"protocolVersion", 20250326}}, "2025-06-18"},
      {std::nullopt, "2025-06-18"},
      {json::array(), "2025-06-18"},
  };
  // One process takes all eight requests in turn, so this also pins that a repeated initialize is
  // answered afresh and not refused.
  McpProcess p;
  int id = 1;
  for (const auto& c : cases) {
    p.request(id, "initialize", c.params);
    auto r = p.next_message();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["id"], id);
    // A reply without "result" fails here as a mismatch and does not crash: operator[] on this
    // non-const json adds an absent key as null.
    EXPECT_EQ((*r)["result"]["protocolVersion"], c.version) << (c.params ? c.params->dump() : "no params");
    // The outer parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((*r)["result"]["capabilities"], (json{{"tools", json::object()}}));
    EXPECT_EQ((*r)["result"]["serverInfo"], (json{{"name", "halvane"}, {"version", "2.5.11"}}));
    // rfind with start 0 can match only at position 0, so this is a prefix test; the text after
    // the first sentence may change freely.
    EXPECT_EQ((*r)["result"]["instructions"].get<std::string>().rfind("Control the running Halvane app.", 0), 0u);
    ++id;
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.stderr_text(), "");
}

// Each line is answered (or not) in order, so a ping after a silent line shows it
// stayed silent.
TEST_F(McpServer, EnvelopesAndMethodsGetTheirErrors) {
  // The envelope is judged before the handshake: id 4 without "jsonrpc" gets -32600, while a valid
  // unknown method still gets -32000. The initialize sent without an id is silent and does not
  // count as the handshake, since the tools/call with id 3 after it is still refused.
  struct Case {
    std::string line;
    std::optional<json> answer;  // nothing: no answer at all
  } before_init[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", error_of(-32000, "Initialize first", 1)},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", json{{"jsonrpc", "2.0"}, {"id", "a"}, {"result", json::object()}}},
      {R"({"jsonrpc":"2.0","id":2,"method":"no/such"})", error_of(-32000, "Initialize first", 2)},
      {R"({"jsonrpc":"2.0","method":"initialize"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"halvane_status"}})",
       error_of(-32000, "Initialize first", 3)},
      {"", error_of(-32700, "Parse error", nullptr)},
      {"   \t", error_of(-32700, "Parse error", nullptr)},
      {"{\"jsonrpc\":", error_of(-32700, "Parse error", nullptr)},
      {"[]", error_of(-32600, "Invalid Request", nullptr)},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", error_of(-32600, "Invalid Request", nullptr)},
      {R"({"id":4,"method":"ping"})", error_of(-32600, "Invalid Request", 4)},
      {R"({"jsonrpc":"2.0 ","id":5,"method":"ping"})", error_of(-32600, "Invalid Request", 5)},
      {R"({"jsonrpc":"2.0","id":6,"method":""})", error_of(-32600, "Invalid Request", 6)},
      {R"({"jsonrpc":"2.0","id":7,"method":7})", error_of(-32600, "Invalid Request", 7)},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", error_of(-32600, "Invalid Request", true)},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", error_of(-32600, "Invalid Request", json{{"a", 1}})},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"result", json::object()}}},
      {R"({"jsonrpc":"2.0","id":8,"method":"notifications/cancelled","params":{"requestId":8}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"tools/list"})", std::nullopt},
  };
  McpProcess p;
  // Probe ids run from 1000 to 1018 over the 19 cases, clear of the ids used in the table.
  int probe = 1000;
  for (const auto& c : before_init) {
    p.send_raw(c.line + "\n");
    // The ping goes out without waiting for the first answer. If a line that should stay silent
    // were answered, that answer would arrive first and fail the id check below.
    p.request(probe, "ping");
    if (c.answer) {
      auto r = p.next_message();
      ASSERT_TRUE(r) << c.line;
      EXPECT_EQ(*r, *c.answer) << c.line;
    }
    auto pong = p.next_message();
    ASSERT_TRUE(pong) << c.line;
    EXPECT_EQ((*pong)["id"], probe) << c.line << " was answered: " << pong->dump();
    ++probe;
  }
  // From here on the unknown method that gave -32000 in the table must give -32601.
  p.initialize();
  p.request(9, "no/such");
  EXPECT_EQ(p.next_message(), error_of(-32601, "Method not found", 9));
  p.request("7", "no/such");
  // Read as raw text because comparing parsed objects would hide the member order. The id is the
  // string "7", which must not come back as the number 7.
  auto quoted = p.next_line();
  // Members in ascending key order, the id as it came.
  EXPECT_EQ(quoted, R"({"error":{"code":-32601,"message":"Method not found"},"id":"7","jsonrpc":"2.0"})");
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

// One line nested 200,000 deep (about 400 KB, under the line limit) overflows the stack
// of whoever copies or prints the parsed value; wherever the depth sits, the line is a
// parse error and the next line is served.
TEST_F(McpServer, DeeplyNestedLinesAreParseErrorsAndServingGoesOn) {
  // 400,000 bytes in all, so the 1,048,576-byte line limit cannot be what rejects the line.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  // `where` labels the failures, so that they do not print hundreds of kilobytes of brackets.
  struct Case {
    const char* where;
    std::string line;
  } cases[] = {
      {"params", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"halvane_status","arguments":)" +
                     deep + "}}"},
      {"id", R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"ping"})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + deep + "}}"},
      {"objects", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":)" + [] {
         std::string s;
         // Each opener is 5 bytes, so this value takes 500,000 + 1 + 100,000 = 600,001 bytes,
         // again under the line limit.
         for (int i = 0; i < 100'000; ++i) s += "{\"a\":";
         return s + "1" + std::string(100'000, '}');
       }() + "}"},
  };
  McpProcess p;
  p.initialize();
  int probe = 100;
  for (const auto& c : cases) {
    p.send_raw(c.line + "\n");
    auto r = p.next_message();
    ASSERT_TRUE(r) << c.where << ": no answer (the process ended?)";
    // All four cases share this answer. The line never becomes a message, so id 1 is not echoed,
    // and even the notification, silent when well-formed, is answered with a null id.
    EXPECT_EQ(*r, error_of(-32700, "Parse error", nullptr)) << c.where;
    p.request(probe, "ping");
    auto pong = p.next_message();
    ASSERT_TRUE(pong) << c.where;
    EXPECT_EQ((*pong)["id"], probe) << c.where;
    ++probe;
  }
  p.close_stdin();
  // A stack overflow would show here too: wait_exit reports death by a signal as 128 plus its
  // number, 139 for SIGSEGV on Linux.
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(McpServer, ListsElevenToolsWithTheirSchemas) {
  McpProcess p;
  p.initialize();
  p.request(1, "tools/list");
  auto r = p.next_message();
  ASSERT_TRUE(r);
  // A reference into `r`, which must stay alive and unchanged while `tools` is used.
  const json& tools = (*r)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"halvane_status", "halvane_list_actions", "halvane_call_action",
                                             "halvane_get_state", "halvane_list_sessions", "halvane_execute_command",
                                             "halvane_read_terminal", "halvane_capture_screenshot", "halvane_get_job",
                                             "halvane_list_jobs", "halvane_cancel_job"}));
  // The names above are compared as a vector, so their order counts; the writers are a set, so
  // theirs does not.
  std::set<std::string> writers;
  for (const auto& t : tools) {
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(t["annotations"]["openWorldHint"], false);
    if (!t["annotations"]["readOnlyHint"].get<bool>()) writers.insert(t["name"]);
  }
  EXPECT_EQ(writers, (std::set<std::string>{"halvane_call_action", "halvane_execute_command", "halvane_cancel_job"}));
  // Indexes count from 0 in the list checked above: 5 is halvane_execute_command and 2 is
  // halvane_call_action. Inserting a tool before them shifts both.
  const json& exec = tools[5]["inputSchema"];
  // Two bare strings in braces make a JSON array; only a list of pairs becomes an object.
  EXPECT_EQ(exec["required"], (json{"target", "command"}));
  EXPECT_EQ(exec["properties"]["command"], (json{{"type", "string"}, {"minLength", 1}, {"maxLength", 16384}}));
  EXPECT_EQ(exec["properties"]["completionMode"]["enum"], (json{"posix", "raw"}));
  EXPECT_EQ(exec["properties"]["target"]["description"], "Exact sessionId or tabId from list_sessions");
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["timeoutMs"],
            (json{{"type", "integer"}, {"minimum", 1000}, {"maximum", 300000}}));
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

// A line may be 1 MiB with its newline; one byte more ends the process at once.
TEST_F(McpServer, InputLineLimit) {
  {
    McpProcess p;
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
    const std::string tail = "\"}}\n";
    // The head is 57 bytes and the tail 4, newline included, so 1,048,515 x's fill the line to
    // exactly 1,048,576.
    line += std::string(1'048'576 - line.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(line.size(), 1'048'576u);
    p.send_raw(line);
    auto r = p.next_message();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["id"], 1);
    // One byte more: no answer, exit code 1 and the one line on standard error.
    line.insert(line.size() - tail.size(), "x");
    // The extra x sits inside the pad string, so the line is still valid JSON and only its length,
    // 1,048,577, can be refused.
    p.send_raw(line);
    // Standard input is still open here, so the exit comes from the long line and not from the end
    // of input.
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.stderr_text(), "MCP input exceeds 1 MiB\n");
    EXPECT_EQ(p.next_line(std::chrono::seconds(5)), std::nullopt);
  }
}

TEST_F(McpServer, LastLineWithoutNewlineIsAnsweredBeforeTheExit) {
  McpProcess p;
  p.initialize();
  p.request(1, "tools/call", json{{"name", "halvane_status"}});
  p.send_raw(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  p.close_stdin();
  // Keyed by id because the tool call and the ping may be answered in either order. The reply to
  // initialize was already consumed, which leaves two.
  std::map<int, json> answers;
  // rest() reads until the output ends, so answers written just before the exit are still
  // collected; wait_exit then only has to fetch the code.
  for (const auto& m : p.rest()) answers[m["id"].get<int>()] = m;
  EXPECT_EQ(p.wait_exit(), 0);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[2]["result"], json::object());
  // The running tool call answered before the exit: no application is running.
  EXPECT_EQ(answers[1]["result"]["isError"], true);
  EXPECT_EQ(answers[1]["result"]["content"][0]["text"], bridge::kAuthFileUnavailableText);
}

// With our output closed by the client the server keeps reading; it ends when its
// input ends, with code 0 and nothing on standard error.
TEST_F(McpServer, ClosedOutputIsIgnoredUntilInputEnds) {
  McpProcess p;
  p.initialize();
  p.close_stdout();
  // Odd ids send 25 pings and even ids 25 tool lists, so the server has many replies to write to a
  // pipe that no longer has a reader.
  for (int i = 0; i < 50; ++i) p.request(i, i % 2 ? "ping" : "tools/list");
  p.request(99, "tools/call", json{{"name", "halvane_get_state"}});
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.stderr_text(), "");
}

}  // namespace
}  // namespace halvane::mcp
