// The connector against a faithful gateway on loopback: pairing, the signed connect,
// node requests and invocations, stop, reconnection and the transport's checks.

#include "connector/run_loop.h"
#include "connector_fixture.h"

#include <gtest/gtest.h>

namespace halvane::connector {
namespace {

using nlohmann::json;
using peers::FakeGateway;

// Adds nothing to the shared fixture; the separate class gives these tests a suite name of their
// own.
class GatewaySession : public ConnectorFixture {};

// The steps build on each other: the pairing request leaves a pending device, approval lets the
// same device connect, and the requests and invocations then travel over that one live connection
// until the stop at the end.
TEST_F(GatewaySession, PairsConnectsAndAnswersNodeRequests) {
  FakeGateway::Options o;
  o.require_pairing = true;
  o.challenge_ts = 1'700'000'000'000;
  FakeGateway gw(o);
  // The configured device token is there to be ignored: the auth check below expects the gateway
  // token alone.
  json config = config_for(gw, {{"deviceToken", "configured-but-not-paired"}});

  EXPECT_EQ(call_text("connector_request_pairing", {{"config", config}}),
            "Pairing request sent: pairing required: approval pending");
  std::string device_id = commands.call("connector_get_device_id").json();
  EXPECT_EQ(gw.pending_pairings(), std::vector<std::string>{device_id});
  ASSERT_FALSE(gw.connects().empty());
  // Pairing never sends a device token, even a configured one.
  EXPECT_EQ(gw.connects().back().params["auth"], json({{"token", "gw-secret-0042"}}));
  EXPECT_TRUE(gw.connects().back().signature_ok);
  // From here on the config holds no device token, so the one that the status reports after
  // connecting cannot have come from it.
  config.erase("deviceToken");
  EXPECT_EQ(call_text("connector_probe_connect", {{"config", config}}),
            "FAILED: Gateway rejected: pairing required: approval pending");
  // The probe runs with the same config before and after this call, so the approval alone turns
  // the rejection into success.
  gw.approve(device_id);
  EXPECT_EQ(call_text("connector_probe_connect", {{"config", config}}), "Gateway connect OK");

  ASSERT_TRUE(commands.call("connector_start", {{"config", config}}).ok);
  ASSERT_TRUE(wait_status("connected"));
  json s = status();
  EXPECT_EQ(s["message"], "Connected to gateway");
  EXPECT_TRUE(s["deviceToken"].is_string());

  auto hs = gw.handshakes().back();
  // A null pointer means that the header was absent. The loop below goes further and fails on any
  // header name outside the five listed.
  EXPECT_EQ(hs.header("User-Agent"), nullptr);
  ASSERT_NE(hs.header("Host"), nullptr);
  EXPECT_EQ(*hs.header("Host"), "127.0.0.1:" + std::to_string(gw.port()));
  for (const auto& [name, value] : hs.headers) {
    bool standard = false;
    for (const char* allowed : {"Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"})
      standard = standard || name == allowed;
    EXPECT_TRUE(standard) << name;
  }
  {
    auto c = gw.connects().back();
    EXPECT_TRUE(c.signature_ok && c.nonce_ok && c.device_id_ok);
    // This is the challenge time set in the options above, which shows that the connector signs
    // the gateway's timestamp and not a reading of its own clock.
    EXPECT_EQ(c.params["device"]["signedAt"], 1'700'000'000'000);
    EXPECT_EQ(c.params["client"]["displayName"], "Test node");
    EXPECT_EQ(c.params["commands"], json({"system.run", "system.run.prepare", "system.which"}));
  }

  // Matches on the frame type as well as the id, so that a frame of another kind with the same id
  // is not taken for the reply.
  auto reply_to = [&](const std::string& id) {
    return received(gw, [&](const json& f) { return f.value("type", "") == "res" && f.value("id", "") == id; });
  };
  gw.send_to_nodes({{"type", "req"}, {"id", "7"}, {"method", "ping"}});
  auto ping = reply_to("7");
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["ok"], true);
  EXPECT_EQ((*ping)["payload"], json::object());

  gw.send_to_nodes({{"type", "req"}, {"id", "w"}, {"method", "system.which"}});
  auto which = reply_to("w");
  ASSERT_TRUE(which);
  EXPECT_EQ((*which)["payload"]["bins"]["bridge-cli"], HALVANE_EXE);

