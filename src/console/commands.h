#pragma once
// The console area's front-end commands: cdp_launch_edge, cdp_wait_for_login,
// cdp_get_cookies, cdp_fetch_peerings and sync_peerings, all task commands.

#include "console/console_settings.h"
#include "ipc/dispatcher.h"

namespace halvane::console {

void register_console_commands(ipc::CommandTable& table, ConsoleSettings settings = default_console_settings());

}  // namespace halvane::console
