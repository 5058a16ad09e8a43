#pragma once
// Pieces shared by the file tools that read and search files on connected servers
// (the terminal commands' read, grep, glob and discovery, and the bridge's routes):
// the checks of what may be asked for, the command lines that ask, and the readers of
// what comes back. Pure functions; safe on any thread. The two patterns are compiled on
// first use under a one-time guard and only read afterwards.
//
// A remote command line is "sh -lc '<fixed script>' sh" followed by each value the
// script needs as one single-quoted word: the scripts hold no single quote and read
// their values only from "$1", "$2", ..., so nothing a caller gives becomes script
// text. A login shell, so the user's profile (and its PATH) applies. Scripts report a
// problem with a line starting with the error marker (dropped by every reader) and a
// note with a line starting with the note marker (kept in what is returned).
//
// Failures are message texts (core::Result), each listed where it is produced.

#include "core/regex.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety {

// The file-tool scripts print this at the start of a line that reports an error in place
// of a result; every reader drops such lines.
inline constexpr std::string_view kFileToolErrorMarker = "__VYR_ERROR__:";
// ... and this at the start of a note line, which readers keep as content.
inline constexpr std::string_view kFileToolNoteMarker = "__VYR_META__:";
// The note the read script ends with when it cut the line window at the byte threshold.
inline constexpr std::string_view kReadWindowCutNote = "__VYR_META__: line window cut at ";

// --- Quoting ---------------------------------------------------------------------

// One shell word that stands for `value` exactly: wrapped in single quotes, each single
// quote inside written as '\'' . The empty value gives ''.
std::string shell_single_quote(std::string_view value);
// A number quoted the same way, in decimal.
std::string shell_single_quote(std::uint64_t value);

// True when the text holds any of * ? [ ].
bool has_glob_chars(std::string_view text);

// --- Paths -----------------------------------------------------------------------

// The path trimmed of surrounding (Unicode) white space, or, checked in this order:
// "Path is empty", "Path contains invalid control characters" (NUL, LF or CR),
// "Path is too long" (over 512 bytes).
core::Result<std::string> validate_remote_path(std::string_view path);

// The form of a remote path that the restricted-location and deny-list checks look at,
// and that is then sent: runs of "/" made one and "." components dropped (a path that
// ended in "/" or "/." keeps one trailing "/", since through a symlinked folder that
// changes what the server opens; "/." is "/"). Null when a component is "..": resolving
// it here could disagree with the server, where a symlinked folder before it leads
// elsewhere (/home/u/l/../../proc/x with l -> /root is /proc/x there), so such paths are
// refused rather than guessed at.
std::optional<std::string> collapse_remote_path(std::string_view path);

// --- Reading a line window --------------------------------------------------------

inline constexpr std::uint64_t kDefaultReadLimit = 120;
inline constexpr std::uint64_t kMaxReadLimit = 400;
inline constexpr std::uint64_t kDefaultMaxFileBytes = 5'242'880;
inline constexpr std::uint64_t kMinMaxFileBytes = 1'024;
inline constexpr std::uint64_t kMaxMaxFileBytes = 20'971'520;

