// Background (agent) sessions against the real shadow server: the checks before any
// credential is sent, then capture and agent input on a session the operator granted.

#include "rdp_fixture.h"

#include "peers/rdp_test_server/rdp_test_server.h"
#include "rdp/background.h"

#include <future>

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;

// Fixture for background sessions. The helpers build on each other: approved_record() prepares a
// record that passes the approval checks, connect() starts a session on it, and capture() and
// input() then talk to that session through the record's request channel, turning each callback
// reply into a blocking answer. Tests usually take a good record and spoil one condition before
// connecting.
class RdpBackgroundTest : public RdpTest {
 protected:
  // An agent request waiting for the operator, as the agent-control commands keep it.
  void pend(const std::string& id, const std::string& action) {
    // The write guard lives until the end of this function, so the table is free again before a
    // connect or an input looks at it. A failed ASSERT here only leaves the helper; the calling
    // test runs on.
    auto w = agent_control->pending->lock.try_write();
    ASSERT_TRUE(w);
    agent_control->pending->value[id] = std::make_shared<control::PendingAgentRequest>(control::PendingAgentRequest{action});
  }

  // A record pinned to the server's certificate and approved by request "connect-1".
  std::shared_ptr<rdp::BackgroundRdpSession> approved_record(const RdpShadowPeer& peer) {
    return approved_record(shadow_fingerprint(peer));
  }
  // Puts in place what the connect checks look for on the agent side: agent control on, a pending
  // request with the connect action, and a record naming that request. Since it sets these afresh,
  // a test must make its own changes after this call, or they are overwritten.
  std::shared_ptr<rdp::BackgroundRdpSession> approved_record(const std::string& fingerprint) {
    agent_control->enabled = true;
    pend("connect-1", "rdp.agent.connect");
    auto record = rdp::make_background_session(fingerprint);
    rdp::set_approved_request_id(*record, "connect-1");
    return record;
  }

  // A session on our test server, with a frame captured once the server has painted.
  std::shared_ptr<rdp::BackgroundRdpSession> connected_with_frame(const RdpTestServer& server,
                                                                  std::optional<rdp::RdpSessionHandle>& handle,
                                                                  core::Result<rdp::CapturedFrame>& frame) {
    // The caller must keep `handle` for as long as it needs the session, because dropping its
    // sender ends it. The helper returns a value, so it can only use EXPECT; on a failed connect
    // it still returns the record and leaves `frame` as the caller set it, which is why callers
    // start with an error there and assert on it.
    auto fingerprint = rdp::certificate_sha256_hex_pem(server.certificate_pem());
    EXPECT_TRUE(fingerprint);
    auto record = approved_record(fingerprint ? fingerprint.value() : std::string());
    auto connected = connect(server.port(), "agent", "any", record);
    EXPECT_TRUE(connected) << (connected ? "" : connected.error());
    if (!connected) return record;
    handle.emplace(std::move(connected.value()));
    // Early captures can fail because nothing has been painted yet, so any error is retried and
    // the last one is printed if the wait runs out.
    EXPECT_TRUE(eventually([&] {
      frame = capture(*record);
      return frame.ok();
    })) << (frame ? "" : frame.error());
    return record;
  }

  core::Result<rdp::RdpSessionHandle> connect(const RdpShadowPeer& peer, std::shared_ptr<rdp::BackgroundRdpSession> record,
                                              const std::string& id = "bg") {
    return connect(peer.port(), peer.options().username, peer.options().password, std::move(record), id);
  }

  // Runs the connect on the harness runtime and hands back its result. It asks for 1280 by 720,
  // but the size in use is the server's: the shadow peer's frames come out as 1024 by 768, while
  // the test server activates at the size asked for.
  core::Result<rdp::RdpSessionHandle> connect(std::uint16_t port, const std::string& username,
                                              const std::string& password,
                                              std::shared_ptr<rdp::BackgroundRdpSession> record,
                                              const std::string& id = "bg") {
    rdp::RdpConnectParams params;
    params.session_id = id;
    params.host = "127.0.0.1";
    params.port = port;
    params.username = username;
    params.password = core::Wiped<std::string>(password);
    params.width = 1280;
    params.height = 720;
    params.background = std::move(record);
    return run_on(harness.runtime, rdp::connect_rdp_session(app(), params));
  }

