#include "core/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace halvane::core {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::close() noexcept {
  const int fd = release();
  // No retry on EINTR: Linux has released the descriptor by then, and a second close
  // could hit a descriptor another thread has just opened.
  if (fd >= 0 && ::close(fd) != 0) return errno;
  return 0;
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

int write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes, PrivateFileCreation creation) {
  return write_private_file(path, creation, [bytes](int fd) { return write_all(fd, bytes); });
}

int write_private_file(const fs::path& path, PrivateFileCreation creation, const std::function<int(int fd)>& write) {
  const int how = creation == PrivateFileCreation::Exclusive ? O_EXCL : O_TRUNC;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | how | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  int error = 0;
  if (::fchmod(fd.get(), 0600) != 0) error = errno;
  if (error == 0) error = write(fd.get());
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (const int closed = fd.close(); error == 0) error = closed;
  if (error != 0) ::unlink(path.c_str());
  return error;
}

Result<void> copy_regular_file(const fs::path& from, const fs::path& to) {
  auto os_error = [](int code) { return err(std::strerror(code)); };
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return os_error(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  // A link at the destination is refused as opening it with O_NOFOLLOW would be: the
  // rename below would replace the link, not write through it, but a caller that planted
  // or kept a link there expects to be told.
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) return os_error(ELOOP);
  std::string temp = to.string() + ".XXXXXX";
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));  // 0600, created exclusively
  if (!out.valid()) return os_error(errno);
  auto fail = [&](int code) {
    ::unlink(temp.c_str());
    return os_error(code);
  };
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t r = ::read(in.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (r == 0) break;
    if (int e = write_all(out.get(), std::span(buf, static_cast<std::size_t>(r))); e != 0) return fail(e);
  }
  if (::fsync(out.get()) != 0) return fail(errno);
  if (int closed = out.close(); closed != 0) return fail(closed);
  if (::rename(temp.c_str(), to.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace halvane::core
