// Agent background RDP sessions on the built-in client against our own RDP test server
// (TLS, any account): the gate, the argument checks, the pinned certificate, the
// session table's limits, the list and closing.

#include "agent/agent_rdp_io.h"
#include "core/base64.h"
#include "agent/background_sessions.h"
#include "agent/certificate_probe.h"
#include "agent/control_commands.h"
#include "agent_fixture.h"
#include "peers/rdp_test_server/rdp_test_server.h"
#include "rdp/known_certs.h"
#include "rdp/rdp_client.h"
#include "support/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <png.h>


namespace halvane::agent::testing {
namespace {

// Drives the session commands through the harness against a local RDP server, with agent control
// enabled from the start. No front end approves anything here: tests put pending requests straight
// into the table with pend(), and some put session entries into rdp_state by hand.
class AgentRdpSessions : public ::testing::Test, public HarnessHolder {
 protected:
  AgentRdpSessions() {
    // Exchanged before it is registered below, so that the commands and the tests work on the same
    // broker.
    broker = std::make_shared<rdp::InputBroker>(true);
    harness.states.add(control, "AgentControlState");
    harness.states.add(broker, "InputBroker");
    harness.states.add(rdp_state, "AgentRdpState");
    recorder.attach(harness.events);
    control->enabled = true;
  }
  // Every session ends, and its thread is gone, before the harness's hub goes.
  void TearDown() override {
    // Entries that a test put in by hand have no connection and nothing to shut down.
    for (auto& [id, entry] : rdp_state->sessions.value)
      if (entry.connection) rdp::shutdown_rdp_session(*entry.connection);
    rdp_state->sessions.value.clear();
    EXPECT_TRUE(rdp::wait_for_rdp_sessions(std::chrono::seconds(60)));
  }

  // Enters a pending request for `action`, which is what the commands look for; without one they
  // answer kApprovalExpiredText. A call does not use the request up, so a test can pend an id once
  // and name it in several calls.
  void pend(const std::string& id, const std::string& action) {
    // try_write does not wait: a lock still held elsewhere fails the test at once instead of
    // hanging it.
    auto w = control->pending->lock.try_write();
    ASSERT_TRUE(w);
    control->pending->value[id] = std::make_shared<control::PendingAgentRequest>(control::PendingAgentRequest{action});
  }
  // The fingerprint the server's certificate really has, so a connect with it passes the
  // certificate check. A failure is recorded and gives an empty string, because ASSERT cannot be
  // used in a function that returns a value.
  std::string pin() {
    auto fp = rdp::certificate_sha256_hex_pem(server.certificate_pem());
    EXPECT_TRUE(fp);
    return fp ? fp.value() : std::string();
  }
  // A full set of arguments that passes every check when the fingerprint is right; tests spoil one
  // field of it at a time. The name follows from the instance, so "i1" is listed as "win-i1".
  nlohmann::json connect_args(const std::string& request, const std::string& instance, const std::string& fingerprint) {
    return {{"requestId", request}, {"projectId", "p1"},  {"instanceId", instance},
            {"name", "win-" + instance}, {"host", "127.0.0.1"}, {"port", server.port()},
            {"username", "agent"}, {"password", "secret"}, {"certificateSha256", fingerprint}};
  }
  halvane::testing::CallAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return harness.call(name, std::move(args));
  }

