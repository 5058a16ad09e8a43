#include "sftp/listing.h"

#include "core/json/writer.h"
#include "core/log.h"
#include "core/text.h"
#include "sftp/state.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>

namespace halvane::sftp {

namespace {

constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kDirectoryType = 0040000;

bool is_directory_mode(std::optional<std::uint32_t> permissions) {
  return permissions && (*permissions & kFileTypeMask) == kDirectoryType;
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const char32_t c = core::next_code_point(name, i);
    // A byte that is not UTF-8 decodes as U+FFFD; only a well-formed C1 control is one.
    const bool c1 = c >= 0x80 && c <= 0x9F && i - start == 2;
    if (c == '/' || c < 0x20 || c == 0x7F || c1) return false;
  }
  return true;
}

std::string format_sftp_time(std::uint32_t seconds_since_epoch) {
  // Calendar arithmetic only: the process's locale and time zone must not shift what a
  // server reported in UTC.
  const std::uint32_t day = seconds_since_epoch / 86400;
  const std::uint32_t in_day = seconds_since_epoch % 86400;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), in_day / 3600,
                     in_day % 3600 / 60);
}

std::string permission_string(std::optional<std::uint32_t> permissions) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out(9, '-');
  if (!permissions) return out;
  for (int i = 0; i < 9; ++i) {
    if (*permissions & (0400u >> i)) out[static_cast<std::size_t>(i)] = kLetters[i];
  }
  return out;
}

SftpEntry sftp_entry_from(const NameEntry& entry) {
  const FileAttributes& a = entry.attrs;
  return SftpEntry{
      .name = entry.filename,
      .is_dir = is_directory_mode(a.permissions),
      .size = a.size.value_or(0),
      .modified = a.mtime ? format_sftp_time(*a.mtime) : std::string(),
      .permissions = permission_string(a.permissions),
  };
}

void sort_sftp_entries(std::vector<SftpEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const SftpEntry& a, const SftpEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    // char_traits<char> compares as unsigned char, which is the byte order wanted.
    return std::string_view(a.name) < std::string_view(b.name);
  });
}

std::vector<SftpEntry> sftp_entries_from(const std::vector<NameEntry>& entries) {
  std::vector<SftpEntry> rows;
  rows.reserve(entries.size());
  for (const NameEntry& e : entries) {
    if (e.filename == "." || e.filename == "..") continue;
    // The page joins a name to the local folder it downloads into: a name that could
    // climb out of it, or hide what it is on screen, never reaches the page.
    if (!is_safe_entry_name(e.filename)) {
      log::warn(kSftpLogTarget, "[sftp_list] dropped an entry whose name is not a plain file name: {}",
                core::escape_control_chars(core::lossy_utf8(e.filename)));
      continue;
    }
    rows.push_back(sftp_entry_from(e));
  }
  sort_sftp_entries(rows);
  return rows;
}

std::string sftp_entries_json(const std::vector<SftpEntry>& entries) {
  std::string out;
  core::json::CompactWriter w(out);
  w.begin_array(entries.size());
  bool first = true;
  for (const SftpEntry& e : entries) {
    w.element(first);
    first = false;
    w.begin_object(5);
    w.plain_key("name", true);
    w.string(core::lossy_utf8(e.name));
    w.plain_key("is_dir", false);
    w.boolean(e.is_dir);
    w.plain_key("size", false);
    w.integer(e.size);
    w.plain_key("modified", false);
    w.string(e.modified);
    w.plain_key("permissions", false);
    w.string(e.permissions);
    w.end_object(5);
  }
  w.end_array(entries.size());
  return out;
}

}  // namespace halvane::sftp
