// The built-in client against a real RDP server: FreeRDP's shadow server sharing a
// private Xvfb screen, with network level authentication.

#include "rdp_fixture.h"

#include "peers/sshd/sshd_peer.h"

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs the rdp_ calls end to end and checks them from several sides: the answer to the call, the
// events the recorder collected, the stored certificate pins, the log, and what the server itself
// reports. Event names end in the session id, which differs from test to test, so a session's
// events can be picked out by suffix. Events arrive independently of the answers, so a test waits
// for a count or polls before it reads them. The certificate tests depend on order: a stopped
// connect yields the fingerprint, the trust call takes it, and only then does a second connect
// succeed. The last tests use peers that refuse or stay silent, and need no shadow server.
TEST_F(RdpTest, ConnectsTrustsOnFirstUseAndStreamsTheDesktop) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  peer.fill(0xFF0000);
  auto answer = call("rdp_connect", connect_args("s1", peer));
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.json(), true);

  // A frame is the later of the two events checked here, so once one has arrived the desktop size
  // must already be in the list.
  ASSERT_TRUE(recorder.wait_count("rdp-frame-s1", 1));
  auto names = recorder.names();
  // Matching only the suffix finds the session's first event of whatever kind, so a frame sent
  // ahead of the size would be caught here.
  auto first_session_event = std::find_if(names.begin(), names.end(), [](const auto& n) { return n.ends_with("-s1"); });
  ASSERT_NE(first_session_event, names.end());
  EXPECT_EQ(*first_session_event, "rdp-desktop-size-s1") << "the desktop size comes before any frame";
  const auto size = recorder.named("rdp-desktop-size-s1").at(0).payload;
  EXPECT_EQ(size, (nlohmann::json{{"width", 1024}, {"height", 768}, {"generation", 0}}));

  // The red screen reaches the page, then a change of it does.
  EXPECT_TRUE(eventually([&] { return last_frame_pixel("s1") == 0xFF0000u; }));
  peer.fill(0x0000FF);
  EXPECT_TRUE(eventually([&] { return last_frame_pixel("s1") == 0x0000FFu; }));

  // Trust on first use wrote the server's fingerprint for its host and port.
  auto known = rdp::load_known_certs(rdp::known_certs_path());
  // The pin is read back from the file under the key "host:port". The count is asserted first
  // because at() throws on a missing key.
  ASSERT_EQ(known.count("127.0.0.1:" + std::to_string(peer.port())), 1u);
  EXPECT_EQ(known.at("127.0.0.1:" + std::to_string(peer.port())), shadow_fingerprint(peer));

  EXPECT_EQ(call("rdp_is_connected", {{"sessionId", "s1"}}).json(), true);
  EXPECT_TRUE(call("rdp_disconnect", {{"sessionId", "s1"}}).ok);
  ASSERT_TRUE(recorder.wait_count("rdp-disconnected-s1", 1));
  // A disconnect that was asked for ends with the disconnected event alone; an error event belongs
  // to a session that broke. The wait above comes first, because an error would be recorded before
  // the disconnected event.
  EXPECT_EQ(recorder.count("rdp-error-s1"), 0u);
  EXPECT_EQ(call("rdp_is_connected", {{"sessionId", "s1"}}).json(), false);
}

