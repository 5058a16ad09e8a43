// The session's channels against our own RDP test server: the clipboard both ways
// (the X clipboard of a private Xvfb, written and read by xclip), Display Control
// resizes answered by a deactivation-reactivation, and a server that ends the session.

#include "rdp_fixture.h"
#include "x_desktop.h"

#include "peers/rdp_test_server/rdp_test_server.h"
#include "platform/child_process.h"
#include "rdp/clipboard_monitor.h"
#include "rdp/clipboard_router.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;

class RdpChannelsTest : public RdpTest {
 protected:
  static nlohmann::json server_args(const std::string& id, const RdpTestServer& server, bool clipboard) {
    nlohmann::json args = {{"sessionId", id}, {"host", "127.0.0.1"}, {"port", server.port()},
                           {"username", "tester"},  {"password", "any"},       {"width", 800},
                           {"height", 600}};
    if (clipboard) args["clipboardRedirect"] = true;
    return args;
  }
};

// A private X display with GTK on it, the clipboard monitor's home; the test's thread
// is the GTK main thread and runs its loop while it waits.
class RdpClipboardTest : public RdpChannelsTest {
 protected:
  void SetUp() override {
    RdpChannelsTest::SetUp();
    if (!platform::find_program("xclip")) GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(desktop_.start());
    ASSERT_TRUE(rdp::start_clipboard_monitor(*rdp_state).ok());
  }
  void TearDown() override {
    RdpChannelsTest::TearDown();
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return XDesktop::pump_until(done, limit);
  }

  // Another program takes the X clipboard with `text` and serves it until it loses it.
  void copy_elsewhere(const std::string& text) {
    const auto file = home.path() / "copied.txt";
    std::ofstream(file) << text;
    pid_t p = spawn({"xclip", "-quiet", "-selection", "clipboard", file.string()}, -1);
    children_.push_back(p);
  }

  // What another program reads from the X clipboard (this process may be the owner, so
  // the loop runs while xclip asks).
  std::string paste_elsewhere() {
    const auto file = home.path() / "pasted.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t p = spawn({"xclip", "-o", "-selection", "clipboard"}, fd);
    ::close(fd);
    int status = 0;
    pump_until([&] { return ::waitpid(p, &status, WNOHANG) == p; }, 30s);
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  pid_t spawn(const std::vector<std::string>& argv, int stdout_fd) {
    platform::ChildOptions o;
    o.search_path = true;
    o.caller_waits = true;
    o.stdout_fd = stdout_fd;
    auto pid = platform::spawn_child(argv, o);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error());
    return pid ? *pid : -1;
  }

  bool server_saw(RdpTestServer& server, const std::string& prefix, std::size_t from = 0,
                  std::chrono::milliseconds limit = 60s) {
    return pump_until([&] {
      auto lines = server.lines();
      for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return true;
      return false;
    }, limit);
  }

  XDesktop desktop_;
  std::vector<pid_t> children_;
};

