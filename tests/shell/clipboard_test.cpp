// The RDP clipboard router and the GTK/X11 clipboard monitor, on a real X server.

#include "core/log.h"
#include "support/log_capture.h"
#include "desktop_fixture.h"
#include "rdp/clipboard_monitor.h"
#include "rdp/clipboard_router.h"
#include "rdp/state.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

using namespace halvane;
using namespace halvane::testing;

namespace {

using Captured = halvane::testing::LogLines;

// Runs the GTK main loop until `done` holds or the deadline passes.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  auto deadline = Clock::now() + timeout;
  while (!done() && Clock::now() < deadline) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace

TEST(ClipboardRouter, ForwardsToTheActiveSessionOnly) {
  log::reset_for_tests();
  auto sink = std::make_shared<Captured>();
  log::install_sink(sink);
  rdp::RdpClipboardRouter router;
  router.route_clipboard_message({rdp::kLocalClipboardChanged, "dropped"});
  std::vector<std::string> got;
  router.set_active_session("s1", [&](const rdp::ClipboardMessage& m) {
    got.push_back(m.text);
    return true;
  });
  EXPECT_EQ(router.active_session(), "s1");
  router.route_clipboard_message({rdp::kLocalClipboardChanged, "one"});
  router.clear_active_session("other");
  router.route_clipboard_message({rdp::kLocalClipboardChanged, "two"});
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(sink->lines.empty());

  router.set_active_session("s2", [](const rdp::ClipboardMessage&) { return false; });
  router.route_clipboard_message({rdp::kLocalClipboardChanged, "three"});
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("WARN tidewell_lib::rdp::session] [rdp] clipboard message dropped: active session "
                                "input channel closed"),
            std::string::npos);
  router.clear_active_session("s2");
  EXPECT_FALSE(router.has_active_session());
  log::reset_for_tests();
}

TEST(ClipboardMonitor, FailsWithoutADisplayAndLeavesTheSlotEmpty) {
  ::unsetenv("DISPLAY");
  rdp::RdpState state;
  auto r = rdp::start_clipboard_monitor(state);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Windows clipboard initialization failed: ")) << r.error();
  EXPECT_FALSE(state.clipboard_backend());
}

TEST(ClipboardMonitor, RoutesChangesMadeByOtherClientsButNotItsOwn) {
  TempHome home;
  Xvfb x;
  // No accessibility bridge or session bus: GTK would otherwise try to reach them.
  std::map<std::string, std::string> env = {{"DISPLAY", x.display()}, {"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"},
                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  rdp::RdpState state;
  ASSERT_TRUE(rdp::start_clipboard_monitor(state).ok());
  auto backend = state.clipboard_backend();
  ASSERT_TRUE(backend);
  ASSERT_TRUE(rdp::start_clipboard_monitor(state).ok());
  EXPECT_EQ(state.clipboard_backend(), backend) << "a second start keeps the backend it has";

  std::vector<rdp::ClipboardMessage> got;
  state.clipboard_router->set_active_session("s1", [&](const rdp::ClipboardMessage& m) {
    got.push_back(m);
    return true;
  });

  // Another program takes the clipboard (xclip stays in the foreground and serves its
  // text until it loses the selection).
  auto text_file = home.path() / "copied.txt";
  write_file(text_file, "from another program");
  Child other({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", text_file.string()}, env);
  ASSERT_TRUE(pump_until([&] { return !got.empty(); }));
  EXPECT_EQ(got[0].kind, rdp::kLocalClipboardChanged);
  EXPECT_EQ(got[0].text, "from another program");

  // Text a session puts on the clipboard reaches other programs and is not echoed.
  got.clear();
  backend->set_text("from the remote desktop");
  auto read_back_file = home.path() / "pasted.txt";
  std::string pasted;
  ASSERT_TRUE(pump_until([&] {
    std::filesystem::remove(read_back_file);
    Child reader({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, env, read_back_file.string());
    // The reader asks this process for the text, so the main loop runs meanwhile.
    pump_until([&] { return !reader.running(); }, std::chrono::seconds(10));
    pasted = read_file(read_back_file);
    return pasted == "from the remote desktop";
  })) << pasted;
  // Our own change arrives as an owner change too; give it a moment to be (not) routed.
  pump_until([&] { return !got.empty(); }, std::chrono::seconds(1));
  EXPECT_TRUE(got.empty());

  std::optional<std::string> read_back;
  bool answered = false;
  backend->request_text([&](std::optional<std::string> t) {
    read_back = t;
    answered = true;
  });
  ASSERT_TRUE(pump_until([&] { return answered; }));
  EXPECT_EQ(read_back, "from the remote desktop");
}
