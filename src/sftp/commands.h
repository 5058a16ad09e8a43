#pragma once
// The SFTP area's front-end commands: the listing, the working folder and target,
// single remote operations, registered transfers with their cancel, and the drag-out
// copies. All are tasks on the runtime except `sftp_cancel_transfer` and
// `is_local_dir`, which answer inline. Each command of a session locks the session's
// handle for all of its SFTP work (handle.h).

#include "ipc/dispatcher.h"

namespace halvane::sftp {

void register_sftp_commands(ipc::CommandTable& table);

}  // namespace halvane::sftp
