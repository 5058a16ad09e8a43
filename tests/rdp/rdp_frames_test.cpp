// A server that repaints faster than the window can draw: our RDP test server animates
// the whole desktop at 60 updates a second while a window that takes a tenth of a
// second per frame queues frame events the way the desktop shell does (marking them
// in the frame backlog). The session must hold back and merge, not pile up frames.

#include "rdp_fixture.h"

#include "peers/rdp_test_server/rdp_test_server.h"
#include "rdp/frame_events.h"

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <condition_variable>
#include <deque>
#include <iostream>
#include <thread>

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;

// Bytes the process's heap holds now (the sanitizer's count under ASan, whose
// quarantine keeps freed blocks in the resident set).
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A window slower than the server: frame events wait in a queue, as on the shell's
// main loop, and are drawn one every 100 ms.
class SlowWindow final : public core::EventSink {
 public:
  explicit SlowWindow(std::string frame_event) : frame_event_(std::move(frame_event)), drawer_([this] { draw(); }) {}
  ~SlowWindow() override {
    {
      std::lock_guard g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    drawer_.join();
  }

  void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
    if (name != frame_event_) return;
    rdp::frame_backlog().queued(name);
    std::lock_guard g(m_);
    queue_.push_back(payload);
    max_queued_ = std::max(max_queued_, queue_.size());
    cv_.notify_all();
  }

  std::size_t max_queued() {
    std::lock_guard g(m_);
    return max_queued_;
  }
  std::size_t drawn() {
    std::lock_guard g(m_);
    return drawn_;
  }
  std::optional<std::uint32_t> last_pixel() {
    std::lock_guard g(m_);
    return last_pixel_;
  }
  std::size_t peak_heap_growth() {
    std::lock_guard g(m_);
    return peak_growth_;
  }
  void start_measuring() {
    std::lock_guard g(m_);
    baseline_ = live_heap_bytes();
    peak_growth_ = 0;
  }

 private:
  void draw() {
    std::unique_lock g(m_);
    for (;;) {
      cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      nlohmann::json frame = std::move(queue_.front());
      queue_.pop_front();
      if (baseline_) {
        const std::size_t now = live_heap_bytes();
        peak_growth_ = std::max(peak_growth_, now > baseline_ ? now - baseline_ : 0);
      }
      g.unlock();
      // The window's work on one frame.
      std::this_thread::sleep_for(100ms);
      std::optional<std::uint32_t> pixel;
      const auto& rect = frame.at("frames").back();
      if (auto bytes = core::base64_decode(rect.at("data").get<std::string>()); bytes && bytes->size() >= 4)
        pixel = (std::uint32_t((*bytes)[0]) << 16) | (std::uint32_t((*bytes)[1]) << 8) | (*bytes)[2];
      frame = nullptr;
      rdp::frame_backlog().taken(frame_event_);
      g.lock();
      ++drawn_;
      if (pixel) last_pixel_ = pixel;
    }
  }

  const std::string frame_event_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> queue_;
  std::size_t max_queued_ = 0, drawn_ = 0, baseline_ = 0, peak_growth_ = 0;
  std::optional<std::uint32_t> last_pixel_;
  bool stop_ = false;
  std::thread drawer_;
};

TEST_F(RdpTest, AServerFasterThanTheWindowCostsAFewPendingFramesAndTheLastPictureArrives) {
  RdpTestServer server;
  SlowWindow window(rdp::frame_event_name("f1"));
  auto a = app();
  a.events = &window;
  rdp::RdpConnectParams params;
  params.session_id = "f1";
  params.host = "127.0.0.1";
  params.port = server.port();
  params.username = "tester";
  params.password = core::Wiped<std::string>(std::string("any"));
  params.width = 800;
  params.height = 600;
  auto handle = run_on(harness.runtime, rdp::connect_rdp_session(a, params));
  ASSERT_TRUE(handle) << handle.error();
  // The session's thread emits into the window until it ends: it ends first.
  struct EndsFirst {
    rdp::RdpSessionHandle& h;
    ~EndsFirst() {
      rdp::shutdown_rdp_session(h);
      EXPECT_TRUE(rdp::wait_for_rdp_sessions(std::chrono::seconds(60)));
    }
  } ends_first{handle.value()};
  ASSERT_TRUE(eventually([&] { return window.drawn() >= 1; }));

  // Ten seconds of full-screen updates at 60 a second, each in another colour.
  window.start_measuring();
  const auto started = std::chrono::steady_clock::now();
  server.send("animate 600");
  const auto done = server.wait_line("animated ", 180s);
  ASSERT_TRUE(done);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint32_t last = std::stoul(done->substr(9), nullptr, 16);

  // The window ends on the server's last picture.
  EXPECT_TRUE(eventually([&] { return window.last_pixel() == last; }, 60s))
      << std::hex << window.last_pixel().value_or(0) << " != " << last;
  std::cout << "600 full updates of 800x600 in " << seconds << " s; window drew " << window.drawn()
            << " frames; at most " << window.max_queued() << " queued; peak heap growth "
            << window.peak_heap_growth() / 1024 << " KiB\n";
  EXPECT_LE(window.max_queued(), rdp::kFramesInFlight) << "a frame was sent while the window still held its most";
  EXPECT_LT(window.peak_heap_growth(), std::size_t{64} << 20);
}

}  // namespace
}  // namespace halvane::testing