  // The same command is announced in the connect parameters and answered when it arrives as an
  // invocation below, but as a plain request it is refused.
  gw.send_to_nodes({{"type", "req"}, {"id", "p"}, {"method", "system.run.prepare"}});
  auto refused = reply_to("p");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], json({{"code", "METHOD_NOT_SUPPORTED"},
                                       {"message", "Method system.run.prepare not supported by this node"}}));

  gw.send_to_nodes({{"type", "req"}, {"id", "r"}, {"method", "system.run"},
                    {"params", {{"rawCommand", "bridge-cli sessions"}}}});
  auto run = reply_to("r");
  ASSERT_TRUE(run);
  // Our own bridge client runs; no bridge is serving here, so it says so.
  EXPECT_EQ((*run)["ok"], true) << run->dump();
  // A child that exits with 1 still gives an ok reply: ok says that the run took place, and the
  // exit code says how it ended.
  EXPECT_EQ((*run)["payload"]["exitCode"], 1) << run->dump();

  // An invocation comes in as an event and is answered by a frame with a method of its own,
  // node.invoke.result. The invocation's id therefore has to be looked up in the params, not in
  // the frame's id. The parameters travel as JSON text inside the JSON payload.
  auto invoke = [&](const std::string& id, const std::string& command, const std::string& params) {
    gw.send_to_nodes({{"type", "event"},
                      {"event", "node.invoke.request"},
                      {"payload", {{"id", id}, {"nodeId", "node-1"}, {"command", command}, {"paramsJSON", params}}}});
    return received(gw, [&](const json& f) {
      return f.value("method", "") == "node.invoke.result" && f["params"].value("id", "") == id;
    });
  };
  auto prepared = invoke("i1", "system.run.prepare", R"({"command":"bridge-cli sessions","cwd":7})");
  ASSERT_TRUE(prepared);
  // The command text goes into argv as it came, without being split into words. The cwd of 7 is no
  // string and becomes null, like the fields that were not sent.
  EXPECT_EQ((*prepared)["params"]["payload"]["plan"],
            json({{"argv", "bridge-cli sessions"}, {"commandText", ""}, {"cwd", nullptr}, {"agentId", nullptr},
                  {"sessionKey", nullptr}}));
  EXPECT_EQ((*prepared)["params"]["nodeId"], "node-1");
  // The result frame carries an id of its own, because the invocation's id is already in its
  // params.
  EXPECT_NE((*prepared)["id"], "i1");
  // Parameters that do not parse as JSON must not fail this command.
  auto which_invoke = invoke("i2", "system.which", "not json");
  ASSERT_TRUE(which_invoke);
  EXPECT_EQ((*which_invoke)["params"]["ok"], true);
  // Command names are matched with their letter case, so a capital S makes this one unknown.
  auto wrong_case = invoke("i3", "System.which", "{}");
  ASSERT_TRUE(wrong_case);
  EXPECT_EQ((*wrong_case)["params"]["error"],
            json({{"code", "EXEC_FAILED"}, {"message", "Unsupported command: System.which"}}));

  gw.ping_nodes("ping-bytes");
  // The pong has to carry the ping's own bytes. It arrives on another thread's time, hence the
  // polling.
  EXPECT_TRUE(halvane::testing::eventually([&] {
    auto p = gw.pongs();
    return std::find(p.begin(), p.end(), "ping-bytes") != p.end();
  }));

  ASSERT_TRUE(commands.call("connector_stop").ok);
  s = status();
  EXPECT_EQ(s["status"], "disconnected");
  EXPECT_EQ(s["message"], "Stopped");
  // Stopping also clears the device token from the status, although the connection had been given
  // one.
  EXPECT_TRUE(s["deviceToken"].is_null());
  EXPECT_TRUE(halvane::testing::eventually([&] { return gw.open_connections() == 0; }));
}

TEST_F(GatewaySession, StopWhileWaitingForTheChallengeEndsAtOnce) {
  FakeGateway::Options o;
  o.send_challenge = false;
  FakeGateway gw(o);
  ASSERT_TRUE(commands.call("connector_start", {{"config", config_for(gw)}}).ok);
  // Waiting for the open connection makes sure that the stop interrupts the wait for the challenge
  // and not the dialling before it.
  ASSERT_TRUE(halvane::testing::eventually([&] { return gw.open_connections() == 1; }));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(commands.call("connector_stop").ok);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(status()["message"], "Stopped");
  // The loop's own last word is "Stopped" too, and nothing reconnects.
  ASSERT_TRUE(events.wait_count("connector-status", 2));
  EXPECT_TRUE(halvane::testing::eventually([&] {
    auto all = events.named("connector-status");
    return all.back().payload["message"] == "Stopped";
  }));
  // The count still being 1 shows that the stopped loop did not dial again.
  EXPECT_EQ(gw.connection_count(), 1u);
}

