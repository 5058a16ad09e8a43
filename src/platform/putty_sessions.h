#pragma once
// PuTTY's saved sessions as PuTTY itself keeps them on Unix, read only (the stand-in
// for its per-user registry key). The storage folder is $PUTTYDIR; else
// $XDG_CONFIG_HOME/putty (default ~/.config/putty) when that folder exists; else
// ~/.putty when that exists; else the XDG one. Sessions are the files of its
// `sessions/` folder ($PUTTYSESSIONS overrides that folder); a file's name is the
// session's escaped name (bytes outside A-Za-z0-9+-.@_ written as %XX) and its
// content is `Key=Value` lines.
//
// Blocking file I/O; thread-safe (no state). Nothing here is ever written.

#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::platform {

// The sessions folder by the rule above; resolved anew at every call.
std::filesystem::path putty_sessions_dir();

// The escaped names of the saved sessions, in byte order of the names; nothing when
// the sessions folder cannot be opened. Names that are not UTF-8 are left out.
std::optional<std::vector<std::string>> list_putty_sessions();

// The value of `key` in the session named `escaped_name` (as listed), or an error
// when the session cannot be read or has no such value. Values are text: the rest of
// the line after the first "=".
core::Result<std::string> read_putty_session_value(std::string_view escaped_name, std::string_view key);

}  // namespace halvane::platform
