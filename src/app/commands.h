#pragma once
// Assembles the command table from every area's registration function. Each area
// offers `register_<area>_commands(ipc::CommandTable&)` in its commands.h; names of
// areas not built yet stay unregistered and answer the dispatcher's NOT_BUILT failure.

#include "ipc/dispatcher.h"

namespace halvane::app {

void register_log_commands(ipc::CommandTable& t);
void register_updater_commands(ipc::CommandTable& t);
void register_screensaver_lock_commands(ipc::CommandTable& t);
void register_connector_token_commands(ipc::CommandTable& t);
void register_drag_release_commands(ipc::CommandTable& t);

ipc::CommandTable build_command_table();

}  // namespace halvane::app
