#pragma once
// What stands on either side of every command an agent runs through the bridge's exec
// routes: the gate that decides whether it may run and whether the operator must
// approve it first, and the shortening of its output for the agent's context (the
// history keeps the whole output). Pure apart from one info log line; safe on any
// thread.

#include "safety/command_risk.h"

#include <string>
#include <string_view>
#include <variant>

namespace halvane::bridge {

struct GateRefusal {
  unsigned status = 0;  // 400 or 403
  std::string message;

  bool operator==(const GateRefusal&) const = default;
};

// Refusals, in the order checked: 400 "Command is empty"; 403 with the risk reason (or
// "Unsafe command") for a "blocked" command; 403 with the unattended style policy's
// text. Otherwise the command's risk: "confirm" means the operator must approve it. A
// command the risk classifier rates "safe" that is not read-only, or that reads a known
// secret, comes back "confirm" with an empty reason: only a command that provably only
// reads and reads no secret runs without the operator.
// `shown` is the command as its log line may show it (the command itself when empty).
std::variant<safety::CommandRisk, GateRefusal> check_bridge_command(std::string_view command,
                                                                    std::string_view shown = {});

// Output for an agent: more than 12 lines keep the first and last 6 around an
// "... [N lines omitted for brevity] ..." line; more than 900 characters keep 852 and
// "\n... [truncated N chars] ..."; any change ends with a "[bridge note]" line giving
// the original line and character counts. Output that is not UTF-8 is read with each
// bad sequence replaced (U+FFFD) first.
std::string trim_output_for_agent(std::string_view output);

}  // namespace halvane::bridge
