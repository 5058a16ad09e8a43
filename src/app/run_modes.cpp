/*
 * Chooses how the process runs from its arguments and carries that choice through to process exit.
 * The two command-line modes share one path: a runtime is created, the mode's coroutine is spawned
 * on its executor, and the calling thread blocks on a future until the exit code arrives. The
 * desktop mode instead hands the full argument list to run().
 */
#include "app/run_modes.h"

#include "app/startup.h"
#include "bridge/bridge_cli.h"
#include "core/runtime.h"
#include "mcp/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <cstdio>
#include <exception>

namespace halvane::app {

namespace asio = boost::asio;

RunMode select_run_mode(const std::vector<std::string>& args) {
  if (args.size() < 2) return RunMode::Desktop;
  if (args[1] == "mcp") return RunMode::Mcp;
  if (args[1] == "bridge-cli") return RunMode::BridgeCli;
  return RunMode::Desktop;
}

namespace {

// Ends the process without running static destructors: runtime threads may still be
// running tasks, and tearing globals down under them would race.
[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

[[noreturn]] void run_cli_mode(asio::awaitable<int> (*entry)(std::vector<std::string>), std::vector<std::string> rest) {
  std::unique_ptr<core::Runtime> rt;
  try {
    rt = std::make_unique<core::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to create the asynchronous runtime: %s\n", e.what());
    finish(101);
  }
  int code = 1;
  try {
    // The future carries either the coroutine's exit code or its exception, which get() rethrows
    // here and the handler turns into code 101.
    auto fut = asio::co_spawn(rt->executor(), entry(std::move(rest)), asio::use_future);
    code = fut.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[PANIC] %s\n", e.what());
    code = 101;
  }
  finish(code);
}

asio::awaitable<int> mcp_entry(std::vector<std::string>) { return mcp::run_mcp_server(); }

}  // namespace

void main_entry(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  switch (select_run_mode(args)) {
    case RunMode::Mcp: run_cli_mode(&mcp_entry, {});
    // run_cli_mode never returns, so no case falls through. Skipping two arguments stays in range
    // because this mode is chosen only when args[1] exists.
    case RunMode::BridgeCli: run_cli_mode(&bridge::bridge_cli_main, std::vector<std::string>(args.begin() + 2, args.end()));
    case RunMode::Desktop: break;
  }
  finish(run(args));
}

}  // namespace halvane::app
