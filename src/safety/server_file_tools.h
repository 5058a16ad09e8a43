#pragma once
// Pieces shared by the file tools that read and search files on connected servers
// (the terminal commands' read, grep and discovery, and the bridge's routes). Pure
// functions; safe on any thread.

#include <string_view>

namespace halvane::safety {

// True for "/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp", "/root" and any path
// below one of them ("/proc/1/status"). The path is compared exactly as given: callers
// collapse "//" and "/./" and refuse ".." before asking, since "//proc" is not
// restricted here and "/proc/../etc/passwd" is.
bool is_restricted_system_path(std::string_view path);

}  // namespace halvane::safety
