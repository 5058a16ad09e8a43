#pragma once
// The bridge area's front-end commands, all tasks on the runtime:
// ensure_openclaw_bridge_started (true, or the start's failure text),
// sync_openclaw_bridge_sessions, pin_openclaw_bridge_sessions,
// unpin_openclaw_bridge_sessions, resolve_openclaw_bridge_password,
// resolve_openclaw_bridge_approval and set_bridge_block_exec (null), and
// get_openclaw_bridge_history (the entries above `sinceSeq` as a JSON array).

#include "bridge/server.h"
#include "ipc/dispatcher.h"

#include <functional>

namespace halvane::bridge {

struct BridgeCommandHooks {
  // The agent-control routes merged into the bridge's router; empty: their not-built
  // placeholders.
  std::function<std::vector<BridgeRoute>()> agent_routes;
  // Whether the router serves the terminal routes: this build's feature switch unless
  // the application decides otherwise.
  bool terminal_routes = bridge_terminal_routes_enabled();
};

void register_bridge_commands(ipc::CommandTable& table, BridgeCommandHooks hooks = {});

}  // namespace halvane::bridge
