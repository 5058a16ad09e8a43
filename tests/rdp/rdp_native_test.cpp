// Native mode on a private X display with no window manager: the control host with the
// FreeRDP-backed control against the shadow server, and with fake control versions for
// the paths the real one never takes; placement of the host pop-up over its owner.
// The test's thread is the UI thread: it runs the GTK loop while a command waits.

#include "platform/app_windows.h"
#include "rdp/native.h"
#include "rdp_fixture.h"
#include "x_desktop.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace halvane::testing {
namespace {

using platform::DispatchObject;
using platform::HResultError;
using platform::Variant;

// A control version built member by member; it records every put and call in order.
struct FakeControl {
  std::vector<std::string> log;  // "Name=value" for puts, "Name()" for calls
  std::int32_t connected = 2;
  std::vector<Variant> display_args;

  static std::string show(const Variant& v) {
    if (auto b = std::get_if<platform::VariantBool>(&v)) return std::to_string(b->wire());
    if (auto i = std::get_if<std::int32_t>(&v)) return std::to_string(*i);
    if (auto u = std::get_if<std::uint32_t>(&v)) return std::to_string(*u);
    if (auto s = std::get_if<std::string>(&v)) return *s;
    return "?";
  }
  void settable(DispatchObject& o, const std::string& name) {
    o.add_property(name, nullptr, [this, name](const Variant& v) -> std::optional<HResultError> {
      log.push_back(name + "=" + show(v));
      return std::nullopt;
    });
  }
  // The control: every member of the first row, settings behind `advanced_names`,
  // secured settings only when asked for.
  platform::DispatchPtr build(std::vector<std::string> advanced_names, bool secured) {
    auto control = std::make_shared<DispatchObject>();
    for (auto n : {"Server", "UserName", "Domain", "DesktopWidth", "DesktopHeight"}) settable(*control, n);
    control->add_property("Connected", [this]() -> std::variant<Variant, HResultError> { return Variant(connected); });
    auto advanced = std::make_shared<DispatchObject>();
    for (auto n : {"RDPPort", "ClearTextPassword", "RedirectClipboard", "AuthenticationLevel"}) settable(*advanced, n);
    for (auto& n : advanced_names)
      control->add_property(n, [advanced]() -> std::variant<Variant, HResultError> { return Variant(advanced); });
    if (secured) {
      auto s = std::make_shared<DispatchObject>();
      settable(*s, "KeyboardHookMode");
      control->add_property("SecuredSettings", [s]() -> std::variant<Variant, HResultError> { return Variant(s); });
    }
    for (auto n : {"Connect", "Disconnect"})
      control->add_method(n, [this, n](std::span<const Variant>) -> std::variant<Variant, HResultError> {
        log.push_back(std::string(n) + "()");
        return Variant{};
      });
    control->add_method("UpdateSessionDisplaySettings",
                        [this](std::span<const Variant> a) -> std::variant<Variant, HResultError> {
                          display_args.assign(a.begin(), a.end());
                          return Variant{};
                        });
    return control;
  }
  bool has(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }
  bool has_prefix(const std::string& prefix) const {
    return std::any_of(log.begin(), log.end(), [&](auto& e) { return e.starts_with(prefix); });
  }
};

class RdpNativeTest : public RdpTest {
 protected:
  void SetUp() override {
    RdpTest::SetUp();
    ASSERT_TRUE(desktop_.start());
    main_ = top_level(0, 0, 640, 480);
    platform::register_app_window("main", main_);
    harness.native_window = main_;
  }
  void TearDown() override {
    rdp::set_native_control_factory(nullptr);
    for (auto& [id, s] : rdp::native_sessions()) rdp::teardown_native_session(s);
    rdp::native_sessions().clear();
    RdpTest::TearDown();
    platform::unregister_app_window("main");
    platform::unregister_app_window("session-2");
  }

