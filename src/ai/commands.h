#pragma once
// The AI assistant's front-end commands. Built so far: `check_command_safety` and
// `extract_commands_from_text`, both inline (pure functions over the command text),
// the chat history and memory notes (history_commands.h) and the text of attached
// documents (document_commands.h, a task on the blocking pool), the model's JSON calls
// and the streamed gateway chat with its abort (chat_commands.h).

#include "ipc/dispatcher.h"

namespace halvane::ai {

void register_ai_commands(ipc::CommandTable& table);

}  // namespace halvane::ai
