// Native mode on a private X display with no window manager: the control host with the
// FreeRDP-backed control against the shadow server, and with fake control versions for
// the paths the real one never takes; placement of the host pop-up over its owner.
// The test's thread is the UI thread: it runs the GTK loop while a command waits.

#include "native_fixture.h"

#include "peers/rdp_test_server/rdp_test_server.h"

#include <cstring>

namespace halvane::testing {
namespace {

// The query for an id that was never connected is answered ok with false, whereas the display and
// placement commands further down answer an unknown id with an error message.
TEST_F(RdpNativeTest, AvailableWhereAnXDisplayHostsTheControl) {
  auto a = ui_call("rdp_native_is_available");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json(), true);
  EXPECT_TRUE(logs->has("[rdp:native] native mode is served by the built-in RDP stack"));
  auto none = ui_call("rdp_native_is_connected", {{"sessionId", "nobody"}});
  ASSERT_TRUE(none.ok) << none.text;
  EXPECT_EQ(none.json(), false);
}

// The first argument of use_fake lists the advanced-settings interfaces the fake control offers,
// the second says whether it has secured settings. Without secured settings there is no
// KeyboardHookMode entry in the log, and the connect still succeeds.
TEST_F(RdpNativeTest, OlderControlWithOnlyAdvancedSettings2AndNoSecuredSettingsStillConnects) {
  use_fake({"AdvancedSettings2"}, false);
  // The arguments are picked to hit the edges: width 201 is rounded down to the even 200, height
  // 150 is raised to the minimum of 200, and the empty domain yields no Domain entry. The log is
  // compared as a whole, so an extra, missing or reordered setting fails the test.
  auto a = ui_call("rdp_native_connect", fake_args("n1", {{"domain", ""}, {"width", 201}, {"height", 150}}));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json(), true);
  // Settings in order, the ones this version lacks skipped, Connect last.
  EXPECT_EQ(fake_.log, (std::vector<std::string>{"Server=win.example", "UserName=ops", "DesktopWidth=200",
                                                 "DesktopHeight=200", "RDPPort=3390", "ClearTextPassword=pw",
                                                 "RedirectClipboard=0", "AuthenticationLevel=2", "Connect()"}));
  // The missing interface is reported in the log only; it must not turn into a connect error.
  EXPECT_TRUE(logs->has("[rdp:native] remote Windows-key capture unavailable: Microsoft RDP secured-settings "
                             "automation interface is unavailable"));
  // Connected reads 2 (still connecting): that counts as connected.
  EXPECT_EQ(ui_call("rdp_native_is_connected", {{"sessionId", "n1"}}).json(), true);
  ASSERT_EQ(hosts_.size(), 1u);
  EXPECT_FALSE(viewable(hosts_[0])) << "the host stays hidden until placed";

  // Closing through the built-in client's disconnect ends the native session too.
  ASSERT_TRUE(ui_call("rdp_disconnect", {{"sessionId", "n1"}}).ok);
  EXPECT_TRUE(fake_.has("Disconnect()"));
  EXPECT_FALSE(window_exists(hosts_[0]));
  EXPECT_EQ(ui_call("rdp_native_is_connected", {{"sessionId", "n1"}}).json(), false);
}