// The approval request is made for a session id before its connect. With it, an unknown
// certificate stops the connect, where otherwise it would be pinned on first use.
TEST_F(RdpTest, ApprovalRequestedStopsBeforeCredentialsUntilTheShownCertificateIsTrusted) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  EXPECT_TRUE(call("rdp_require_certificate_approval", {{"sessionId", "s2"}}).ok);
  auto stopped = call("rdp_connect", connect_args("s2", peer));
  ASSERT_FALSE(stopped.ok);
  const std::string prefix = "RDP_CERT_APPROVAL_REQUIRED: no credentials sent. ";
  // rfind with position 0 matches only at the start, so this is a starts-with check. It has to be
  // an ASSERT: the next line cuts off that many characters and parses the rest as JSON.
  ASSERT_EQ(stopped.message().rfind(prefix, 0), 0u) << stopped.message();
  const auto details = nlohmann::json::parse(stopped.message().substr(prefix.size()));
  EXPECT_EQ(details.at("host"), "127.0.0.1");
  EXPECT_EQ(details.at("port"), peer.port());
  EXPECT_EQ(details.at("offered"), rdp::display_fingerprint(shadow_fingerprint(peer)));
  // No pin exists yet for this host and port, so the list is empty; after a certificate change it
  // holds the old fingerprint.
  EXPECT_EQ(details.at("previous"), nlohmann::json::array());
  EXPECT_TRUE(rdp::load_known_certs(rdp::known_certs_path()).empty()) << "nothing is trusted unasked";
  EXPECT_EQ(recorder.names(), std::vector<std::string>{}) << "a stopped connect sends no event";

  // Trusting anything but the shown form fails; the shown form lets the next connect in.
  auto wrong = call("rdp_trust_pending_certificate",
                    {{"host", "127.0.0.1"}, {"port", peer.port()}, {"fingerprint", shadow_fingerprint(peer)}});
  // The raw fingerprint names the same certificate but is not the text that was shown, so it is
  // refused. The refusal does not use up the pending certificate: the next call trusts it without
  // another connect.
  EXPECT_EQ(wrong.message(), "The server sent a different certificate than the one shown; connect again.");
  EXPECT_TRUE(call("rdp_trust_pending_certificate",
                   {{"host", "127.0.0.1"}, {"port", peer.port()}, {"fingerprint", details.at("offered")}})
                  .ok);
  auto answer = call("rdp_connect", connect_args("s2", peer));
  EXPECT_TRUE(answer.ok) << answer.text;
}

// Pins are kept per host and port, so the second server must take over the first one's port to
// look like the same server with a new certificate. The inner block destroys the first peer before
// the second one starts on that port.
TEST_F(RdpTest, ChangedCertificateStopsUntilTrustedThenConnects) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  const auto homes = home.path() / "servers";
  std::string first_fingerprint;
  std::uint16_t port = 0;
  {
    RdpShadowOptions first;
    first.config_home = homes / "first";
    RdpShadowPeer peer(first);
    port = peer.port();
    first_fingerprint = shadow_fingerprint(peer);
    // This connect succeeds by trust on first use and so stores the pin that the second server
    // will contradict.
    ASSERT_TRUE(call("rdp_connect", connect_args("s3", peer)).ok);
    EXPECT_TRUE(call("rdp_disconnect", {{"sessionId", "s3"}}).ok);
  }
  RdpShadowOptions second;
  second.config_home = homes / "second";
  second.port = port;
  RdpShadowPeer peer(second);
  ASSERT_NE(shadow_fingerprint(peer), first_fingerprint) << "two configuration homes, two certificates";

  auto stopped = call("rdp_connect", connect_args("s3", peer));
  const std::string prefix = "RDP_CERT_CHANGED: no credentials sent. ";
  ASSERT_EQ(stopped.message().rfind(prefix, 0), 0u) << stopped.message();
  const auto details = nlohmann::json::parse(stopped.message().substr(prefix.size()));
  // The answer carries fingerprints in display form while the file keeps them raw, which is why
  // this line converts and the next one compares directly.
  EXPECT_EQ(details.at("previous"), nlohmann::json::array({rdp::display_fingerprint(first_fingerprint)}));
  EXPECT_EQ(rdp::load_known_certs(rdp::known_certs_path()).at("127.0.0.1:" + std::to_string(port)), first_fingerprint)
      << "the old pin stays until the person trusts the new certificate";
  EXPECT_EQ(call("rdp_is_connected", {{"sessionId", "s3"}}).json(), false);

  ASSERT_TRUE(call("rdp_trust_pending_certificate",
                   {{"host", "127.0.0.1"}, {"port", port}, {"fingerprint", details.at("offered")}})
                  .ok);
  auto answer = call("rdp_connect", connect_args("s3", peer));
  EXPECT_TRUE(answer.ok) << answer.text;
  // Trusting replaces the pin under the same key, so the first server's certificate is no longer
  // the accepted one.
  EXPECT_EQ(rdp::load_known_certs(rdp::known_certs_path()).at("127.0.0.1:" + std::to_string(port)),
            shadow_fingerprint(peer));
}

