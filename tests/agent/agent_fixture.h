#pragma once
// The real bridge with the agent-control routes, the agent commands behind a real
// dispatcher, and a scripted front end: it hears every event and answers the agent
// requests it is told to, through resolve_agent_control_request as the window does.

#include "agent/commands.h"
#include "agent/routes.h"
#include "agent/state.h"
#include "app/command_call.h"
#include "bridge/bridge_fixture.h"
#include "rdp/input_broker.h"
#include "support/event_recorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>

namespace halvane::agent::testing {

using bridge::testing::RawReply;
using bridge::testing::RawRequest;

inline ipc::CommandTable agent_table() {
  ipc::CommandTable t;
  register_agent_commands(t);
  return t;
}

// The harness is a base ahead of the bridge so that it outlives the bridge's runtime,
// whose handlers emit into its hub.
struct HarnessHolder {
  halvane::testing::CommandHarness harness{agent_table()};
  halvane::testing::EventRecorder recorder;
  std::shared_ptr<rdp::InputBroker> broker = std::make_shared<rdp::InputBroker>(false);
  std::shared_ptr<AgentRdpState> rdp_state = std::make_shared<AgentRdpState>();
};

class AgentFixture : public ::testing::Test, public HarnessHolder, public bridge::testing::BridgeServerFixture {
 protected:
  AgentFixture() {
    harness.states.add(control, "AgentControlState");
    harness.states.add(broker, "InputBroker");
    harness.states.add(rdp_state, "AgentRdpState");
    recorder.attach(harness.events);
    context.events = &harness.events;
    serve(bridge::build_bridge_router(context, bridge::RouterOptions{.terminal_routes = false,
                                                                     .agent_routes = agent_bridge_routes("2.5.11")}));
  }

  void enable(bool on = true) { ASSERT_TRUE(harness.call("set_agent_control_enabled", {{"enabled", on}}).ok); }

  RawReply post(const nlohmann::json& body, std::map<std::string, std::string> extra = {}) {
    return post_text(body.dump(), std::move(extra));
  }
  RawReply post_text(std::string body, std::map<std::string, std::string> extra = {}) {
    RawRequest q;
    q.method = "POST";
    q.path = "/agent/control";
    q.headers = {{"Authorization", bridge::testing::bearer()}, {"Content-Type", "application/json"}};
    for (auto& [k, v] : extra) q.headers[k] = v;
    q.body = std::move(body);
    return bridge::testing::raw_http(port, q);
  }
  std::future<RawReply> post_async(nlohmann::json body) {
    return std::async(std::launch::async, [this, body] { return post(body); });
  }
  RawReply get(const std::string& path) {
    RawRequest q;
    q.path = path;
    q.headers = {{"Authorization", bridge::testing::bearer()}};
    return bridge::testing::raw_http(port, q);
  }

  // The agent requests the front end has heard so far.
  std::vector<halvane::testing::EventRecorder::Event> requests() { return recorder.named("agent-control-request"); }
  // Waits for the n-th request (1-based) and answers its id.
  std::string wait_request(std::size_t n) {
    EXPECT_TRUE(recorder.wait_count("agent-control-request", n));
    auto all = requests();
    return all.size() >= n ? all[n - 1].payload.at("requestId").get<std::string>() : std::string();
  }
  halvane::testing::CallAnswer answer(const std::string& id, nlohmann::json result) {
    return harness.call("resolve_agent_control_request", {{"requestId", id}, {"result", std::move(result)}});
  }
};

}  // namespace halvane::agent::testing
