#pragma once
// How the RDP test server and its driver write texts on their one-line messages: a
// line break as "\n", a backslash as "\\".

#include <string>

namespace halvane::testing::rdp_test_server {

inline std::string escape_line_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else if (c != '\r') out += c;
  }
  return out;
}

inline std::string unescape_line_text(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace halvane::testing::rdp_test_server
