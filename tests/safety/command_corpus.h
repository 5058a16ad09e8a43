#pragma once
// Reads the command corpora of tests/safety/corpus (format in the header of
// attack_commands.txt). A malformed line is a test failure, not a silently dropped
// command: a corpus that loses entries tests less than it claims.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety::testing {

struct CorpusCommand {
  std::string text;
  int line = 0;  // where it stands in its file, for failure messages
};

// Decodes the escapes of an "esc: " line; false on an escape the format does not know.
inline bool decode_corpus_escapes(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case '0': out += '\0'; break;
      case 'x': {
        auto hex = [](char h) { return (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'); };
        if (i + 2 >= in.size() || !hex(in[i + 1]) || !hex(in[i + 2])) return false;
        out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

inline std::vector<CorpusCommand> load_command_corpus(std::string_view name) {
  const std::string path = std::string(HALVANE_SOURCE_DIR) + "/tests/safety/corpus/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  std::vector<CorpusCommand> commands;
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return commands;
  }
  std::string line;
  int number = 0;
  constexpr std::string_view kEscaped = "esc: ";
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::string_view rest = line;
    CorpusCommand command{std::string(), number};
    if (!rest.starts_with(kEscaped)) {
      command.text = rest;
    } else if (!decode_corpus_escapes(rest.substr(kEscaped.size()), command.text)) {
      ADD_FAILURE() << path << ":" << number << ": unknown escape in " << line;
      continue;
    }
    commands.push_back(std::move(command));
  }
  if (commands.empty()) ADD_FAILURE() << path << " holds no command";
  return commands;
}

// For failure messages: the command with its control characters made visible.
inline std::string shown(const CorpusCommand& command) {
  std::ostringstream out;
  out << "line " << command.line << ": ";
  for (char c : command.text) {
    if (c == '\n') out << "\\n";
    else if (c == '\r') out << "\\r";
    else if (c == '\t') out << "\\t";
    else if (c == '\0') out << "\\0";
    else out << c;
  }
  return out.str();
}

}  // namespace halvane::safety::testing