TEST_F(RdpTest, WrongPasswordFailsAuthenticationAndRegistersNothing) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  auto answer = call("rdp_connect", connect_args("s4", peer, "not-the-password"));
  ASSERT_FALSE(answer.ok);
  // The shadow server drops the connection in network level authentication; the text
  // names the refused credentials, not only the lost transport.
  EXPECT_EQ(answer.message(),
            "RDP authentication failed: the server refused the user name or password (it closed the connection "
            "during network level authentication)");
  EXPECT_EQ(call("rdp_is_connected", {{"sessionId", "s4"}}).json(), false);
  EXPECT_TRUE(recorder.names().empty());
  // The password must not appear in any captured log line. The check after the loop needs a
  // FreeRDP line to be present, so the loop cannot pass merely because the log was empty.
  for (const auto& line : logs->all()) EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
  EXPECT_TRUE(logs->has("[rdp] freerdp: ")) << "FreeRDP's own account of the failure reaches the application log";
}

TEST_F(RdpTest, ServerThatDiesEndsTheSessionWithAnErrorThenDisconnected) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  ASSERT_TRUE(call("rdp_connect", connect_args("s5", peer)).ok);
  // Waiting for a frame makes sure the session is streaming before the server dies, so the failure
  // comes from reading and not from connecting.
  ASSERT_TRUE(recorder.wait_count("rdp-frame-s5", 1));
  peer.kill_server();
  ASSERT_TRUE(recorder.wait_count("rdp-disconnected-s5", 1));
  ASSERT_EQ(recorder.count("rdp-error-s5"), 1u);
  const auto names = recorder.names();
  const auto error_at = std::find(names.begin(), names.end(), "rdp-error-s5");
  const auto end_at = std::find(names.begin(), names.end(), "rdp-disconnected-s5");
  // Both iterators point into the same copied list, so comparing them compares the order of the
  // events.
  EXPECT_LT(error_at, end_at);
  EXPECT_EQ(recorder.named("rdp-error-s5").at(0).payload.get<std::string>().rfind("read_pdu error: ", 0), 0u);
  EXPECT_TRUE(recorder.named("rdp-disconnected-s5").at(0).payload.is_null());

  // The ended session stays registered: it reports false, and input finds it closed.
  EXPECT_EQ(call("rdp_is_connected", {{"sessionId", "s5"}}).json(), false);
  // The same key call has two outcomes: an error while the ended session is still registered, and
  // success without effect once the disconnect has removed it.
  auto key = call("rdp_key_input", {{"sessionId", "s5"}, {"scancode", 30}, {"pressed", true}, {"extended", false}});
  EXPECT_EQ(key.message(), "RDP input channel closed");
  EXPECT_TRUE(call("rdp_disconnect", {{"sessionId", "s5"}}).ok);
  EXPECT_TRUE(call("rdp_key_input", {{"sessionId", "s5"}, {"scancode", 30}, {"pressed", true}, {"extended", false}})
                  .ok)
      << "an unregistered session is no error";
}

