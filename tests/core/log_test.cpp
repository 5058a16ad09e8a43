/*
 * Drives the process-wide logger through its filter, its sink and its panic report. A line that
 * passes the filter goes to the installed sink, or is held until one is installed; the tests
 * install a Recorder and then look at the lines it collected. Because the logger is shared by the
 * whole program, each test has to start from a reset one.
 */
#include "core/log.h"

#include "core/panic.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

namespace hlog = halvane::log;

namespace {

using Recorder = halvane::testing::LogLines;

// Resets the logger on both sides of a test: a sink left behind would make the next `install_sink`
// answer false, and lines still held would spoil the exact line counts.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { hlog::reset_for_tests(); }
  void TearDown() override { hlog::reset_for_tests(); }
};

}  // namespace

TEST_F(LogTest, FilterHoldsLibrariesAtWarningAndEverythingAtInfo) {
  // A library is held back together with everything below it, so `libssh::session` fails at Info
  // just as `libssh` does.
  struct Case {
    hlog::Level level;
    std::string target;
    bool passes;
  } cases[] = {
      {hlog::Level::Info, "tidewell_lib::commands::log_cmd", true},
      {hlog::Level::Debug, "tidewell_lib", false},
      {hlog::Level::Trace, "tidewell_lib", false},
      {hlog::Level::Info, "libssh", false},
      {hlog::Level::Info, "libssh::session", false},
      {hlog::Level::Warn, "libssh", true},
      {hlog::Level::Error, "libcurl", true},
      {hlog::Level::Info, "libcurl", false},
      {hlog::Level::Info, "websocket::client", false},
      {hlog::Level::Info, "libsshx", true},  // a sibling name is not below the library
      {hlog::Level::Info, "freerdp::core", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hlog::enabled(c.level, c.target), c.passes) << c.target;
}

TEST_F(LogTest, LineFormatAndStartUpBuffer) {
  hlog::info("early", "before the sink {}", 1);
  // Filtered before it is held, so only two lines arrive in the end.
  hlog::debug("early", "dropped");
  auto rec = std::make_shared<Recorder>();
  ASSERT_TRUE(hlog::install_sink(rec));
  // A second sink is refused and the first stays in place, as the next warning shows.
  EXPECT_FALSE(hlog::install_sink(std::make_shared<Recorder>()));
  hlog::warn("tidewell_lib::rdp", "[rdp] {}", "later");
  ASSERT_EQ(rec->lines.size(), 2u);
  // Groups are level, target and message. `regex_match` must cover the whole line and `.` takes no
  // line feed, so the sink gets lines without a line end.
  std::regex re(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (\w+) ([\w:]+)\] (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rec->lines[0], m, re)) << rec->lines[0];
  EXPECT_EQ(m[1], "INFO");
  EXPECT_EQ(m[2], "early");
  EXPECT_EQ(m[3], "before the sink 1");
  ASSERT_TRUE(std::regex_match(rec->lines[1], m, re));
  EXPECT_EQ(m[1], "WARN");
  EXPECT_EQ(m[3], "[rdp] later");
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  auto rec = std::make_shared<Recorder>();
  hlog::install_sink(rec);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 250; ++i) hlog::info("t", "thread {} line {}", t, i);
    });
  // The lines are read only after the join, when no thread adds to them.
  for (auto& t : ts) t.join();
  ASSERT_EQ(rec->lines.size(), 1000u);
  for (auto& l : rec->lines) EXPECT_NE(l.find("] thread "), std::string::npos);
}

TEST_F(LogTest, PanicReportUsesLocationAndMessage) {
  auto rec = std::make_shared<Recorder>();
  hlog::install_sink(rec);
  std::string msg;
  try {
    // An int carries no message text, which leads to the fallback "unknown panic".
    throw 42;
  } catch (...) {
    // Has to be called inside the handler, as there is no current exception outside it.
    msg = halvane::core::current_exception_message();
  }
  EXPECT_EQ(msg, "unknown panic");
  halvane::core::report_panic("src/x.cpp:1:2", msg);
  ASSERT_EQ(rec->lines.size(), 1u);
  EXPECT_NE(rec->lines[0].find(" ERROR tidewell_lib] [PANIC] at src/x.cpp:1:2: unknown panic"), std::string::npos);
}
