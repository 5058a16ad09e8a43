#include "store/local_files.h"

#include "core/base64.h"
#include "core/network_path.h"
#include "core/text.h"
#include "platform/system_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvane::store {

namespace {

// Creates or truncates the file at `path` (following a link there) and writes all of
// `bytes`; the errno of the failing step, 0 on success.
int write_all(std::string_view path, std::span<const std::uint8_t> bytes) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

}  // namespace

core::Result<std::string> read_text_from_path(std::string_view path) {
  if (auto refused = core::reject_network_path(path); !refused) return core::err(refused.error());
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::err(std::string("Failed to read file: ") + std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return core::err(std::string("Failed to read file: ") + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::is_valid_utf8(text)) return core::err("Failed to read file: stream did not contain valid UTF-8");
  return text;
}

core::Result<void> write_text_to_path(std::string_view path, std::string_view content) {
  if (int e = write_all(path, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}))
    return core::err(std::string("Failed to write file: ") + std::strerror(e));
  return {};
}

core::Result<void> write_binary_to_path(std::string_view path, std::string_view base64_data) {
  auto bytes = core::base64_decode(base64_data);
  if (!bytes) return core::err("Failed to decode base64 data: " + bytes.error());
  if (int e = write_all(path, *bytes)) return core::err(std::string("Failed to write binary file: ") + std::strerror(e));
  return {};
}

std::string get_hostname() {
  std::string name = platform::host_name();
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name.empty()) return "unknown";
  return core::lossy_utf8(name);
}

}  // namespace halvane::store
