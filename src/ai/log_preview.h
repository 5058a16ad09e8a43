#pragma once
// Previews of answer text and payloads for log lines. The text is masked with
// safety::redact_secret_assignments first and cut afterwards, so a cut can never split
// a keyword from its value and leave the value readable. Pure; any thread.

#include "core/text.h"
#include "safety/secret_redaction.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace halvane::ai {

// At most `max_bytes` bytes, cut back to a character boundary.
inline std::string preview_bytes(std::string_view text, std::size_t max_bytes) {
  const std::string masked = safety::redact_secret_assignments(text);
  return std::string(core::cut_at_char_boundary(masked, max_bytes));
}

// At most `max_chars` characters.
inline std::string preview_chars(std::string_view text, std::size_t max_chars) {
  const std::string masked = safety::redact_secret_assignments(text);
  return std::string(core::first_chars(masked, max_chars));
}

// The whole text, masked.
inline std::string masked_for_log(std::string_view text) { return safety::redact_secret_assignments(text); }

}  // namespace halvane::ai
