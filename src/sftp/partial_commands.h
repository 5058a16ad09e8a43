#pragma once
// The partial files of cancelled downloads. A cancelled download keeps what it wrote
// under its final name; the page may ask to remove that file, naming the transfer and
// never a path, so only a file a cancelled download of this process left can go.
// Also the check the page makes before a download would overwrite a local file.

#include "ipc/dispatcher.h"

#include <optional>
#include <string>

namespace halvane::sftp {

// Records the file a cancelled download `transfer_id` left at `local_path`. The oldest
// record goes once a few hundred are kept.
void note_partial_download(const std::string& transfer_id, const std::string& local_path);

// The recorded file of `transfer_id`, if any.
std::optional<std::string> partial_download_of(const std::string& transfer_id);

// sftp_remove_partial {transferId} and local_path_exists {path} (inline).
void register_sftp_partial_commands(ipc::CommandTable& table);

}  // namespace halvane::sftp