  GtkWidget* top_level(int x, int y, int w, int h) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), w, h);
    gtk_window_move(GTK_WINDOW(win), x, y);
    gtk_widget_show_all(win);
    EXPECT_TRUE(XDesktop::pump_until([&] { return gtk_widget_get_mapped(win); }));
    return win;
  }

  static Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
  static unsigned long xid(GtkWidget* w) { return gdk_x11_window_get_xid(gtk_widget_get_window(w)); }

  // A command answered while this thread runs the UI loop.
  CallAnswer ui_call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto pending = harness.start(name, std::move(args));
    EXPECT_TRUE(XDesktop::pump_until([&] { return pending.answered(); })) << name;
    return pending.wait();
  }

  nlohmann::json fake_args(const std::string& id, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json a{{"sessionId", id}, {"host", "win.example"}, {"port", 3390}, {"username", "ops"},
                     {"password", "pw"},  {"width", 1024},         {"height", 768}};
    a.update(extra);
    return a;
  }

  void use_fake(std::vector<std::string> advanced, bool secured) {
    rdp::set_native_control_factory([this, advanced, secured](const rdp::NativeControlSite& site) {
      hosts_.push_back(site.host_window);
      return core::Result<platform::DispatchPtr>(fake_.build(advanced, secured));
    });
  }

  bool window_exists(unsigned long w) {
    XWindowAttributes a;
    auto old = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    XSync(xdisplay(), False);
    bool ok = XGetWindowAttributes(xdisplay(), w, &a) != 0;
    XSync(xdisplay(), False);
    XSetErrorHandler(old);
    return ok;
  }
  bool viewable(unsigned long w) {
    XWindowAttributes a{};
    XSync(xdisplay(), False);
    return XGetWindowAttributes(xdisplay(), w, &a) && a.map_state == IsViewable;
  }
  std::pair<int, int> screen_position(unsigned long w) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(xdisplay(), w, DefaultRootWindow(xdisplay()), 0, 0, &x, &y, &child);
    return {x, y};
  }
  void warp(int x, int y) {
    XWarpPointer(xdisplay(), None, DefaultRootWindow(xdisplay()), 0, 0, 0, 0, x, y);
    XSync(xdisplay(), False);
  }

  XDesktop desktop_;
  GtkWidget* main_ = nullptr;
  FakeControl fake_;
  std::vector<unsigned long> hosts_;
};

TEST_F(RdpNativeTest, AvailableWhereAnXDisplayHostsTheControl) {
  auto a = ui_call("rdp_native_is_available");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json(), true);
  EXPECT_TRUE(logs->has("[rdp:native] native mode is served by the built-in RDP stack"));
  auto none = ui_call("rdp_native_is_connected", {{"sessionId", "nobody"}});
  ASSERT_TRUE(none.ok) << none.text;
  EXPECT_EQ(none.json(), false);
}

TEST_F(RdpNativeTest, OlderControlWithOnlyAdvancedSettings2AndNoSecuredSettingsStillConnects) {
  use_fake({"AdvancedSettings2"}, false);
  auto a = ui_call("rdp_native_connect", fake_args("n1", {{"domain", ""}, {"width", 201}, {"height", 150}}));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json(), true);
  // Settings in order, the ones this version lacks skipped, Connect last.
  EXPECT_EQ(fake_.log, (std::vector<std::string>{"Server=win.example", "UserName=ops", "DesktopWidth=200",
                                                 "DesktopHeight=200", "RDPPort=3390", "ClearTextPassword=pw",
                                                 "RedirectClipboard=0", "AuthenticationLevel=2", "Connect()"}));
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

