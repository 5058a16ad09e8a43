#pragma once
// The rows of a remote directory listing (`sftp_list`): what each NAME entry of a
// directory read becomes, their order, and the JSON array the front end receives.
// Pure code without state or locks; thread-safe, never blocks.

#include "sftp/wire.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::sftp {

struct SftpEntry {
  std::string name;  // as the server sent it; may be any bytes
  bool is_dir = false;
  std::uint64_t size = 0;    // 0 when the server sent no size
  std::string modified;      // format_sftp_time of the mtime; empty without times
  std::string permissions;   // permission_string of the permission word
};

// "%Y-%m-%d %H:%M" in UTC, seconds dropped: 0 gives "1970-01-01 00:00".
std::string format_sftp_time(std::uint32_t seconds_since_epoch);

// Nine characters "rwxrwxrwx" with '-' for each clear bit of the low nine permission
// bits; set-id, sticky and file-type bits do not show. Nine hyphens without a word.
std::string permission_string(std::optional<std::uint32_t> permissions);

// A directory is a permission word whose file-type field is that of a directory:
// sockets and block devices share its bit but are not folders, and a link reported with
// its own type is not one whatever it points to. Without a word, not a directory.
SftpEntry sftp_entry_from(const NameEntry& entry);

// Stable: directories first, then names as unsigned bytes (a prefix first), so the
// order is case-sensitive ("Zeta" before "alpha") and non-ASCII follows ASCII.
void sort_sftp_entries(std::vector<SftpEntry>& entries);

// True for a name that stays one plain entry when joined to a folder: not empty, not
// "." or "..", and holding no "/", NUL, other C0 control, DEL or (UTF-8) C1 control.
// A backslash is an ordinary character of a POSIX name.
bool is_safe_entry_name(std::string_view name);

// The rows of one directory read: "." and ".." dropped, and every other name that
// is_safe_entry_name refuses dropped with a warning in the log; the rest converted and
// sorted.
std::vector<SftpEntry> sftp_entries_from(const std::vector<NameEntry>& entries);

// The JSON array text, one object per row with the keys name, is_dir, size, modified,
// permissions in that order. A name that is not valid UTF-8 is written with each
// invalid sequence replaced by U+FFFD, since the answer must be valid JSON text.
std::string sftp_entries_json(const std::vector<SftpEntry>& entries);

}  // namespace halvane::sftp
