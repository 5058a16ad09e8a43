#pragma once
// The diagnostics' front-end commands. Built so far: `run_v3c_analysis`, a task on the
// runtime that reads "question" and "sessions", takes the SSH state and the bridge's
// diagnostics port (diag::PreflightBridge) from the state registry and answers the
// analysis object. The other nine read their arguments with command_args.h once their
// bodies exist.

#include "ipc/dispatcher.h"

namespace halvane::diag {

void register_diag_commands(ipc::CommandTable& table);

}  // namespace halvane::diag
