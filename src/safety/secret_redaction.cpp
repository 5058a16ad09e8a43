/*
 * Masks secret assignments by copying the text between matches and writing a fixed marker in place
 * of each value. The public functions differ only in the patterns they hand to
 * redact_assignments_with.
 */
#include "safety/secret_redaction.h"

#include "core/text.h"
#include "core/valid_utf8.h"
#include "safety/server_file_tools.h"

namespace halvane::safety {

namespace {

constexpr std::string_view kRedacted = "=[REDACTED]";

}  // namespace

std::string redact_assignments_with(const core::Pattern& pattern, std::string_view text) {
  std::string repaired;
  // Match offsets refer to the repaired text, so the slices below must come from this same view.
  text = core::valid_utf8_view(text, repaired);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // In "run token: abc now" the match spans 4 to 14: "run ", "token" and the marker are written,
  // and " now" follows after the walk.
  auto status = pattern.each(text, [&](const core::Match& m) {
    out.append(text.substr(copied, m.begin() - copied));
    out.append(m.group(text, 1));
    out.append(kRedacted);
    copied = m.end();
    return true;
  });
  if (status == core::MatchStatus::LimitHit) {
    if (copied < text.size()) out.append("[REDACTED]");
    return out;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_secret_assignments(std::string_view text) {
  return redact_assignments_with(secret_assignment_pattern(), text);
}

std::string redact_command_for_log(std::string_view command) { return redact_embedded_secret_assignments(command); }

std::string redact_embedded_secret_assignments(std::string_view command) {
  static const core::Pattern embedded =
      core::Pattern::compile(
          R"((?i)([\w-]*(?:password|passwd|pwd|token|secret|api[_-]?key|credential)[\w-]*)=("[^"]*"|'[^']*'|[^\s]+))")
          .value();
  // A second pass over text already masked is harmless: "token=[REDACTED]" matches again and comes
  // out the same.
  const std::string first = redact_secret_assignments(command);
  return redact_assignments_with(embedded, first);
}

}  // namespace halvane::safety