struct ReadCommand {
  std::string script;  // the whole remote command line
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

// The command line that prints lines offset+1 .. offset+limit of one file, with the
// window resolved: offset 0 when absent; limit 120 when absent, 0 made 1, at most 400;
// the byte threshold 5 MiB when absent, a given value held to 1 KiB .. 20 MiB.
// Refusals, before anything is sent: validate_remote_path's texts; "File path is not
// allowed for reading: {}" (the trimmed path) for "/", a restricted system location,
// a ".." component or a path holding a deny-list entry ("/etc/shadow", "/etc/gshadow",
// "/.ssh/", "/id_rsa", "/id_dsa", "/id_ecdsa", "/id_ed25519", ".pem", ".p12", ".pfx",
// anywhere, case-insensitive), all judged on the collapsed form; "File path must be an
// exact path, not a glob".
//
// On the server the script resolves the file with `readlink -f` and refuses (with an
// error line, reading nothing) a file that really lies in a restricted location or
// whose real path holds a deny-list entry, so a symlink cannot lead a read there; it
// reads the resolved path from then on. A file over the threshold gets a note line
// first; a binary-looking file (per `file`, when the server has it) gives an error line;
// otherwise the window is printed, cut at the threshold's byte count with the note
// kReadWindowCutNote as its last line when it is longer.
core::Result<ReadCommand> build_read_command(std::string_view path, std::optional<std::uint64_t> offset,
                                             std::optional<std::uint64_t> limit,
                                             std::optional<std::uint64_t> max_file_bytes);

struct FileReadResult {
  std::string path;  // exactly as the caller gave it
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::string content;  // the kept lines joined with line feeds, secrets masked
  bool truncated = false;
};

// The read script's output as a result: error-marker lines dropped, CR LF endings made
// LF, no final line feed, secrets masked; truncated when the content holds at least
// `limit` lines or the window was cut at the byte threshold. Never fails.
FileReadResult clean_file_tool_output(std::string_view path, std::uint64_t offset, std::uint64_t limit,
                                      std::string_view output);

// --- Searching ---------------------------------------------------------------------

inline constexpr std::uint64_t kDefaultSearchDepth = 4;
inline constexpr std::uint64_t kMaxSearchDepth = 8;
inline constexpr std::size_t kMaxIncludeGlobs = 16;

// A base folder for a recursive search, collapsed (collapse_remote_path). Refusals, in
// this order: validate_remote_path's texts; "Path is not allowed for recursive
// inspection: {}" (the trimmed path) for "/", a restricted location or a ".."
// component; "Base path must not contain glob characters.".
core::Result<std::string> check_recursive_base_path(std::string_view path);

// A file-name glob for find's -name, trimmed. Refusals, in this order: "Pattern is
// empty", "Pattern contains invalid control characters", "Pattern must be a file-name
// glob, not a path" (any "/"), "Pattern is too long" (over 120 bytes).
core::Result<std::string> validate_name_pattern(std::string_view pattern);

// The command line of a content search: grep -E of the trimmed pattern over the regular
// files below the base (depth 4 when absent, 0 made 1, at most 8), outside .git,
// node_modules, vendor, cache and tmp folders, smaller than the size cap (5 MiB when
// absent, a given value held to 1 KiB .. 20 MiB), matching one of the first 16 include
// globs when any are given; case-insensitive unless `case_sensitive` is true; at most
// `max_matches` lines (0 made 1). The include globs travel as positional values like
// everything else. Refusals, in this order: check_recursive_base_path's; "Search
// pattern is empty", "Search pattern contains invalid control characters", "Search
// pattern is too long" (over 500 bytes); validate_name_pattern's for the first include
// glob that fails (entries after the sixteenth are not looked at).
//
// On the server the script resolves the base with readlink -f and refuses it (an error
// line, nothing searched) when its real path is "/" or lies in a restricted location,
// or cannot be resolved: a symlinked base written with a final "/" is followed by find.
//
// With `skip_secret_files` (searches on an agent's behalf) a base that names_secret_file
// is refused with check_recursive_base_path's "not allowed" text, and the script leaves
// out, on the server, every file and folder that names_secret_file names, every base
// whose real path (readlink -f) lies in a secret folder, and (before searching, so the
// match limit counts only what is kept) every file holding a PEM private-key block.
core::Result<std::string> build_grep_command(std::string_view base, std::string_view pattern,
                                             const std::optional<std::vector<std::string>>& include,
                                             std::optional<std::uint64_t> max_depth, std::uint64_t max_matches,
                                             std::optional<std::uint64_t> max_file_bytes,
                                             std::optional<bool> case_sensitive, bool skip_secret_files = false);

// The command line of a file-name search: "path TAB size TAB YYYY-MM-DD HH:MM" for each
// regular file below the base whose name matches the glob, same depth rule and pruned
// folders as the content search, at most `limit` lines (0 made 1). Refusals:
// check_recursive_base_path's, then validate_name_pattern's. `skip_secret_files` as for
// the content search.
core::Result<std::string> build_glob_command(std::string_view base, std::string_view pattern,
                                             std::optional<std::uint64_t> max_depth, std::uint64_t limit,
                                             bool skip_secret_files = false);

// True when the path, "//" and "/./" collapsed and lower-cased, holds an entry of the
// read deny list ("/etc/shadow", "/etc/gshadow", "/.ssh/", "/id_rsa", "/id_dsa",
// "/id_ecdsa", "/id_ed25519", ".pem", ".p12", ".pfx"), or ends in a ".ssh" folder; lies
// in or is a secret folder or credential file (/etc/ssl/private, /etc/pki/tls/private,
// .gnupg, .aws/credentials, .kube/config, .docker/config.json); or ends in a secret name
// (.netrc, .pgpass, .my.cnf, .git-credentials, .env, .env.*, *.key, ssh_host_*_key, id_*
// but not *.pub); also for a path with a ".." component, which cannot be judged here.
// The agent's searches leave such files out.
bool names_secret_file(std::string_view path);

struct GrepMatch {
  std::string path;        // as the server printed it (may be empty)
  std::uint64_t line = 0;  // at least 1
  std::string text;        // the matching line, secrets masked
};

struct FileGrepResult {
  std::vector<GrepMatch> matches;  // in output order
  std::uint64_t total = 0;
  bool truncated = false;  // total reached the caller's maximum: the server may have stopped early
};

// Reads "path:line:text" lines printed by a remote grep. Error-marker lines, blank lines,
// lines with fewer than two colons and lines whose line number is not a decimal number
// from 1 to 2^64-1 (an optional leading "+" allowed) are skipped; colons inside the text
// stay in it. Every line is read (the caller's maximum only sets `truncated`). Never fails.
FileGrepResult parse_grep_output(std::string_view output, std::uint64_t max_matches);

// An agent's search result as the agent may see it: matches whose path names_secret_file
// left out, then `total` and `truncated` counted over what is left.
void drop_secret_matches(FileGrepResult& result, std::uint64_t max_matches);

struct GlobMatch {
  std::string path;
  std::optional<std::uint64_t> size;        // bytes; none when the field is missing or no number
  std::optional<std::string> modified;      // as the server printed it; none when missing
};

struct FileGlobResult {
  std::vector<GlobMatch> matches;  // in output order
  std::uint64_t total = 0;
  bool truncated = false;  // total reached the limit
};

void drop_secret_matches(FileGlobResult& result, std::uint64_t limit);

// Reads the glob script's lines: trimmed; blank and error-marker lines skipped; at most
// three tab-separated fields (the third keeps further tabs), each trimmed; a line with
// an empty path skipped. Every line is read. Never fails.
FileGlobResult parse_glob_output(std::string_view output, std::uint64_t limit);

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

// --- Service discovery -------------------------------------------------------------

// The survey of a server: host name and kernel, listening TCP sockets, processes by
// memory, running service units and the absolute paths these mention, each section
// opened by a "===NAME===" line and held to 80 lines (120 paths). Takes no values.
inline constexpr std::string_view kServiceSurveyCommand =
    R"sh(sh -lc 'echo "===HOST==="; hostname 2>/dev/null; uname -a 2>/dev/null; echo "===LISTENERS==="; (ss -tlnp 2>/dev/null || netstat -tlnp 2>/dev/null) | head -80; echo "===PROCESSES==="; ps -eo pid=,ppid=,user=,comm=,args= --sort=-%mem 2>/dev/null | head -80; echo "===UNITS==="; systemctl list-units --type=service --state=running --no-pager --no-legend 2>/dev/null | head -80; echo "===PATH_HINTS==="; { ps -eo args= 2>/dev/null; for u in $(systemctl list-units --type=service --state=running --no-legend 2>/dev/null | awk "{print \$1}" | head -80); do systemctl show "$u" -p ExecStart -p WorkingDirectory -p Environment --no-pager 2>/dev/null; done; } | grep -Eo "/[^[:space:];\"()<>|]+" | sed "s/[,\)]$//" | grep -Ev "^/(proc|sys|dev|run|tmp)(/|$)" | sort -u | head -120')sh";

struct ServiceDiscoveryResult {
  std::string raw;                      // the whole survey output, secrets masked
  std::vector<std::string> path_hints;  // extract_path_hints of the unmasked output
};

// The survey's output as a result. Never fails.
ServiceDiscoveryResult read_service_survey(std::string_view output);

// --- Results as the front end receives them ------------------------------------------
// Keys in declaration order. Texts may hold bytes that are not UTF-8 (file names, file
// content): dump with nlohmann::json::error_handler_t::replace.

nlohmann::ordered_json to_json(const FileReadResult& r);
nlohmann::ordered_json to_json(const FileGrepResult& r);
nlohmann::ordered_json to_json(const FileGlobResult& r);
nlohmann::ordered_json to_json(const ServiceDiscoveryResult& r);

}  // namespace halvane::safety