// Each round sets up a native and a built-in session under one id, starts a built-in command
// without running the GTK loop, and checks that nothing is closed before the loop runs. That pins
// the order: native close on the UI thread first, built-in close after it.
TEST_F(RdpNativeTest, BuiltInCommandsCloseTheNativeSessionFirstAndLeaveTheBuiltInOneUntilItIsGone) {
  use_fake({"AdvancedSettings9"}, true);
  RdpTestServer server;
  const nlohmann::json builtin_args = {{"sessionId", "both"}, {"host", "127.0.0.1"}, {"port", server.port()},
                                       {"username", "tester"}, {"password", "any"}, {"width", 800},
                                       {"height", 600}};
  for (const char* command : {"rdp_disconnect", "rdp_connect"}) {
    SCOPED_TRACE(command);
    // The native session has to come first, because a native connect shuts down a built-in session
    // of the same id. It is made anew each round, since the command under test closes it.
    ASSERT_TRUE(ui_call("rdp_native_connect", fake_args("both")).ok);
    // A built-in session of the same id beside it, registered as rdp_connect does.
    rdp::RdpConnectParams params;
    params.session_id = "both";
    params.host = "127.0.0.1";
    params.port = server.port();
    params.username = "tester";
    params.password = core::Wiped<std::string>(std::string("any"));
    // The session is opened directly and not through the rdp_connect command, which would close
    // the native session just made.
    auto handle = run_on(harness.runtime, rdp::connect_rdp_session(app(), params));
    ASSERT_TRUE(handle) << handle.error();
    auto slot = std::make_shared<core::AsyncLocked<rdp::RdpSessionHandle>>();
    slot->value = std::move(handle.value());
    rdp_state->sessions.value["both"] = slot;
    // Events pile up over both rounds, so the checks below compare against this count and not
    // against zero.
    const auto ended_before = recorder.count("rdp-disconnected-both");

    // This thread is the UI thread: until it runs the native close, the command waits
    // for it, and the built-in session is still untouched.
    auto pending = harness.start(command, std::string(command) == "rdp_connect" ? builtin_args
                                                                                 : nlohmann::json{{"sessionId", "both"}});
    // This wait is expected to time out, so it costs the full two seconds in each round. A shorter
    // wait would make it easier to miss a built-in session that closes too early.
    EXPECT_FALSE(recorder.wait_count("rdp-disconnected-both", ended_before + 1, std::chrono::seconds(2)))
        << "the built-in session was closed before the native one";
    EXPECT_TRUE(slot->value.connected && slot->value.connected->load());
    EXPECT_TRUE(rdp::native_session_registered("both"));

    // The loop must run before the answer is awaited: the command needs this thread for the native
    // close, so blocking in wait() first would leave both waiting for each other.
    ASSERT_TRUE(XDesktop::pump_until([&] { return pending.answered(); }));
    auto answer = pending.wait();
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_FALSE(rdp::native_session_registered("both"));
    EXPECT_TRUE(recorder.wait_count("rdp-disconnected-both", ended_before + 1)) << "then the built-in one closed";
    // After rdp_connect this closes the new built-in session; after rdp_disconnect the id is
    // already gone, and the command must still answer ok. The native session has ended by now, so
    // a plain call is enough.
    ASSERT_TRUE(call("rdp_disconnect", {{"sessionId", "both"}}).ok);
  }
}

TEST_F(RdpNativeTest, ConnectArgumentsBecomeSettings) {
  // The extra values go on top of the default arguments. Entries in present are whole log lines
  // such as "Domain=CORP", while those in absent are bare setting names, to which the loop adds
  // "=" before it searches by prefix.
  struct Case {
    nlohmann::json extra;
    std::vector<std::string> present, absent;
  };
  // Sizes are kept between 200 and 8192, and only the width is made even: 8191 by 8191 becomes
  // 8190 by 8191, 9000 becomes 8192, and 0 becomes 200. A true clipboard flag is written as -1. An
  // empty password and a null domain are left out, not written as empty values.
  const std::vector<Case> cases{
      {{{"width", 8191}, {"height", 8191}, {"clipboardRedirect", true}, {"domain", "CORP"}},
       {"DesktopWidth=8190", "DesktopHeight=8191", "RedirectClipboard=-1", "Domain=CORP", "KeyboardHookMode=1"},
       {}},
      {{{"width", 0}, {"password", ""}, {"domain", nullptr}}, {"DesktopWidth=200"}, {"ClearTextPassword", "Domain"}},
      {{{"width", 9000}, {"height", 9000}}, {"DesktopWidth=8192", "DesktopHeight=8192"}, {}},
  };
  use_fake({"AdvancedSettings9"}, true);
  for (const auto& c : cases) {
    // Without the clear, "Domain=CORP" from the first case would still be in the log and break the
    // absence check of the second.
    fake_.log.clear();
    auto a = ui_call("rdp_native_connect", fake_args("n1", c.extra));
    ASSERT_TRUE(a.ok) << a.text;
    for (auto& p : c.present) EXPECT_TRUE(fake_.has(p)) << p << " for " << c.extra.dump();
    for (auto& p : c.absent) EXPECT_FALSE(fake_.has_prefix(p + "=")) << p << " for " << c.extra.dump();
  }
  // Reading the mode back fails on this fake, yet the connects above succeeded: the result is
  // logged and otherwise has no effect. The text stops at "Err(" so that the error's wording is
  // not tied down.
  EXPECT_TRUE(logs->has("[rdp:native] keyboardHookMode requested=1 readback=Err("));
  // Each connect of the same id replaced the one before it, and its window went.
  ASSERT_EQ(hosts_.size(), 3u);
  EXPECT_FALSE(window_exists(hosts_[0]));
  EXPECT_FALSE(window_exists(hosts_[1]));
  EXPECT_TRUE(window_exists(hosts_[2]));
}

