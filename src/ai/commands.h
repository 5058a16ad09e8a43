#pragma once
// The AI assistant's front-end commands. Built so far: `check_command_safety` and
// `extract_commands_from_text`, both inline (they run on the dispatching thread and
// never block: pure functions over the command text).

#include "ipc/dispatcher.h"

namespace halvane::ai {

void register_ai_commands(ipc::CommandTable& table);

}  // namespace halvane::ai
