#pragma once
// The file primitives below every stored file: an owned descriptor, writing a whole
// buffer, flushing a file and its folder, and copying a file. All of them block (file
// system calls and fsync): call them from the blocking pool or a thread that may block.
// Thread-safe: no shared state.

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace halvane::core {

// Owns one descriptor and closes it when it goes; -1 owns nothing. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)close(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes now and owns nothing afterwards. Answers 0, or close(2)'s errno: a file
  // whose last write the kernel could not flush reports it here, so a writer checks it.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Writes every byte to `fd`, retrying short writes and interrupted calls. Answers 0 or
// the errno of the failing write (errno is left holding it too).
int write_all(int fd, std::span<const std::uint8_t> bytes);
int write_all(int fd, std::string_view bytes);

// Flushes the entries of folder `dir` ("." when empty), so that a rename or link made
// in it survives a crash. Best effort: some file systems refuse fsync on a folder, and
// the callers' new content is already in place by then.
void sync_directory(const std::filesystem::path& dir);

enum class PrivateFileCreation {
  Exclusive,  // fails with EEXIST when anything stands at the path
  Truncate,   // a regular file already at the path is emptied and reused
};

// Writes `bytes` as the whole content of a file only its owner can read: opened with
// mode 0600 (never through a symbolic link at the path), the mode forced back to 0600
// whatever the umask left, every byte written, flushed to disk and closed. Answers 0 or
// the errno of the failing step; once the file was opened, a failure removes it.
int write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                       PrivateFileCreation creation);
// The same for content that `write` puts to the open descriptor in as many writes as it
// likes; it answers 0 or the errno of the write that failed.
int write_private_file(const std::filesystem::path& path, PrivateFileCreation creation,
                       const std::function<int(int fd)>& write);

// Copies the regular file `from` to `to` and flushes the copy to disk. The copy is
// written to a new 0600 file beside `to` and renamed over it, so an earlier file at `to`
// stays whole until the copy is complete, and the result is 0600 whatever mode that file
// had (a symbolic link at `to` is refused with ELOOP's text). Fails with the operating
// system's error text, EINVAL's when `from` is not a regular file; on failure `to` is
// left as it was.
Result<void> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace halvane::core