TEST_F(GatewaySession, RejectionAndClosedStreamsReconnect) {
  FakeGateway::Options o;
  o.connect_mode = "reject";
  o.reject_error = {{"code", "AUTH"}, {"message", "device token_mismatch"}};
  FakeGateway gw(o);
  timings->lifecycle.loop.time_divisor = 50;
  ASSERT_TRUE(commands.call("connector_start", {{"config", config_for(gw)}}).ok);
  // The rejection text may soon be replaced by the reconnect message, so the recorded events are
  // searched here instead of the current status.
  ASSERT_TRUE(halvane::testing::eventually([&] {
    for (const auto& e : events.named("connector-status"))
      if (e.payload["message"] == "Rejected: device token_mismatch") return true;
    return false;
  }));
  ASSERT_TRUE(halvane::testing::eventually([&] {
    return status()["message"].get<std::string>().find("(Connection rejected by gateway)") != std::string::npos;
  }));
  EXPECT_TRUE(halvane::testing::eventually([&] { return gw.connection_count() >= 2; }));
  commands.call("connector_stop");
}

TEST_F(GatewaySession, RefusingGatewayBacksOffExponentially) {
  // A port nobody listens on.
  std::uint16_t port;
  {
    // The fake gateway is destroyed at the end of this block, which leaves a port number that was
    // valid a moment ago and now refuses connections.
    FakeGateway gone;
    port = gone.port();
  }
  std::vector<std::uint64_t> waits;
  std::mutex m;
  timings->lifecycle.loop.time_divisor = 100;
  timings->lifecycle.loop.wall_clock_ns = [] { return std::int64_t{1'700'000'000'000'000'999}; };  // 900 ns: +9 %
  // Called from the connector's side while the test thread reads the list, so both take the mutex.
  // The list and the mutex are locals captured by reference, which is why the connector is stopped
  // before the test returns.
  timings->lifecycle.loop.observe_wait = [&](std::uint64_t d) {
    std::lock_guard g(m);
    waits.push_back(d);
  };
  json config = {{"gatewayUrl", "ws://127.0.0.1:" + std::to_string(port)},
                 {"authToken", "t"},
                 {"deviceId", "d"},
                 {"selfExePath", ""}};
  ASSERT_TRUE(commands.call("connector_start", {{"config", config}}).ok);
  ASSERT_TRUE(halvane::testing::eventually([&] {
    std::lock_guard g(m);
    return waits.size() >= 7;
  }));
  // The stop comes before the lock is taken, because the callback needs the same mutex to finish.
  commands.call("connector_stop");
  std::lock_guard g(m);
  std::vector<std::uint64_t> first(waits.begin(), waits.begin() + 7);
  // The first wait is the plain 1000 ms. Each later one doubles the last, caps it at 30000 and
  // adds 9 %: 2000 gives 2180, 4360 gives 4752, 9504 gives 10359, 20718 gives 22582, and 45164 is
  // capped and gives 32700. The jitter is part of the value that is doubled next. The numbers are
  // full delays in spite of the divisor.
  EXPECT_EQ(first, (std::vector<std::uint64_t>{1000, 2180, 4752, 10359, 22582, 32700, 32700}));
  std::vector<std::string> seconds;
  for (const auto& e : events.named("connector-status")) {
    std::string msg = e.payload["message"];
    // Cuts the message at its first "s", the unit after the number. The shown seconds are rounded
    // down, so 4752 ms reads as 4 and 32700 ms as 32.
    if (e.payload["status"] == "reconnecting") seconds.push_back(msg.substr(0, msg.find('s')));
    if (e.payload["status"] == "connecting") {
      EXPECT_EQ(msg, "Connecting to ws://127.0.0.1:" + std::to_string(port));
    }
  }
  ASSERT_GE(seconds.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(seconds.begin(), seconds.begin() + 6),
            (std::vector<std::string>{"Reconnecting in 1", "Reconnecting in 2", "Reconnecting in 4",
                                      "Reconnecting in 10", "Reconnecting in 22", "Reconnecting in 32"}));
}