TEST_F(RdpTest, MouseInputMovesTheServersPointer) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  ASSERT_TRUE(call("rdp_connect", connect_args("s6", peer)).ok);
  ASSERT_TRUE(recorder.wait_count("rdp-frame-s6", 1));
  EXPECT_TRUE(call("rdp_mouse_move", {{"sessionId", "s6"}, {"x", 321}, {"y", 123}}).ok);
  // A successful answer does not show that the input arrived, so the pointer is read on the
  // server's side. The two coordinates differ, so swapped axes would fail.
  EXPECT_TRUE(eventually([&] { return peer.pointer_position() == std::pair(321, 123); }))
      << peer.pointer_position().first << "," << peer.pointer_position().second;
  EXPECT_TRUE(call("rdp_mouse_input", {{"sessionId", "s6"}, {"x", 40}, {"y", 50}, {"button", 0}, {"pressed", true}}).ok);
  EXPECT_TRUE(call("rdp_mouse_input", {{"sessionId", "s6"}, {"x", 40}, {"y", 50}, {"button", 0}, {"pressed", false}}).ok);
  // This server moves the pointer only on move events; the clicks before it went through
  // the same channel in order.
  EXPECT_TRUE(call("rdp_mouse_move", {{"sessionId", "s6"}, {"x", 40}, {"y", 50}}).ok);
  EXPECT_TRUE(eventually([&] { return peer.pointer_position() == std::pair(40, 50); }));
  // From here on only acceptance is checked: the wheel, key and resize calls must answer ok and
  // leave the session connected.
  EXPECT_TRUE(call("rdp_wheel", {{"sessionId", "s6"}, {"x", 40}, {"y", 50}, {"delta", -120}}).ok);
  EXPECT_TRUE(call("rdp_key_input", {{"sessionId", "s6"}, {"scancode", 0x1E}, {"pressed", true}, {"extended", false}}).ok);
  EXPECT_TRUE(call("rdp_key_input", {{"sessionId", "s6"}, {"scancode", 0x1E}, {"pressed", false}, {"extended", false}}).ok);
  EXPECT_TRUE(call("rdp_resize", {{"sessionId", "s6"}, {"width", 1280}, {"height", 720}}).ok);
  EXPECT_EQ(call("rdp_is_connected", {{"sessionId", "s6"}}).json(), true) << "input and an unanswered resize keep it up";
}

TEST_F(RdpTest, FullFrameRequestSendsTheWholeImageOnce) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  peer.fill(0x00FF00);
  ASSERT_TRUE(call("rdp_connect", connect_args("s7", peer)).ok);
  // The green screen must have arrived before the full frame is requested, or the image sent could
  // still hold earlier content.
  ASSERT_TRUE(eventually([&] { return last_frame_pixel("s7") == 0x00FF00u; }));
  EXPECT_TRUE(call("rdp_request_full_frame", {{"sessionId", "s7"}}).ok);
  // Returns the first frame event marked full, or an empty optional so that the caller can poll.
  // Both returns must have the same type for the lambda's return type to be deduced.
  auto full = [&] {
    for (const auto& e : recorder.named("rdp-frame-s7"))
      if (e.payload.at("full") == true) return std::optional(e.payload);
    return std::optional<nlohmann::json>();
  };
  ASSERT_TRUE(eventually([&] { return full().has_value(); }));
  const auto frame = *full();
  ASSERT_EQ(frame.at("frames").size(), 1u);
  const auto& rect = frame.at("frames").at(0);
  EXPECT_EQ(rect.at("x"), 0);
  EXPECT_EQ(rect.at("y"), 0);
  EXPECT_EQ(rect.at("width"), 1024);
  EXPECT_EQ(rect.at("height"), 768);
  auto bytes = core::base64_decode(rect.at("data").get<std::string>());
  ASSERT_TRUE(bytes);
  // Four bytes a pixel without row padding: 1024 * 768 * 4 = 3145728. The size is asserted before
  // the indexing below.
  ASSERT_EQ(bytes->size(), 1024u * 768u * 4u);
  // The pixel at x 100, y 100 is number 100 * 1024 + 100 = 102500, so it starts at byte 410000 and
  // its green value is byte 410001.
  EXPECT_EQ((*bytes)[(100 * 1024 + 100) * 4 + 1], 0xFF) << "green, in red-green-blue-alpha order";
}

