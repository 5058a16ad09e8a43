/*
 * Keeps dragged-out copies in one private folder: it makes names acceptable, streams bytes into a
 * part file that is renamed when complete, and trims the folder by age and total size. A
 * DragFileWriter comes from create, is filled by write and ends with commit or abort. It holds the
 * folder and the part file open, and a non-empty temp_name_ marks a part file still to be renamed
 * or removed. Failures come back as core::Error texts, built from errno where a system call
 * failed.
 */
#include "sftp/drag_out.h"

#include "core/text.h"
#include "core/white_space.h"
#include "platform/known_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace halvane::sftp {

namespace fs = std::filesystem;

namespace {

// Covers the control characters, DEL and the C1 range, and punctuation that Windows forbids in
// names. Slash and backslash are not listed because sanitize_file_name has already cut the name
// after the last of them.
bool is_replaced_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|': return true;
    default: return false;
  }
}

// Windows device names, compared without regard to ASCII case. COM and LPT count only with one
// digit from 1 to 9, so "com5" is reserved while "COM0" and "COM10" are not.
bool is_reserved_stem(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

std::string os_error(int e) { return std::strerror(e); }

core::Error temp_dir_failed(std::string_view reason) {
  return core::err(fmt::format("Failed to create temp dir: {}", reason));
}

core::Error write_failed(std::string_view reason) {
  return core::err(fmt::format("Failed to write temp file: {}", reason));
}

// Compares element by element, and the four-iterator form also requires equal lengths, so a mere
// prefix does not match.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::chrono::system_clock::time_point time_of(const timespec& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                      std::chrono::nanoseconds(t.tv_nsec)));
}

struct KeptFile {
  std::string name;
  std::uint64_t size;
  std::chrono::system_clock::time_point modified;
};

}  // namespace

// Reduces any input to one usable file name: "a/b\c:d.txt" becomes "c_d.txt", and "con.txt"
// becomes "_con.txt". The result is never empty and has no separator.
std::string sanitize_file_name(std::string_view input) {
  const std::string text = core::lossy_utf8(input);
  std::string_view last = text;
  if (const auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last.remove_prefix(cut + 1);

  std::string replaced;
  replaced.reserve(last.size());
  for (std::size_t i = 0; i < last.size();) {
    const std::size_t start = i;
    // next_code_point moves i past the character, so start to i is its whole byte sequence and a
    // multi-byte character is kept or replaced as one.
    if (is_replaced_char(core::next_code_point(last, i)))
      replaced.push_back('_');
    else
      replaced.append(last.substr(start, i - start));
  }

  std::string_view name = replaced;
  // Trailing dots and spaces go first, which turns "." and ".." into the empty name and so into
  // "download".
  const auto end = name.find_last_not_of(" .");
  name = end == std::string_view::npos ? std::string_view() : name.substr(0, end + 1);
  name = core::trim_white_space_start(name);
  if (name.empty()) return "download";

  // The stem ends at the first dot, so "nul.tar.gz" is caught as well. A name such as ".profile"
  // has an empty stem and passes unchanged.
  const std::string_view stem = core::trim_white_space_end(name.substr(0, name.find('.')));
  if (is_reserved_stem(stem)) return fmt::format("_{}", name);
  return std::string(name);
}

std::optional<fs::path> drag_temp_dir() {
  auto temp = platform::private_temp_dir();
  if (!temp.path) return std::nullopt;
  return *temp.path / kDragFolderName;
}

core::Result<std::uint64_t> cleanup_drag_folder(std::uint64_t max_age_secs, std::uint64_t max_total_bytes,
                                                std::chrono::system_clock::time_point now) {
  const auto folder = drag_temp_dir();
  struct stat folder_stat {};
  // A folder that does not exist yet has nothing to clean, so this is a success with 0 bytes.
  if (!folder || ::stat(folder->c_str(), &folder_stat) != 0) return std::uint64_t{0};
  DIR* dir = ::opendir(folder->c_str());
  if (!dir) return core::err(os_error(errno));
  // Owned by dir and closed with it, so every unlink must come before closedir.
  const int dir_fd = ::dirfd(dir);

  std::uint64_t removed = 0;
  std::vector<KeptFile> kept;
  // A read error ends the listing like its end: what was read is still judged.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are not followed and only regular files are considered, so subfolders and links are
    // neither counted nor removed.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto modified = time_of(st.st_mtim);
    // The first test keeps files dated in the future: their negative age would become a huge
    // number in the unsigned cast. Ages are cut to whole seconds, so with a limit of 3600 a file
    // aged 3600.9 seconds stays and one aged 3601 goes.
    const bool too_old =
        now >= modified &&
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - modified).count()) >
            max_age_secs;
    if (too_old) {
      (void)::unlinkat(dir_fd, entry->d_name, 0);
      removed += size;
    } else {
      kept.push_back({std::string(name), size, modified});
    }
  }

  std::uint64_t total = 0;
  for (const KeptFile& f : kept) total += f.size;
  if (total > max_total_bytes) {
    // Oldest first. With a limit of 100 and sizes 60, 30 and 50 by age, the total of 140 drops to
    // 80 after the first file, and the other two stay.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const KeptFile& a, const KeptFile& b) { return a.modified < b.modified; });
    for (const KeptFile& f : kept) {
      if (total <= max_total_bytes) break;
      (void)::unlinkat(dir_fd, f.name.c_str(), 0);
      removed += f.size;
      total -= f.size;
    }
  }
  ::closedir(dir);
  return removed;
}

