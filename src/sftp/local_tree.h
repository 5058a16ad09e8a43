#pragma once
// The local side of uploads: whether a local path is a folder (`is_local_dir`), and the
// walk of a local folder that a directory upload (`sftp_upload_dir`) makes before it
// touches the network. Both block on the file system: is_local_dir for one metadata
// call, the walk for the whole tree (run it on the blocking pool). No state, no locks.

#include "core/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace halvane::sftp {

// True when `path`, with links followed, is a directory; every error gives false.
bool is_local_dir(const std::string& path);

struct UploadDirEntry {
  std::string relative_path;  // below the root, '/'-separated, valid UTF-8
  std::string local_path;     // the real path bytes of a file; empty for a folder
  bool is_dir = false;
  std::uint64_t size = 0;     // at walk time; 0 for folders and unreadable metadata
};

// Every folder and file below `local_path` (the root itself has no row), sorted stably
// by the bytes of relative_path, so a folder comes before what it holds. Links, to
// files or folders, are skipped and never followed. A file whose metadata cannot be
// read is kept with size 0.
//
// relative_path has each invalid UTF-8 sequence replaced by U+FFFD and every '\'
// turned into '/'. Because the remote path is joined from it, a relative path with a
// component "." or ".." (a Linux name such as "..\..\x") fails the walk rather than
// reaching outside the remote target.
//
// Failures: "Local path is not a directory", "Failed to read dir {}: {}" (the folder,
// the operating system's text), "Failed to read entry: {}", "Failed to get file type:
// {}", "Unsafe name in local folder: {}" (the relative path).
core::Result<std::vector<UploadDirEntry>> walk_local_tree(const std::string& local_path);

}  // namespace halvane::sftp
