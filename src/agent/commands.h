#pragma once
// The agent area's front-end commands: the agent-control gate
// (set_agent_control_enabled, set_agent_control_locked, resolve_agent_control_request)
// and the RDP input policy (get_rdp_input_policy, set_rdp_foreground_mouse_enabled,
// set_rdp_foreground_keyboard_enabled, revoke_rdp_input_grants,
// set_rdp_background_enabled, grant_rdp_input) and the agent background RDP sessions
// (rdp_agent_connect, rdp_agent_sessions, rdp_agent_close, rdp_agent_ready,
// rdp_agent_input, rdp_agent_capture). The certificate probe and the MCP client
// commands are not built yet.

#include "ipc/dispatcher.h"

namespace halvane::agent {

void register_agent_commands(ipc::CommandTable& table);

}  // namespace halvane::agent