  static core::Result<rdp::CapturedFrame> capture(rdp::BackgroundRdpSession& record) {
    // The promise is shared with the reply callback, so an answer that arrives after the 60 s
    // limit still has somewhere to go once this function has returned.
    auto done = std::make_shared<std::promise<core::Result<rdp::CapturedFrame>>>();
    auto sender = rdp::background_request_sender(record);
    if (!sender) return core::err("no sender");
    rdp::background_request::Capture req;
    req.reply = [done](core::Result<rdp::CapturedFrame> r) { done->set_value(std::move(r)); };
    // "not sent" is kept apart from "no answer": the first means the channel refused the request,
    // which is how a test recognises a session that has ended.
    if (sender->send(std::move(req)) != rdp::SendOutcome::Sent) return core::err("not sent");
    auto f = done->get_future();
    if (f.wait_for(60s) != std::future_status::ready) return core::err("no answer");
    return f.get();
  }

  // Sends one input and returns its JSON report, or a null JSON value if it could not be sent or
  // was not answered within 60 s. A request id marks agent input that needs its approval and a
  // lease; std::nullopt stands for the operator's own input.
  static nlohmann::json input(rdp::BackgroundRdpSession& record, const std::string& frame_id,
                              std::optional<std::string> request_id, rdp::BackgroundInput what) {
    auto done = std::make_shared<std::promise<nlohmann::json>>();
    rdp::background_request::Input req;
    req.frame_id = frame_id;
    req.agent_request_id = std::move(request_id);
    req.input = std::move(what);
    req.queued_at = std::chrono::steady_clock::now();
    req.reply = [done](nlohmann::json j) { done->set_value(std::move(j)); };
    auto sender = rdp::background_request_sender(record);
    if (!sender || sender->send(std::move(req)) != rdp::SendOutcome::Sent) return nullptr;
    auto f = done->get_future();
    if (f.wait_for(60s) != std::future_status::ready) return nullptr;
    return f.get();
  }
};

TEST_F(RdpBackgroundTest, EveryRefusalComesBeforeCredentials) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  struct Case {
    const char* name;
    std::function<void(rdp::BackgroundRdpSession&)> arrange;
    std::string expected;
  };
  // Each case spoils one condition of an otherwise approved connect, so the expected text shows
  // which check stopped it. The last two change the record itself, the others the shared agent or
  // broker state.
  const std::vector<Case> cases = {
      {"agent control off", [&](auto&) { agent_control->enabled = false; },
       "MCP disabled or app locked: no credentials sent"},
      {"application locked", [&](auto&) { agent_control->locked = true; },
       "MCP disabled or app locked: no credentials sent"},
      {"request gone", [&](auto&) { agent_control->pending->value.clear(); },
       "Input approval request expired or target action changed: no credentials sent"},
      {"request for another action", [&](auto&) { agent_control->pending->value["connect-1"]->action = "rdp.agent.keys"; },
       "Input approval request expired or target action changed: no credentials sent"},
      {"no approving request", [&](auto& r) { r.approved_request_id.reset(); }, "Connection approval missing"},
      {"background mode off", [&](auto&) { broker->background_enabled = false; },
       "BACKGROUND_MODE_DISABLED: no credentials sent"},
      {"closed before the handshake", [&](auto& r) { rdp::mark_background_closed(r); },
       "Connection cancelled; no credentials sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undo what an earlier case left behind. approved_record() restores the rest: it switches
    // agent control on again, replaces "connect-1" with the right action and makes a new record.
    // arrange() has to come after it.
    agent_control->locked = false;
    broker->background_enabled = true;
    auto record = approved_record(peer);
    c.arrange(*record);
    auto result = connect(peer, record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_FALSE(record->connected.load());
  }
  EXPECT_TRUE(recorder.names().empty()) << "stopped connects send no event";
}

TEST_F(RdpBackgroundTest, BusyRequestTableRefusesWithoutWaiting) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  auto record = approved_record(peer);
  // The order matters: approved_record() needs this same lock to add its request, so the guard is
  // taken afterwards. It is held to the end of the test, so the connect meets a locked table and
  // has to report that instead of waiting.
  auto writing = agent_control->pending->lock.try_write();
  ASSERT_TRUE(writing);
  auto result = connect(peer, record);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "MCP request state busy: no credentials sent");
}