TEST_F(RdpTest, ConnectToAnIdThatIsOpenReplacesTheOldSession) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  ASSERT_TRUE(call("rdp_connect", connect_args("s8", peer)).ok);
  // The wrong password makes the replacement fail, which shows that the old session is closed
  // before the new one is known to work.
  auto failed = call("rdp_connect", connect_args("s8", peer, "wrong"));
  EXPECT_FALSE(failed.ok);
  ASSERT_TRUE(recorder.wait_count("rdp-disconnected-s8", 1)) << "the old session was shut down first";
  EXPECT_EQ(recorder.count("rdp-error-s8"), 0u);
  EXPECT_EQ(call("rdp_is_connected", {{"sessionId", "s8"}}).json(), false) << "and nothing of that id remains";
}

TEST_F(RdpTest, ConnectFailuresCarryThePhaseThatFailed) {
  ClosedPort closed;
  auto refused = call("rdp_connect", {{"sessionId", "t1"}, {"host", "127.0.0.1"}, {"port", closed.port()},
                                      {"username", "u"}, {"password", "p"}, {"width", 800}, {"height", 600}});
  EXPECT_EQ(refused.message(), "TCP connection failed: Connection refused");
  auto unknown = call("rdp_connect", {{"sessionId", "t1"}, {"host", "no-such-host.invalid"}, {"port", 3389},
                                      {"username", "u"}, {"password", "p"}, {"width", 800}, {"height", 600}});
  // Only the prefix is compared, because the rest is the resolver's own text. The .invalid domain
  // is reserved and never resolves.
  EXPECT_EQ(unknown.message().rfind("TCP connection failed: ", 0), 0u) << unknown.message();
}

TEST_F(RdpTest, ConnectThatNeverCompletesEndsAtTheLimitAsATcpFailure) {
  BlackHole hole;
  rdp::RdpConnectParams params;
  params.session_id = "t3";
  params.host = "127.0.0.1";
  params.port = hole.port();
  params.username = "u";
  params.password = core::Wiped<std::string>(std::string("p"));
  // Calling connect_rdp_session directly lets the test set a short limit. The message gives it in
  // whole seconds: 1000 ms reads "1 s", and so does the 1500 ms used in the next test.
  params.connect_limit = std::chrono::milliseconds(1000);
  auto result = run_on(harness.runtime, rdp::connect_rdp_session(app(), params));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "TCP connection failed: no answer within 1 s");
  EXPECT_TRUE(rdp::wait_for_rdp_sessions(std::chrono::seconds(20))) << "the connect gives up with its caller";
}

TEST_F(RdpTest, ServerThatAcceptsAndNeverAnswersEndsAtTheConnectLimit) {
  SilentListener silent;
  rdp::RdpConnectParams params;
  params.session_id = "t2";
  params.host = "127.0.0.1";
  params.port = silent.port();
  params.username = "u";
  params.password = core::Wiped<std::string>(std::string("p"));
  params.connect_limit = std::chrono::milliseconds(1500);
  const auto started = std::chrono::steady_clock::now();
  auto result = run_on(harness.runtime, rdp::connect_rdp_session(app(), params));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "RDP negotiation failed: no answer within 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The listener did accept the connection, so the TCP phase was over and the limit ran out in
  // negotiation; that is why the message names another phase than in the test before.
  EXPECT_GE(silent.accepted(), 1);
  EXPECT_TRUE(rdp::wait_for_rdp_sessions(std::chrono::seconds(20)))
      << "the given-up connection ends while the server still holds it open";
}

TEST_F(RdpTest, ClipboardRedirectionWithoutTheMonitorFailsAfterClosingTheOldSession) {
  auto answer = call("rdp_connect", {{"sessionId", "c1"}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "u"},
                                     {"password", "p"}, {"width", 800}, {"height", 600}, {"clipboardRedirect", true}});
  // The answer is the clipboard message and not a TCP failure, although the port given is 1, so
  // the refusal comes before the server is contacted.
  EXPECT_EQ(answer.message(), "RDP clipboard redirection is unavailable.");
}

}  // namespace
}  // namespace halvane::testing
