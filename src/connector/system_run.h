#pragma once
// Remote runs: the gateway's `system.run` turned into one child process of this
// computer, awaited, and answered with {stdout, stderr, exitCode}.
//
// By default only the program's own bridge client runs: this executable (the
// configuration's selfExePath, never the gateway's spelling of it) started as
// `<self> bridge-cli ...` with VYR_OPENCLAW_BRIDGE_TOKEN and
// VYR_OPENCLAW_BRIDGE_TOKEN_FILE set from the local bridge (connector/bridge_access.h).
// Other programs run only while VYR_CONNECTOR_ALLOW_GENERIC_SYSTEM_RUN is 1, true, yes
// or on, and then without the two bridge variables in their environment.
//
// Every child starts in a session (and process group) of its own with standard input
// from /dev/null; it has RunLimits::timeout to exit and may write RunLimits::max_stream
// bytes to each of its two streams. Past either limit its whole process group is
// killed and the run fails ("Failed to execute '{}': ..."). The wait happens on the
// blocking pool; the awaiting session handles no other frame meanwhile.

#include "connector/config.h"
#include "connector/frames.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::connector {

inline constexpr std::string_view kAllowGenericRunVariable = "VYR_CONNECTOR_ALLOW_GENERIC_SYSTEM_RUN";
inline constexpr std::string_view kBridgeTokenVariable = "VYR_OPENCLAW_BRIDGE_TOKEN";
inline constexpr std::string_view kBridgeTokenFileVariable = "VYR_OPENCLAW_BRIDGE_TOKEN_FILE";

struct RunLimits {
  std::chrono::milliseconds timeout{120'000};
  std::size_t max_stream = 8 * 1024 * 1024;
};

std::vector<std::string> split_command_line(std::string_view text);
bool is_bridge_cli_program(std::string_view word);

struct RunPlan {
  std::string program;
  std::vector<std::string> arguments;
  bool bridge_mode = false;
  std::vector<std::string> run_list;
};

// The run list and the program chosen for it, or the failure text.
core::Result<RunPlan> plan_system_run(const ConnectorConfig& config, const WsFrame& request);

boost::asio::awaitable<core::Result<nlohmann::json>> handle_system_run(const ConnectorConfig& config,
                                                                       const WsFrame& request,
                                                                       boost::asio::thread_pool& blocking,
                                                                       RunLimits limits = {});

}  // namespace halvane::connector