TEST_F(RdpBackgroundTest, AnotherCertificateThanThePinnedOneStopsEvenWithBackgroundModeOff) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  agent_control->enabled = true;
  pend("connect-1", "rdp.agent.connect");
  broker->background_enabled = false;
  // The pin has the length of a SHA-256 in hex but does not match the peer. Background mode is off
  // as well, so two checks could fail; getting the certificate error proves that the pin is
  // compared first.
  auto record = rdp::make_background_session(std::string(64, 'a'));
  rdp::set_approved_request_id(*record, "connect-1");
  auto result = connect(peer, record);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "CERTIFICATE_CHANGED: no credentials sent");
}

TEST_F(RdpBackgroundTest, DesktopOverFourMegapixelsIsRefusedAfterLogin) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowOptions big;
  // 2000 x 2001 is 4,002,000 pixels, just over the limit. connect() asks for only 1280 x 720, so
  // the refusal must come from the desktop size the server reports and not from the requested one.
  big.width = 2000;
  big.height = 2001;
  RdpShadowPeer peer(big);
  auto record = approved_record(peer);
  auto result = connect(peer, record);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "BACKGROUND_DESKTOP_LIMIT: max 4 megapixels");
  EXPECT_FALSE(record->connected.load());
}

TEST_F(RdpBackgroundTest, GrantedAgentCapturesAndClicksWhileTheOperatorWaits) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  peer.fill(0x336699);
  auto record = approved_record(peer);
  auto handle = connect(peer, record);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_TRUE(record->connected.load());

  // Until the first graphics update the image is not worth showing.
  core::Result<rdp::CapturedFrame> frame = core::err("none yet");
  // Only FRAME_NOT_READY is worth another try. Any other error ends the wait at once, so that the
  // assertion below shows it.
  ASSERT_TRUE(eventually([&] {
    frame = capture(*record);
    return frame.ok() || frame.error() != "FRAME_NOT_READY";
  }));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->width, 1024);
  EXPECT_EQ(frame->height, 768);
  ASSERT_EQ(frame->pixels.size(), 1024u * 768u * 4u);
  // The first frame may predate the fill, so capture until the top left pixel has the colour
  // 0x336699, stored as red, green, blue. The frame kept here is the one whose id the lease and
  // the inputs below refer to.
  ASSERT_TRUE(eventually([&] {
    frame = capture(*record);
    return frame && frame->pixels[0] == 0x33 && frame->pixels[1] == 0x66 && frame->pixels[2] == 0x99;
  }));
  EXPECT_FALSE(frame->possibly_blank);
  EXPECT_EQ(frame->frame_id.size(), 36u);

  const rdp::background_input::Mouse click{200, 100, "left", 0};
  // The same click is tried three times, with one more condition met each time: first no pending
  // request, then a request but no lease, then both. The first two must be refused for different
  // reasons.
  auto refused = input(*record, frame->frame_id, "click-1", click);
  EXPECT_EQ(refused.at("deliveryStatus"), "blocked");
  EXPECT_EQ(refused.at("error"), "Input approval request expired or target action changed");

  pend("click-1", "rdp.agent.mouse");
  refused = input(*record, frame->frame_id, "click-1", click);
  EXPECT_EQ(refused.at("error"), "OPERATOR_READY_REQUIRED") << "no lease without the operator's grant";

  // The lease is granted for a particular frame, and the click that follows names that same frame.
  ASSERT_TRUE(rdp::grant_control_lease(*record, frame->frame_id));
  auto sent = input(*record, frame->frame_id, "click-1", click);
  EXPECT_EQ(sent.at("deliveryStatus"), "sent") << sent.dump();
  EXPECT_TRUE(sent.at("error").is_null());
  EXPECT_EQ(sent.at("provider"), "rdpProtocol");
  EXPECT_EQ(sent.at("verificationStatus"), "not_verified");
  EXPECT_EQ(sent.at("beforeFrameId"), frame->frame_id);
  // Despite its name, this field carries the record's id and not its connection_generation
  // counter.
  EXPECT_EQ(sent.at("connectionGeneration"), record->record_id);
  EXPECT_EQ(sent.at("localInputUsed"), false);
  // "sent" only says that the input was written, so the peer's pointer is polled until the click's
  // position shows up there.
  EXPECT_TRUE(eventually([&] { return peer.pointer_position() == std::pair(200, 100); }));
  EXPECT_EQ(rdp::background_lease_status(*record).operations_left, 99u);

  // Without a request id this counts as operator input, and it is refused while the agent holds
  // the lease.
  auto operator_keys = input(*record, frame->frame_id, std::nullopt,
                             rdp::background_input::Keys{{{0x1E, true, false}, {0x1E, false, false}}});
  EXPECT_EQ(operator_keys.at("error"), "HAND_BACK_TO_OPERATOR_FIRST");
  // Columns of a 1024 wide frame run from 0 to 1023, so x = 1024 is the first one outside.
  auto outside = input(*record, frame->frame_id, "click-1", rdp::background_input::Mouse{1024, 10, "left", 0});
  EXPECT_EQ(outside.at("error"), "POINT_OUTSIDE_FRAME");

  EXPECT_EQ(recorder.count("rdp-frame-bg"), 0u) << "a background session shows nothing";
  EXPECT_EQ(recorder.count("rdp-pointer-bg"), 0u);
  EXPECT_EQ(recorder.count("rdp-desktop-size-bg"), 1u);

  // Dropping the last command sender ends the session; the record keeps why.
  handle.value().sender.reset();
  // The session ends asynchronously. Wait for its event before reading the closed flag and the end
  // reason.
  ASSERT_TRUE(recorder.wait_count("rdp-disconnected-bg", 1));
  EXPECT_TRUE(record->closed.load());
  EXPECT_EQ(rdp::background_end_reason(*record), "Connection ended without a detailed server reason");
  EXPECT_EQ(capture(*record).error(), "not sent") << "the request channel closed with the session";
}

