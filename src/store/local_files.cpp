#include "store/local_files.h"

#include "core/base64.h"
#include "core/network_path.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "platform/system_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace halvane::store {

namespace {

// What stands at a path when it is not a regular file or a folder; empty otherwise.
std::string_view special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISREG(mode) || S_ISDIR(mode)) return {};
  return "not a file";
}

std::string not_regular_text(mode_t mode) { return fmt::format("{} is not a regular file", special_kind(mode)); }

// The failure text of one step: the system's text, or the refusal of what stands there.
using StepError = std::string;

// A FIFO, socket or device is refused before it is opened: opening or reading one can
// block a thread for ever (a FIFO without a writer), never end (/dev/zero) or act on
// hardware. The check is repeated on the open descriptor, in case the entry was
// replaced in between.
StepError refuse_special(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !special_kind(st.st_mode).empty()) return not_regular_text(st.st_mode);
  return {};
}

StepError refuse_special(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!special_kind(st.st_mode).empty()) return not_regular_text(st.st_mode);
  return {};
}

// Creates the file at `path` or empties an existing regular file (following a link
// there) and writes all of `bytes`; the failure text, empty on success.
StepError write_whole_file(std::string_view path, std::span<const std::uint8_t> bytes) {
  const std::string p(path);
  if (auto refused = refuse_special(p); !refused.empty()) return refused;
  // Not O_TRUNC: it would act before the descriptor is checked. O_NONBLOCK keeps the
  // open from waiting for a reader should a FIFO appear at the path meanwhile.
  core::UniqueFd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!f.valid()) return std::strerror(errno);
  if (auto refused = refuse_special(f.get()); !refused.empty()) return refused;
  if (::ftruncate(f.get(), 0) != 0) return std::strerror(errno);
  if (int e = core::write_all(f.get(), bytes); e != 0) return std::strerror(e);
  if (int e = f.close(); e != 0) return std::strerror(e);
  return {};
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string read_limit_text() {
  return fmt::format("the file is larger than {} MiB ({} bytes), the most that is read", kReadTextLimit >> 20,
                     kReadTextLimit);
}

core::Result<std::string> read_text_from_path(std::string_view path) {
  if (auto refused = core::reject_network_path(path); !refused) return core::err(refused.error());
  const auto fail = [](std::string_view why) { return core::err(fmt::format("Failed to read file: {}", why)); };
  const std::string p(path);
  if (auto refused = refuse_special(p); !refused.empty()) return fail(refused);
  core::UniqueFd f(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_text(st.st_mode));
  if (static_cast<std::uint64_t>(st.st_size) > kReadTextLimit) return fail(read_limit_text());

  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > kReadTextLimit) return fail(read_limit_text());
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!core::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

core::Result<void> write_text_to_path(std::string_view path, std::string_view content) {
  if (auto e = write_whole_file(path, bytes_of(content)); !e.empty()) return core::err("Failed to write file: " + e);
  return {};
}

core::Result<void> write_binary_to_path(std::string_view path, std::string_view base64_data) {
  auto bytes = core::base64_decode(base64_data);
  if (!bytes) return core::err("Failed to decode base64 data: " + bytes.error());
  if (auto e = write_whole_file(path, *bytes); !e.empty()) return core::err("Failed to write binary file: " + e);
  return {};
}

std::string get_hostname() {
  std::string name = platform::host_name();
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name.empty()) return "unknown";
  return core::lossy_utf8(name);
}

}  // namespace halvane::store
