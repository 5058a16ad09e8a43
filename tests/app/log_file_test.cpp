/*
 * Follows the application log from its path and rotation through its first lines to the records
 * written for panics and frontend messages. The logger is shared by the whole process, so the
 * fixture resets it around each test. Tests that look at log lines call init_logging, trigger the
 * output and then read the file back as text. The frontend commands run through a dispatcher built
 * inside the test, which answers them before dispatch_command returns.
 */
#include "app/commands.h"
#include "app/log_file.h"
#include "core/log.h"
#include "core/panic.h"
#include "support/temp_home.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

using namespace halvane;
using halvane::testing::read_file;
using halvane::testing::write_file;
namespace fs = std::filesystem;

namespace {

class LogFileTest : public ::testing::Test {
 protected:
  halvane::testing::TempHome home;
  fs::path log = home.data_dir() / "app.log";
  void SetUp() override { halvane::log::reset_for_tests(); }
  // TearDown runs before the fixture's members are destroyed, so the logger is reset while the
  // temporary home still exists.
  void TearDown() override { halvane::log::reset_for_tests(); }
  std::string copy(int n) { return read_file(home.data_dir() / ("app.log." + std::to_string(n))); }
  bool has(int n) { return fs::exists(home.data_dir() / ("app.log." + std::to_string(n))); }
};

}  // namespace

TEST_F(LogFileTest, PathIsInTheDataFolder) {
  EXPECT_EQ(app::app_log_path(), log);
  ::unsetenv("HOME");
  // Without HOME the passwd entry stands in; the path still ends in the data folder.
  EXPECT_EQ(app::app_log_path().filename(), "app.log");
  // Only the last parts of the path are compared, because the home folder in the passwd entry
  // depends on the machine.
  EXPECT_EQ(app::app_log_path().parent_path().filename(), ".tidewell");
}

TEST_F(LogFileTest, RotatesOnlyAboveTheThreshold) {
  // A file of exactly the threshold size stays in place; the second half of the test adds one byte
  // and the file moves to copy 1.
  write_file(log, std::string(app::kLogRotateThreshold, 'x'));
  app::rotate_app_log();
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(has(1));

  write_file(log, std::string(app::kLogRotateThreshold + 1, 'x'));
  app::rotate_app_log();
  EXPECT_FALSE(fs::exists(log));
  // The full size shows that the log was moved whole, not cut at the threshold. Rotation itself
  // leaves no new log behind.
  EXPECT_EQ(copy(1).size(), app::kLogRotateThreshold + 1);
}

