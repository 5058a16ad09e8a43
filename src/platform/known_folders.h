#pragma once
// Linux stand-ins for the user's known folders. Thread-safe; none of these create
// anything except private_temp_dir(), which makes (and checks) its own folder.

#include <filesystem>
#include <optional>
#include <string>

namespace halvane::platform {

// The user's profile folder: $HOME when set and non-empty, else the passwd entry's
// home, else nothing.
std::optional<std::filesystem::path> profile_dir();

// $XDG_DATA_HOME when absolute, else <profile>/.local/share; nothing without a profile.
std::optional<std::filesystem::path> local_app_data_dir();

// The user's temporary folder: a folder private to this user ("halvane-<uid>" under
// $XDG_RUNTIME_DIR when it is set and usable, else under $TMPDIR or /tmp), created
// 0700 when missing. An existing folder is used only when it is a real directory (not
// a symlink) owned by this user with no group or other access; otherwise the error
// text is returned.
struct TempDirResult {
  std::optional<std::filesystem::path> path;
  std::string error;
};
TempDirResult private_temp_dir();

}  // namespace halvane::platform
