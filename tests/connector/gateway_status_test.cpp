// The gateway status commands, answered from the connector's state.

#include "app/command_call.h"
#include "connector/commands.h"
#include "connector/config.h"
#include "connector/gateway_status.h"
#include "connector/lifecycle_state.h"
#include "connector/state.h"

#include <gtest/gtest.h>

namespace halvane::connector {
namespace {

using nlohmann::json;

// Runs the two gateway status commands through a command harness over a connector state that the
// tests fill in by hand, so no gateway or connection takes part. Each case first writes a status
// and a configuration with set(), then calls a command and compares its answer with literal JSON.
// Answers are compared twice where member order matters: once as parsed values and once as the
// start of the raw text. This constant is the whole answer expected whenever the status is not
// connected.
const json kNotConnected = json::parse(R"({"installed":true,"gatewayReady":false,"chatCompletionsEnabled":false,)"
                                       R"("available":false,"endpoint":null,"agentId":"dev","model":null,"agents":[],)"
                                       R"("configPath":null,"message":"Gateway에 연결되어 있지 않습니다. )"
                                       R"(Settings → Gateway에서 연결해 주세요."})");

ipc::CommandTable connector_commands() {
  ipc::CommandTable table;
  register_connector_commands(table);
  return table;
}

class GatewayStatus : public ::testing::Test {
 protected:
  halvane::testing::CommandHarness commands{connector_commands()};
  // The fixture keeps a pointer to the same state the commands look up, so a write through
  // connector shows in the next call.
  std::shared_ptr<ConnectorAppState> connector =
      commands.states.add(create_connector_app_state(), "ConnectorAppState");

  GatewayStatus() {
    commands.states.add(std::make_shared<OpenClawGatewayLifecycleState>(), "OpenClawGatewayLifecycleState");
  }
  // Replaces both status and configuration, so nothing carries over from the case before. An
  // absent url removes the configuration altogether, while an empty one leaves a configuration
  // whose gateway_url is empty.
  void set(const std::string& status, std::optional<std::string> url) {
    connector->status->value.status = status;
    if (url) {
      auto config = std::make_shared<ConnectorConfig>();
      config->gateway_url = *url;
      connector->config->value = config;
    } else {
      connector->config->value = nullptr;
    }
  }
};

TEST_F(GatewayStatus, NotConnectedInEveryOtherState) {
  // A usable URL is set in all four states, so the null endpoint must come from the status and not
  // from a lack of configuration.
  for (const std::string status : {"disconnected", "connecting", "reconnecting", "error"}) {
    set(status, "wss://gw.example:443/");
    for (const char* command : {"get_openclaw_status", "start_openclaw_gateway"}) {
      auto r = commands.call(command);
      ASSERT_TRUE(r.ok) << r.text;
      EXPECT_EQ(r.json(), kNotConnected) << status << " " << command;
      // nlohmann::json sorts object members, so the comparison above cannot see their order; the
      // raw text does.
      EXPECT_TRUE(r.text.starts_with(R"({"installed":true,"gatewayReady":false,"chatCompletionsEnabled":false,)"
                                     R"("available":false,"endpoint":null,"agentId":"dev","model":null,)"
                                     R"("agents":[],"configPath":null,"message":)"))
          << r.text;
    }
  }
}

TEST_F(GatewayStatus, ConnectedNamesTheHttpEndpointAndTheFourAgents) {
  struct Case {
    std::optional<std::string> url;
    std::string endpoint;
  } cases[] = {
      {"wss://gw.example:8443/", "https://gw.example:8443/v1"},
      {"ws://10.0.0.1:18789", "http://10.0.0.1:18789/v1"},
      {"wss://gw.example///", "https://gw.example/v1"},
      {"https://already.example/", "https://already.example/v1"},
      {"", "/v1"},
      {std::nullopt, "/v1"},
  };
  for (const auto& c : cases) {
    set("connected", c.url);
    auto r = commands.call("get_openclaw_status");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.json()["endpoint"], c.endpoint) << c.url.value_or("<none>");
  }
  // The last case of the loop removed the configuration, which is why the endpoint expected below
  // is /v1 alone.
  auto r = commands.call("start_openclaw_gateway");
  ASSERT_TRUE(r.ok) << r.text;
  auto agent = [](const char* id, const char* name, const char* model, bool is_default) {
    return json{{"id", id}, {"name", name}, {"model", model}, {"isDefault", is_default}};
  };
  json expected = json::parse(R"({"installed":true,"gatewayReady":true,"chatCompletionsEnabled":true,)"
                              R"("available":true,"endpoint":"/v1","agentId":"dev-analysis",)"
                              R"("model":"openai-codex/gpt-5.5","agents":[],"configPath":null,)"
                              R"("message":"Remote Gateway connected"})");
  // The braces make an array of four objects, and array order counts in the comparison. The
  // default agent's id and model are also the agentId and model at the top level.
  expected["agents"] = {
      agent("dev-analysis", "GPT-5.5 Thinking (Analysis)", "openai-codex/gpt-5.5", true),
      agent("dev-live", "GPT-5.5 Thinking (Live)", "openai-codex/gpt-5.5", false),
      agent("dev-analysis-pro", "GPT-5.5 Pro Thinking (Analysis)", "openai-codex/gpt-5.5-pro", false),
      agent("dev-live-pro", "GPT-5.5 Pro Thinking (Live)", "openai-codex/gpt-5.5-pro", false)};
  EXPECT_EQ(r.json(), expected);
  // Members in the order of the records.
  EXPECT_TRUE(r.text.starts_with(R"({"installed":true,"gatewayReady":true,"chatCompletionsEnabled":true,)"
                                 R"("available":true,"endpoint":"/v1","agentId":"dev-analysis",)"
                                 R"("model":"openai-codex/gpt-5.5","agents":[{"id":"dev-analysis","name":)"))
      << r.text;
  // Starting the gateway reports on the connection without changing its status.
  EXPECT_EQ(connector->status->value.status, "connected");
}

}  // namespace
}  // namespace halvane::connector
