// The real `halvane mcp` against the bridge serving the application's own agent-control
// routes, with a scripted front end answering the agent requests through the real
// resolve command: a tool call travels to the front end and its answer comes back as
// the tool's result, and the routes' refusals come back as tool errors.

#include "agent/agent_fixture.h"
#include "agent/routes.h"
#include "bridge/exec_routes.h"
#include "support/run_on.h"
#include "mcp/mcp_process.h"

#include <gtest/gtest.h>

#include <set>

namespace halvane::mcp {
namespace {

using nlohmann::json;
using testing::McpProcess;

json call(const std::string& name, const json& arguments) { return {{"name", name}, {"arguments", arguments}}; }

class RealAgentRoutes : public agent::testing::AgentFixture {
 protected:
  void SetUp() override {
    ::unsetenv(bridge::kBridgeTokenEnv);
    ASSERT_TRUE(bridge::publish_bridge_credential());
  }

  // Sends one tool call and returns its result.
  json tool(McpProcess& p, int id, const json& params) {
    p.request(id, "tools/call", params);
    auto r = p.next_message();
    if (!r) return json("<no answer>");
    EXPECT_EQ((*r)["id"], id);
    return (*r)["result"];
  }
};

TEST_F(RealAgentRoutes, AToolCallIsAnsweredByTheFrontEnd) {
  enable();
  McpProcess p;
  p.initialize();
  p.request(1, "tools/list");
  auto list = p.next_message();
  ASSERT_TRUE(list);
  std::set<std::string> names;
  for (const auto& t : (*list)["result"]["tools"]) names.insert(t["name"].get<std::string>());
  EXPECT_TRUE(names.count("halvane_call_action")) << list->dump().substr(0, 300);
  EXPECT_TRUE(names.count("halvane_get_state"));

  json status = tool(p, 2, call("halvane_status", json::object()));
  EXPECT_FALSE(status.contains("isError")) << status.dump();
  EXPECT_EQ(status["structuredContent"]["result"]["enabled"], true);
  EXPECT_EQ(status["structuredContent"]["result"]["version"], "2.5.11");

  struct Case {
    const char* what;
    json params;
    std::string action;  // what the front end is asked to do
    json arguments;
    json result;        // the front end's answer
    std::string error;  // or its error
    json expected;      // the tool result
  } cases[] = {
      {"a read", call("halvane_get_state", json::object()), "app.state", json::object(), {{"screen", "main"}}, "",
       {{"content", {{{"type", "text"}, {"text", R"({"screen":"main"})"}}}},
        {"structuredContent", {{"result", {{"screen", "main"}}}}}}},
      {"secrets in the answer",
       call("halvane_call_action", {{"action", "load_ssh_defaults"}, {"timeoutMs", 60000}}), "load_ssh_defaults",
       json::object(), {{"username", "centos"}, {"password", "hunter2"}}, "",
       {{"content", {{{"type", "text"}, {"text", R"({"password":"[REDACTED]","username":"centos"})"}}}},
        {"structuredContent", {{"result", {{"password", "[REDACTED]"}, {"username", "centos"}}}}}}},
      {"the front end's error", call("halvane_call_action", {{"action", "ui.click"}, {"arguments", {{"x", 1}}}}),
       "ui.click", {{"x", 1}}, 1, "Missing arguments.selector",
       {{"content", {{{"type", "text"}, {"text", "Missing arguments.selector"}}}}, {"isError", true}}},
  };
  int id = 3;
  std::size_t n = 0;
  for (const auto& c : cases) {
    p.request(id, "tools/call", c.params);
    auto request_id = wait_request(++n);
    ASSERT_FALSE(request_id.empty()) << c.what;
    auto event = requests()[n - 1].payload;
    EXPECT_EQ(event["action"], c.action) << c.what;
    EXPECT_EQ(event["arguments"], c.arguments) << c.what;
    json answer_params = {{"requestId", request_id}, {"result", c.result}};
    if (!c.error.empty()) answer_params["error"] = c.error;
    ASSERT_TRUE(harness.call("resolve_agent_control_request", answer_params).ok) << c.what;
    auto r = p.next_message();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ((*r)["id"], id) << c.what;
    EXPECT_EQ((*r)["result"], c.expected) << c.what;
    ++id;
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

// The routes' own refusals reach the client as tool errors with their text, and the
// front end is never asked.
TEST_F(RealAgentRoutes, RefusalsComeBackAsToolErrors) {
  McpProcess p;
  p.initialize();
  json status = tool(p, 1, call("halvane_status", json::object()));
  EXPECT_FALSE(status.contains("isError")) << status.dump();
  EXPECT_EQ(status["structuredContent"]["result"]["enabled"], false);

  auto error = [](const std::string& text) {
    return json{{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", true}};
  };
  EXPECT_EQ(tool(p, 2, call("halvane_get_state", json::object())), error(agent::kEnableMcpText));
  EXPECT_EQ(tool(p, 3, call("halvane_call_action", {{"action", "load_ssh_defaults"}})), error(agent::kEnableMcpText));

  enable();
  EXPECT_EQ(tool(p, 4, call("halvane_call_action", {{"action", "set_agent_control_enabled"}})),
            error(agent::unknown_action_text("set_agent_control_enabled")));
  enable(false);
  EXPECT_EQ(tool(p, 5, call("halvane_get_state", json::object())), error(agent::kEnableMcpText));
  EXPECT_TRUE(requests().empty());
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

// The MCP tool that types a command into the operator's terminal: a read-only command
// reaches the front end at once; a change waits in the bridge's command dialog, and a
// refusal there ends the tool call without the front end ever hearing of it.
TEST_F(RealAgentRoutes, ACommandToolChangesNothingUntilTheOperatorApproves) {
  enable();
  McpProcess p;
  p.initialize();
  p.request(1, "tools/call", call("halvane_execute_command", {{"target", "s1"}, {"command", "uname -a"}}));
  auto first = wait_request(1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(requests()[0].payload["commandGate"]["approval"], "notNeeded");
  ASSERT_TRUE(harness.call("resolve_agent_control_request", {{"requestId", first}, {"result", "Linux"}}).ok);
  ASSERT_TRUE(p.next_message());

  for (const char* command : {"touch /tmp/halvane-mcp-x", "mkdir -p /tmp/halvane-mcp-d"}) {
    std::size_t before = recorder.count(bridge::kApprovalRequestEvent);
    p.request(2, "tools/call", call("halvane_execute_command", {{"target", "s1"}, {"command", command}}));
    ASSERT_TRUE(recorder.wait_count(bridge::kApprovalRequestEvent, before + 1)) << command;
    auto prompt = recorder.named(bridge::kApprovalRequestEvent).back().payload;
    EXPECT_EQ(prompt["command"], command);
    EXPECT_EQ(requests().size(), 1u) << command << " reached the front end before the operator answered";
    auto decided = halvane::testing::run_on(
        rt, bridge::resolve_openclaw_bridge_approval(*state, prompt["requestId"].get<std::string>(), false));
    ASSERT_TRUE(decided.ok());
    auto r = p.next_message();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"]["isError"], true) << r->dump();
    EXPECT_EQ((*r)["result"]["content"][0]["text"], "Command approval was denied");
    EXPECT_EQ(requests().size(), 1u) << command;
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace halvane::mcp