TEST_F(RdpNativeTest, ConnectArgumentsBecomeSettings) {
  struct Case {
    nlohmann::json extra;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases{
      {{{"width", 8191}, {"height", 8191}, {"clipboardRedirect", true}, {"domain", "CORP"}},
       {"DesktopWidth=8190", "DesktopHeight=8191", "RedirectClipboard=-1", "Domain=CORP", "KeyboardHookMode=1"},
       {}},
      {{{"width", 0}, {"password", ""}, {"domain", nullptr}}, {"DesktopWidth=200"}, {"ClearTextPassword", "Domain"}},
      {{{"width", 9000}, {"height", 9000}}, {"DesktopWidth=8192", "DesktopHeight=8192"}, {}},
  };
  use_fake({"AdvancedSettings9"}, true);
  for (const auto& c : cases) {
    fake_.log.clear();
    auto a = ui_call("rdp_native_connect", fake_args("n1", c.extra));
    ASSERT_TRUE(a.ok) << a.text;
    for (auto& p : c.present) EXPECT_TRUE(fake_.has(p)) << p << " for " << c.extra.dump();
    for (auto& p : c.absent) EXPECT_FALSE(fake_.has_prefix(p + "=")) << p << " for " << c.extra.dump();
  }
  EXPECT_TRUE(logs->has("[rdp:native] keyboardHookMode requested=1 readback=Err("));
  // Each connect of the same id replaced the one before it, and its window went.
  ASSERT_EQ(hosts_.size(), 3u);
  EXPECT_FALSE(window_exists(hosts_[0]));
  EXPECT_FALSE(window_exists(hosts_[1]));
  EXPECT_TRUE(window_exists(hosts_[2]));
}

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

  auto resized = ui_call("rdp_native_update_display", {{"sessionId", "n1"}, {"width", 1281}, {"height", 100}});
  ASSERT_TRUE(resized.ok) << resized.text;
  EXPECT_EQ(resized.json(), true);
  EXPECT_EQ(fake_.display_args, (std::vector<Variant>{std::uint32_t(1280), std::uint32_t(200), std::uint32_t(1280),
                                                      std::uint32_t(200), std::uint32_t(0), std::uint32_t(100),
                                                      std::uint32_t(100)}));
  EXPECT_TRUE(logs->has("[rdp:native] remote display resized to 1280x200"));

  fake_.connected = 0;
  fake_.display_args.clear();
  auto idle = ui_call("rdp_native_update_display", {{"sessionId", "n1"}, {"width", 800}, {"height", 600}});
  EXPECT_EQ(idle.json(), false);
  EXPECT_TRUE(fake_.display_args.empty());

  auto missing = ui_call("rdp_native_update_display", {{"sessionId", "zz"}, {"width", 800}, {"height", 600}});
  EXPECT_EQ(missing.message(), "Native RDP session 'zz' was not found");
}

TEST_F(RdpNativeTest, PlacementFollowsItsOwnerWindow) {
  use_fake({"AdvancedSettings2"}, false);
  ASSERT_TRUE(ui_call("rdp_native_connect", fake_args("n1")).ok);
  ASSERT_TRUE(ui_call("rdp_native_connect", fake_args("n2")).ok);
  ASSERT_EQ(hosts_.size(), 2u);
  const auto host = hosts_[0];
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
  platform::register_app_window("session-2", second);
  harness.native_window = second;
  ASSERT_TRUE(ui_call("rdp_native_set_bounds",
                      {{"sessionId", "n1"}, {"x", 5}, {"y", 5}, {"width", 50}, {"height", 50}, {"visible", true}})
                  .ok);
  ASSERT_TRUE(ui_call("rdp_native_set_bounds",
                      {{"sessionId", "n2"}, {"x", 5}, {"y", 5}, {"width", 50}, {"height", 50}, {"visible", true}})
                  .ok);
  auto [sx, sy] = screen_position(xid(second));
  EXPECT_EQ(screen_position(host), std::make_pair(sx + 5, sy + 5));
  warp(sx + 20, sy + 20);
  EXPECT_EQ(call("window_label_at_cursor").json(), "session-2");
  harness.native_window = main_;
  ASSERT_TRUE(ui_call("rdp_native_set_bounds",
                      {{"sessionId", "n1"}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"visible", true}})
                  .ok);
  EXPECT_TRUE(viewable(host)) << "a window does not hide a session another window shows";

  // The owner hides it with a zero width, even when "visible" is true.
  harness.native_window = second;
  ASSERT_TRUE(ui_call("rdp_native_set_bounds",
                      {{"sessionId", "n1"}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}, {"visible", true}})
                  .ok);
  EXPECT_FALSE(viewable(host));

  // Releasing "main" changes nothing; releasing the second window hands both back.
  EXPECT_EQ(ui_call("rdp_native_release_window", {{"label", "main"}}).json(), 0);
  EXPECT_TRUE(viewable(hosts_[1]));
  EXPECT_EQ(ui_call("rdp_native_release_window", {{"label", "session-2"}}).json(), 2);
  EXPECT_FALSE(viewable(hosts_[1]));
  EXPECT_EQ(ui_call("rdp_native_release_window", {{"label", "no-such"}}).json(), 0);
  for (auto& [id, s] : rdp::native_sessions()) EXPECT_EQ(s.owner_window, xid(main_)) << id;

  auto missing = ui_call("rdp_native_set_bounds",
                         {{"sessionId", "zz"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"visible", true}});
  EXPECT_EQ(missing.message(), "Native RDP session 'zz' was not found");
  gtk_widget_destroy(second);
}

