#pragma once
// The MCP area's front-end commands, all tasks whose file and tool work runs on the
// blocking pool: mcp_clients_status (the status report of client_config.h, or "The
// Halvane executable could not be located: {}"), mcp_client_register and
// mcp_client_remove (argument `client`: a client id; the report after the change, or
// the failure text of client_registration.h).

#include "ipc/dispatcher.h"

namespace halvane::mcp {

void register_mcp_commands(ipc::CommandTable& table);

}  // namespace halvane::mcp
