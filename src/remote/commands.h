#pragma once
// The terminal area's front-end commands, all tasks on the runtime: the interactive
// terminals (terminal.h), the command ladder (exec_ladder.h), the resource monitor
// (monitor.h), the remote file tools (remote_files.h) and the batch commands (batch.h).

#include "ipc/dispatcher.h"

namespace halvane::remote {

void register_remote_commands(ipc::CommandTable& table);

// Each feature's own registration, called by register_remote_commands.
void register_terminal_commands(ipc::CommandTable& table);
void register_exec_commands(ipc::CommandTable& table);
void register_monitor_commands(ipc::CommandTable& table);
void register_remote_file_commands(ipc::CommandTable& table);
void register_batch_commands(ipc::CommandTable& table);

}  // namespace halvane::remote
