#include "safety/server_file_tools.h"

#include "core/text.h"
#include "core/valid_utf8.h"
#include "core/white_space.h"
#include "safety/secret_redaction.h"

#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <unordered_set>

namespace halvane::safety {

namespace {

constexpr std::size_t kMaxPathHints = 80;
constexpr std::size_t kMinPathHintBytes = 4;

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

// One or more ASCII digits after an optional "+", in 1..2^64-1.
std::optional<std::uint64_t> read_line_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

GrepResult parse_grep_output(std::string_view output, std::uint64_t max_matches) {
  GrepResult result;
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
    taken.insert(hint);
    hints.emplace_back(hint);
    return hints.size() < kMaxPathHints;
  });
  return hints;
}

}  // namespace halvane::safety
