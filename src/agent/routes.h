#pragma once
// The agent-control routes of the local bridge, merged outside its lock layer:
//   GET /agent/status    is the application running, is MCP app control on, how the
//                        credential file stands (also while control is off);
//   GET /agent/actions   the action catalog (403 while control is off);
//   POST /agent/control  {action, arguments, timeoutMs}: performs one action through the
//                        front end and waits for its answer.
//
// POST /agent/control after the server's checks (body shape, Origin, bearer): control
// off 403; application locked 400; arguments not an object of at most 1 MiB or an
// action over 128 bytes 400; an action that is neither a catalog action nor one of the
// front end's user-interface actions 400, also as the inner action of
// "operation.start". Then, unless the action is gate-exempt, it waits for the single
// action permit (408 at the deadline, 403 when control went off meanwhile), queues the
// pending request, emits "agent-control-request" and waits for the answer until the
// deadline (408 and "agent-control-expired"). A client that leaves while its request is
// queued gets "agent-control-expired" at once; the request keeps the permit until the
// front end answers it or its deadline passes, so a non-exempt action is never handed
// to the front end while another may still run.

#include "bridge/server.h"

#include <chrono>
#include <string>
#include <vector>

namespace halvane::agent {

inline constexpr const char* kEnableMcpText = "Enable MCP in Halvane Settings > AI Agent (MCP)";
inline constexpr const char* kUnlockFirstText = "Unlock Halvane locally before agent control";
inline constexpr const char* kInvalidArgumentsText = "Invalid action arguments (object, max 1 MiB)";
inline constexpr const char* kGateBusyText = "Another app operation is still running";
inline constexpr const char* kDisabledText = "MCP was disabled";
inline constexpr const char* kUiUnavailableText = "App UI is unavailable";
inline constexpr const char* kChannelClosedText = "App response channel closed";
inline constexpr const char* kTimedOutText =
    "Operation timed out; completion is unknown. Inspect app state before retrying.";

inline constexpr std::size_t kActionNameLimit = 128;
inline constexpr std::size_t kArgumentsLimit = 1'048'576;
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{120'000};
inline constexpr std::chrono::milliseconds kMinRequestTimeout{1'000};
inline constexpr std::chrono::milliseconds kMaxRequestTimeout{300'000};

// "Unknown/disabled action {}. Use list_actions."
std::string unknown_action_text(std::string_view action);

bool is_gate_exempt(std::string_view action);

// `timeoutMs` as given (none: absent or null), clamped.
std::chrono::milliseconds request_timeout(std::optional<std::uint64_t> timeout_ms);

// The three routes; `version` is what GET /agent/status reports.
std::vector<bridge::BridgeRoute> agent_bridge_routes(std::string version);

}  // namespace halvane::agent
