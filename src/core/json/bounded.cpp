/*
 * Tracks bracket depth in one pass over the raw bytes, without recursion, and turns the place
 * found into nlohmann's own exception type, so a caller of the throwing parse catches both kinds
 * of failure alike.
 */
#include "core/json/bounded.h"

#include <string>

namespace halvane::core::json {

std::optional<TooDeep> find_too_deep(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  std::size_t line = 0;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte, a quote or backslash included, never ends the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return TooDeep{i, line, i - line_start + 1};
        break;
      case ']':
      case '}':
        // A stray closing bracket must not take the depth below zero, or the openings after it
        // would be under-counted.
        if (depth > 0) --depth;
        break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

nlohmann::json::parse_error too_deep_error(const TooDeep& at, int max_depth) {
  nlohmann::detail::position_t pos;
  // The offset is 0-based while this counts bytes read, so a bracket at offset 5 gives 6.
  pos.chars_read_total = at.offset + 1;
  pos.chars_read_current_line = at.column;
  pos.lines_read = at.line;
  return nlohmann::json::parse_error::create(
      101, pos, "syntax error while parsing value - nesting deeper than " + std::to_string(max_depth) + " levels",
      nullptr);
}

}  // namespace halvane::core::json