// The host window is created before the settings are applied, as the one entry in hosts_ shows.
// The failure path therefore has to destroy that window as well as leave the id unregistered.
TEST_F(RdpNativeTest, ControlWithoutAdvancedSettingsFailsAndLeavesNothingBehind) {
  use_fake({}, true);
  auto a = ui_call("rdp_native_connect", fake_args("n1"));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.message(), "Microsoft RDP advanced-settings automation interface is unavailable");
  ASSERT_EQ(hosts_.size(), 1u);
  EXPECT_FALSE(window_exists(hosts_[0]));
  EXPECT_FALSE(rdp::native_session_registered("n1"));
  EXPECT_EQ(ui_call("rdp_native_is_connected", {{"sessionId", "n1"}}).json(), false);
}

TEST_F(RdpNativeTest, DisplayUpdateClampsAndSkipsAnUnchangedSize) {
  use_fake({"AdvancedSettings2"}, false);
  ASSERT_TRUE(ui_call("rdp_native_connect", fake_args("n1", {{"width", 1918}, {"height", 1080}})).ok);
  auto same = ui_call("rdp_native_update_display", {{"sessionId", "n1"}, {"width", 1919}, {"height", 1080}});
  ASSERT_TRUE(same.ok) << same.text;
  EXPECT_EQ(same.json(), true);
  EXPECT_TRUE(fake_.display_args.empty()) << "1919 is 1918: nothing to change";

  // Both limits apply here: 1281 becomes the even 1280 and 100 is raised to 200. The adjusted pair
  // is passed twice in the argument list, and the log line names the adjusted size, not the
  // requested one.
  auto resized = ui_call("rdp_native_update_display", {{"sessionId", "n1"}, {"width", 1281}, {"height", 100}});
  ASSERT_TRUE(resized.ok) << resized.text;
  EXPECT_EQ(resized.json(), true);
  EXPECT_EQ(fake_.display_args, (std::vector<Variant>{std::uint32_t(1280), std::uint32_t(200), std::uint32_t(1280),
                                                      std::uint32_t(200), std::uint32_t(0), std::uint32_t(100),
                                                      std::uint32_t(100)}));
  EXPECT_TRUE(logs->has("[rdp:native] remote display resized to 1280x200"));

  // With Connected at 0 the control must not be called at all. The arguments of the earlier resize
  // are cleared first, or the emptiness check would see them.
  fake_.connected = 0;
  fake_.display_args.clear();
  auto idle = ui_call("rdp_native_update_display", {{"sessionId", "n1"}, {"width", 800}, {"height", 600}});
  EXPECT_EQ(idle.json(), false);
  EXPECT_TRUE(fake_.display_args.empty());

  // A known but idle session answers false, as above; an unknown id is an error.
  auto missing = ui_call("rdp_native_update_display", {{"sessionId", "zz"}, {"width", 800}, {"height", 600}});
  EXPECT_EQ(missing.message(), "Native RDP session 'zz' was not found");
}

