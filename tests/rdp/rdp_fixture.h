#pragma once
// What the RDP session tests share: a private HOME (the known-certificates file lives
// there), the log lines, the states the application registers for the RDP commands,
// the area's commands behind a real dispatcher and the events they emit.

#include "app/command_call.h"
#include "control/agent_control.h"
#include "core/base64.h"
#include "peers/rdp_shadow/rdp_shadow_peer.h"
#include "rdp/commands.h"
#include "rdp/known_certs.h"
#include "rdp/rdp_client.h"
#include "rdp/session.h"
#include "rdp/state.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/run_on.h"
#include "support/temp_home.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace halvane::testing {

class RdpTest : public ::testing::Test {
 protected:
  RdpTest() : harness(table()) {
    rdp_state = harness.states.add(std::make_shared<rdp::RdpState>(), "RdpState");
    agent_control = harness.states.add(std::make_shared<control::AgentControlState>(), "AgentControlState");
    broker = harness.states.add(std::make_shared<rdp::InputBroker>(true), "InputBroker");
    recorder.attach(harness.events);
  }

  void SetUp() override {
    static std::shared_ptr<LogLines> sink = [] {
      auto s = std::make_shared<LogLines>();
      log::install_sink(s);
      return s;
    }();
    logs = sink;
  }

  // Every session ends (and its thread is gone) before the harness's hub goes.
  void TearDown() override {
    for (auto& [id, slot] : rdp_state->sessions.value)
      if (slot) rdp::shutdown_rdp_session(slot->value);
    rdp_state->sessions.value.clear();
    EXPECT_TRUE(rdp::wait_for_rdp_sessions(std::chrono::seconds(60)));
  }

  bool need_shadow() {
    skip_reason = rdp_shadow_unavailable_reason();
    return skip_reason.empty();
  }

  static ipc::CommandTable table() {
    ipc::CommandTable t;
    rdp::register_rdp_commands(t);
    return t;
  }

  static nlohmann::json connect_args(const std::string& id, const RdpShadowPeer& peer,
                                     std::optional<std::string> password = std::nullopt) {
    return {{"sessionId", id},
            {"host", "127.0.0.1"},
            {"port", peer.port()},
            {"username", peer.options().username},
            {"password", password ? *password : peer.options().password},
            {"width", 1024},
            {"height", 768}};
  }

  CallAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return harness.call(name, std::move(args));
  }

  rdp::RdpApp app() {
    rdp::RdpApp a;
    a.events = &harness.events;
    a.runtime = &harness.runtime;
    a.agent_control = agent_control.get();
    a.broker = broker.get();
    a.certificates = &rdp::known_certificates();
    return a;
  }

  // The fingerprint the shadow server presents: its certificate file, hashed as the
  // client hashes what the TLS handshake shows.
  static std::string shadow_fingerprint(const RdpShadowPeer& peer) {
    std::ifstream in(peer.config_home() / ".config/freerdp/shadow/shadow.crt");
    std::stringstream pem;
    pem << in.rdbuf();
    auto f = rdp::certificate_sha256_hex_pem(pem.str());
    EXPECT_TRUE(f) << (f ? "" : f.error());
    return f ? f.value() : std::string();
  }

  // The first pixel of the last frame event's first rectangle, as 0xRRGGBB.
  std::optional<std::uint32_t> last_frame_pixel(const std::string& id) {
    auto frames = recorder.named("rdp-frame-" + id);
    if (frames.empty()) return std::nullopt;
    const auto& rect = frames.back().payload.at("frames").at(0);
    auto bytes = core::base64_decode(rect.at("data").get<std::string>());
    if (!bytes || bytes->size() < 4) return std::nullopt;
    return (std::uint32_t((*bytes)[0]) << 16) | (std::uint32_t((*bytes)[1]) << 8) | (*bytes)[2];
  }

  TempHome home;
  std::shared_ptr<LogLines> logs;
  EventRecorder recorder;
  CommandHarness harness;
  std::shared_ptr<rdp::RdpState> rdp_state;
  std::shared_ptr<control::AgentControlState> agent_control;
  std::shared_ptr<rdp::InputBroker> broker;
  std::string skip_reason;
};

}  // namespace halvane::testing
