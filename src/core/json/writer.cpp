/*
 * Builds a quoted string by copying each run of bytes that need no escape in one append, then
 * writing the escape for the byte that ended it.
 */
#include "core/json/writer.h"

#include "core/json/scan.h"

namespace halvane::core::json {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* q = find_escape_needed(p, end);
    out.append(p, static_cast<std::size_t>(q - p));
    if (q == end) break;
    unsigned char c = static_cast<unsigned char>(*q);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\r': out.append("\\r", 2); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    p = q + 1;
  }
  out.push_back('"');
}

}  // namespace halvane::core::json
