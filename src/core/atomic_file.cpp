/*
 * Replaces files whole by writing a temporary sibling and renaming it over the target. The
 * write_file_atomic overloads funnel into write_file_atomic_with, which creates the parent folders
 * first, since the temporary file needs them. The rename helpers stand apart and serve moves that
 * must not overwrite.
 */
#include "core/atomic_file.h"

#include "core/posix_file.h"
#include "core/text.h"
#include "core/uuid.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace halvane::core {

namespace fs = std::filesystem;

namespace {

Error os_error(int code) { return Error{std::strerror(code)}; }

}  // namespace

int link_then_unlink(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    // Saved first, because the clean-up unlink may overwrite errno.
    const int e = errno;
    (void)::unlink(to.c_str());
    return e;
  }
  return 0;
}

int rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int e = errno;
  if (e == EINVAL) return link_then_unlink(from, to);
  return e;
}

Result<void> create_private_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int e = errno;
    // Trying mkdir before looking means a folder created by another process in between still
    // counts as existing. stat follows links, so a link to a folder passes.
    if (e != EEXIST) return os_error(e);
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  }
  return {};
}

bool is_atomic_temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuid = 36;
  // "." + at least one character + "." + UUID + ".tmp"
  if (name.size() < 1 + 1 + 1 + kUuid + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view uuid = name.substr(name.size() - kSuffix.size() - kUuid, kUuid);
  if (name[name.size() - kSuffix.size() - kUuid - 1] != '.') return false;
  for (std::size_t i = 0; i < kUuid; ++i) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // In a UUID, position 14 holds the version digit and position 19 the variant, whose top bits 10
  // allow only 8, 9, a and b.
  const char variant = uuid[19];
  return uuid[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

Result<void> write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes) {
  return write_file_atomic_with(target, [bytes](int fd) { return write_all(fd, bytes); });
}

Result<void> write_file_atomic_with(const fs::path& target, const std::function<int(int fd)>& write) {
  // Trailing separators name the same entry; drop them so the last component is a name.
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path path(text);
  if (text.empty() || path == path.root_path()) return err("Invalid destination path: " + target.string());

  // Empty for a bare name such as "x"; folder creation then succeeds at once and the temporary
  // file lands in the working directory.
  const fs::path parent = path.parent_path();
  if (auto made = create_private_directories(parent); !made) return made;

  std::string base = path.filename().string();
  if (base.empty() || base == "." || base == ".." || !is_valid_utf8(base)) base = "migration";
  std::string id;
  try {
    id = uuid_v4();
  } catch (const std::runtime_error& e) {
    return err(e.what());
  }
  // It must share the target's folder, because rename cannot cross file systems.
  const fs::path temp = parent / ("." + base + "." + id + ".tmp");

  if (int e = write_private_file(temp, PrivateFileCreation::Exclusive, write); e != 0) return os_error(e);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return os_error(e);
  }
  sync_directory(parent);
  return {};
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace halvane::core