// hosts_ is in connect order, so hosts_[0] belongs to n1 and hosts_[1] to n2. Bounds are relative
// to the calling window, and harness.native_window decides which window that is, so switching it
// makes the next command come from the other window.
TEST_F(RdpNativeTest, PlacementFollowsItsOwnerWindow) {
  use_fake({"AdvancedSettings2"}, false);
  ASSERT_TRUE(ui_call("rdp_native_connect", fake_args("n1")).ok);
  ASSERT_TRUE(ui_call("rdp_native_connect", fake_args("n2")).ok);
  ASSERT_EQ(hosts_.size(), 2u);
  const auto host = hosts_[0];
  // The position of the main window turns window-relative bounds into the screen coordinates that
  // the pop-up check and the pointer use.
  auto [mx, my] = screen_position(xid(main_));

  auto placed = ui_call("rdp_native_set_bounds",
                        {{"sessionId", "n1"}, {"x", 40}, {"y", 30}, {"width", 300}, {"height", 200}, {"visible", true}});
  ASSERT_TRUE(placed.ok) << placed.text;
  EXPECT_TRUE(viewable(host));
  EXPECT_EQ(screen_position(host), std::make_pair(mx + 40, my + 30));

  // Over the pop-up the answer is the window that owns it; over bare desktop, none.
  warp(mx + 100, my + 100);
  EXPECT_EQ(call("window_label_at_cursor").json(), "main");
  warp(790, 590);
  EXPECT_TRUE(call("window_label_at_cursor").json().is_null());

  // A second window takes the session over; a hide from the first then changes nothing.
  GtkWidget* second = top_level(700, 0, 90, 90);
  // The label given here is what window_label_at_cursor must return once the second window owns
  // the pop-up.
  platform::register_app_window("session-2", second);
  harness.native_window = second;
  ASSERT_TRUE(ui_call("rdp_native_set_bounds",
                      {{"sessionId", "n1"}, {"x", 5}, {"y", 5}, {"width", 50}, {"height", 50}, {"visible", true}})
                  .ok);
  // n2 moves to the second window too, so that the release below has two sessions to hand back.
  ASSERT_TRUE(ui_call("rdp_native_set_bounds",
                      {{"sessionId", "n2"}, {"x", 5}, {"y", 5}, {"width", 50}, {"height", 50}, {"visible", true}})
                  .ok);
  auto [sx, sy] = screen_position(xid(second));
  EXPECT_EQ(screen_position(host), std::make_pair(sx + 5, sy + 5));
  // The pop-up covers 5 to 55 from the second window's corner in both directions, so an offset of
  // 20 lies inside it.
  warp(sx + 20, sy + 20);
  EXPECT_EQ(call("window_label_at_cursor").json(), "session-2");
  harness.native_window = main_;
  ASSERT_TRUE(ui_call("rdp_native_set_bounds",
                      {{"sessionId", "n1"}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"visible", true}})
                  .ok);
  EXPECT_TRUE(viewable(host)) << "a window does not hide a session another window shows";

  // The owner hides it with a zero width, even when "visible" is true.
  harness.native_window = second;
  // The height stays at 10 to show that one zero dimension is enough to hide the pop-up.
  ASSERT_TRUE(ui_call("rdp_native_set_bounds",
                      {{"sessionId", "n1"}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}, {"visible", true}})
                  .ok);
  EXPECT_FALSE(viewable(host));

  // Releasing "main" changes nothing; releasing the second window hands both back.
  EXPECT_EQ(ui_call("rdp_native_release_window", {{"label", "main"}}).json(), 0);
  EXPECT_TRUE(viewable(hosts_[1]));
  // The count is of sessions the window owned, not of those it showed: n1 was already hidden and
  // still counts beside n2, which gives 2.
  EXPECT_EQ(ui_call("rdp_native_release_window", {{"label", "session-2"}}).json(), 2);
  EXPECT_FALSE(viewable(hosts_[1]));
  EXPECT_EQ(ui_call("rdp_native_release_window", {{"label", "no-such"}}).json(), 0);
  for (auto& [id, s] : rdp::native_sessions()) EXPECT_EQ(s.owner_window, xid(main_)) << id;

  auto missing = ui_call("rdp_native_set_bounds",
                         {{"sessionId", "zz"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"visible", true}});
  EXPECT_EQ(missing.message(), "Native RDP session 'zz' was not found");
  // The second window goes only after its sessions were handed back, so no session still names it
  // as owner.
  gtk_widget_destroy(second);
}

TEST_F(RdpNativeTest, FreeRdpControlConnectsToTheShadowServer) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  // Pure green gives the framebuffer check below an exact pixel value to look for.
  peer.fill(0x00FF00);
  auto args = connect_args("live", peer);
  args["width"] = 640;
  args["height"] = 480;
  auto a = ui_call("rdp_native_connect", args);
  ASSERT_TRUE(a.ok) << a.text;
  // The reference points into the session map, so it must not be used after the rdp_disconnect at
  // the end removes the entry.
  auto& session = rdp::native_sessions().at("live");
  // The connect command answers before login is finished; completion arrives as an event while the
  // loop runs.
  ASSERT_TRUE(XDesktop::pump_until([&] { return session.events->login_complete.load(); }));
  EXPECT_EQ(ui_call("rdp_native_is_connected", {{"sessionId", "live"}}).json(), true);
  // The built-in client's query also reports a session that exists only in native mode.
  EXPECT_EQ(ui_call("rdp_is_connected", {{"sessionId", "live"}}).json(), true);

  // The desktop reaches the framebuffer and the placed host window.
  ASSERT_TRUE(ui_call("rdp_native_set_bounds", {{"sessionId", "live"}, {"x", 0}, {"y", 0}, {"width", 640},
                                                {"height", 480}, {"visible", true}})
                  .ok);
  // The framebuffer may be absent, empty or not yet green while the first frames arrive, so the
  // check returns false and is polled again. The size test comes before the index: at four bytes a
  // pixel, the centre of a 640 by 480 frame starts at (240 * 640 + 320) * 4 = 615680. The cast
  // matters because 0xFF held in a signed char would compare as -1.
  auto green_at_centre = [&] {
    auto fb = rdp::native_control_framebuffer(*session.control);
    if (!fb || fb->width == 0 || fb->rgba.size() < std::size_t(fb->width) * fb->height * 4) return false;
    const std::size_t at = (std::size_t(fb->height / 2) * fb->width + fb->width / 2) * 4;
    return fb->rgba[at] == 0 && std::uint8_t(fb->rgba[at + 1]) == 0xFF && fb->rgba[at + 2] == 0;
  };
  EXPECT_TRUE(XDesktop::pump_until(green_at_centre));

  // A server that goes away: OnDisconnected, login over, the session kept until closed.
  const auto revision = session.events->revision.load();
  // The revision was read before the kill; read afterwards, it could already include the
  // disconnect, and the wait below would never see it rise.
  peer.kill_server();
  EXPECT_TRUE(XDesktop::pump_until([&] { return session.events->revision.load() > revision; }));
  EXPECT_FALSE(session.events->login_complete.load());
  EXPECT_EQ(ui_call("rdp_native_is_connected", {{"sessionId", "live"}}).json(), false);
  EXPECT_TRUE(logs->has("[rdp:native] disconnected reason="));
  // A native connect of an id shuts down a built-in session of that id first, and the other way round.
  ASSERT_TRUE(ui_call("rdp_disconnect", {{"sessionId", "live"}}).ok);
  EXPECT_FALSE(rdp::native_session_registered("live"));
}

