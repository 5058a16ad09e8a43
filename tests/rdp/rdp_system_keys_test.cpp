// Windows-key capture on a private X display: xdotool types on the X server as a
// keyboard would (XTEST), a GTK window of this process turned the capture on, and our
// RDP test server reports every key that reaches it.

#include "rdp_fixture.h"
#include "x_desktop.h"

#include "peers/rdp_test_server/rdp_test_server.h"
#include "platform/child_process.h"
#include "rdp/system_keys.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;

// Key lines as the server reports them: press 0x4000, release 0x8000, extended 0x0100.
std::string key_line(unsigned scan, bool pressed, bool extended) {
  return "key " + std::to_string((pressed ? 0x4000u : 0x8000u) | (extended ? 0x100u : 0u)) + " " +
         std::to_string(scan);
}
const std::string kWinDown = key_line(0x5B, true, true), kWinUp = key_line(0x5B, false, true);
const std::string kRDown = key_line(0x13, true, false), kRUp = key_line(0x13, false, false);

class RdpSystemKeysTest : public RdpTest {
 protected:
  void SetUp() override {
    RdpTest::SetUp();
    if (!platform::find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_TRUE(desktop_.start());
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 300, 200);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                       static_cast<RdpSystemKeysTest*>(self)->local_presses_.push_back(e->keyval);
                       return TRUE;
                     }),
                     this);
    gtk_widget_show_all(window_);
    ASSERT_TRUE(XDesktop::pump_until([&] { return gtk_widget_get_mapped(window_); }));
    focus(window_);
    harness.native_window = window_;
    server_ = std::make_unique<RdpTestServer>();
    auto connected = call("rdp_connect", {{"sessionId", "k1"}, {"host", "127.0.0.1"}, {"port", server_->port()},
                                          {"username", "tester"}, {"password", "any"}, {"width", 800}, {"height", 600}});
    ASSERT_TRUE(connected.ok) << connected.text;
    ASSERT_TRUE(server_->wait_line("activated "));
  }

  void TearDown() override {
    call("rdp_system_key_capture", {{"sessionId", "k1"}, {"active", false}});
    RdpTest::TearDown();
    if (window_) gtk_widget_destroy(window_);
  }

  // Gives `w` the X keyboard focus (there is no window manager to do it).
  static void focus(GtkWidget* w) {
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XSetInputFocus(d, gdk_x11_window_get_xid(gtk_widget_get_window(w)), RevertToParent, CurrentTime);
    XSync(d, False);
    XDesktop::pump_until([] { return false; }, 100ms);
  }

  // Types with xdotool while this thread runs the GTK loop (our own window may be the
  // one that receives the keys).
  void type(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    platform::ChildOptions o;
    o.search_path = true;
    o.caller_waits = true;
    auto pid = platform::spawn_child(args, o);
    ASSERT_TRUE(pid) << (pid ? "" : pid.error());
    // Something in the process (FreeRDP's keyboard detection) reaps children of its
    // own; a child already reaped counts as done.
    int status = 0;
    bool reaped_elsewhere = false;
    ASSERT_TRUE(XDesktop::pump_until([&] {
      const pid_t r = ::waitpid(*pid, &status, WNOHANG);
      reaped_elsewhere = r < 0 && errno == ECHILD;
      return r == *pid || reaped_elsewhere;
    }));
    if (!reaped_elsewhere) { ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool failed"; }
    XDesktop::pump_until([] { return false; }, std::chrono::milliseconds(50));
  }

  // The key lines the server has seen since `from`.
  std::vector<std::string> keys_since(std::size_t from) {
    std::vector<std::string> out;
    auto lines = server_->lines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].rfind("key ", 0) == 0) out.push_back(lines[i]);
    return out;
  }

  bool server_keys_become(std::size_t from, const std::vector<std::string>& expected) {
    return XDesktop::pump_until([&] { return keys_since(from) == expected; }, 20s);
  }

  CallAnswer connect_k1() {
    return call("rdp_connect", {{"sessionId", "k1"}, {"host", "127.0.0.1"}, {"port", server_->port()},
                                {"username", "tester"}, {"password", "any"}, {"width", 800}, {"height", 600}});
  }

  // Whether another X client can grab Super on the root window, as a window manager
  // does for its shortcuts; a grab another client holds answers BadAccess.
  static bool another_client_can_grab_super() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    static bool refused = false;
    refused = false;
    XSync(d, False);
    auto previous = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
      if (e->error_code == BadAccess) refused = true;
      return 0;
    });
    const Window root = DefaultRootWindow(d);
    const KeyCode super = XKeysymToKeycode(d, XK_Super_L);
    XGrabKey(d, super, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    XUngrabKey(d, super, AnyModifier, root);
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return !refused;
  }

  CallAnswer capture(bool active) {
    return call("rdp_system_key_capture", {{"sessionId", "k1"}, {"active", active}});
  }

  XDesktop desktop_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<RdpTestServer> server_;
  std::vector<guint> local_presses_;
};

