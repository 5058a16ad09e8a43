#pragma once
// Native mode on a private X display with no window manager: the fixture of the native
// tests. Fake control versions built member by member stand in for the ones the
// FreeRDP-backed control never plays; the test's thread is the UI thread and runs the
// GTK loop while a command waits.

#include "platform/app_windows.h"
#include "rdp/native.h"
#include "rdp_fixture.h"
#include "x_desktop.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace halvane::testing {

using platform::DispatchObject;
using platform::HResultError;
using platform::Variant;

// A control version built member by member; it records every put and call in order.
struct FakeControl {
  std::vector<std::string> log;  // "Name=value" for puts, "Name()" for calls
  std::int32_t connected = 2;
  std::vector<Variant> display_args;
  // The control object: plain dispatch unless a test hands in one that also offers the
  // control's other interfaces.
  std::function<std::shared_ptr<DispatchObject>()> make = [] { return std::make_shared<DispatchObject>(); };
  std::string secured_name = "SecuredSettings";
  std::optional<std::int32_t> hook_mode;  // KeyboardHookMode reads back this when set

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
    auto control = make();
    for (auto n : {"Server", "UserName", "Domain", "DesktopWidth", "DesktopHeight"}) settable(*control, n);
    control->add_property("Connected", [this]() -> std::variant<Variant, HResultError> { return Variant(connected); });
    auto advanced = std::make_shared<DispatchObject>();
    for (auto n : {"RDPPort", "ClearTextPassword", "RedirectClipboard", "AuthenticationLevel"}) settable(*advanced, n);
    for (auto& n : advanced_names)
      control->add_property(n, [advanced]() -> std::variant<Variant, HResultError> { return Variant(advanced); });
    if (secured) {
      auto s = std::make_shared<DispatchObject>();
      if (hook_mode)
        s->add_property("KeyboardHookMode",
                        [this]() -> std::variant<Variant, HResultError> { return Variant(*hook_mode); });
      else
        settable(*s, "KeyboardHookMode");
      control->add_property(secured_name, [s]() -> std::variant<Variant, HResultError> { return Variant(s); });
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

}  // namespace halvane::testing
