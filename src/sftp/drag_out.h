#pragma once
// The drag folder: local copies of remote files that the file browser drags out to the
// desktop (`sftp_download_to_temp`), kept small by `sftp_cleanup_temp`.
//
// The folder is "vyr-sftp-drag" directly inside the user's private temporary folder
// (platform::private_temp_dir()). It is flat, and the setup hook, the exit path and the
// drag release rely on exactly that place and name. Nothing in memory tracks drag
// files; the folder is the only record.
//
// Everything here except sanitize_file_name and drag_temp_dir blocks on the file
// system: run it on the blocking pool. No locks are taken; two downloads of one
// sanitised name race, the last commit winning whole.

#include "core/posix_file.h"
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane::sftp {

inline constexpr std::string_view kDragFolderName = "vyr-sftp-drag";

// A non-empty name that is safe on Windows too, from any text: the part after the last
// '/' or '\', with control characters (below U+0020, U+007F to U+009F) and " * : < > ?
// | turned into '_', trailing spaces and dots removed, leading Unicode white space
// removed, "download" when nothing is left, and a '_' in front of a reserved device
// stem (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case, the stem being the text before
// the first dot without trailing white space). Invalid UTF-8 is read with U+FFFD in
// place of each bad sequence, so the result is always valid UTF-8. Pure.
std::string sanitize_file_name(std::string_view name);

// <private temp folder>/vyr-sftp-drag; nothing when the private temporary folder cannot
// be had. Creates nothing beyond what private_temp_dir() creates.
std::optional<std::filesystem::path> drag_temp_dir();

// Trims the drag folder and answers the bytes counted as removed. Only regular files
// directly inside it are judged (by their own type; links and folders are left alone
// and not counted). A file older than `max_age_secs` whole seconds at `now` goes; a
// file from the future never goes for age. When the rest still holds more than
// `max_total_bytes`, the oldest go first (equal times in listing order) until it no
// longer does. A file that cannot be deleted still counts. A missing folder answers 0;
// a folder that cannot be listed fails with the operating system's error text alone.
core::Result<std::uint64_t> cleanup_drag_folder(
    std::uint64_t max_age_secs, std::uint64_t max_total_bytes,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One drag file being downloaded. The bytes go to a hidden temporary file of this
// writer's own in the drag folder (".drag-<pid>-<n>.part") and take the final name
// only at commit(), so a download that fails or is dropped never leaves a file under
// the final name that looks complete, and an earlier drag file of that name stays
// whole until then. Memory does not grow with the file: each write() goes straight to
// the file.
//
// Move-only; one thread at a time. Dropping a writer that was not committed removes
// its temporary file (errors ignored).
class DragFileWriter {
 public:
  // Makes the drag folder when missing (0700) and checks that it is a real directory
  // of this user that no one else may enter; then opens the temporary file (0600).
  // Failures: "Failed to create temp dir: {}" (the folder cannot be had or is not
  // private), "Refusing to write outside the drag folder", "Failed to write temp file:
  // {}" (the temporary file cannot be created).
  static core::Result<DragFileWriter> create(const std::string& file_name);

  DragFileWriter(DragFileWriter&& other) noexcept;
  DragFileWriter& operator=(DragFileWriter&& other) noexcept;
  DragFileWriter(const DragFileWriter&) = delete;
  DragFileWriter& operator=(const DragFileWriter&) = delete;
  ~DragFileWriter() { abort(); }

  // Appends every byte; "Failed to write temp file: {}". After a failure the writer is
  // only good for dropping.
  core::Result<void> write(std::span<const char> bytes);

  // Closes the file (a late write error surfaces here) and renames it to its final
  // name, replacing an earlier drag file of that name. Answers the final path's text
  // (invalid UTF-8 replaced by U+FFFD); "Failed to write temp file: {}". On failure the
  // temporary file is removed. Call at most once.
  core::Result<std::string> commit();

  // Removes the temporary file unless committed; idempotent.
  void abort() noexcept;

  // The name the file will have, sanitised.
  const std::string& file_name() const { return final_name_; }

 private:
  DragFileWriter(core::UniqueFd folder, core::UniqueFd file, std::filesystem::path folder_path,
                 std::string temp_name, std::string final_name);

  core::UniqueFd folder_;
  core::UniqueFd file_;
  std::filesystem::path folder_path_;
  std::string temp_name_;  // empty once committed, aborted or moved from
  std::string final_name_;
};

}  // namespace halvane::sftp