  halvane::testing::RdpTestServer server;
  std::shared_ptr<control::AgentControlState> control = std::make_shared<control::AgentControlState>();
};

TEST_F(AgentRdpSessions, ThePinIsTheCertificatesDerDigest) {
  // The same digest as the operator would compute it by hand.
  auto r = halvane::testing::run_process({"/bin/sh", "-c", "openssl x509 -outform der | sha256sum"},
                                         server.certificate_pem());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string& out = r.out;
  // sha256sum prints the 32 bytes as 64 hex digits and then a file name column, so only the first
  // 64 characters are compared.
  ASSERT_GE(out.size(), 64u);
  EXPECT_EQ(out.substr(0, 64), pin());
}

TEST_F(AgentRdpSessions, TheProbeReadsThePinWithoutLoggingOn) {
  // The same call is made before and after pend(), so the pending request is the only difference
  // between refusal and success.
  EXPECT_EQ(call("rdp_agent_probe", {{"requestId", "p1"}, {"host", "127.0.0.1"}, {"port", server.port()}}).message(),
            control::kApprovalExpiredText);
  pend("p1", "rdp.agent.connect");
  auto r = call("rdp_agent_probe", {{"requestId", "p1"}, {"host", "127.0.0.1"}, {"port", server.port()}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.json(), pin());
  // rfind with position 0 tests only the start of the line. No line starting with "activated"
  // means that the probe ended before a session came up.
  for (const auto& line : server.lines()) EXPECT_EQ(line.rfind("activated", 0), std::string::npos) << line;

  // A peer that accepts the connection and then says nothing.
  std::uint16_t silent_port = 0;
  // Nobody calls accept on this socket; the kernel completes the TCP handshake from the listen
  // backlog, so the probe connects and then waits for bytes that never come.
  int silent = bridge::testing::listen_loopback(silent_port);
  auto started = std::chrono::steady_clock::now();
  // Calls the probe directly instead of through the command, to give it a limit of one second.
  auto task = [silent_port]() -> boost::asio::awaitable<std::string> {
    auto r = co_await probe_rdp_certificate("127.0.0.1", silent_port, std::chrono::seconds(1));
    co_return r ? std::string("fingerprint ") + *r : r.error();
  };
  auto silent_probe = boost::asio::co_spawn(harness.runtime.executor(), task, boost::asio::use_future);
  ASSERT_EQ(silent_probe.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(silent_probe.get(), kProbeTimedOutText);
  ::close(silent);
  // Shows that the probe waited for its limit and did not fail early; 900 of the 1000 milliseconds
  // leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));

  // Nothing listens: the connection's own failure.
  std::uint16_t closed_port = 0;
  ::close(bridge::testing::listen_loopback(closed_port));
  // The port was taken by listening and released at once, so the connect is refused. Only the
  // start of the message is compared, as the rest depends on the system's error text.
  r = call("rdp_agent_probe", {{"requestId", "p1"}, {"host", "127.0.0.1"}, {"port", closed_port}});
  EXPECT_EQ(r.message().rfind("TCP connection failed: ", 0), 0u) << r.message();
}

// Checks are made in a fixed order: the pending request, then the background switch, then the
// arguments. Each step here passes the earlier ones and fails at the next.
TEST_F(AgentRdpSessions, TheGateAndTheArgumentsComeFirst) {
  auto r = call("rdp_agent_connect", connect_args("missing", "i1", pin()));
  EXPECT_EQ(r.message(), control::kApprovalExpiredText);
  pend("c1", "rdp.agent.connect");
  broker->background_enabled = false;
  EXPECT_EQ(call("rdp_agent_connect", connect_args("c1", "i1", pin())).message(), kBackgroundModeDisabledText);
  broker->background_enabled = true;

  auto spaces = connect_args("c1", "i1", pin());
  spaces["username"] = "   ";
  auto no_password = connect_args("c1", "i1", pin());
  no_password["password"] = "";
  // Four separate faults: a user name of blanks only, an empty password, a fingerprint of 63
  // digits, and one of the right length whose characters are not hex.
  for (const auto& args : {spaces, no_password, connect_args("c1", "i1", pin().substr(1)),
                           connect_args("c1", "i1", std::string(64, 'g'))})
    EXPECT_EQ(call("rdp_agent_connect", args).message(), kInvalidConnectArgumentsText) << args.dump();
  // Calls refused this early leave no entry, unlike connects that fail later, which stay listed as
  // closed.
  EXPECT_TRUE(rdp_state->sessions.value.empty());
}

TEST_F(AgentRdpSessions, ConnectListRevokeAndClose) {
  pend("c1", "rdp.agent.connect");
  auto r = call("rdp_agent_connect", connect_args("c1", "i1", pin()));
  ASSERT_TRUE(r.ok) << r.message();
  auto result = r.json();
  const auto session_id = result["sessionId"].get<std::string>();
  // "rdp-ai-" has 7 characters and the generation 36, the length of a UUID in text form.
  EXPECT_EQ(session_id.size(), 43u);
  EXPECT_EQ(session_id, "rdp-ai-" + result["connectionGeneration"].get<std::string>());
  EXPECT_EQ(result["mode"], "ai-background");
  EXPECT_EQ(result["provider"], "rdpProtocol");
  // Connecting does not make a session ready for agent input; that takes a separate
  // rdp_agent_ready call.
  EXPECT_EQ(result["operatorReady"], false);

  // One active session per target.
  EXPECT_EQ(call("rdp_agent_connect", connect_args("c1", "i1", pin())).message(), kSessionExistsText);

  auto list = call("rdp_agent_sessions").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["connectionState"], "connected");
  EXPECT_EQ(list[0]["instanceName"], "win-i1");
  EXPECT_EQ(list[0]["connectedPort"], server.port());
  EXPECT_EQ(list[0]["rdpEngine"].get<std::string>().size(), 13u);
  EXPECT_TRUE(list[0]["error"].is_null());
  // The password given to the connect must not come back in the list.
  EXPECT_EQ(list[0].count("password"), 0u);

  ASSERT_TRUE(call("set_agent_control_locked", {{"locked", true}}).ok);
  list = call("rdp_agent_sessions").json();
  EXPECT_EQ(list[0]["connectionState"], "connected") << "revoking readiness closes nothing";
  EXPECT_EQ(list[0]["operatorReady"], false);
  EXPECT_EQ(list[0]["leaseSecondsRemaining"], 0);

  EXPECT_TRUE(call("rdp_agent_close", {{"sessionId", session_id}}).ok);
  EXPECT_TRUE(call("rdp_agent_sessions").json().empty());
  // Closing an id that is not in the table succeeds, so closing twice does no harm.
  EXPECT_TRUE(call("rdp_agent_close", {{"sessionId", "rdp-ai-unknown"}}).ok);
}

// The fingerprint is compared as text. Upper-case digits are valid hex and pass the argument
// check, but they differ from the lower-case digest, so the connect stops at the certificate.
TEST_F(AgentRdpSessions, AnUpperCasePinSendsNoCredentialsAndLeavesAClosedEntry) {
  pend("c1", "rdp.agent.connect");
  std::string upper = pin();
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = call("rdp_agent_connect", connect_args("c1", "i1", upper));
  ASSERT_FALSE(r.ok);
  // Only the beginning can be compared, because the session id that follows is new on each
  // connect.
  EXPECT_EQ(r.message().rfind("BACKGROUND_CONNECT_FAILED: CERTIFICATE_CHANGED: no credentials sent; sessionId=rdp-ai-", 0), 0u)
      << r.message();
  auto list = call("rdp_agent_sessions").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["connectionState"], "closed");
  EXPECT_EQ(list[0]["error"], "CERTIFICATE_CHANGED: no credentials sent");
  // The failed entry is not active: the same target may connect again.
  auto again = call("rdp_agent_connect", connect_args("c1", "i1", pin()));
  EXPECT_TRUE(again.ok) << again.message();
}

TEST_F(AgentRdpSessions, AConnectThatRunsOutOfTimeLeavesAClosedEntry) {
  // A peer that accepts the connection and then says nothing.
  std::uint16_t silent_port = 0;
  int silent = bridge::testing::listen_loopback(silent_port);
  pend("c1", "rdp.agent.connect");
  // Built by hand because connect_limit is not among the arguments connect_args() passes; two
  // seconds keep the test short.
  AgentConnectRequest request;
  request.request_id = "c1";
  request.project_id = "p1";
  request.instance_id = "i1";
  request.host = "127.0.0.1";
  request.port = silent_port;
  request.username = "agent";
  request.password = core::Wiped<std::string>(std::string("secret"));
  request.certificate_sha256 = pin();
  request.connect_limit = std::chrono::seconds(2);
  // Holds plain pointers to the fixture's objects, and the coroutine below captures app by
  // reference, so the future has to be waited for before this function returns.
  rdp::RdpApp app;
  app.events = &harness.events;
  app.runtime = &harness.runtime;
  app.agent_control = control.get();
  app.broker = broker.get();
  app.certificates = &rdp::known_certificates();
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    auto r = co_await rdp_agent_connect(app, *rdp_state, std::move(request));
    co_return r ? std::string("connected") : r.error();
  };
  auto outcome = boost::asio::co_spawn(harness.runtime.executor(), task, boost::asio::use_future);
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::string text = outcome.get();
  ::close(silent);
  EXPECT_EQ(text.rfind(std::string("BACKGROUND_CONNECT_FAILED: ") + kConnectTimedOutText + "; sessionId=rdp-ai-", 0), 0u)
      << text;
  auto list = call("rdp_agent_sessions").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["connectionState"], "closed");
  // The entry keeps the bare reason; the prefix and the session id are added only to the caller's
  // message.
  EXPECT_EQ(list[0]["error"], kConnectTimedOutText);
}