TEST_F(RdpSystemKeysTest, WindowsCombinationsGoToTheSessionAndOtherKeysStayLocal) {
  auto on = capture(true);
  ASSERT_TRUE(on.ok) << on.text;
  EXPECT_EQ(rdp::bound_system_key_session(), "k1");
  EXPECT_TRUE(logs->has("[rdp:system-keys] capture activated session=k1"));

  // Windows+R, the Windows key released first: R's release still reaches the session.
  std::size_t mark = server_->line_count();
  type({"keydown", "super", "keydown", "r", "keyup", "super", "keyup", "r"});
  EXPECT_TRUE(server_keys_become(mark, {kWinDown, kRDown, kWinUp, kRUp})) << ::testing::PrintToString(keys_since(mark));
  EXPECT_TRUE(local_presses_.empty()) << "nothing of the combination reached the window";

  // A key without the Windows key stays with the local window.
  mark = server_->line_count();
  type({"key", "a"});
  EXPECT_TRUE(XDesktop::pump_until([&] { return !local_presses_.empty(); }, 20s));
  EXPECT_EQ(local_presses_, std::vector<guint>{GDK_KEY_a});
  EXPECT_TRUE(keys_since(mark).empty());

  // Turning the capture off while Windows and R are held releases R, then the Windows
  // key; what follows is not sent.
  mark = server_->line_count();
  type({"keydown", "super", "keydown", "r"});
  ASSERT_TRUE(server_keys_become(mark, {kWinDown, kRDown}));
  EXPECT_TRUE(capture(false).ok);
  EXPECT_FALSE(rdp::bound_system_key_session());
  EXPECT_TRUE(server_keys_become(mark, {kWinDown, kRDown, kRUp, kWinUp}));
  type({"keyup", "r", "keyup", "super"});
  XDesktop::pump_until([] { return false; }, 300ms);
  EXPECT_EQ(keys_since(mark), (std::vector<std::string>{kWinDown, kRDown, kRUp, kWinUp}));
}

