#include "safety/server_file_tools.h"

#include "core/text.h"
#include "core/valid_utf8.h"
#include "core/white_space.h"
#include "safety/secret_redaction.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_set>

namespace halvane::safety {

namespace {

constexpr std::size_t kMaxPathHints = 80;
constexpr std::size_t kMinPathHintBytes = 4;
constexpr std::size_t kMaxRemotePathBytes = 512;
constexpr std::size_t kMaxNamePatternBytes = 120;
constexpr std::size_t kMaxSearchPatternBytes = 500;

constexpr std::string_view kNotReadableText = "File path is not allowed for reading: ";
constexpr std::string_view kNotSearchableText = "Path is not allowed for recursive inspection: ";

// Matched anywhere in the lower-cased path; the read script repeats the list for the
// path the server resolves.
constexpr std::array<std::string_view, 10> kReadDenyList = {
    "/etc/shadow", "/etc/gshadow", "/.ssh/", "/id_rsa", "/id_dsa", "/id_ecdsa", "/id_ed25519", ".pem", ".p12", ".pfx"};

// What an agent's searches leave out beyond the read deny list: folders (matched, with a
// "/" after the path, anywhere in the lower-cased path) and file names (the last
// component); names_secret_file adds *.key, id_* but *.pub, ssh_host_*_key and .env.*,
// and the scripts' prune tests below say the same for the server.
constexpr std::array<std::string_view, 6> kSearchDenyFolders = {
    "/etc/ssl/private/", "/etc/pki/tls/private/", "/.gnupg/", "/.aws/credentials/", "/.kube/config/",
    "/.docker/config.json/"};
constexpr std::array<std::string_view, 5> kSearchDenyNames = {".netrc", ".pgpass", ".my.cnf", ".git-credentials",
                                                              ".env"};

// The read script. Between the regular-file test and the first look at the file it
// resolves the path with readlink -f and applies the restricted locations and the deny
// list to where the file really is (a symlink in an allowed folder may point anywhere),
// then works on the resolved path so a symlink swapped afterwards changes nothing. A
// missing readlink refuses rather than skips the test. The window is cut at the byte
// threshold by awk (bytes under LC_ALL=C), since one long line would otherwise come
// back whole; the cut ends on its own line so the note stays a line of its own.
constexpr std::string_view kReadScript =
    R"sh(sh -lc 'file=$1; start=$2; end=$3; max_bytes=$4; if [ ! -f "$file" ]; then echo "__VYR_ERROR__: file not found: $file"; exit 2; fi; real=$(readlink -f -- "$file" 2>/dev/null); case "$real" in "") echo "__VYR_ERROR__: file path cannot be resolved: $file"; exit 2;; /proc|/proc/*|/sys|/sys/*|/dev|/dev/*|/run|/run/*|/tmp|/tmp/*|/var/tmp|/var/tmp/*|/root|/root/*) echo "__VYR_ERROR__: file path is not allowed for reading: $file"; exit 2;; esac; case "$(printf "%s" "$real" | tr "[:upper:]" "[:lower:]")" in */etc/shadow*|*/etc/gshadow*|*/.ssh/*|*/id_rsa*|*/id_dsa*|*/id_ecdsa*|*/id_ed25519*|*.pem*|*.p12*|*.pfx*) echo "__VYR_ERROR__: file path is not allowed for reading: $file"; exit 2;; esac; file=$real; size=$(wc -c < "$file" 2>/dev/null || echo 0); if [ "$size" -gt "$max_bytes" ]; then echo "__VYR_META__: large file ${size}B; returning requested line window only"; fi; if command -v file >/dev/null 2>&1 && file -b "$file" 2>/dev/null | grep -qiE "binary|executable|image|archive|compressed"; then echo "__VYR_ERROR__: binary-like file omitted"; exit 2; fi; sed -n "${start},${end}p" "$file" 2>/dev/null | LC_ALL=C awk -v max="$max_bytes" "{ n = length(\$0) + 1; if (used + n > max) { if (max > used) print substr(\$0, 1, max - used); print \"__VYR_META__: line window cut at \" max \" bytes\"; exit } used += n; print }"' sh)sh";

// The content search, in two pieces around the case flag. The include globs follow the
// five fixed values as further positional parameters, and the script turns them into
// "\( -name g1 -o -name g2 ... \)" as words of "$@", so a glob is never parsed as
// shell text.
constexpr std::string_view kGrepScriptHead =
    R"sh(sh -lc 'base=$1; pattern=$2; depth=$3; limit=$4; max_bytes=$5; if [ ! -d "$base" ]; then echo "__VYR_ERROR__: base path not found: $base"; exit 2; fi; shift 5; n=$#; for g in "$@"; do if [ "$#" -gt "$n" ]; then set -- "$@" -o; fi; set -- "$@" -name "$g"; done; shift "$n"; if [ "$#" -gt 0 ]; then set -- \( "$@" \); fi; find "$base" -maxdepth "$depth" \( -path "*/.git" -o -path "*/.git/*" -o -path "*/node_modules" -o -path "*/node_modules/*" -o -path "*/vendor" -o -path "*/vendor/*" -o -path "*/cache" -o -path "*/cache/*" -o -path "*/tmp" -o -path "*/tmp/*" \) -prune -o -type f "$@" -size -${max_bytes}c -print0 2>/dev/null | xargs -0 grep -nIHE --binary-files=without-match --color=never)sh";
constexpr std::string_view kGrepScriptTail = R"sh( -- "$pattern" 2>/dev/null | head -n "$limit"' sh)sh";

constexpr std::string_view kGlobScript =
    R"sh(sh -lc 'base=$1; pattern=$2; depth=$3; limit=$4; if [ ! -d "$base" ]; then echo "__VYR_ERROR__: base path not found: $base"; exit 2; fi; find "$base" -maxdepth "$depth" \( -path "*/.git" -o -path "*/.git/*" -o -path "*/node_modules" -o -path "*/node_modules/*" -o -path "*/vendor" -o -path "*/vendor/*" -o -path "*/cache" -o -path "*/cache/*" -o -path "*/tmp" -o -path "*/tmp/*" \) -prune -o -type f -name "$pattern" -printf "%p\t%s\t%TY-%Tm-%Td %TH:%TM\n" 2>/dev/null | head -n "$limit"' sh)sh";

core::Pattern compile_fixed(std::string_view pattern) {
  core::PatternOptions options;
  options.dollar_endonly = true;
  auto compiled = core::Pattern::compile(pattern, options);
  // A fixed pattern that does not compile is a build mistake, not an input problem.
  if (!compiled) throw std::logic_error("fixed pattern does not compile: " + compiled.error());
  return std::move(compiled).value();
}

// Lines split at line feeds, a carriage return before a line feed dropped with it, no
// empty last line after a final line feed.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    std::string_view line = lf == std::string_view::npos ? text.substr(at) : text.substr(at, lf - at);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t clamp_file_bytes(std::optional<std::uint64_t> given) {
  if (!given) return kDefaultMaxFileBytes;
  return std::clamp(*given, kMinMaxFileBytes, kMaxMaxFileBytes);
}

std::uint64_t clamp_depth(std::optional<std::uint64_t> given) {
  return std::clamp(given.value_or(kDefaultSearchDepth), std::uint64_t{1}, kMaxSearchDepth);
}

bool has_control_chars(std::string_view s) {
  return s.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  for_each_line(text, [&](std::string_view) { ++n; });
  return n;
}

// A decimal u64 after an optional "+", ASCII digits only.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_line_number(std::string_view s) {
  auto value = read_u64(s);
  if (value == std::uint64_t{0}) return std::nullopt;
  return value;
}

}  // namespace

std::string shell_single_quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') out.append("'\\''");
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string shell_single_quote(std::uint64_t value) { return shell_single_quote(std::to_string(value)); }

bool has_glob_chars(std::string_view text) { return text.find_first_of("*?[]") != std::string_view::npos; }

core::Result<std::string> validate_remote_path(std::string_view path) {
  std::string_view trimmed = core::trim_white_space(path);
  if (trimmed.empty()) return core::err("Path is empty");
  if (has_control_chars(trimmed)) return core::err("Path contains invalid control characters");
  if (trimmed.size() > kMaxRemotePathBytes) return core::err("Path is too long");
  return std::string(trimmed);
}

std::optional<std::string> collapse_remote_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  bool folder_form = false;  // ends in "/" or "/."
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    const bool last = slash == std::string_view::npos;
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (last) {
      folder_form = (part.empty() || part == ".") && path.size() > 1;
      break;
    }
    at = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  if (parts.empty()) return absolute ? std::string("/") : std::string(".");
  if (folder_form) out.push_back('/');
  return out;
}

core::Result<ReadCommand> build_read_command(std::string_view path, std::optional<std::uint64_t> offset,
                                             std::optional<std::uint64_t> limit,
                                             std::optional<std::uint64_t> max_file_bytes) {
  auto valid = validate_remote_path(path);
  if (!valid) return core::err(valid.error());
  const std::string& trimmed = *valid;
  const std::string refused = std::string(kNotReadableText) + trimmed;
  auto checked = collapse_remote_path(trimmed);
  if (!checked || *checked == "/" || is_restricted_system_path(*checked)) return core::err(refused);
  const std::string lowered = core::unicode_lower(*checked);
  for (std::string_view entry : kReadDenyList)
    if (lowered.find(entry) != std::string::npos) return core::err(refused);
  if (has_glob_chars(*checked)) return core::err("File path must be an exact path, not a glob");

  ReadCommand command;
  command.offset = offset.value_or(0);
  command.limit = std::clamp(limit.value_or(kDefaultReadLimit), std::uint64_t{1}, kMaxReadLimit);
  const std::uint64_t start = saturating_add(command.offset, 1);
  const std::uint64_t end = saturating_add(command.offset, command.limit);
  command.script = std::string(kReadScript);
  for (const std::string& value : {shell_single_quote(*checked), shell_single_quote(start), shell_single_quote(end),
                                   shell_single_quote(clamp_file_bytes(max_file_bytes))}) {
    command.script.push_back(' ');
    command.script.append(value);
  }
  return command;
}

FileReadResult clean_file_tool_output(std::string_view path, std::uint64_t offset, std::uint64_t limit,
                                      std::string_view output) {
  std::string joined;
  std::string_view last_kept;
  bool any = false;
  for_each_line(output, [&](std::string_view line) {
    if (line.starts_with(kFileToolErrorMarker)) return;
    if (any) joined.push_back('\n');
    joined.append(line);
    last_kept = line;
    any = true;
  });
  FileReadResult result;
  result.path = std::string(path);
  result.offset = offset;
  result.limit = limit;
  // The cut note is what the script prints last; a file line reading the same can only
  // make the flag say "there may be more", which is harmless.
  const bool cut = any && last_kept.starts_with(kReadWindowCutNote);
  result.truncated = cut || count_lines(joined) >= limit;
  result.content = redact_secret_assignments(joined);
  return result;
}

core::Result<std::string> check_recursive_base_path(std::string_view path) {
  auto valid = validate_remote_path(path);
  if (!valid) return core::err(valid.error());
  auto checked = collapse_remote_path(*valid);
  if (!checked || *checked == "/" || is_restricted_system_path(*checked))
    return core::err(std::string(kNotSearchableText) + *valid);
  if (has_glob_chars(*checked)) return core::err("Base path must not contain glob characters.");
  return std::move(*checked);
}

core::Result<std::string> validate_name_pattern(std::string_view pattern) {
  std::string_view trimmed = core::trim_white_space(pattern);
  if (trimmed.empty()) return core::err("Pattern is empty");
  if (has_control_chars(trimmed)) return core::err("Pattern contains invalid control characters");
  if (trimmed.find('/') != std::string_view::npos) return core::err("Pattern must be a file-name glob, not a path");
  if (trimmed.size() > kMaxNamePatternBytes) return core::err("Pattern is too long");
  return std::string(trimmed);
}

bool names_secret_file(std::string_view path) {
  auto collapsed = collapse_remote_path(path);
  if (!collapsed) return true;
  std::string lowered = core::unicode_lower(*collapsed);
  if (!lowered.ends_with('/')) lowered.push_back('/');
  for (std::string_view entry : kReadDenyList)
    if (lowered.find(entry) != std::string::npos) return true;
  for (std::string_view entry : kSearchDenyFolders)
    if (lowered.find(entry) != std::string::npos) return true;
  std::string_view last = std::string_view(lowered).substr(0, lowered.size() - 1);
  last = last.substr(last.rfind('/') + 1);
  if (std::find(kSearchDenyNames.begin(), kSearchDenyNames.end(), last) != kSearchDenyNames.end()) return true;
  return last.starts_with(".env.") || last.ends_with(".key") || (last.starts_with("id_") && !last.ends_with(".pub")) ||
         (last.starts_with("ssh_host_") && last.ends_with("_key"));
}

namespace {

// Every search base is judged again where it really is: a symlinked base given with a
// final "/" (or "/.") is followed by find, so a link in an allowed folder could lead the
// search into a restricted location. An empty resolution (no readlink) refuses too.
constexpr std::string_view kRealBaseCheck =
    R"sh( case "$(readlink -f -- "$base" 2>/dev/null)/" in /|//|/proc/*|/sys/*|/dev/*|/run/*|/tmp/*|/var/tmp/*|/root/*) echo "__VYR_ERROR__: base path is not allowed: $base"; exit 2;; esac;)sh";

// The deny list as find tests, and the same for the base's real path: added to the
// scripts' prune group so that the server never opens or lists such files.
constexpr std::string_view kSecretPruneTests =
    R"sh( -o -ipath "*/etc/shadow*" -o -ipath "*/etc/gshadow*" -o -ipath "*/.ssh" -o -ipath "*/.ssh/*" -o -ipath "*/id_rsa*" -o -ipath "*/id_dsa*" -o -ipath "*/id_ecdsa*" -o -ipath "*/id_ed25519*" -o -ipath "*.pem*" -o -ipath "*.p12*" -o -ipath "*.pfx*" -o -ipath "*/etc/ssl/private" -o -ipath "*/etc/ssl/private/*" -o -ipath "*/etc/pki/tls/private" -o -ipath "*/etc/pki/tls/private/*" -o -ipath "*/.gnupg" -o -ipath "*/.gnupg/*" -o -ipath "*/.aws/credentials" -o -ipath "*/.kube/config" -o -ipath "*/.docker/config.json" -o -iname ".netrc" -o -iname ".pgpass" -o -iname ".my.cnf" -o -iname ".git-credentials" -o -iname ".env" -o -iname ".env.*" -o -iname "*.key" -o -iname "ssh_host_*_key" -o \( -iname "id_*" ! -iname "*.pub" \))sh";
constexpr std::string_view kSecretBaseCheck =
    R"sh( case "$(readlink -f -- "$base" 2>/dev/null | tr "[:upper:]" "[:lower:]")/" in */etc/shadow*|*/etc/gshadow*|*/.ssh/*|*/id_rsa*|*/id_dsa*|*/id_ecdsa*|*/id_ed25519*|*.pem*|*.p12*|*.pfx*|*/etc/ssl/private/*|*/etc/pki/tls/private/*|*/.gnupg/*) echo "__VYR_ERROR__: base path is not allowed: $base"; exit 2;; esac;)sh";
constexpr std::string_view kPruneGroupEnd = R"sh( \) -prune -o -type f)sh";
constexpr std::string_view kBaseTestEnd = R"sh(exit 2; fi;)sh";
// A private key may sit in any file (a certificate bundle, a key under another name):
// before the content search, files holding a PEM private-key block are dropped on the
// server, so neither their lines nor the count of the match limit include them. The
// filter fails closed: a grep that cannot list passes on no names.
constexpr std::string_view kSearchedFiles = R"sh(-print0 2>/dev/null | xargs -0 grep)sh";
constexpr std::string_view kPrivateKeyFilter =
    R"sh(-print0 2>/dev/null | xargs -0 -r grep -LZ -e "PRIVATE KEY-----" -- 2>/dev/null | xargs -0 -r grep)sh";

// The script with the real-path check of its base added, and the secret tests when
// asked for; the fixed scripts hold each anchor once.
std::string with_base_checks(std::string_view script, bool skip_secret_files) {
  std::string out(script);
  std::string checks(kRealBaseCheck);
  if (skip_secret_files) checks.append(kSecretBaseCheck);
  std::size_t base_end = out.find(kBaseTestEnd);
  if (base_end != std::string::npos) out.insert(base_end + kBaseTestEnd.size(), checks);
  if (!skip_secret_files) return out;
  std::size_t group_end = out.find(kPruneGroupEnd);
  if (group_end != std::string::npos) out.insert(group_end, kSecretPruneTests);
  std::size_t searched = out.find(kSearchedFiles);
  if (searched != std::string::npos) out.replace(searched, kSearchedFiles.size(), kPrivateKeyFilter);
  return out;
}

core::Result<std::string> check_search_base(std::string_view base, bool skip_secret_files) {
  auto checked = check_recursive_base_path(base);
  if (!checked || !skip_secret_files || !names_secret_file(*checked)) return checked;
  return core::err(std::string(kNotSearchableText) + std::string(core::trim_white_space(base)));
}

}  // namespace

core::Result<std::string> build_grep_command(std::string_view base, std::string_view pattern,
                                             const std::optional<std::vector<std::string>>& include,
                                             std::optional<std::uint64_t> max_depth, std::uint64_t max_matches,
                                             std::optional<std::uint64_t> max_file_bytes,
                                             std::optional<bool> case_sensitive, bool skip_secret_files) {
  auto checked_base = check_search_base(base, skip_secret_files);
  if (!checked_base) return core::err(checked_base.error());
  std::string_view trimmed = core::trim_white_space(pattern);
  if (trimmed.empty()) return core::err("Search pattern is empty");
  if (has_control_chars(trimmed)) return core::err("Search pattern contains invalid control characters");
  if (trimmed.size() > kMaxSearchPatternBytes) return core::err("Search pattern is too long");
  std::vector<std::string> globs;
  if (include) {
    for (std::size_t i = 0; i < include->size() && i < kMaxIncludeGlobs; ++i) {
      auto glob = validate_name_pattern((*include)[i]);
      if (!glob) return core::err(glob.error());
      globs.push_back(std::move(*glob));
    }
  }

  std::string command = with_base_checks(kGrepScriptHead, skip_secret_files);
  if (case_sensitive != true) command.append(" -i");
  command.append(kGrepScriptTail);
  for (const std::string& value :
       {shell_single_quote(*checked_base), shell_single_quote(trimmed), shell_single_quote(clamp_depth(max_depth)),
        shell_single_quote(std::max<std::uint64_t>(max_matches, 1)),
        shell_single_quote(clamp_file_bytes(max_file_bytes))}) {
    command.push_back(' ');
    command.append(value);
  }
  for (const std::string& glob : globs) {
    command.push_back(' ');
    command.append(shell_single_quote(glob));
  }
  return command;
}

core::Result<std::string> build_glob_command(std::string_view base, std::string_view pattern,
                                             std::optional<std::uint64_t> max_depth, std::uint64_t limit,
                                             bool skip_secret_files) {
  auto checked_base = check_search_base(base, skip_secret_files);
  if (!checked_base) return core::err(checked_base.error());
  auto name = validate_name_pattern(pattern);
  if (!name) return core::err(name.error());
  std::string command = with_base_checks(kGlobScript, skip_secret_files);
  for (const std::string& value : {shell_single_quote(*checked_base), shell_single_quote(*name),
                                   shell_single_quote(clamp_depth(max_depth)),
                                   shell_single_quote(std::max<std::uint64_t>(limit, 1))}) {
    command.push_back(' ');
    command.append(value);
  }
  return command;
}

FileGlobResult parse_glob_output(std::string_view output, std::uint64_t limit) {
  FileGlobResult result;
  for_each_line(output, [&](std::string_view raw) {
    std::string_view line = core::trim_white_space(raw);
    if (line.empty() || line.starts_with(kFileToolErrorMarker)) return;
    std::size_t first_tab = line.find('\t');
    GlobMatch match;
    match.path = std::string(core::trim_white_space(line.substr(0, first_tab)));
    if (match.path.empty()) return;
    if (first_tab != std::string_view::npos) {
      std::string_view rest = line.substr(first_tab + 1);
      std::size_t second_tab = rest.find('\t');
      match.size = read_u64(core::trim_white_space(rest.substr(0, second_tab)));
      if (second_tab != std::string_view::npos) {
        std::string_view modified = core::trim_white_space(rest.substr(second_tab + 1));
        if (!modified.empty()) match.modified = std::string(modified);
      }
    }
    result.matches.push_back(std::move(match));
  });
  result.total = result.matches.size();
  result.truncated = result.total >= limit;
  return result;
}

FileGrepResult parse_grep_output(std::string_view output, std::uint64_t max_matches) {
  FileGrepResult result;
  for_each_line(output, [&](std::string_view raw) {
    std::string_view line = core::trim_white_space_end(raw);
    if (line.empty() || line.starts_with(kFileToolErrorMarker)) return;
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) return;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return;
    auto number = read_line_number(line.substr(first + 1, second - first - 1));
    if (!number) return;
    result.matches.push_back(
        GrepMatch{std::string(line.substr(0, first)), *number, redact_secret_assignments(line.substr(second + 1))});
  });
  result.total = result.matches.size();
  result.truncated = result.total >= max_matches;
  return result;
}

void drop_secret_matches(FileGrepResult& result, std::uint64_t max_matches) {
  std::erase_if(result.matches, [](const GrepMatch& m) { return names_secret_file(m.path); });
  result.total = result.matches.size();
  result.truncated = result.total >= max_matches;
}

void drop_secret_matches(FileGlobResult& result, std::uint64_t limit) {
  std::erase_if(result.matches, [](const GlobMatch& m) { return names_secret_file(m.path); });
  result.total = result.matches.size();
  result.truncated = result.total >= limit;
}

bool is_restricted_system_path(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kRestricted = {"/proc", "/sys", "/dev", "/run",
                                                                  "/tmp",  "/var/tmp", "/root"};
  for (std::string_view r : kRestricted) {
    if (path == r) return true;
    if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/') return true;
  }
  return false;
}

const core::Pattern& secret_assignment_pattern() {
  static const core::Pattern pattern = compile_fixed(
      R"((?i)\b(password|passwd|pwd|token|api[_-]?key|secret|credential)\s*[:=]\s*("[^"]*"|'[^']*'|[^\s]+))");
  return pattern;
}

const core::Pattern& path_hint_pattern() {
  static const core::Pattern pattern =
      compile_fixed(R"((/(?:etc|var|opt|usr/local|srv|data|app|apps|vyr|logs|home)[^\s;"'()<>\|\]]*))");
  return pattern;
}

std::vector<std::string> extract_path_hints(std::string_view text) {
  // Discovery reports are whatever the server printed; one stray byte must not cost
  // every hint (the matcher refuses text that is not UTF-8).
  std::string repaired;
  text = core::valid_utf8_view(text, repaired);
  std::vector<std::string> hints;
  std::unordered_set<std::string_view> taken;
  // A limit hit only ends the walk early: hints are suggestions, nothing is decided on them.
  path_hint_pattern().each(text, [&](const core::Match& m) {
    std::string_view hint = core::trim_ascii(m.group(text, 1), "\"'),]");
    while (!hint.empty() && hint.back() == '/') hint.remove_suffix(1);
    if (hint.size() < kMinPathHintBytes || is_restricted_system_path(hint) || taken.contains(hint)) return true;
    // A hint is read or searched later: "/var//tmp/x" must count as the /var/tmp it is.
    auto checked = collapse_remote_path(hint);
    if (!checked || is_restricted_system_path(*checked)) return true;
    taken.insert(hint);
    hints.emplace_back(hint);
    return hints.size() < kMaxPathHints;
  });
  return hints;
}

ServiceDiscoveryResult read_service_survey(std::string_view output) {
  ServiceDiscoveryResult result;
  result.path_hints = extract_path_hints(output);
  result.raw = redact_secret_assignments(output);
  return result;
}

nlohmann::ordered_json to_json(const FileReadResult& r) {
  nlohmann::ordered_json j;
  j["path"] = r.path;
  j["offset"] = r.offset;
  j["limit"] = r.limit;
  j["content"] = r.content;
  j["truncated"] = r.truncated;
  return j;
}

nlohmann::ordered_json to_json(const FileGrepResult& r) {
  auto matches = nlohmann::ordered_json::array();
  for (const auto& m : r.matches) {
    nlohmann::ordered_json o;
    o["path"] = m.path;
    o["line"] = m.line;
    o["text"] = m.text;
    matches.push_back(std::move(o));
  }
  nlohmann::ordered_json j;
  j["matches"] = std::move(matches);
  j["total"] = r.total;
  j["truncated"] = r.truncated;
  return j;
}

nlohmann::ordered_json to_json(const FileGlobResult& r) {
  auto matches = nlohmann::ordered_json::array();
  for (const auto& m : r.matches) {
    nlohmann::ordered_json o;
    o["path"] = m.path;
    o["size"] = m.size ? nlohmann::ordered_json(*m.size) : nlohmann::ordered_json(nullptr);
    o["modified"] = m.modified ? nlohmann::ordered_json(*m.modified) : nlohmann::ordered_json(nullptr);
    matches.push_back(std::move(o));
  }
  nlohmann::ordered_json j;
  j["matches"] = std::move(matches);
  j["total"] = r.total;
  j["truncated"] = r.truncated;
  return j;
}

nlohmann::ordered_json to_json(const ServiceDiscoveryResult& r) {
  nlohmann::ordered_json j;
  j["raw"] = r.raw;
  j["pathHints"] = r.path_hints;
  return j;
}

}  // namespace halvane::safety
