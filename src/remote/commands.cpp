/*
 * Fills one command table with the remote area's commands by calling each feature's registration
 * in turn.
 */
#include "remote/commands.h"

namespace halvane::remote {

void register_remote_commands(ipc::CommandTable& table) {
  register_terminal_commands(table);
  register_exec_commands(table);
  register_monitor_commands(table);
  register_remote_file_commands(table);
  register_batch_commands(table);
}

}  // namespace halvane::remote
