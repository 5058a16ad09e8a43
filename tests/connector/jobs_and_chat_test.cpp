// Bridge jobs pulled from the gateway, chat requests over one-shot connections, the
// collaborative chat routes and the connect parameters prepared for the front end.

#include "connector/bridge_worker.h"
#include "connector/collab_chat.h"
#include "connector_fixture.h"
#include "core/log.h"
#include "support/log_capture.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace halvane::connector {
namespace {

using nlohmann::json;
using peers::FakeGateway;
using peers::GatewayHttpAnswer;

// Drives the connector's commands against a fake gateway and checks both the requests the gateway
// recorded and the texts the commands return. A connector_start loads the configuration and
// connector_stop leaves it in place, so the chat, collaborative chat and prepare tests start, stop
// and then call their command with nothing running in the background. Helpers that need no
// connection are tested directly. This bridge has a token but reports port 0, which the worker
// must treat as unknown.
class PortZeroBridge final : public LoopbackBridgeAccess {
 public:
  std::string token() override { return "bridge-token-that-must-stay-here-0000"; }
  core::Result<std::string> credential_path() override { return std::string("/tmp/none"); }
  std::uint16_t port() override { return 0; }
};

class BridgeJobs : public ConnectorFixture {};

// Both jobs fail, yet each must still be reported to the gateway as complete with its error.
TEST_F(BridgeJobs, JobsCompleteWithoutSendingTheTokenWhileThePortIsUnknown) {
  // Whatever listens on the port a client would assume must receive nothing: the test
  // listens there itself (a port of its own, named to the code as the usual one).
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor usual(io);
  boost::system::error_code ec;
  usual.open(boost::asio::ip::tcp::v4(), ec);
  // Port 0 lets the system pick a free port, which local_endpoint() then gives for the environment
  // variable. Listening is skipped after a failed bind so that the assertion shows the bind error.
  usual.bind({boost::asio::ip::make_address("127.0.0.1"), 0}, ec);
  if (!ec) usual.listen(16, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Without this the accept at the end would block forever in the passing case, when nobody has
  // connected.
  usual.non_blocking(true, ec);
  ::setenv(bridge::kBridgePortEnv, std::to_string(usual.local_endpoint().port()).c_str(), 1);

  // The bridge and the queued jobs are in place before connector_start, so the first pull already
  // meets both.
  set_bridge_access(std::make_shared<PortZeroBridge>());
  FakeGateway gw;
  gw.queue_job({{"jobId", "j1"}, {"tool", "sessions"}});
  gw.queue_job({{"jobId", "j2"}, {"tool", "multi-exec"}, {"params", {{"jobs", json::array()}}}});
  // The 64-letter device id shows the cut in the worker id, which keeps 12 letters after
  // "bridge-". The slash added to the URL must not double the one that begins each route.
  json config = config_for(gw, {{"deviceId", std::string(64, 'a')}, {"gatewayUrl", gw.ws_url() + "/"}});
  ASSERT_TRUE(commands.call("connector_start", {{"config", config}}).ok);
  ASSERT_TRUE(halvane::testing::eventually([&] { return gw.http_requests("/vyr-ssh-bridge/complete").size() >= 2; }));
  // Completions come in the order the jobs were queued, so j1 is first and the unknown tool
  // second.
  auto done = gw.http_requests("/vyr-ssh-bridge/complete");
  EXPECT_EQ(done[0].body["workerId"], "bridge-aaaaaaaaaaaa");
  EXPECT_EQ(done[0].body["jobId"], "j1");
  EXPECT_EQ(done[0].body["ok"], false);
  // The address in the text has no port, since none was known when the request was given up.
  EXPECT_EQ(done[0].body["error"], "HTTP GET http://127.0.0.1/sessions failed: bridge port unknown; token not sent");
  // The duration differs from run to run, so only its type is checked.
  EXPECT_TRUE(done[0].body["durationMs"].is_number_unsigned() || done[0].body["durationMs"].is_number_integer());
  EXPECT_EQ(done[1].body["error"], "Unknown tool: multi-exec");
  // The gateway is given its own token, not the one from the bridge.
  EXPECT_EQ(done[0].headers["authorization"], "Bearer gw-secret-0042");
  auto pulls = gw.http_requests("/vyr-ssh-bridge/pull");
  ASSERT_FALSE(pulls.empty());
  EXPECT_EQ(pulls[0].body, json({{"workerId", "bridge-aaaaaaaaaaaa"}, {"timeoutMs", 25000}}));
  // The connector is stopped before the listener is examined, so no job is still running that
  // could connect afterwards.
  commands.call("connector_stop");
  boost::asio::ip::tcp::socket peer(io);
  // A connection that had arrived would be waiting in the queue and be accepted here; an empty
  // queue gives would_block.
  usual.accept(peer, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block) << "a connection reached the bridge's assumed port";
}

TEST_F(BridgeJobs, WorkerEndsWhenThePullRouteIsMissing) {
  auto lines = std::make_shared<halvane::testing::LogLines>();
  // The sink goes in before the start so that it catches the worker's first lines, and the reset
  // at the end keeps it out of later tests.
  log::reset_for_tests();
  log::install_sink(lines);
  FakeGateway::Options o;
  o.pull_route = false;
  FakeGateway gw(o);
  ASSERT_TRUE(commands.call("connector_start", {{"config", config_for(gw)}}).ok);
  // Waiting for the stopped line makes the pull count below final: one request, with no retry.
  ASSERT_TRUE(halvane::testing::eventually([&] { return lines->has("[bridge-worker] stopped"); }));
  EXPECT_TRUE(lines->has("[bridge-worker] disabling legacy HTTP pull worker: gateway route /vyr-ssh-bridge/pull is "
                         "not available"));
  EXPECT_EQ(gw.http_requests("/vyr-ssh-bridge/pull").size(), 1u);
  // Losing the worker does not take the gateway connection down with it.
  EXPECT_EQ(status()["status"], "connected");
  commands.call("connector_stop");
  // No secret reached the log.
  for (const auto& l : lines->all()) {
    EXPECT_EQ(l.find("gw-secret-0042"), std::string::npos) << l;
    // The opening quote is part of the search, so it finds a JSON string that begins with dt-.
    EXPECT_EQ(l.find("\"dt-"), std::string::npos) << l;
  }
  log::reset_for_tests();
}

TEST(BridgeWorkerParts, TimeoutsAndBase) {
  // An id shorter than 12 characters is used whole.
  EXPECT_EQ(bridge_worker_id("abcde"), "bridge-abcde");
  // Unlike gateway_http_base, this keeps the path and removes only the slashes at its end.
  EXPECT_EQ(bridge_gateway_base("wss://gw.example:8443/base//"), "https://gw.example:8443/base");
  // Only the scheme is rewritten: the same letters in the path or query are left alone.
  EXPECT_EQ(bridge_gateway_base("ws://gw.example/relay/ws://x?u=wss://y"), "http://gw.example/relay/ws://x?u=wss://y");
  EXPECT_EQ(bridge_gateway_base("wss://gw.example/ws://"), "https://gw.example/ws:");
  // The first argument less the second is the time left. With 60,000 left the result is 52,000, so
  // 8,000 is held back; with 10,000 left it is 5,000, not the 2,000 the same margin would give.
  EXPECT_EQ(job_http_timeout(160'000, 100'000).count(), 52'000);
  EXPECT_EQ(job_http_timeout(110'000, 100'000).count(), 5'000);
  // A first argument of zero or one already past gives 17,000 rather than nothing or a negative
  // time.
  EXPECT_EQ(job_http_timeout(0, 100'000).count(), 17'000);
  EXPECT_EQ(job_http_timeout(50'000, 100'000).count(), 17'000);
}

class GatewayChat : public ConnectorFixture {};

TEST_F(GatewayChat, HistoryAndInjectOverOneShotConnections) {
  // Before the first start there is no configuration, and the command fails without trying to
  // connect.
  EXPECT_EQ(commands.call("connector_chat_history", {{"sessionKey", "s"}}).message(), "Connector config is not loaded");
  FakeGateway gw;
  gw.add_room_message("main", {{"text", "earlier"}});
  // A display name of spaces counts as none, so the connect checked below carries Halvane.
  ASSERT_TRUE(commands.call("connector_start", {{"config", config_for(gw, {{"displayName", "  "}})}}).ok);
  ASSERT_TRUE(commands.call("connector_stop").ok);  // the configuration stays

  auto injected = commands.call("connector_chat_inject", {{"sessionKey", "main"}, {"message", "hello"}});
  ASSERT_TRUE(injected.ok) << injected.message();
  EXPECT_EQ(injected.json(), json({{"injected", true}}));
  auto history = commands.call("connector_chat_history", {{"sessionKey", "main"}});
  ASSERT_TRUE(history.ok) << history.message();
  json h = history.json();
  // The caller gave no limit, so these are the defaults.
  EXPECT_EQ(h["params"], json({{"sessionKey", "main"}, {"limit", 160}, {"maxChars", 4000}}));
  ASSERT_EQ(h["messages"].size(), 2u);
  // The label left out of the call is sent as null, not dropped. Index 1 follows the message
  // seeded before the start.
  EXPECT_EQ(h["messages"][1], json({{"sessionKey", "main"}, {"message", "hello"}, {"label", nullptr}}));
  // The connector is stopped, so the latest connect belongs to the history call.
  auto connect = gw.connects().back();
  EXPECT_EQ(connect.params["client"]["displayName"], "Halvane");
  EXPECT_TRUE(connect.signature_ok);
  EXPECT_FALSE(commands.call("connector_chat_history", {{"sessionKey", "main"}, {"limit", -1}}).ok);
}

TEST_F(GatewayChat, ConnectRejectionAndSilenceGiveTheirTexts) {
  FakeGateway::Options o;
  o.connect_mode = "reject";
  o.reject_error = "plain text error";
  FakeGateway rejecting(o);
  // The start succeeds although the gateway will reject the connect: it loads the configuration,
  // and the rejection shows only in later calls.
  ASSERT_TRUE(commands.call("connector_start", {{"config", config_for(rejecting)}}).ok);
  commands.call("connector_stop");
  // For the same rejection the chat command gives a general text, while the probe passes on the
  // gateway's own words.
  EXPECT_EQ(commands.call("connector_chat_history", {{"sessionKey", "s"}}).message(), "gateway connect failed");
  EXPECT_EQ(call_text("connector_probe_connect", {{"config", config_for(rejecting)}}), "FAILED: Gateway rejected: plain text error");

  FakeGateway::Options e;
  e.connect_mode = "err";
  FakeGateway err_frames(e);
  // The probe takes its configuration as an argument, so this gateway needs no connector_start.
  EXPECT_EQ(call_text("connector_probe_connect", {{"config", config_for(err_frames)}}),
            "FAILED: Gateway rejected: connect refused");
}

class CollabChat : public ConnectorFixture {};

TEST_F(CollabChat, PostsToTheGatewayOrigin) {
  EXPECT_EQ(commands.call("connector_collab_chat_history", {{"roomId", "r"}}).message(), "Connector config is not loaded");
  FakeGateway gw;
  // Path, query and fragment must all be dropped, or the routes looked up below would not match.
  json config = config_for(gw, {{"gatewayUrl", gw.ws_url() + "/some/path/?q=1#frag"}});
  ASSERT_TRUE(commands.call("connector_start", {{"config", config}}).ok);
  commands.call("connector_stop");
  auto sent = commands.call("connector_collab_chat_send",
                            {{"roomId", "r1"}, {"sender", "me"}, {"body", "hi"}, {"createdAt", 5}});
  ASSERT_TRUE(sent.ok) << sent.message();
  auto req = gw.http_requests("/vyr-ssh-bridge/collab/chat/send");
  ASSERT_EQ(req.size(), 1u);
  // Optional members the caller left out, here senderId and messageId, are sent as null.
  EXPECT_EQ(req[0].body, json({{"roomId", "r1"}, {"sender", "me"}, {"senderId", nullptr}, {"body", "hi"},
                               {"messageId", nullptr}, {"createdAt", 5}}));
  EXPECT_EQ(req[0].headers["authorization"], "Bearer gw-secret-0042");
  auto history = commands.call("connector_collab_chat_history", {{"roomId", "r1"}});
  ASSERT_TRUE(history.ok);
  EXPECT_EQ(history.json()["messages"].size(), 1u);
  EXPECT_EQ(gw.http_requests("/vyr-ssh-bridge/collab/chat/history")[0].body, json({{"roomId", "r1"}, {"limit", 160}}));

  // Error texts depend on the body: an error member is quoted with the status, an object without
  // one gives a general text with the status, and a body that is not JSON gives a parse failure
  // even at 502.
  gw.set_http_answer("/vyr-ssh-bridge/collab/chat/history", GatewayHttpAnswer{403, R"({"error":"forbidden room"})"});
  EXPECT_EQ(commands.call("connector_collab_chat_history", {{"roomId", "r1"}}).message(), "forbidden room (status=403)");
  gw.set_http_answer("/vyr-ssh-bridge/collab/chat/history", GatewayHttpAnswer{500, "{}"});
  EXPECT_EQ(commands.call("connector_collab_chat_history", {{"roomId", "r1"}}).message(),
            "gateway HTTP request failed (status=500)");
  gw.set_http_answer("/vyr-ssh-bridge/collab/chat/history", GatewayHttpAnswer{502, "<html>bad</html>", "text/html"});
  // Only the start is compared, because the rest comes from the parser.
  EXPECT_EQ(commands.call("connector_collab_chat_history", {{"roomId", "r1"}}).message().rfind(
                "Gateway HTTP response parse failed: ", 0),
            0u);
}

TEST(CollabChatBase, MapsTheScheme) {
  // The port stays, while everything from the path on is dropped.
  EXPECT_EQ(gateway_http_base("wss://gw.example:8443/x/y?z#w").value(), "https://gw.example:8443");
  EXPECT_EQ(gateway_http_base("ws://gw.example/").value(), "http://gw.example");
  EXPECT_EQ(gateway_http_base("ftp://gw.example").error(), "Unsupported gateway URL scheme: ftp");
  EXPECT_FALSE(gateway_http_base("not a url"));
}

class PreparedConnect : public ConnectorFixture {};

TEST_F(PreparedConnect, SignsForNodeAndOperator) {
  // Nonce and client mode are always blank here, and the client id is too unless given, so the
  // defaults are what gets signed.
  auto args = [](std::string role, json scopes, std::string client = "") {
    return json{{"role", role}, {"scopes", scopes}, {"nonce", ""}, {"clientId", client}, {"clientMode", ""}};
  };
  EXPECT_EQ(commands.call("connector_prepare_gateway_connect", args("node", json::array())).message(),
            "Connector config is not loaded");
  FakeGateway gw;
  ASSERT_TRUE(commands.call("connector_start", {{"config", config_for(gw)}}).ok);
  commands.call("connector_stop");

  // The role is trimmed and lowercased; scopes are trimmed and those left empty are dropped.
  auto op = commands.call("connector_prepare_gateway_connect", args(" Operator ", json::array({" ", "x.read "})));
  ASSERT_TRUE(op.ok) << op.message();
  json o = op.json();
  EXPECT_EQ(o["auth"], json({{"token", "gw-secret-0042"}}));
  EXPECT_EQ(o["scopes"], json({"x.read"}));
  EXPECT_EQ(o["platform"], "windows");
  // Rebuilds the signed text field by field, so any change of order or separator breaks the check.
  // The blank client id and mode appear as cli, the empty nonce leaves the gap after the token,
  // and the last field is empty. The time comes from the answer because it differs on each call.
  std::string payload = "v3|" + o["deviceId"].get<std::string>() + "|cli|cli|operator|x.read|" +
                        o["device"]["signedAt"].dump() + "|gw-secret-0042||windows|";
  EXPECT_TRUE(peers::python_ed25519_verify(payload, o["device"]["publicKey"], o["device"]["signature"]));
  // An operator who asks for no scopes gets read and write.
  EXPECT_EQ(commands.call("connector_prepare_gateway_connect", args("operator", json::array())).json()["scopes"],
            json({"operator.read", "operator.write"}));
  // The device id does not depend on the role.
  EXPECT_EQ(commands.call("connector_prepare_gateway_connect", args("node", json::array())).json()["device"]["id"],
            o["deviceId"]);
  // Roles are matched whole, so a name that merely begins with node is refused.
  EXPECT_EQ(commands.call("connector_prepare_gateway_connect", args("node-host", json::array())).message(),
            "Unsupported role 'node-host'");
  EXPECT_EQ(commands.call("connector_prepare_gateway_connect", args("  ", json::array())).message(), "role is required");
  // The answer keeps its members in their order.
  EXPECT_EQ(commands.call("connector_prepare_gateway_connect", args("node", json::array())).text.rfind("{\"auth\":", 0),
            0u);
}

TEST_F(PreparedConnect, StatusAndHostname) {
  json s = status();
  // status() parses the answer, which sorts its members; the raw text below shows the order in
  // which they are sent.
  EXPECT_EQ(s.dump(), R"({"deviceToken":null,"message":"Not started","operatorDeviceToken":null,"operatorScopes":[],"status":"disconnected"})");
  EXPECT_EQ(commands.call("connector_get_status").text,
            R"({"status":"disconnected","message":"Not started","deviceToken":null,"operatorDeviceToken":null,"operatorScopes":[]})");
  // The name depends on the machine, so it need only be non-empty.
  EXPECT_FALSE(commands.call("connector_get_hostname").json().get<std::string>().empty());
  EXPECT_EQ(commands.call("connector_start", {{"config", {{"gatewayUrl", "x"}}}}).message(),
            "invalid args `config` for command `connector_start`: missing field `authToken`");
  // A null displayName beside the four filled fields is refused as well, and neither failed start
  // may leave anything running or send a status event.
  EXPECT_FALSE(commands.call("connector_start", {{"config", {{"gatewayUrl", "x"}, {"authToken", "t"}, {"deviceId", "d"},
                                                             {"selfExePath", ""}, {"displayName", nullptr}}}})
                   .ok);
  // connector_stop with nothing running: Stopped, no event.
  ASSERT_TRUE(commands.call("connector_stop").ok);
  EXPECT_EQ(status()["message"], "Stopped");
  EXPECT_EQ(events.count("connector-status"), 0u);
}

}  // namespace
}  // namespace halvane::connector
