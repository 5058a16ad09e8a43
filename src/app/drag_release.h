#pragma once
// Giving back the local copies that the SFTP panel drags out to the desktop.
//
// The drag folder is "vyr-sftp-drag" directly inside the user's private temporary
// folder (platform::private_temp_dir()), formed afresh on every call. A release is
// accepted by a purely lexical check of the path text (nothing is stat'ed, made
// canonical or followed) and answered at once; the copy is removed by a detached timer
// task some time later. Nothing is logged, reported or retried, and no state is kept:
// two releases of one path start two removals, the second finds nothing.
//
// Thread-safe; the command takes no lock.

#include "ipc/dispatcher.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::app {

inline constexpr std::string_view kNotADragFileText = "Not a drag file";
inline constexpr std::chrono::milliseconds kDragRemovalDelay{60'000};

// <private temp folder>/vyr-sftp-drag; nothing when the temporary folder cannot be had.
// May create the private temporary folder itself (never the drag folder).
std::optional<std::filesystem::path> drag_folder();

// The name of the entry directly inside `folder` that `path` names, or nothing.
//
// Paths split on "/" only: on Linux a backslash is an ordinary character of a name.
// Empty components (doubled separators) and "." are skipped, a trailing separator adds
// nothing, ".." is an ordinary component and never resolved. The path must be absolute,
// its last component must be a name other than "..", and the components before it must
// equal the folder's byte for byte. So the folder itself, anything deeper, a ".."
// detour, and relative paths are refused; a name that turns out to be a subfolder or
// nothing at all is accepted.
std::optional<std::string> drag_entry_name(std::string_view path, const std::filesystem::path& folder);

// Starts a detached task on `ex` that waits `delay` (counted from this call) and then
// removes `name` from `folder` as a file: a folder of that name stays, a symlink is
// removed itself and never its target, and the drag folder is opened without following
// a link planted in its place. Failures are ignored. When the runtime stops first the
// task is abandoned.
void remove_drag_file_later(const boost::asio::any_io_executor& ex, std::filesystem::path folder,
                            std::string name, std::chrono::nanoseconds delay);

// ui_sftp_drag_release {path}: null once the path is accepted and its removal
// scheduled `delay` later (kDragRemovalDelay in the application's table); fails with
// "Not a drag file".
boost::asio::awaitable<ipc::Answer> drag_release_command(ipc::CommandContext& c, std::chrono::milliseconds delay);

}  // namespace halvane::app
