/*
 * Reads a regular file to its end through one descriptor, so the type check and the reads concern
 * the same file even if the path is replaced meanwhile. A failure is returned as an errno value
 * with the bytes cleared, so no caller sees a partial file.
 */
#include "store/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvane::store::detail {

std::string FileRead::error_text() const { return std::strerror(error); }

FileRead read_whole_file(const std::filesystem::path& path, bool follow_links) {
  FileRead out;
  // O_NONBLOCK keeps the open itself from waiting on a FIFO; it does not change reads
  // of regular files.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    out.error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    out.error = EINVAL;
  } else {
    // The size is only a hint for the allocation; the loop runs until read() returns 0, so a file
    // that grows meanwhile is still read to its end.
    out.bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        out.error = errno;
        break;
      }
      if (r == 0) break;
      out.bytes.insert(out.bytes.end(), buf, buf + r);
    }
  }
  ::close(fd);
  if (out.error != 0) out.bytes.clear();
  return out;
}

}  // namespace halvane::store::detail