TEST_F(RdpBackgroundTest, AnInputWriteThatCannotFinishInThreeSecondsEndsTheSession) {
  RdpTestServerOptions options;
  // A small receive buffer on the server fills sooner, so fewer key strokes are needed before a
  // write blocks.
  options.small_receive_buffer = true;
  RdpTestServer server(options);
  std::optional<rdp::RdpSessionHandle> handle;
  core::Result<rdp::CapturedFrame> frame = core::err("none");
  auto record = connected_with_frame(server, handle, frame);
  ASSERT_TRUE(frame) << frame.error();

  // The server stops reading. The operator's key strokes (no lease needed) go out
  // until the socket buffers are full; then a write waits, and 3 s later the outcome is
  // unknown and the session is over.
  server.send("stall");
  ASSERT_TRUE(server.wait_line("stalled"));
  std::vector<rdp::NativeRdpKey> keys;
  // Ten presses, each with its release, make 20 key events per request, which fills the buffers
  // faster than single strokes would.
  for (int i = 0; i < 10; ++i) {
    keys.push_back({0x1E, true, false});
    keys.push_back({0x1E, false, false});
  }
  nlohmann::json reply;
  std::chrono::steady_clock::duration took{};
  // The loop normally ends at the first reply that is not "sent"; the bound only stops it if
  // writes never block. `took` is overwritten each round, so it ends up as the duration of the
  // failing request alone.
  for (int i = 0; i < 20000; ++i) {
    const auto sent_at = std::chrono::steady_clock::now();
    reply = input(*record, frame->frame_id, std::nullopt, rdp::background_input::Keys{keys});
    took = std::chrono::steady_clock::now() - sent_at;
    if (reply.is_null() || reply.at("deliveryStatus") != "sent") break;
  }
  // A null reply means that the request was refused by the channel or got no answer in 60 s, so it
  // has to be ruled out before the fields are read.
  ASSERT_FALSE(reply.is_null());
  EXPECT_EQ(reply.at("deliveryStatus"), "unknown") << reply.dump();
  EXPECT_TRUE(reply.at("error").get<std::string>().starts_with("PROTOCOL_WRITE_UNKNOWN: ")) << reply.dump();
  EXPECT_EQ(reply.at("beforeFrameId"), frame->frame_id);
  EXPECT_EQ(reply.at("connectionGeneration"), record->record_id);
  // The lower bound leaves 100 ms of tolerance below the 3 s limit; the upper one is generous for
  // slow machines but still shows that the write did not hang.
  EXPECT_GE(took, std::chrono::milliseconds(2900)) << "the write was given its 3 s";
  EXPECT_LT(took, std::chrono::seconds(30));

  ASSERT_TRUE(recorder.wait_count("rdp-disconnected-bg", 1));
  EXPECT_TRUE(record->closed.load());
  ASSERT_EQ(recorder.count("rdp-error-bg"), 1u);
  EXPECT_EQ(recorder.named("rdp-error-bg").at(0).payload,
            "Background input write completion unknown; session stopped, do not retry");
  EXPECT_EQ(rdp::background_end_reason(*record),
            "Protocol connection ended: Background input write completion unknown; session stopped, do not retry");
}

