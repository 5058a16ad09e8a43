#pragma once
// The commands that agent actions run on servers, and the bridge's command gate applied
// to them. Every action that ends in a shell on a server (an exec, a batch, a line typed
// into a terminal) is judged here before it is handed to the front end, with the rules
// of the bridge's /exec route: a provably read-only command that reads no secret runs;
// a blocked one, or one the unattended style policy refuses, is refused; any other waits
// for the operator. The decision is the back end's: the front end only ever hears of a
// command the gate let through. Pure; safe on any thread.

#include "bridge/command_gate.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvane::agent {

struct ActionCommand {
  std::string action;   // the action that runs it ("operation.start" is looked through)
  std::string command;  // what the shell will read; a description for a key that ends a line
  std::string target;   // the session, tab or hosts it runs on, as the caller named them
  // The command text is not known to the back end (a key that submits whatever is on the
  // terminal's line, a script for another interpreter): it always needs the operator.
  bool opaque = false;
  // A raw-mode account switch (sudo -i, su, a nested ssh) in the operator's terminal,
  // which the gate would block outright; the operator may allow it.
  bool account_switch = false;
};

// The command `action` would run with `arguments`, or nothing when it runs none (or its
// arguments are malformed, in which case the command itself refuses them and runs nothing).
std::optional<ActionCommand> command_of_action(std::string_view action, const nlohmann::json& arguments);

struct CommandVerdict {
  bool needs_approval = false;
  std::string reason;  // why the operator is asked (empty when not asked)
};

// The gate's answer for one action command: a refusal (status and text of the /exec
// route) or whether the operator must approve it first.
std::variant<CommandVerdict, bridge::GateRefusal> judge_action_command(const ActionCommand& command);

// For an action that touches a local file, each path argument with the symbolic links
// of its existing part resolved, where that differs from the text given: the front end
// judges protected places on both, so a link into the SSH folder is seen for what it
// names. An empty object when there is nothing to add.
nlohmann::json resolved_local_paths(std::string_view action, const nlohmann::json& arguments);

}  // namespace halvane::agent