core::Result<DragFileWriter> DragFileWriter::create(const std::string& file_name) {
  auto temp = platform::private_temp_dir();
  if (!temp.path) return temp_dir_failed(temp.error);
  fs::path folder_path = *temp.path / kDragFolderName;
  // An existing entry is accepted here, whatever it is; the checks on the opened descriptor decide
  // whether it can be used.
  if (::mkdir(folder_path.c_str(), 0700) != 0 && errno != EEXIST) return temp_dir_failed(os_error(errno));

  // Everything below goes through this descriptor, so a link put in the folder's place
  // after the check cannot send the file elsewhere.
  core::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    // Saved because the lstat below may overwrite errno. It is reported when lstat finds an
    // ordinary directory or fails itself.
    const int e = errno;
    // Linux answers a link here with ENOTDIR or ELOOP alike; say which it was.
    struct stat st {};
    if (::lstat(folder_path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return temp_dir_failed("the drag folder is a symbolic link");
      if (!S_ISDIR(st.st_mode)) return temp_dir_failed("the drag folder is not a directory");
    }
    return temp_dir_failed(os_error(e));
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the answers concern the very directory the files will be
  // created in.
  if (::fstat(folder.get(), &st) != 0) return temp_dir_failed(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return temp_dir_failed("the drag folder is not a directory");
  if (st.st_uid != ::getuid()) return temp_dir_failed("the drag folder belongs to another user");
  // Any permission for group or others is refused: 0750 leaves 050 under the mask, while 0700
  // leaves 0.
  if ((st.st_mode & 077) != 0) return temp_dir_failed("the drag folder is not private");

  std::string final_name = sanitize_file_name(file_name);
  // The joined path's parent must still be the folder, which would fail if the name contained a
  // separator or were absolute.
  if (!same_components((folder_path / final_name).parent_path(), folder_path))
    return core::err(std::string("Refusing to write outside the drag folder"));

  // The temporary name belongs to this writer alone and does not grow with the final
  // name: two downloads of one name must not write into one file, and a final name near
  // the length limit must still have room for its temporary.
  static std::atomic<std::uint64_t> next_serial{0};
  // O_EXCL makes creation fail if the name exists, even as a link, so the writer never opens a
  // file it did not create. Process 4242 tries .drag-4242-0.part, then .drag-4242-1.part, and so
  // on; only EEXIST leads to another try.
  for (;;) {
    std::string temp_name = fmt::format(".drag-{}-{}.part", ::getpid(), next_serial.fetch_add(1));
    core::UniqueFd file(::openat(folder.get(), temp_name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.valid())
      return DragFileWriter(std::move(folder), std::move(file), std::move(folder_path), std::move(temp_name),
                            std::move(final_name));
    // A leftover of an earlier process with the same id; the next serial is free.
    if (errno != EEXIST) return write_failed(os_error(errno));
  }
}

DragFileWriter::DragFileWriter(core::UniqueFd folder, core::UniqueFd file, fs::path folder_path,
                               std::string temp_name, std::string final_name)
    : folder_(std::move(folder)),
      file_(std::move(file)),
      folder_path_(std::move(folder_path)),
      temp_name_(std::move(temp_name)),
      final_name_(std::move(final_name)) {}

// Emptying the source's temp_name_ passes on the duty to remove the part file, so an abort on the
// moved-from writer deletes nothing.
DragFileWriter::DragFileWriter(DragFileWriter&& other) noexcept
    : folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      folder_path_(std::move(other.folder_path_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      final_name_(std::move(other.final_name_)) {}

DragFileWriter& DragFileWriter::operator=(DragFileWriter&& other) noexcept {
  if (this != &other) {
    // Removes this writer's own unfinished part file before its name and descriptors are
    // overwritten. The self-assignment test matters because this would otherwise discard the very
    // file being assigned.
    abort();
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    folder_path_ = std::move(other.folder_path_);
    temp_name_ = std::exchange(other.temp_name_, {});
    final_name_ = std::move(other.final_name_);
  }
  return *this;
}

core::Result<void> DragFileWriter::write(std::span<const char> bytes) {
  // The file is closed after commit or abort, so later writes answer EBADF.
  if (!file_.valid()) return write_failed(os_error(EBADF));
  if (const int e = core::write_all(file_.get(), std::string_view(bytes.data(), bytes.size())); e != 0)
    return write_failed(os_error(e));
  return {};
}

core::Result<std::string> DragFileWriter::commit() {
  // An empty name means already committed, aborted or moved from, so a second commit fails without
  // touching the finished file.
  if (temp_name_.empty()) return write_failed(os_error(EBADF));
  // Closed before the rename because some file systems report a failed write only at close; such a
  // file must not get the final name.
  if (const int e = file_.close(); e != 0) {
    abort();
    return write_failed(os_error(e));
  }
  // Both names are in the same folder, so the rename is atomic and replaces an earlier file of
  // that name.
  if (::renameat(folder_.get(), temp_name_.c_str(), folder_.get(), final_name_.c_str()) != 0) {
    // Saved first, since the calls inside abort can change errno.
    const int e = errno;
    abort();
    return write_failed(os_error(e));
  }
  // From here on the file is no longer temporary; with the name cleared, a later abort cannot try
  // to remove it.
  temp_name_.clear();
  (void)folder_.close();
  return core::lossy_utf8((folder_path_ / final_name_).string());
}

void DragFileWriter::abort() noexcept {
  (void)file_.close();
  // The unlink needs the folder's descriptor, so the folder is closed last. Clearing the name
  // afterwards makes repeated calls harmless.
  if (!temp_name_.empty() && folder_.valid()) (void)::unlinkat(folder_.get(), temp_name_.c_str(), 0);
  temp_name_.clear();
  (void)folder_.close();
}

}  // namespace halvane::sftp