TEST_F(RdpClipboardTest, TextCrossesBothWaysThroughTheTargetSession) {
  RdpTestServer server;
  auto connected = call("rdp_connect", server_args("c1", server, true));
  ASSERT_TRUE(connected.ok) << connected.text;
  EXPECT_EQ(rdp_state->clipboard_router->target_session(), "c1") << "a new clipboard session is the target";

  // The channel starts with capabilities, the temporary folder and the local formats
  // (none yet: nothing is on the clipboard).
  ASSERT_TRUE(server_saw(server, "client-formats"));
  auto lines = server.lines();
  auto index = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1L;
  };
  ASSERT_GE(index("client-caps"), 0);
  EXPECT_EQ(lines[index("client-caps")], "client-caps 2") << "long format names";
  ASSERT_GE(index("client-tempdir "), 0);
  EXPECT_LT(index("client-caps"), index("client-tempdir "));
  EXPECT_LT(index("client-tempdir "), index("client-formats"));
  EXPECT_EQ(lines[index("client-formats")], "client-formats");

  // Local to remote: another program copies; the server is told of Unicode text and
  // reads it (it asks at once, as a Windows program that pastes does).
  std::size_t mark = server.line_count();
  copy_elsewhere("local text \xE2\x9C\x93 and more");
  ASSERT_TRUE(server_saw(server, "client-text ", mark)) << ::testing::PrintToString(server.lines())
                                                       << ::testing::PrintToString(logs->all());
  EXPECT_EQ(server.wait_line("client-formats", 1s, mark), "client-formats 13");
  EXPECT_EQ(server.wait_line("client-text ", 1s, mark), "client-text local text \xE2\x9C\x93 and more");

  // Remote to local: the server copies two lines; the text becomes the local clipboard's.
  mark = server.line_count();
  server.send("clip " + RdpTestServer::escape("remote line one\nline two"));
  ASSERT_TRUE(server_saw(server, "clip-sent", mark));
  std::string pasted;
  EXPECT_TRUE(pump_until([&] {
    pasted = paste_elsewhere();
    return pasted == "remote line one\nline two";
  })) << pasted;

  // Text the session put there is this process's own: it is not announced back.
  mark = server.line_count();
  EXPECT_FALSE(server_saw(server, "client-", mark, 1s)) << ::testing::PrintToString(server.lines());

  // The sync command announces Unicode text alone; the server then reads the clipboard.
  EXPECT_TRUE(call("rdp_clipboard_sync_text", {{"sessionId", "c1"}}).ok);
  ASSERT_TRUE(server_saw(server, "client-text ", mark));
  EXPECT_EQ(server.wait_line("client-formats", 1s, mark), "client-formats 13");
  EXPECT_EQ(server.wait_line("client-text ", 1s, mark), "client-text remote line one\\nline two");
}

TEST_F(RdpClipboardTest, TheTargetMovesWithActivationAndSessionsWithoutTheChannelAreNoTarget) {
  RdpTestServer first, second, plain;
  ASSERT_TRUE(call("rdp_connect", server_args("a", first, true)).ok);
  ASSERT_TRUE(call("rdp_connect", server_args("b", second, true)).ok);
  ASSERT_TRUE(call("rdp_connect", server_args("p", plain, false)).ok);
  EXPECT_EQ(rdp_state->clipboard_router->target_session(), "b") << "the last one connected";
  // Every message of the monitor goes to the target, also the answer to a's Monitor
  // Ready: b's channel starts, a's waits until a is the target and something is copied.
  // Both answers may reach b, the second one at any time from here: they name no format
  // (nothing is on the clipboard yet), the copy below names Unicode text.
  ASSERT_TRUE(server_saw(second, "client-formats"));

  EXPECT_EQ(call("rdp_set_clipboard_active", {{"sessionId", "p"}}).json(), false);
  EXPECT_EQ(call("rdp_set_clipboard_active", {{"sessionId", "nobody"}}).json(), false);
  EXPECT_EQ(rdp_state->clipboard_router->target_session(), "b");
  EXPECT_EQ(call("rdp_clipboard_sync_text", {{"sessionId", "p"}}).json(), nullptr);
  EXPECT_EQ(plain.wait_line("client-formats", 500ms), std::nullopt) << "no clipboard channel, nothing sent";

  EXPECT_EQ(call("rdp_set_clipboard_active", {{"sessionId", "a"}}).json(), true);
  EXPECT_EQ(rdp_state->clipboard_router->target_session(), "a");
  const std::size_t mark_a = first.line_count(), mark_b = second.line_count();
  copy_elsewhere("for a only");
  ASSERT_TRUE(server_saw(first, "client-text for a only", mark_a)) << ::testing::PrintToString(first.lines());
  EXPECT_TRUE(first.wait_line("client-caps", 1s, mark_a)) << "a's channel starts with this copy";
  EXPECT_EQ(second.wait_line("client-formats 13", 500ms, mark_b), std::nullopt) << "the copy went to a alone";

  // Ending b (not the target) keeps a; ending a leaves no target.
  EXPECT_TRUE(call("rdp_disconnect", {{"sessionId", "b"}}).ok);
  EXPECT_EQ(rdp_state->clipboard_router->target_session(), "a");
  EXPECT_TRUE(call("rdp_disconnect", {{"sessionId", "a"}}).ok);
  EXPECT_FALSE(rdp_state->clipboard_router->target_session());
}

