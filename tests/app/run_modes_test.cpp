/*
 * Checks that the word right after the program name, compared exactly, picks the mode. The first
 * test gives the selecting function whole argument vectors with the program name in front; the
 * second starts the built executable and tells the modes apart by exit code and output.
 */
#include "app/run_modes.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using halvane::app::RunMode;
using halvane::app::select_run_mode;

// The near misses differ by case, a space, dashes or an underscore, and in {"halvane", "x", "mcp"}
// the right word comes one place too late. None of them is an error: they fall back to Desktop.
TEST(RunModes, OnlyTheExactFirstArgumentSelectsAMode) {
  struct Case {
    std::vector<std::string> args;
    RunMode mode;
  } cases[] = {
      {{"halvane"}, RunMode::Desktop},
      {{"halvane", "mcp"}, RunMode::Mcp},
      {{"halvane", "mcp", "--extra", "x"}, RunMode::Mcp},
      {{"halvane", "bridge-cli"}, RunMode::BridgeCli},
      {{"halvane", "bridge-cli", "sessions"}, RunMode::BridgeCli},
      {{"halvane", "MCP"}, RunMode::Desktop},
      {{"halvane", " mcp"}, RunMode::Desktop},
      {{"halvane", "mcp "}, RunMode::Desktop},
      {{"halvane", "--mcp"}, RunMode::Desktop},
      {{"halvane", "bridge_cli"}, RunMode::Desktop},
      {{"halvane", "Bridge-cli"}, RunMode::Desktop},
      {{"halvane", "x", "mcp"}, RunMode::Desktop},
      {{"halvane", ""}, RunMode::Desktop},
  };
  for (const auto& c : cases) EXPECT_EQ(select_run_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
}

// The real executable: each mode answers with its own outcome and exit code. Run with
// no display, the desktop mode stops at the window with the start-up panic's code.
TEST(RunModes, RealBinaryEndsWithEachModesCode) {
  halvane::testing::TempHome home;
  struct Case {
    std::vector<std::string> args;
    int code;
    // An empty text is found in any output, so the mcp row checks its exit code alone.
    std::string err_has;
  } cases[] = {
      {{}, 101, "cannot open the display"},
      {{"mcp", "ignored"}, 0, ""},
      {{"bridge-cli"}, 1, "{\"error\":\"Usage: bridge-cli <sessions|"},
      {{"bridge-cli", "sessions"}, 1, "MCP_AUTH_FILE_UNAVAILABLE"},
      {{"--version"}, 101, "cannot open the display"},
      {{"x", "mcp"}, 101, "cannot open the display"},
  };
  for (const auto& c : cases) {
    // env drops both display variables and then becomes the program, so the exit code read is the
    // program's own.
    std::vector<std::string> argv{"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", HALVANE_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = halvane::testing::run_process(argv);
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args) << r.err;
    // bridge-cli answers on standard output, the others on standard error.
    EXPECT_NE((r.err + r.out).find(c.err_has), std::string::npos) << r.err << r.out;
  }
}
