#pragma once
// Pieces shared by the file tools that read and search files on connected servers
// (the terminal commands' read, grep and discovery, and the bridge's routes). Pure
// functions; safe on any thread. The two patterns are compiled on first use under a
// one-time guard and only read afterwards.

#include "core/regex.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety {

// The file-tool scripts print this at the start of a line that reports an error in place
// of a result; every reader drops such lines.
inline constexpr std::string_view kFileToolErrorMarker = "__VYR_ERROR__:";

struct GrepMatch {
  std::string path;        // as the server printed it (may be empty)
  std::uint64_t line = 0;  // at least 1
  std::string text;        // the matching line, secrets masked
};

struct GrepResult {
  std::vector<GrepMatch> matches;  // in output order
  std::uint64_t total = 0;
  bool truncated = false;  // total reached the caller's maximum: the server may have stopped early
};

// Reads "path:line:text" lines printed by a remote grep. Error-marker lines, blank lines,
// lines with fewer than two colons and lines whose line number is not a decimal number
// from 1 to 2^64-1 (an optional leading "+" allowed) are skipped; colons inside the text
// stay in it. Every line is read (the caller's maximum only sets `truncated`). Never fails.
GrepResult parse_grep_output(std::string_view output, std::uint64_t max_matches);

// True for "/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp", "/root" and any path
// below one of them ("/proc/1/status"). The path is compared exactly as given: callers
// collapse "//" and "/./" and refuse ".." before asking, since "//proc" is not
// restricted here and "/proc/../etc/passwd" is.
bool is_restricted_system_path(std::string_view path);

// Case-insensitive "password|passwd|pwd|token|api[_-]?key|secret|credential" at a word
// boundary (group 1), ":" or "=", then a double-quoted, single-quoted or unspaced value
// (group 2). Shared by every redaction of server output and of logged commands.
const core::Pattern& secret_assignment_pattern();

// A path under /etc, /var, /opt, /usr/local, /srv, /data, /app, /apps, /vyr, /logs or
// /home, up to white space or one of ; " ' ( ) < > | ] (group 1). Not anchored, and not
// tied to a folder boundary (/etcd matches).
const core::Pattern& path_hint_pattern();

// The interesting directories named in a service-discovery report: at most 80 paths, in
// order of first appearance, each once, without the quotes, parentheses, commas and
// brackets around it and without trailing slashes; paths shorter than 4 bytes and
// restricted system paths are left out. Never fails.
std::vector<std::string> extract_path_hints(std::string_view text);

}  // namespace halvane::safety