TEST_F(RdpChannelsTest, ResizeGoesThroughDisplayControlAndTheServerReactivates) {
  RdpTestServer server;
  ASSERT_TRUE(call("rdp_connect", server_args("r1", server, false)).ok);
  ASSERT_TRUE(server.wait_line("activated 800 600"));
  ASSERT_TRUE(recorder.wait_count("rdp-frame-r1", 1));

  // Until the server has sent its Display Control capabilities a resize is dropped, so
  // ask again until the server sees the layout. 1023 wide goes out as 1022.
  std::optional<std::string> layout;
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(call("rdp_resize", {{"sessionId", "r1"}, {"width", 1023}, {"height", 701}}).ok);
    layout = server.wait_line("layout ", 300ms);
    return layout.has_value();
  }));
  EXPECT_EQ(*layout, "layout 1022 701 0 1") << "landscape, primary";
  ASSERT_TRUE(server.wait_line("activated 1022 701"));
  ASSERT_TRUE(eventually([&] {
    auto sizes = recorder.named("rdp-desktop-size-r1");
    return !sizes.empty() && sizes.back().payload.at("width") == 1022;
  }));
  EXPECT_EQ(recorder.named("rdp-desktop-size-r1").back().payload,
            (nlohmann::json{{"width", 1022}, {"height", 701}, {"generation", 1}}));

  // A portrait layout.
  const std::size_t mark = server.line_count();
  EXPECT_TRUE(call("rdp_resize", {{"sessionId", "r1"}, {"width", 600}, {"height", 900}}).ok);
  EXPECT_EQ(server.wait_line("layout ", 60s, mark), "layout 600 900 90 1");
  ASSERT_TRUE(eventually([&] { return recorder.named("rdp-desktop-size-r1").back().payload.at("generation") == 2; }));
  EXPECT_EQ(recorder.named("rdp-desktop-size-r1").back().payload.at("height"), 900);

  // The server's new picture after the reactivation reaches the page.
  server.send("fill 00FF00");
  EXPECT_TRUE(eventually([&] { return last_frame_pixel("r1") == 0x00FF00u; }));
  EXPECT_EQ(call("rdp_is_connected", {{"sessionId", "r1"}}).json(), true);
}

TEST_F(RdpChannelsTest, ServerPointerMovesReachThePageAsPositionEvents) {
  RdpTestServer server;
  ASSERT_TRUE(call("rdp_connect", server_args("p1", server, false)).ok);
  ASSERT_TRUE(server.wait_line("activated "));
  ASSERT_TRUE(recorder.wait_count("rdp-frame-p1", 1));
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{123, 45}, {0, 0}, {799, 599}}) {
    const auto before = recorder.count("rdp-pointer-p1");
    server.send("pointer " + std::to_string(x) + " " + std::to_string(y));
    ASSERT_TRUE(server.wait_line("pointer-sent " + std::to_string(x) + " " + std::to_string(y)));
    ASSERT_TRUE(recorder.wait_count("rdp-pointer-p1", before + 1)) << x << "," << y;
    const auto event = recorder.named("rdp-pointer-p1").back().payload;
    EXPECT_EQ(event.at("kind"), "position");
    EXPECT_EQ(event.at("x"), x);
    EXPECT_EQ(event.at("y"), y);
    EXPECT_TRUE(event.at("data").is_null());
  }
}

TEST_F(RdpChannelsTest, ServerTerminationEndsTheSessionWithoutAnError) {
  RdpTestServer server;
  ASSERT_TRUE(call("rdp_connect", server_args("t1", server, false)).ok);
  ASSERT_TRUE(server.wait_line("activated "));
  server.send("terminate");
  ASSERT_TRUE(recorder.wait_count("rdp-disconnected-t1", 1));
  EXPECT_EQ(recorder.count("rdp-error-t1"), 0u);
  EXPECT_TRUE(logs->has("[rdp] session t1 server termination: "));
  EXPECT_EQ(call("rdp_is_connected", {{"sessionId", "t1"}}).json(), false);
  auto late = call("rdp_key_input", {{"sessionId", "t1"}, {"scancode", 30}, {"pressed", true}, {"extended", false}});
  EXPECT_EQ(late.message(), "RDP input channel closed");
}

}  // namespace
}  // namespace halvane::testing