TEST_F(RdpSystemKeysTest, SuperIsGrabbedOnlyWhileACaptureIsOn) {
  struct Case {
    const char* how;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"capture turned off", [&] { EXPECT_TRUE(capture(false).ok); }},
      {"session disconnected", [&] { EXPECT_TRUE(call("rdp_disconnect", {{"sessionId", "k1"}}).ok); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    if (call("rdp_is_connected", {{"sessionId", "k1"}}).json() != true) {
      const std::size_t mark = server_->line_count();
      ASSERT_TRUE(connect_k1().ok);
      ASSERT_TRUE(server_->wait_line("activated ", 60s, mark));
    }
    auto on = capture(true);
    ASSERT_TRUE(on.ok) << on.text;
    EXPECT_FALSE(another_client_can_grab_super()) << "the hook holds Super while the capture is on";
    c.end();
    EXPECT_TRUE(XDesktop::pump_until([] { return another_client_can_grab_super(); }, 20s))
        << "Super is free for other programs once the capture ended";
    EXPECT_FALSE(rdp::bound_system_key_session());
  }
  // Turned on again, the capture works as before.
  const std::size_t connected_at = server_->line_count();
  ASSERT_TRUE(connect_k1().ok);
  ASSERT_TRUE(server_->wait_line("activated ", 60s, connected_at));
  ASSERT_TRUE(capture(true).ok);
  focus(window_);
  const std::size_t mark = server_->line_count();
  type({"keydown", "super", "keydown", "r", "keyup", "r", "keyup", "super"});
  EXPECT_TRUE(server_keys_become(mark, {kWinDown, kRDown, kRUp, kWinUp})) << ::testing::PrintToString(keys_since(mark));
}

// A session the server ends lets go of the capture and of Super with it, and turning the
// capture on for that session afterwards is refused without taking Super. The session is
// SetUp's, the only connection the server has had: its "terminate" cannot reach another
// one, and the disconnect awaited is this session's own.
TEST_F(RdpSystemKeysTest, SuperIsFreedWhenTheServerEndsTheSession) {
  auto on = capture(true);
  ASSERT_TRUE(on.ok) << on.text;
  EXPECT_FALSE(another_client_can_grab_super());
  const std::size_t ended = recorder.count("rdp-disconnected-k1");
  const std::size_t logged = logs->matching("[rdp:system-keys] capture ended with session=k1").size();
  server_->send("terminate");
  ASSERT_TRUE(recorder.wait_count("rdp-disconnected-k1", ended + 1));
  EXPECT_TRUE(XDesktop::pump_until([] { return another_client_can_grab_super(); }, 20s))
      << "Super is free once the server ended the session";
  EXPECT_FALSE(rdp::bound_system_key_session());
  EXPECT_GT(logs->matching("[rdp:system-keys] capture ended with session=k1").size(), logged);

  EXPECT_EQ(capture(true).message(), "RDP session input channel is closed: k1");
  EXPECT_FALSE(rdp::bound_system_key_session());
  EXPECT_TRUE(XDesktop::pump_until([] { return another_client_can_grab_super(); }, 20s))
      << "a refused capture leaves Super free";
}

TEST_F(RdpSystemKeysTest, AnotherWindowInFrontGetsTheWindowsKey) {
  ASSERT_TRUE(capture(true).ok);
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::vector<guint> other_presses;
  g_signal_connect(other, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer seen) -> gboolean {
                     static_cast<std::vector<guint>*>(seen)->push_back(e->keyval);
                     return TRUE;
                   }),
                   &other_presses);
  gtk_widget_show_all(other);
  ASSERT_TRUE(XDesktop::pump_until([&] { return gtk_widget_get_mapped(other); }));
  focus(other);
  const std::size_t mark = server_->line_count();
  type({"key", "super"});
  EXPECT_TRUE(XDesktop::pump_until([&] { return !other_presses.empty(); }, 20s)) << "the press was replayed to it";
  EXPECT_EQ(other_presses, std::vector<guint>{GDK_KEY_Super_L});
  EXPECT_TRUE(keys_since(mark).empty());
  gtk_widget_destroy(other);
}

TEST_F(RdpSystemKeysTest, ActivationNeedsARegisteredSessionAndDeactivatingOthersChangesNothing) {
  auto unknown = call("rdp_system_key_capture", {{"sessionId", "nobody"}, {"active", true}});
  EXPECT_EQ(unknown.message(), "Built-in RDP session not found: nobody");
  EXPECT_FALSE(rdp::bound_system_key_session());

  ASSERT_TRUE(capture(true).ok);
  const auto lines_before = logs->matching("[rdp:system-keys]").size();
  EXPECT_TRUE(call("rdp_system_key_capture", {{"sessionId", "other"}, {"active", false}}).ok);
  EXPECT_EQ(rdp::bound_system_key_session(), "k1");
  EXPECT_EQ(logs->matching("[rdp:system-keys]").size(), lines_before) << "nothing to log";

  // Disconnecting the session unbinds it.
  EXPECT_TRUE(call("rdp_disconnect", {{"sessionId", "k1"}}).ok);
  EXPECT_FALSE(rdp::bound_system_key_session());
  EXPECT_TRUE(logs->has("[rdp:system-keys] capture deactivated session=k1"));

  // Without a calling window there is nothing to bind to.
  harness.native_window = nullptr;
  ASSERT_TRUE(call("rdp_connect", {{"sessionId", "k1"}, {"host", "127.0.0.1"}, {"port", server_->port()},
                                   {"username", "tester"}, {"password", "any"}, {"width", 800}, {"height", 600}})
                  .ok);
  EXPECT_EQ(capture(true).message(), "Failed to obtain the calling window HWND: the calling window has no native window");
}

}  // namespace
}  // namespace halvane::testing