// Each case makes the control stop at the server's certificate, once because another one is known
// and once because approval was requested. In both, the connect command itself succeeds and the
// refusal arrives later as a disconnect event plus an error event for the page.
TEST_F(RdpNativeTest, StoppedCertificateEndsInOnDisconnectedAndShowsThePageTheFingerprints) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  // Known certificates are stored under host and port together, so the key needs the port this
  // peer was given.
  const std::string key = "127.0.0.1:" + std::to_string(peer.port());
  const std::string pinned(64, 'a');
  // Each case has its own id, which keeps its session, its approval request and its error event
  // apart from the other's.
  struct Case {
    const char* id;
    bool pin_another;       // the known certificate for this host and port is another one
    bool approval_asked;    // the page asked for approval for this session id
    const char* prefix;
    nlohmann::json previous;
  };
  for (const Case& c : {Case{"cert-changed", true, false, "RDP_CERT_CHANGED: no credentials sent. ",
                             nlohmann::json::array({rdp::display_fingerprint(pinned)})},
                        Case{"cert-approval", false, true, "RDP_CERT_APPROVAL_REQUIRED: no credentials sent. ",
                             nlohmann::json::array()}}) {
    SCOPED_TRACE(c.id);
    std::map<std::string, std::string> known;
    if (c.pin_another) known[key] = pinned;
    // The store is rewritten even when the map is empty; otherwise the second case would still
    // find the pinned fingerprint and report a changed certificate.
    ASSERT_TRUE(rdp::save_known_certs(rdp::known_certs_path(), known));
    // The request has to be in place before the connect, which is when the certificate is judged.
    if (c.approval_asked) { ASSERT_TRUE(call("rdp_require_certificate_approval", {{"sessionId", c.id}}).ok); }
    const std::string error_event = std::string("rdp-error-") + c.id;
    auto a = ui_call("rdp_native_connect", connect_args(c.id, peer));
    ASSERT_TRUE(a.ok) << a.text;
    auto& session = rdp::native_sessions().at(c.id);
    ASSERT_TRUE(XDesktop::pump_until([&] { return session.events->revision.load() > 0; }));
    EXPECT_FALSE(session.events->login_complete.load());
    EXPECT_EQ(session.events->last_disconnect_reason.load(), 0x904);
    EXPECT_EQ(ui_call("rdp_native_is_connected", {{"sessionId", c.id}}).json(), false);

    // The page hears why, in the built-in client's words, with the offered certificate.
    ASSERT_TRUE(XDesktop::pump_until([&] { return recorder.count(error_event) == 1; }));
    const auto text = recorder.named(error_event).at(0).payload.get<std::string>();
    // The rfind at position 0 tests for a leading prefix. It is an ASSERT because the next step
    // cuts off exactly that many characters and parses the rest as JSON.
    ASSERT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    const auto details = nlohmann::json::parse(text.substr(std::strlen(c.prefix)));
    EXPECT_EQ(details.at("offered"), rdp::display_fingerprint(shadow_fingerprint(peer)));
    EXPECT_EQ(details.at("previous"), c.previous);
    // Comparing the whole store shows that the offered certificate was neither added nor put in
    // place of the pinned one.
    EXPECT_EQ(rdp::load_known_certs(rdp::known_certs_path()), known) << "nothing trusted unasked";
  }
}

}  // namespace
}  // namespace halvane::testing
