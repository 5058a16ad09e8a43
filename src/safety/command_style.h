#pragma once
// The policy for shell commands that run on a remote Linux server on an AI's behalf
// with no person confirming each one (the bridge's exec gate, the diagnostics'
// model-proposed probes). It refuses commands that would change the server, that wrap
// or loop other commands, that print banner lines into the audit history, that read
// other users' private files, or that use redirection or heredocs, and answers with the
// first refusing rule's Korean message; nothing when the command may run.
//
// Pure functions of the text, safe from any thread at once: the rule data is built
// once, on first use, and only read afterwards. A command that cannot be checked (what
// unreadable_command_text refuses, or a pattern that gives up on it) is refused with
// kStyleUncheckable.

#include <optional>
#include <string>
#include <string_view>

namespace halvane::safety {

std::optional<std::string> check_auto_exec_command_style(std::string_view command);

// The redirection and heredoc scan, one of the policy's rules; exposed for its tests.
std::optional<std::string> check_auto_exec_shell_syntax(std::string_view command);

}  // namespace halvane::safety
