#include "sftp/local_tree.h"

#include "core/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

namespace halvane::sftp {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct PendingFolder {
  std::string path;      // real bytes, to open it
  std::string relative;  // real bytes below the root; empty for the root
};

unsigned char type_from_mode(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISCHR(mode)) return DT_CHR;
  if (S_ISBLK(mode)) return DT_BLK;
  return DT_REG;
}

// The remote path is the target folder, "/" and this text: a "." or ".." component
// would land the file outside the target, on whatever the server resolves it to.
bool has_dot_component(std::string_view relative) {
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = relative.find('/', i);
    const std::string_view part = relative.substr(i, j == std::string_view::npos ? j : j - i);
    if (part == "." || part == "..") return true;
    if (j == std::string_view::npos) return false;
    i = j + 1;
  }
}

}  // namespace

bool is_local_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

core::Result<std::vector<UploadDirEntry>> walk_local_tree(const std::string& local_path) {
  if (!is_local_dir(local_path)) return core::err("Local path is not a directory");

  std::vector<UploadDirEntry> rows;
  std::vector<PendingFolder> stack{{local_path, {}}};
  while (!stack.empty()) {
    const PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.path.c_str()));
    if (!dir)
      return core::err(
          fmt::format("Failed to read dir {}: {}", core::lossy_utf8(folder.path), std::strerror(errno)));
    const int dir_fd = ::dirfd(dir.get());

    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) return core::err(fmt::format("Failed to read entry: {}", std::strerror(errno)));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;

      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          return core::err(fmt::format("Failed to get file type: {}", std::strerror(errno)));
        type = type_from_mode(st.st_mode);
      }
      if (type == DT_LNK) continue;
      // A pipe, socket or device is no file to copy: opening a pipe for reading waits
      // for a writer, and the upload would hang holding the session's handle.
      if (type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK) continue;

      std::string raw_relative = folder.relative.empty() ? std::string(name) : folder.relative + "/" + std::string(name);
      std::string relative = core::lossy_utf8(raw_relative);
      std::replace(relative.begin(), relative.end(), '\\', '/');
      if (has_dot_component(relative)) return core::err(fmt::format("Unsafe name in local folder: {}", relative));

      // The local path keeps the name's real bytes: a lossy copy would name a file that
      // does not exist, and the upload must still open it.
      std::string full = (std::filesystem::path(folder.path) / std::string(name)).string();
      if (type == DT_DIR) {
        rows.push_back({std::move(relative), {}, true, 0});
        stack.push_back({std::move(full), std::move(raw_relative)});
      } else {
        struct stat st {};
        const std::uint64_t size =
            ::fstatat(dir_fd, entry->d_name, &st, 0) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        rows.push_back({std::move(relative), std::move(full), false, size});
      }
    }
  }

  std::stable_sort(rows.begin(), rows.end(), [](const UploadDirEntry& a, const UploadDirEntry& b) {
    return std::string_view(a.relative_path) < std::string_view(b.relative_path);
  });
  return rows;
}

}  // namespace halvane::sftp
