#pragma once
// write_file_atomic: puts a whole byte buffer at a path so that the path never holds a
// half-written file. The bytes go to a temporary file beside the target, which is
// flushed to disk and only then renamed over the target; the folder is flushed after
// the rename. A crash, a full disk or any other failure leaves the old target whole
// and removes the temporary file.
//
// Blocking (file system calls and fsync); call it from the blocking pool or a thread
// that may block, never from the GTK thread for large buffers. Thread-safe: calls for
// the same target use different temporary files and the last rename decides.

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace halvane::core {

// The temporary file is named "." + the target's name + "." + a version-4 UUID +
// ".tmp" ("migration" stands in for a name that is missing or not UTF-8). It never
// ends in ".enc", so the store's upgrade walk and the migration export pass it by.
//
// The file is created exclusively with mode 0600 (it does not follow a link planted at
// its name); folders missing above the target are created with mode 0700.
//
// Failures:
// - "Invalid destination path: {}" with the path, when it has no parent (empty or a
//   root); nothing is created.
// - the operating system's error text alone for every other step (creating folders,
//   writing, flushing, renaming — a folder standing at the target fails here).
Result<void> write_file_atomic(const std::filesystem::path& target,
                               std::span<const std::uint8_t> bytes);
// The same for content written in pieces: `write` gets the temporary file's descriptor
// and answers 0, or the errno of the write that failed, which fails the whole call as
// any other step does (the temporary file removed, the target as it was).
Result<void> write_file_atomic_with(const std::filesystem::path& target, const std::function<int(int fd)>& write);

// True for a name write_file_atomic gives its temporary files: "." + a non-empty name +
// "." + a lower-case version-4 UUID + ".tmp". A process killed during a write leaves
// one behind; nothing else is named so.
bool is_atomic_temporary_name(std::string_view name);
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Renames `from` to `to` only while nothing stands at `to`: renameat2 with
// RENAME_NOREPLACE, or, where the file system does not support that flag (EINVAL),
// link_then_unlink. Answers 0 or the errno of the failure (EEXIST when `to` exists;
// then both are left as they were).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The fallback of rename_without_replacing: a hard link at `to` (which never replaces
// a name), then `from` removed. Answers 0 or the errno of the failing step; when the
// removal fails the new link is taken back, so `from` keeps the file. Not for folders.
int link_then_unlink(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` and every missing folder above it with mode 0700; existing folders
// are left as they are. Fails with the operating system's error text (for example when
// a file stands where a folder should be).
Result<void> create_private_directories(const std::filesystem::path& dir);

}  // namespace halvane::core
