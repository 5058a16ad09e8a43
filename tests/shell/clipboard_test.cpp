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

// The clipboard messages queued on a session's command channel so far.
std::vector<rdp::ClipboardBackendMessage> queued(rdp::CommandReceiver& rx) {
  std::vector<rdp::ClipboardBackendMessage> out;
  while (auto cmd = rx.try_receive())
    if (auto* clip = std::get_if<rdp::command::Clipboard>(&*cmd)) out.push_back(clip->message);
  return out;
}

rdp::ClipboardBackendMessage error_message(std::string text) {
  rdp::ClipboardBackendMessage m;
  m.kind = rdp::ClipboardBackendMessage::Kind::Error;
  m.error = std::move(text);
  return m;
}

TEST(ClipboardRouter, QueuesOnTheLastActivatedSessionUntilItIsCleared) {
  log::reset_for_tests();
  auto sink = std::make_shared<Captured>();
  log::install_sink(sink);
  rdp::RdpClipboardRouter router;
  router.route_clipboard_message(error_message("dropped"));
  EXPECT_TRUE(sink->lines.empty()) << "no target is a debug line only";

  auto [a_tx, a_rx] = rdp::make_channel<rdp::RdpSessionCommand>();
  auto [b_tx, b_rx] = rdp::make_channel<rdp::RdpSessionCommand>();
  router.activate_clipboard_session("a", a_tx);
  router.activate_clipboard_session("b", b_tx);
  EXPECT_EQ(router.target_session(), "b");
  router.route_clipboard_message(error_message("to b"));
  router.activate_clipboard_session("a", a_tx);
  router.route_clipboard_message(error_message("to a"));
  router.clear_clipboard_session("b");
  EXPECT_EQ(router.target_session(), "a") << "clearing another session keeps the target";
  auto at_a = queued(a_rx), at_b = queued(b_rx);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].error, "to a");
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].error, "to b");

  // The target's thread ended: the message is dropped with a warning, the target stays.
  a_rx.close();
  router.route_clipboard_message(error_message("lost"));
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("WARN tidewell_lib::rdp::session] [rdp] clipboard message dropped: active session "
                                "input channel closed"),
            std::string::npos);
  EXPECT_EQ(router.target_session(), "a");
  router.clear_clipboard_session("a");
  EXPECT_FALSE(router.target_session());
  log::reset_for_tests();
}

TEST(ClipboardMonitor, FailsWithoutADisplayAndLeavesTheSlotEmpty) {
  ::unsetenv("DISPLAY");
  rdp::RdpState state;
  auto r = rdp::start_clipboard_monitor(state);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Windows clipboard initialization failed: ")) << r.error();
  EXPECT_FALSE(state.clipboard_backend_factory());
}

TEST(ClipboardMonitor, AnnouncesChangesMadeByOtherClientsButNotItsOwn) {
  TempHome home;
  Xvfb x;
  // No accessibility bridge or session bus: GTK would otherwise try to reach them.
  std::map<std::string, std::string> env = {{"DISPLAY", x.display()}, {"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"},
                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  rdp::RdpState state;
  ASSERT_TRUE(rdp::start_clipboard_monitor(state).ok());
  auto factory = state.clipboard_backend_factory();
  ASSERT_TRUE(factory);
  ASSERT_TRUE(rdp::start_clipboard_monitor(state).ok());
  EXPECT_EQ(state.clipboard_backend_factory(), factory) << "a second start keeps the monitor it has";
  auto monitor = std::dynamic_pointer_cast<rdp::ClipboardMonitor>(factory);
  ASSERT_TRUE(monitor);

  auto [tx, rx] = rdp::make_channel<rdp::RdpSessionCommand>();
  state.clipboard_router->activate_clipboard_session("s1", tx);
  std::vector<rdp::ClipboardBackendMessage> got;
  auto drain = [&] {
    for (auto& m : queued(rx)) got.push_back(std::move(m));
    return !got.empty();
  };

  // Another program takes the clipboard with text (xclip stays in the foreground and
  // serves its text until it loses the selection): CF_UNICODETEXT is announced.
  auto text_file = home.path() / "copied.txt";
  write_file(text_file, "from another program");
  Child other({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", text_file.string()}, env);
  ASSERT_TRUE(pump_until(drain));
  EXPECT_EQ(got[0].kind, rdp::ClipboardBackendMessage::Kind::InitiateCopy);
  ASSERT_EQ(got[0].formats.size(), 1u);
  EXPECT_EQ(got[0].formats[0].id, 13u);
  EXPECT_FALSE(got[0].formats[0].name);

  // Text the monitor puts on the clipboard reaches other programs and is not announced.
  got.clear();
  monitor->set_text("from the remote desktop");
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
  pump_until(drain, std::chrono::seconds(1));
  EXPECT_TRUE(got.empty());

  std::optional<std::string> read_back;
  bool answered = false;
  monitor->request_text([&](std::optional<std::string> t) {
    read_back = t;
    answered = true;
  });
  ASSERT_TRUE(pump_until([&] { return answered; }));
  EXPECT_EQ(read_back, "from the remote desktop");
}
