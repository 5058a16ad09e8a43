#pragma once
// The front-end command `parse_file` (argument `path`): the text of an attached local
// file, or an image's bytes, as the object {file_type, content, mime_type, file_name}
// (ai/document_text.h says how each format is read), or the failure's message. A task
// command: the file is read and parsed on the blocking pool, never on the dispatching
// thread. Keeps no state.

#include "ipc/dispatcher.h"

namespace halvane::ai {

void add_document_commands(ipc::CommandTable& table);

}  // namespace halvane::ai
