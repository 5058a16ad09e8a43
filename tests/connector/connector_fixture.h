#pragma once
// A connector with its commands behind a real dispatcher, a fresh home folder, the
// events it emits, and faster time limits; every test stops the connector before its
// gateway goes.

#include "app/command_call.h"
#include "bridge/bridge_auth.h"
#include "connector/bridge_access.h"
#include "connector/commands.h"
#include "connector/lifecycle_state.h"
#include "connector/state.h"
#include "connector/ws_client.h"
#include "peers/gateway_fake/fake_gateway.h"
#include "support/event_recorder.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace halvane::connector {

inline ipc::CommandTable connector_command_table() {
  ipc::CommandTable table;
  register_connector_commands(table);
  return table;
}

// A loopback port this process holds bound but never listens on: a connection to it is
// refused, and nothing else on the machine can take it while the test runs. The
// bridge's usual port may be served by a real application beside the tests.
class QuietPort {
 public:
  QuietPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~QuietPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  QuietPort(const QuietPort&) = delete;
  QuietPort& operator=(const QuietPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class ConnectorFixture : public ::testing::Test {
 protected:
  QuietPort quiet_bridge_port;
  halvane::testing::TempHome home;
  halvane::testing::CommandHarness commands{connector_command_table()};
  std::shared_ptr<ConnectorAppState> state = commands.states.add(create_connector_app_state(), "ConnectorAppState");
  std::shared_ptr<ConnectorTimings> timings =
      commands.states.add(std::make_shared<ConnectorTimings>(), "ConnectorTimings");
  halvane::testing::EventRecorder events;

  ConnectorFixture() {
    // Our own bridge clients (and the children that inherit this) assume this port
    // when no credential names one.
    ::setenv(bridge::kBridgePortEnv, std::to_string(quiet_bridge_port.port()).c_str(), 1);
    // Under the sanitizers on a loaded machine a TLS handshake or the gateway's
    // signature check can take seconds: the tests that are not about a time limit
    // allow a minute for each step.
    timings->one_shot = {std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60)};
    timings->lifecycle.loop.session.challenge_timeout = std::chrono::seconds(60);
    commands.states.add(std::make_shared<OpenClawGatewayLifecycleState>(), "OpenClawGatewayLifecycleState");
    events.attach(commands.events);
  }
  ~ConnectorFixture() override {
    commands.call("connector_stop");
    ::unsetenv(bridge::kBridgePortEnv);
    set_bridge_access(nullptr);
    set_extra_gateway_trust_anchors("");
  }

  static nlohmann::json config_for(const peers::FakeGateway& gw, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json c = {{"gatewayUrl", gw.ws_url()},
                        {"authToken", "gw-secret-0042"},
                        {"deviceId", "0123456789abcdef0123"},
                        {"selfExePath", HALVANE_EXE},
                        {"displayName", "Test node"}};
    c.update(extra);
    return c;
  }
  nlohmann::json status() { return commands.call("connector_get_status").json(); }
  bool wait_status(const std::string& s) {
    return halvane::testing::eventually([&] { return status()["status"] == s; });
  }
  std::string call_text(const std::string& name, nlohmann::json args) {
    auto r = commands.call(name, std::move(args));
    return r.ok ? r.json().get<std::string>() : "FAILED: " + r.message();
  }
  // The first frame the gateway received that matches.
  template <class Pred>
  std::optional<nlohmann::json> received(const peers::FakeGateway& gw, Pred pred) {
    std::optional<nlohmann::json> found;
    halvane::testing::eventually([&] {
      for (const auto& f : gw.received())
        if (pred(f)) {
          found = f;
          return true;
        }
      return false;
    });
    return found;
  }
};

}  // namespace halvane::connector
