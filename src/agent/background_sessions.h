#pragma once
// Agent-owned background RDP sessions on the built-in client: the gate every agent RDP
// step passes, opening a session pinned to the certificate the agent approved, the
// session list and closing.
//
// At most 16 entries in the table (closed ones stay until the operator closes them), at
// most 4 active ones (no error, not closed, connected or still connecting) and one
// active per (projectId, instanceId). The table is never locked across the connection:
// a connect inserts its entry first, connects unlocked and stores the outcome after.

#include "agent/state.h"
#include "core/result.h"
#include "core/secret.h"
#include "rdp/input_broker.h"
#include "rdp/rdp_client.h"
#include "rdp/session.h"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace halvane::agent {

inline constexpr const char* kBackgroundModeDisabledText = "BACKGROUND_MODE_DISABLED: enable locally in Settings";
inline constexpr const char* kInvalidConnectArgumentsText =
    "Save valid RDP credentials and confirm the server certificate locally";
inline constexpr const char* kJournalFullText = "Background session journal full; close completed sessions locally";
inline constexpr const char* kSessionLimitText = "BACKGROUND_SESSION_LIMIT: max 4 active/connecting sessions";
inline constexpr const char* kSessionExistsText =
    "BACKGROUND_SESSION_EXISTS: inspect existing session; do not reconnect blindly";
inline constexpr const char* kClosedWhileConnectingText = "Connection was closed while connecting";
inline constexpr const char* kConnectTimedOutText = "Connection timed out; do not retry automatically";
inline constexpr const char* kClosedLocallyText = "Connection closed locally (not Windows logoff)";
inline constexpr const char* kRdpEngine = "freerdp2-core";

inline constexpr std::size_t kJournalCapacity = 16;
inline constexpr std::size_t kActiveSessionLimit = 4;
inline constexpr std::uint16_t kAgentDesktopWidth = 1280, kAgentDesktopHeight = 720;

// The request must be pending for `kind` with control on and the application
// unlocked, and background mode must be on.
core::Result<void> authorize_agent_rdp_operation(AgentControlState& control, const rdp::InputBroker& broker,
                                                 std::string_view request_id, std::string_view kind);

struct AgentConnectRequest {
  std::string request_id, project_id, instance_id, name, host;
  std::uint16_t port = 3389;
  std::string username;
  core::Wiped<std::string> password;
  std::string certificate_sha256;
  std::chrono::milliseconds connect_limit = rdp::kRdpConnectLimit;  // tests shorten it
};

// The connect result object, or the failure text.
boost::asio::awaitable<core::Result<nlohmann::json>> rdp_agent_connect(rdp::RdpApp app, AgentRdpState& table,
                                                                      AgentConnectRequest request);

nlohmann::json agent_rdp_session_json(const std::string& session_id, const AgentRdpEntry& entry);

boost::asio::awaitable<nlohmann::json> rdp_agent_sessions(AgentRdpState& table);

// Unknown ids do nothing.
boost::asio::awaitable<void> rdp_agent_close(AgentRdpState& table, std::string session_id);

}  // namespace halvane::agent