// Fills the table by hand, which reaches both limits without twenty real connections: 16 closed
// entries for the journal, then 4 active ones for the session limit.
TEST_F(AgentRdpSessions, TheJournalAndTheActiveLimit) {
  // Closed entries count against the journal only.
  for (int i = 0; i < 16; ++i) {
    AgentRdpEntry e;
    e.project_id = "p";
    e.instance_id = "old" + std::to_string(i);
    e.error = "failed";
    e.session = rdp::make_background_session(pin());
    // Marked closed, so that none of the 16 counts as active and the refusal can only come from
    // the journal limit.
    rdp::mark_background_closed(*e.session);
    rdp_state->sessions.value["rdp-ai-old" + std::to_string(i)] = std::move(e);
  }
  pend("c1", "rdp.agent.connect");
  EXPECT_EQ(call("rdp_agent_connect", connect_args("c1", "i1", pin())).message(), kJournalFullText);
  // Emptied, because a full journal would otherwise answer before the active limit is reached.
  rdp_state->sessions.value.clear();
  for (int i = 0; i < 4; ++i) {
    AgentRdpEntry e;
    e.instance_id = "busy" + std::to_string(i);
    e.session = rdp::make_background_session(pin());  // still connecting
    rdp_state->sessions.value["rdp-ai-busy" + std::to_string(i)] = std::move(e);
  }
  EXPECT_EQ(call("rdp_agent_connect", connect_args("c1", "i1", pin())).message(), kSessionLimitText);
  // An entry that has a session but no connection, and was not marked closed, is listed as
  // connecting.
  EXPECT_EQ(call("rdp_agent_sessions").json()[0]["connectionState"], "connecting");
}

