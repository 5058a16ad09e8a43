/*
 * Decides whether an agent's command may run, and shortens what it printed. The two functions
 * share no state. check_bridge_command goes from refusals to approvals: a refusal returns at once,
 * and only a command rated safe goes through the extra read-only and secret tests.
 * trim_output_for_agent cuts by lines first and by characters second, then adds a note if anything
 * differs from the input.
 */
#include "bridge/command_gate.h"

#include "bridge/history.h"
#include "bridge/state.h"
#include "core/log.h"
#include "core/text.h"
#include "core/white_space.h"
#include "safety/command_style.h"
#include "safety/command_text.h"
#include "safety/shell_lexer.h"
#include "safety/known_secrets.h"
#include "safety/read_only.h"

#include <fmt/format.h>

#include <vector>

namespace halvane::bridge {

namespace {

// Head and tail are equal and together make up kMaxLines, so the omitted count is exact: 13 lines
// leave out 1. Changing one constant alone would make the count wrong or repeat lines.
constexpr std::size_t kHeadLines = 6;
constexpr std::size_t kMaxLines = 12;
constexpr std::size_t kMaxChars = 900;
// Lower than kMaxChars, so a cut always removes a fair amount: 900 characters pass whole, while
// 901 keep 852 and report 49 truncated.
constexpr std::size_t kKeptChars = 852;

}  // namespace

std::variant<safety::CommandRisk, GateRefusal> check_bridge_command(std::string_view command,
                                                                    std::string_view shown) {
  const std::string_view trimmed = core::trim_white_space(command);
  if (trimmed.empty()) return GateRefusal{400, "Command is empty"};
  // Trimming would hide a trailing CR or NUL from the checks below.
  if (safety::unreadable_command_text(command))
    return GateRefusal{403, std::string(safety::kCannotCheckRiskReason)};
  safety::CommandRisk risk = safety::classify_command_risk(trimmed);
  if (risk.level == safety::kRiskBlocked)
    return GateRefusal{403, risk.reason.empty() ? std::string("Unsafe command") : risk.reason};
  // Runs for commands that need approval too, so an operator is not asked about one that the style
  // rules refuse.
  if (auto style = safety::check_auto_exec_command_style(trimmed)) return GateRefusal{403, std::move(*style)};
  if (risk.level == safety::kRiskSafe) {
    std::string_view why;
    if (!safety::is_read_only_command(trimmed))
      why = safety::kNotReadOnlyReason;
    else if (safety::reads_known_secret(trimmed))
      why = safety::kReadsSecretReason;
    if (!why.empty()) {
      log::info(kBridgeLogTarget, "[openclaw-bridge] command needs approval ({}) cmd={}", why,
                log_command_preview(shown.empty() ? trimmed : core::trim_white_space(shown), 120));
      // The cause goes to the log only; the caller receives "confirm" with an empty reason.
      return safety::CommandRisk{std::string(safety::kRiskConfirm), ""};
    }
  }
  return risk;
}

std::string trim_output_for_agent(std::string_view raw) {
  std::string storage;
  std::string_view output = raw;
  if (!core::is_valid_utf8(raw)) {
    // `output` becomes a view into `storage`, so `storage` has to live outside this block until
    // the function ends.
    storage = core::lossy_utf8(raw);
    output = storage;
  }
  std::vector<std::string_view> lines;
  // A final newline does not start another line: "a", newline, "b", newline counts as two lines,
  // and empty output as none.
  for (std::size_t at = 0; at < output.size();) {
    std::size_t nl = output.find('\n', at);
    std::string_view line = output.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // The CR goes only when an LF follows it. The split lines are used just for long output, so
    // short CRLF output comes back unchanged.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  const std::size_t line_count = lines.size();
  const std::size_t char_count = core::char_count(output);

  std::string text;
  if (line_count > kMaxLines) {
    for (std::size_t i = 0; i < kHeadLines; ++i) {
      text.append(lines[i]);
      text.push_back('\n');
    }
    text += fmt::format("... [{} lines omitted for brevity] ...", line_count - kMaxLines);
    for (std::size_t i = line_count - kHeadLines; i < line_count; ++i) {
      text.push_back('\n');
      text.append(lines[i]);
    }
  } else {
    text = std::string(output);
  }
  // Measures the text after the line cut, marker included, so long lines can trigger both cuts.
  const std::size_t text_chars = core::char_count(text);
  if (text_chars > kMaxChars) {
    std::string kept(core::first_chars(text, kKeptChars));
    text = kept + fmt::format("\n... [truncated {} chars] ...", text_chars - kKeptChars);
  }
  // Compared with the raw bytes, so replacing bad UTF-8 also adds the note, even when nothing was
  // cut.
  if (text != raw)
    text += fmt::format("\n[bridge note] Output trimmed for agent context (original: {} lines, {} chars).", line_count,
                        char_count);
  return text;
}

}  // namespace halvane::bridge
