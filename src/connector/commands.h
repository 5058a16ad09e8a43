#pragma once
// The connector area's front-end commands: get_openclaw_status and
// start_openclaw_gateway, both tasks on the runtime that answer the gateway status
// (connector/gateway_status.h) built from the injected ConnectorAppState;
// start_openclaw_gateway also takes the gateway lifecycle flag. Neither fails.

#include "ipc/dispatcher.h"

namespace halvane::connector {

void register_connector_commands(ipc::CommandTable& table);

}  // namespace halvane::connector