// The RGBA pixels of a PNG file.
std::vector<std::uint8_t> decode_png(const std::vector<std::uint8_t>& file, std::uint32_t& width, std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
  // Set after the header has been read, which makes libpng convert whatever the file holds to
  // 8-bit RGBA; each pixel is then four bytes. An empty result stands for failure.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

TEST(AgentCapture, ThePngHoldsThePixelsAsCaptured) {
  rdp::CapturedFrame frame;
  frame.frame_id = "f";
  frame.width = 3;
  frame.height = 2;
  // The red values run 0, 40, 80, 120, 160, 200, so each pixel is different and a flipped or
  // shifted row would show. Green and blue differ too, so swapped channels would not pass.
  for (int i = 0; i < 6; ++i) frame.pixels.insert(frame.pixels.end(), {std::uint8_t(i * 40), 0x66, 0x99, 0xFF});
  auto result = encode_agent_capture(frame, "rdp-ai-x", "gen");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["mimeType"], "image/png");
  EXPECT_EQ((*result)["captureMethod"], "backendDecodedFrame");
  auto png = core::base64_decode((*result)["data"].get<std::string>());
  ASSERT_TRUE(png);
  std::uint32_t w = 0, h = 0;
  // This call also fills w and h, which the next two checks read.
  EXPECT_EQ(decode_png(*png, w, h), frame.pixels);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
}

// Adds helpers for tests that need a known picture: one connects and paints the desktop, the other
// captures until the paint has arrived.
class AgentRdpWork : public AgentRdpSessions {
 protected:
  // A connected session with the server's whole desktop painted 336699.
  std::string connect_painted() {
    pend("c1", "rdp.agent.connect");
    auto r = call("rdp_agent_connect", connect_args("c1", "i1", pin()));
    EXPECT_TRUE(r.ok) << r.message();
    // The empty id tells the test to stop; it has to assert on it, since a failed EXPECT does not
    // end the test.
    if (!r.ok) return {};
    server.send("fill 336699");
    return r.json()["sessionId"].get<std::string>();
  }
  // Captures until the picture is the painted one; the last capture's result.
  nlohmann::json capture_painted(const std::string& session_id) {
    nlohmann::json last;
    // The fill reaches the client some time after the command, so captures are repeated until all
    // pixels match. A half-painted frame counts as not yet there, and the last capture is printed
    // on failure.
    EXPECT_TRUE(halvane::testing::eventually([&] {
      auto r = call("rdp_agent_capture", {{"sessionId", session_id}});
      if (!r.ok) return false;
      last = r.json();
      auto png = core::base64_decode(last["data"].get<std::string>());
      std::uint32_t w = 0, h = 0;
      auto pixels = png ? decode_png(*png, w, h) : std::vector<std::uint8_t>();
      // The size is checked before the pixels, so an undecodable picture is not taken for a
      // painted one by an empty loop.
      if (pixels.size() < 4 || w != 1280 || h != 720) return false;
      for (std::size_t i = 0; i < pixels.size(); i += 4)
        if (pixels[i] != 0x33 || pixels[i + 1] != 0x66 || pixels[i + 2] != 0x99) return false;
      return true;
    })) << last.dump().substr(0, 300);
    return last;
  }
};

