#pragma once
// The bytes every command check reads first. A server runs what its shell makes of the
// bytes it receives, and several layers between a check and that shell read the same
// text differently: the exec call stops at the first NUL, a terminal acts on control
// characters, a repaired byte is a different byte, and a dash or semicolon from another
// script looks like the real one to the operator and the model while the shell treats it
// as a letter. A command holding any of these cannot be checked: every check refuses it
// (the shared lexer fails on it, and the checks that read the text before lexing it ask
// here first). Pure functions; safe on any thread.

#include <optional>
#include <string_view>

namespace halvane::safety {

// Why `command` cannot be checked, for logs, or nothing when every byte is plain: the
// text must be valid UTF-8 without control characters other than tab and line feed
// (NUL, CR, ESC, DEL and the C1 range included), without invisible, bidirectional or
// other formatting characters, and without look-alikes of the shell's own punctuation
// and blanks (other dashes and minus signs, semicolons, vertical bars, angle brackets,
// quotes, slashes, the fullwidth and small forms of ASCII, other spaces).
std::optional<std::string_view> unreadable_command_text(std::string_view command);

}  // namespace halvane::safety