TEST(Backoff, DoublesToTheCeilingPlusWholePercentJitter) {
  std::uint64_t d = 1000;
  std::vector<std::uint64_t> exact;
  // Each result is fed back as the next input, as the loop does, with a clock of 0 so that no
  // jitter is added.
  for (int i = 0; i < 7; ++i) exact.push_back(d = next_backoff_delay(d, 0));
  EXPECT_EQ(exact, (std::vector<std::uint64_t>{2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  // A nanosecond clock cannot push a wait past 32,700 ms, and a clock before 1970 adds none.
  for (std::int64_t ns : {999, 1'999'999'999, 123'456'789})
    EXPECT_LE(next_backoff_delay(30000, ns), 32700u) << ns;
  EXPECT_EQ(next_backoff_delay(30000, 999), 32700u);
  EXPECT_EQ(next_backoff_delay(1000, -5), 2000u);
}

TEST_F(GatewaySession, ANewConnectionPresentsTheIssuedDeviceToken) {
  FakeGateway gw;
  timings->lifecycle.loop.time_divisor = 50;
  ASSERT_TRUE(commands.call("connector_start", {{"config", config_for(gw)}}).ok);
  ASSERT_TRUE(wait_status("connected"));
  std::string issued = status()["deviceToken"];
  EXPECT_EQ(gw.connects()[0].params["auth"], json({{"token", "gw-secret-0042"}}));
  gw.drop_nodes();
  // The count is checked first, because the status could still be the "connected" of the dropped
  // connection.
  ASSERT_TRUE(halvane::testing::eventually([&] { return gw.connects().size() >= 2 && wait_status("connected"); }));
  auto second = gw.connects()[1];
  // The issued token replaces the gateway token in the auth object and is not sent beside it. The
  // signature has to cover the same token, as the next check shows.
  EXPECT_EQ(second.params["auth"], json({{"deviceToken", issued}}));
  EXPECT_EQ(second.signed_token, issued);
  EXPECT_TRUE(second.signature_ok && second.accepted);
  commands.call("connector_stop");
}

class GatewayTls : public ConnectorFixture {};

TEST_F(GatewayTls, VerifiesTheCertificateAndItsName) {
  FakeGateway::Options o;
  o.transport = FakeGateway::Transport::tls;
  FakeGateway good(o);
  // The anchor comes from the gateway just built, so this call must follow the constructor and
  // precede the first connection.
  set_extra_gateway_trust_anchors(good.ca_pem());
  EXPECT_EQ(call_text("connector_test_ws", {{"url", good.ws_url()}}), "Gateway reachable — challenge received");
  EXPECT_EQ(*good.handshakes().back().header("Host"), "localhost:" + std::to_string(good.port()));
  EXPECT_EQ(call_text("connector_probe_connect", {{"config", config_for(good)}}), "Gateway connect OK");

  o.tls_names = {"other.example"};
  FakeGateway other_name(o);
  // This gateway's own authority is accepted here, so the name mismatch is the one thing left that
  // can fail.
  set_extra_gateway_trust_anchors(other_name.ca_pem());
  auto wrong_name = call_text("connector_test_ws", {{"url", other_name.ws_url()}});
  EXPECT_EQ(wrong_name.rfind("FAILED: WebSocket connect failed: TLS error", 0), 0u) << wrong_name;
  // The refusal happens during the TLS exchange, before the connector has sent its upgrade
  // request.
  EXPECT_EQ(other_name.handshakes().size(), 0u);

  // The name is right again, which leaves the certificate's issuer as the reason for the refusal.
  o.tls_names = {"localhost"};
  o.untrusted_certificate = true;
  FakeGateway untrusted(o);
  set_extra_gateway_trust_anchors(untrusted.ca_pem());
  auto refused = call_text("connector_test_ws", {{"url", untrusted.ws_url()}});
  EXPECT_EQ(refused.rfind("FAILED: WebSocket connect failed: TLS error", 0), 0u) << refused;
}

TEST_F(GatewayTls, ReachabilityTestFailures) {
  // Shortens the wait for the challenge, since the silent gateway makes the test sit through all
  // of it.
  timings->one_shot.challenge = std::chrono::milliseconds(400);
  FakeGateway::Options o;
  o.send_challenge = false;
  // Neither broken JSON nor a different event may count as the challenge or end the wait early, so
  // the result is still the timeout.
  o.before_challenge = {"not json", R"({"type":"event","event":"tick"})"};
  FakeGateway silent(o);
  EXPECT_EQ(call_text("connector_test_ws", {{"url", silent.ws_url()}}),
            "FAILED: Timeout waiting for gateway response");
  FakeGateway::Options late;
  late.before_challenge = {"junk first"};
  FakeGateway later(late);
  EXPECT_EQ(call_text("connector_test_ws", {{"url", later.ws_url()}}), "Gateway reachable — challenge received");
  // A scheme other than WebSocket and a text that is no URL both have to come back as a readable
  // failure with the same prefix.
  for (const char* bad : {"http://127.0.0.1:1/", "no url at all"}) {
    auto r = call_text("connector_test_ws", {{"url", bad}});
    EXPECT_EQ(r.rfind("FAILED: WebSocket connect failed: ", 0), 0u) << r;
  }
}

}  // namespace
}  // namespace halvane::connector