TEST_F(RdpNativeTest, FreeRdpControlConnectsToTheShadowServer) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  peer.fill(0x00FF00);
  auto args = connect_args("live", peer);
  args["width"] = 640;
  args["height"] = 480;
  auto a = ui_call("rdp_native_connect", args);
  ASSERT_TRUE(a.ok) << a.text;
  auto& session = rdp::native_sessions().at("live");
  ASSERT_TRUE(XDesktop::pump_until([&] { return session.events->login_complete.load(); }));
  EXPECT_EQ(ui_call("rdp_native_is_connected", {{"sessionId", "live"}}).json(), true);
  EXPECT_EQ(ui_call("rdp_is_connected", {{"sessionId", "live"}}).json(), true);

  // The desktop reaches the framebuffer and the placed host window.
  ASSERT_TRUE(ui_call("rdp_native_set_bounds", {{"sessionId", "live"}, {"x", 0}, {"y", 0}, {"width", 640},
                                                {"height", 480}, {"visible", true}})
                  .ok);
  auto green_at_centre = [&] {
    auto fb = rdp::native_control_framebuffer(*session.control);
    if (!fb || fb->width == 0 || fb->rgba.size() < std::size_t(fb->width) * fb->height * 4) return false;
    const std::size_t at = (std::size_t(fb->height / 2) * fb->width + fb->width / 2) * 4;
    return fb->rgba[at] == 0 && std::uint8_t(fb->rgba[at + 1]) == 0xFF && fb->rgba[at + 2] == 0;
  };
  EXPECT_TRUE(XDesktop::pump_until(green_at_centre));

  // A server that goes away: OnDisconnected, login over, the session kept until closed.
  const auto revision = session.events->revision.load();
  peer.kill_server();
  EXPECT_TRUE(XDesktop::pump_until([&] { return session.events->revision.load() > revision; }));
  EXPECT_FALSE(session.events->login_complete.load());
  EXPECT_EQ(ui_call("rdp_native_is_connected", {{"sessionId", "live"}}).json(), false);
  EXPECT_TRUE(logs->has("[rdp:native] disconnected reason="));
  // A native connect of an id shuts down a built-in session of that id first, and the other way round.
  ASSERT_TRUE(ui_call("rdp_disconnect", {{"sessionId", "live"}}).ok);
  EXPECT_FALSE(rdp::native_session_registered("live"));
}

TEST_F(RdpNativeTest, ChangedCertificateEndsInOnDisconnectedWithAReason) {
  if (!need_shadow()) GTEST_SKIP() << skip_reason;
  RdpShadowPeer peer;
  // The known certificate for this host and port is another one.
  std::map<std::string, std::string> known;
  known["127.0.0.1:" + std::to_string(peer.port())] = std::string(64, 'a');
  ASSERT_TRUE(rdp::save_known_certs(rdp::known_certs_path(), known));
  auto a = ui_call("rdp_native_connect", connect_args("cert", peer));
  ASSERT_TRUE(a.ok) << a.text;
  auto& session = rdp::native_sessions().at("cert");
  ASSERT_TRUE(XDesktop::pump_until([&] { return session.events->revision.load() > 0; }));
  EXPECT_FALSE(session.events->login_complete.load());
  EXPECT_TRUE(logs->has("[rdp:native] connection failed: RDP_CERT_CHANGED"));
  EXPECT_EQ(ui_call("rdp_native_is_connected", {{"sessionId", "cert"}}).json(), false);
}

}  // namespace
}  // namespace halvane::testing