TEST_F(LogFileTest, RotationShiftsCopiesAndKeepsThree) {
  write_file(log, std::string(app::kLogRotateThreshold + 10, 'L'));
  write_file(home.data_dir() / "app.log.1", "one");
  write_file(home.data_dir() / "app.log.2", "two");
  write_file(home.data_dir() / "app.log.3", "three");
  // A fourth copy is beyond the three that are kept, so it has to disappear, not merely be left
  // alone.
  write_file(home.data_dir() / "app.log.4", "four");
  app::rotate_app_log();
  EXPECT_FALSE(has(4));
  // Each copy moves up one number: "two" goes from 2 to 3, "one" from 1 to 2, and the log becomes
  // 1. The old "three" is dropped. Shifting has to start at the highest number, or a move would
  // overwrite a copy not yet shifted.
  EXPECT_EQ(copy(3), "two");
  EXPECT_EQ(copy(2), "one");
  EXPECT_EQ(copy(1).size(), app::kLogRotateThreshold + 10);
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(LogFileTest, StartLinesPrivateFileAndEarlyRecordsKept) {
  // This record is logged before a log file exists. It must be held back and then written ahead of
  // the lines that init_logging adds, which the position checks below confirm.
  halvane::log::error("tidewell_lib::crypto::store", "[storage] storage key unavailable, files stay in the legacy format: {}", "x");
  app::init_logging();
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: owner only, for the
  // file and for its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = read_file(log);
  auto first = text.find("[storage] storage key unavailable");
  auto init = text.find("] Logging initialized. Log file: " + log.string());
  auto start = text.find(fmt::format("INFO tidewell_lib::commands::log_cmd] [app_start] version=2.5.11 pid={}\n", ::getpid()));
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(init, std::string::npos) << text;
  ASSERT_NE(start, std::string::npos) << text;
  EXPECT_LT(first, init);
  EXPECT_LT(init, start);
}

TEST_F(LogFileTest, UnopenableLogLeavesNoLogger) {
  // Opening a directory for writing fails, so init_logging must return normally and leave no sink
  // installed.
  fs::create_directories(log);  // a folder where the file should be
  app::init_logging();
  EXPECT_FALSE(halvane::log::sink_installed());
}

TEST_F(LogFileTest, PanicLeavesLoggerLineThenBareLine) {
  app::init_logging();
  app::install_panic_hook();
  core::report_panic("src/cloud/scan.cpp:10:5", "index out of range");
  std::string text = read_file(log);
  // The panic is expected twice in a row: first as a logger record, whose header ends in "]", then
  // as a bare line. The closing $ requires that nothing follows them.
  std::regex re(R"(\] \[PANIC\] at src/cloud/scan\.cpp:10:5: index out of range\n\[PANIC\] at src/cloud/scan\.cpp:10:5: index out of range\n$)");
  EXPECT_TRUE(std::regex_search(text, re)) << text;
  EXPECT_NE(text.find(" ERROR tidewell_lib] [PANIC]"), std::string::npos);
}

TEST_F(LogFileTest, FrontendLogLevelsAndForgedLines) {
  app::init_logging();
  core::Runtime rt(1, 1);
  ipc::StateRegistry states;
  core::EventHub events;
  ipc::Dispatcher d(app::build_command_table(), {&rt, &states, &events});
  // The reply writes to a local variable of this lambda by reference. That works because the
  // command answers inline; one that answered later would write to a variable that no longer
  // exists.
  auto call = [&](nlohmann::json args) {
    std::string answer;
    ipc::Call c;
    c.name = "frontend_log";
    c.payload = ipc::Payload::object(args);
    c.reply = ipc::Reply([&](bool, std::string t) { answer = t; });
    EXPECT_TRUE(d.dispatch_command(std::move(c)));  // inline: answered on return
    return answer;
  };
  EXPECT_EQ(call({{"level", "warn"}, {"message", "w1"}}), "null");
  // Level names are case-sensitive: "Error" is not recognised and is logged at INFO, as the check
  // on e1 below shows.
  EXPECT_EQ(call({{"level", "Error"}, {"message", "e1"}}), "null");
  // A debug message is answered like the others but does not reach the file.
  EXPECT_EQ(call({{"level", "debug"}, {"message", "d1"}}), "null");
  EXPECT_EQ(call({{"level", "error"}, {"message", "x\n[2026-01-01 00:00:00.000 ERROR tidewell_lib] forged"}}), "null");
  EXPECT_NE(call({{"level", "info"}}).find("missing required key message"), std::string::npos);
  EXPECT_NE(call({{"level", "info"}, {"message", 5}}).find("expected a string"), std::string::npos);

  std::string text = read_file(log);
  EXPECT_NE(text.find(" WARN tidewell_lib::commands::log_cmd] [frontend] w1\n"), std::string::npos);
  EXPECT_NE(text.find(" INFO tidewell_lib::commands::log_cmd] [frontend] e1\n"), std::string::npos);
  EXPECT_EQ(text.find("d1"), std::string::npos);
  // The line break in the message is written as a backslash and an n, so the imitation record
  // stays inside the genuine one and cannot start a line of its own.
  EXPECT_NE(text.find("] [frontend] x\\n[2026-01-01"), std::string::npos);
  EXPECT_EQ(text.find("\n[2026-01-01 00:00:00.000"), std::string::npos);
}

TEST_F(LogFileTest, GetLogPathAnswersTheLogFile) {
  core::Runtime rt(1, 1);
  ipc::StateRegistry states;
  core::EventHub events;
  ipc::Dispatcher d(app::build_command_table(), {&rt, &states, &events});
  std::string answer;
  ipc::Call c;
  c.name = "get_log_path";
  // The command takes no arguments, so even a raw byte payload in place of a JSON object must not
  // disturb it.
  c.payload = ipc::Payload::bytes("ignored");
  c.reply = ipc::Reply([&](bool ok, std::string t) { answer = t; });
  d.dispatch_command(std::move(c));
  // The answer is a JSON string, so it is parsed to remove quotes and escapes before the
  // comparison.
  EXPECT_EQ(nlohmann::json::parse(answer).get<std::string>(), log.string());
}
