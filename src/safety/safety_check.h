#pragma once
// The check the front end asks for one shell command line that the AI assistant
// proposes for a remote Linux server: its risk (classify_command_risk), whether it only
// reads (is_read_only_command), and a Korean note on its form, side by side. None of
// the three changes another; what to do with them is the front end's business.
//
// Pure apart from two info log lines, in which the command appears only after its
// secret assignments are masked. Safe from any thread at once.

#include <optional>
#include <string>
#include <string_view>

namespace halvane::safety {

// Appended to every form note.
inline constexpr std::string_view COMMAND_FORMAT_ADVICE =
    "사람이 읽기 쉬운 단순한 명령 하나만 보내세요. 여러 단계가 필요하면 명령을 나눠 차례로 실행하세요.";

struct CommandSafetyReport {
  std::string level;   // "safe", "confirm" or "blocked", as classify_command_risk gives it
  std::string reason;  // empty when safe
  bool read_only = false;
  std::optional<std::string> style_issue;  // absent when the form is acceptable
};

CommandSafetyReport assess_command_safety(std::string_view command);

// The form note for one command line: one short, human-readable command per request
// (one line, at most 400 characters, no command lists, substitutions, subshells,
// comments, control statements, nested shells or inline programs, at most three pipes).
// "명령 형식 규칙: <problem> <COMMAND_FORMAT_ADVICE>", or nothing.
std::optional<std::string> check_command_format(std::string_view command);

}  // namespace halvane::safety
