#include "safety/secret_redaction.h"

#include "core/text.h"
#include "safety/server_file_tools.h"

namespace halvane::safety {

namespace {

constexpr std::string_view kRedacted = "=[REDACTED]";

}  // namespace

std::string redact_assignments_with(const core::Pattern& pattern, std::string_view text) {
  std::string repaired;
  if (!core::is_valid_utf8(text)) {
    repaired = core::lossy_utf8(text);
    text = repaired;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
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

}  // namespace halvane::safety
