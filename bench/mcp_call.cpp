// One MCP tool call through the real `halvane mcp` and the bridge's agent-control
// routes to a front end that answers at once, against a direct POST /agent/control of
// the same action on a fresh connection, in the same run. Prints the medians of each
// and the ratio of the tool call to the direct request.
//
//   bench_mcp_call [calls per round, default 200] [rounds, default 5]

#include "agent/commands.h"
#include "agent/routes.h"
#include "agent/state.h"
#include "bridge_fixture.h"
#include "ipc/dispatcher.h"
#include "ipc/state_registry.h"
#include "mcp/mcp_process.h"
#include "process_timing.h"
#include "rdp/input_broker.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace halvane;
using nlohmann::json;
namespace bt = bridge::testing;

namespace {

ipc::CommandTable agent_table() {
  ipc::CommandTable t;
  agent::register_agent_commands(t);
  return t;
}

// The application's command side: the agent commands behind a real dispatcher, and a
// front end thread that answers every agent request as soon as it hears it.
struct App {
  core::Runtime runtime{2, 4};
  ipc::StateRegistry states;
  core::EventHub events;
  std::unique_ptr<ipc::Dispatcher> dispatcher;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> waiting;
  bool stop = false;
  std::thread front_end;

  App() {
    dispatcher = std::make_unique<ipc::Dispatcher>(agent_table(), ipc::Services{&runtime, &states, &events});
    events.add_listener([this](const std::string& name, const json& payload) {
      if (name != "agent-control-request") return;
      std::lock_guard g(m);
      waiting.push_back(payload.at("requestId").get<std::string>());
      cv.notify_one();
    });
    front_end = std::thread([this] {
      for (;;) {
        std::string id;
        {
          std::unique_lock g(m);
          cv.wait(g, [&] { return stop || !waiting.empty(); });
          if (stop) return;
          id = std::move(waiting.front());
          waiting.pop_front();
        }
        call("resolve_agent_control_request", {{"requestId", id}, {"result", {{"screen", "main"}}}});
      }
    });
  }
  ~App() {
    {
      std::lock_guard g(m);
      stop = true;
      cv.notify_one();
    }
    front_end.join();
    runtime.shutdown(std::chrono::seconds(10));
  }

  // Calls one command and waits for its answer; false when it failed.
  bool call(const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<bool>>();
    ipc::Call c;
    c.name = name;
    c.payload = ipc::Payload::object(std::move(args));
    c.window.label = "main";
    c.reply = ipc::Reply([promise](bool ok, std::string) { promise->set_value(ok); });
    auto answered = promise->get_future();
    if (!dispatcher->dispatch_command(std::move(c))) return false;
    return answered.get();
  }
};

// The app ahead of the bridge, so that it outlives the bridge's runtime, whose handlers
// emit into its hub.
struct AppHolder {
  App app;
};

struct Bench : AppHolder, bt::BridgeServerFixture {
  std::shared_ptr<rdp::InputBroker> broker = std::make_shared<rdp::InputBroker>(false);
  std::shared_ptr<agent::AgentRdpState> rdp_state = std::make_shared<agent::AgentRdpState>();

  Bench() {
    app.states.add(control, "AgentControlState");
    app.states.add(broker, "InputBroker");
    app.states.add(rdp_state, "AgentRdpState");
    context.events = &app.events;
    serve(bridge::build_bridge_router(
        context, bridge::RouterOptions{.terminal_routes = false, .agent_routes = agent::agent_bridge_routes("bench")}));
    ::unsetenv(bridge::kBridgeTokenEnv);
    if (!bridge::publish_bridge_credential()) throw std::runtime_error("cannot publish the bridge credential");
    if (!app.call("set_agent_control_enabled", {{"enabled", true}})) throw std::runtime_error("cannot enable control");
  }

  // One direct POST /agent/control of app.state on a fresh connection.
  void direct() {
    bt::RawRequest q;
    q.method = "POST";
    q.path = "/agent/control";
    q.headers = {{"Authorization", bt::bearer()}, {"Content-Type", "application/json"}};
    q.body = R"({"action":"app.state","arguments":{}})";
    auto r = bt::raw_http(port, q);
    if (r.status != 200 || r.body != R"({"result":{"screen":"main"}})")
      throw std::runtime_error("direct request answered " + std::to_string(r.status) + ": " + r.body);
  }
};

double micros(bench::Clock::time_point t) { return bench::seconds_since(t) * 1e6; }

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (calls < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_mcp_call [calls per round] [rounds]\n");
    return 2;
  }
  Bench b;
  mcp::testing::McpProcess p;
  p.initialize();
  const json params = {{"name", "halvane_get_state"}, {"arguments", json::object()}};
  const json expected = {{"content", {{{"type", "text"}, {"text", R"({"screen":"main"})"}}}},
                         {"structuredContent", {{"result", {{"screen", "main"}}}}}};
  int id = 1;
  auto tool_call = [&] {
    p.request(id, "tools/call", params);
    auto r = p.next_message();
    if (!r || (*r)["id"] != id || (*r)["result"] != expected)
      throw std::runtime_error("tool call answered " + (r ? r->dump() : std::string("nothing")));
    ++id;
  };
  // Warm-up: the MCP process's first call and the bridge's first connections.
  for (int i = 0; i < 20; ++i) {
    tool_call();
    b.direct();
  }
  std::vector<double> mcp_us, direct_us, round_ratios;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> m, d;
    for (int i = 0; i < calls; ++i) {
      // Alternate which goes first, so neither always follows the other.
      auto one = [&](bool tool) {
        auto t = bench::Clock::now();
        if (tool)
          tool_call();
        else
          b.direct();
        (tool ? m : d).push_back(micros(t));
      };
      one(i % 2 == 0);
      one(i % 2 != 0);
    }
    double mm = bench::median(m), dm = bench::median(d);
    std::printf("round %d: tool call %8.1f us, direct POST %8.1f us, ratio %.2fx\n", r + 1, mm, dm, mm / dm);
    round_ratios.push_back(mm / dm);
    mcp_us.insert(mcp_us.end(), m.begin(), m.end());
    direct_us.insert(direct_us.end(), d.begin(), d.end());
  }
  double mm = bench::median(mcp_us), dm = bench::median(direct_us);
  std::printf("MCP tools/call halvane_get_state through the bridge, %d x %d calls, medians:\n", rounds, calls);
  std::printf("  tool call    %8.1f us\n  direct POST  %8.1f us\n  ratio        %.2fx (rounds %.2fx to %.2fx)\n", mm,
              dm, mm / dm, *std::min_element(round_ratios.begin(), round_ratios.end()),
              *std::max_element(round_ratios.begin(), round_ratios.end()));
  p.close_stdin();
  return p.wait_exit() == 0 ? 0 : 1;
}
