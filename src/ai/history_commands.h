#pragma once
// The front-end commands of the assistant's chat history and memory notes:
// `list_ai_chats`, `load_ai_chat`, `save_ai_chat`, `delete_ai_chat` (chat_history.h)
// and `load_ai_memory`, `save_ai_memory` (memory_notes.h).
//
// All six are inline: they run on the dispatching thread and block on their file work
// (small files; a save writes one chat and the index). The locks they take are those
// of chat_history.h and memory_notes.h. A failure answers with the text those give;
// an unreadable "chat" argument answers with the argument reader's text, the record
// reader's message inside it.

#include "ipc/dispatcher.h"

namespace halvane::ai {

void add_history_commands(ipc::CommandTable& table);

}  // namespace halvane::ai