TEST_F(RdpBackgroundTest, AReactivationVoidsTheLeaseAndTheFrames) {
  RdpTestServer server;
  std::optional<rdp::RdpSessionHandle> handle;
  core::Result<rdp::CapturedFrame> frame = core::err("none");
  auto record = connected_with_frame(server, handle, frame);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(server.wait_line("activated "), "activated 1280 720");
  ASSERT_TRUE(rdp::grant_control_lease(*record, frame->frame_id));
  pend("keys-1", "rdp.agent.keys");
  // Scan code 0x13 is 19 in decimal, the number the server prints below, once for the press and
  // once for the release.
  const rdp::background_input::Keys r_key{{{0x13, true, false}, {0x13, false, false}}};
  auto typed = input(*record, frame->frame_id, "keys-1", r_key);
  EXPECT_EQ(typed.at("deliveryStatus"), "sent") << typed.dump();
  EXPECT_TRUE(server.wait_line("key 16384 19"));
  EXPECT_TRUE(server.wait_line("key 32768 19")) << "the release";

  // Read the counter before asking for the reactivation, or the new value could be taken for the
  // old one. The wait for generation + 1 then tells when the client has handled it, and the checks
  // after it read the state without waiting.
  const std::uint64_t generation = record->connection_generation.load();
  server.send("reactivate 1024 768");
  ASSERT_TRUE(eventually([&] { return record->connection_generation.load() == generation + 1; }));
  EXPECT_EQ(record->display_revision.load(), 1u);
  EXPECT_FALSE(record->agent_ready.load());
  EXPECT_FALSE(rdp::background_lease_status(*record).active);
  // The request "keys-1" is still pending and the lease is gone too, yet the error is STALE_FRAME:
  // the frame id is checked before the lease.
  auto stale = input(*record, frame->frame_id, "keys-1", r_key);
  EXPECT_EQ(stale.at("error"), "STALE_FRAME") << "the registry was emptied";

  // A new picture after the reactivation makes the new desktop capturable.
  core::Result<rdp::CapturedFrame> after = core::err("none yet");
  // Captures fail until the server has painted the new desktop. The frame must then have the new
  // width, and display revision 1 for the one reactivation so far.
  ASSERT_TRUE(eventually([&] {
    after = capture(*record);
    return after.ok();
  })) << after.error();
  EXPECT_EQ(after->width, 1024);
  EXPECT_EQ(after->display_revision, 1u);
}

}  // namespace
}  // namespace halvane::testing
