#pragma once
// The connector area's front-end commands, each a task on the runtime:
//  - get_openclaw_status, start_openclaw_gateway: the gateway status
//    (connector/gateway_status.h); neither fails;
//  - connector_start, connector_stop (connector/lifecycle.h);
//  - connector_get_status, connector_get_device_id, connector_get_hostname;
//  - connector_probe_connect, connector_request_pairing, connector_chat_history,
//    connector_chat_inject, connector_test_ws (connector/one_shot.h);
//  - connector_prepare_gateway_connect (connector/prepare_connect.h);
//  - connector_collab_chat_send, connector_collab_chat_history
//    (connector/collab_chat.h).
// Failures are the message texts of those headers, or the argument reader's.
//
// A ConnectorTimings state object, when one is registered, replaces the built-in time
// limits (tests register one to run the loop and the one-shot waits faster).

#include "connector/lifecycle.h"
#include "connector/one_shot.h"
#include "ipc/dispatcher.h"

namespace halvane::connector {

struct ConnectorTimings {
  LifecycleSettings lifecycle;
  OneShotLimits one_shot;
};

void register_connector_commands(ipc::CommandTable& table);

}  // namespace halvane::connector