TEST_F(AgentRdpWork, CaptureReadinessAndAgentInput) {
  auto session_id = connect_painted();
  ASSERT_FALSE(session_id.empty());
  auto shot = capture_painted(session_id);
  EXPECT_EQ(shot["sessionId"], session_id);
  EXPECT_EQ(shot["width"], 1280);
  EXPECT_EQ(shot["possiblyBlank"], false);
  const auto frame_id = shot["frameId"].get<std::string>();
  // The press is written as an object and the release as the array [19, false, false], in the
  // order scan code, pressed, extended; input in both forms has to be accepted.
  const nlohmann::json keys = {{"kind", "keys"}, {"keys", {{{"scanCode", 19}, {"pressed", true}, {"extended", false}}, {19, false, false}}}};

  // No readiness yet: the agent's input is blocked, not failed.
  pend("k1", "rdp.agent.keys");
  auto blocked = call("rdp_agent_input", {{"sessionId", session_id}, {"frameId", frame_id}, {"input", keys}, {"requestId", "k1"}});
  ASSERT_TRUE(blocked.ok) << blocked.message();
  EXPECT_EQ(blocked.json()["deliveryStatus"], "blocked");
  EXPECT_EQ(blocked.json()["error"], "OPERATOR_READY_REQUIRED");

  // Readiness is given for a frame that was actually captured. The same input with the same
  // request id then goes through, so readiness alone made the difference.
  ASSERT_TRUE(call("rdp_agent_ready", {{"sessionId", session_id}, {"frameId", frame_id}, {"enabled", true}}).ok);
  auto sent = call("rdp_agent_input", {{"sessionId", session_id}, {"frameId", frame_id}, {"input", keys}, {"requestId", "k1"}});
  ASSERT_TRUE(sent.ok) << sent.message();
  EXPECT_EQ(sent.json()["deliveryStatus"], "sent") << sent.text;
  // Waits for the server's own record of scan code 19, which shows that the key arrived and was
  // not merely reported as sent.
  EXPECT_TRUE(server.wait_line("key 16384 19"));
  auto list = call("rdp_agent_sessions").json();
  EXPECT_EQ(list[0]["operatorReady"], true);
  EXPECT_EQ(list[0]["operationsRemaining"], 99);

  // A capture the front end makes for a terminal screenshot passes the gate too.
  pend("t1", "terminal.screenshot");
  EXPECT_TRUE(call("rdp_agent_capture", {{"sessionId", session_id}, {"requestId", "t1"}}).ok);

  const nlohmann::json manual = {{"kind", "manualKeys"}, {"keys", keys["keys"]}, {"capsLock", false}, {"numLock", false}, {"scrollLock", false}};
  // Manual keys under an agent's request id are refused even though the session is ready and the
  // request is pending.
  EXPECT_EQ(call("rdp_agent_input", {{"sessionId", session_id}, {"frameId", frame_id}, {"input", manual}, {"requestId", "k1"}}).message(),
            kManualKeysLocalOnlyText);
  // Input is parsed strictly: one member too many fails here, and one too few fails in the mouse
  // case below.
  auto extra = keys;
  extra["x"] = 1;
  EXPECT_FALSE(call("rdp_agent_input", {{"sessionId", session_id}, {"frameId", frame_id}, {"input", extra}}).ok);
  const nlohmann::json no_delta = {{"kind", "mouse"}, {"x", 1}, {"y", 1}, {"button", "left"}};
  EXPECT_FALSE(call("rdp_agent_input", {{"sessionId", session_id}, {"frameId", frame_id}, {"input", no_delta}}).ok);

  // Marking not ready works while locked; the operator's own input is refused then.
  ASSERT_TRUE(call("set_agent_control_locked", {{"locked", true}}).ok);
  EXPECT_TRUE(call("rdp_agent_ready", {{"sessionId", session_id}, {"frameId", frame_id}, {"enabled", false}}).ok);
  EXPECT_EQ(call("rdp_agent_ready", {{"sessionId", session_id}, {"frameId", frame_id}, {"enabled", true}}).message(),
            kUnlockAndEnableBackgroundText);
  // Without a request id the call counts as the operator's own, so the lock is answered as an
  // error and not as a "blocked" delivery.
  EXPECT_EQ(call("rdp_agent_input", {{"sessionId", session_id}, {"frameId", frame_id}, {"input", keys}}).message(), kAppLockedCode);
  // The operator's capture needs no request and works while locked.
  EXPECT_TRUE(call("rdp_agent_capture", {{"sessionId", session_id}}).ok);
  EXPECT_EQ(call("rdp_agent_capture", {{"sessionId", "rdp-ai-none"}}).message(), kBackgroundSessionNotFound);
}

}  // namespace
}  // namespace halvane::agent::testing
