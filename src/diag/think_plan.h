#pragma once
// Reading the commands a model wrote for the Think pipeline and the supplementary round,
// and the two checks that follow: whether a command guesses at paths or service units
// the gathered facts never showed, and the key under which equal commands merge into
// one template. Pure functions apart from log lines; safe from any thread.
//
// Every model-written command runs on a server with nobody confirming it. Before anything
// else a command that reads a listed secret is refused ("reads a secret") and passed
// over: it is never wrapped in sudo and never run. The rest are wrapped in sudo where
// they usually need root, then must pass the unattended style policy, the risk check
// ("safe" only), the read-only analyser and the secrets test in their final form
// (unattended_command_refusal). Every refusal is logged as a warning
// "[think] command blocked: {command} — {reason}"; commands appear in log lines with
// their secret assignments masked, cut and control characters escaped (logged_text).

#include "core/result.h"
#include "diag/preflight_types.h"
#include "diag/probe_plan.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::diag {

inline constexpr std::size_t kMaxThinkPlanProbes = 10;
inline constexpr std::uint64_t kThinkProbeTimeoutMs = 8000;

// The 27 command prefixes that usually need root, in a fixed order.
const std::vector<std::string>& sudo_required_commands();

// `command` as it will be planned: unchanged when it already runs sudo ("sudo " at the
// start of the trimmed text, or "| sudo " / "&& sudo " inside); "sudo {t} || {t}
// 2>/dev/null" with the trimmed text t when t starts with a root-only prefix or holds
// one after a blank; otherwise unchanged (untrimmed).
std::string wrap_sudo_if_required(std::string_view command);

// The reply's planned probes, in reply order, at most ten: probe key "think:{label}"
// ("adhoc" without a label), category the label, 8 s, never cached, target the
// session's instanceName as received. Items without target or command, for unknown
// targets (warning "[think] unknown target: {}"), or refused by the gates above are
// passed over and do not count towards the ten. A bare array cut off after a complete
// element is salvaged up to it (info "[think] repaired truncated JSON: salvaged {}ch
// from {}ch"); an object that does not parse is not repaired.
// Fails with "No JSON found in 27B Think response", "JSON parse error: unrepairable",
// "JSON parse error: {reader's message}" or
// "No 'commands' array in 27B Think response. Keys: [{keys}], preview: {first 300 bytes}".
// Every refused command is added to `refused` when given.
core::Result<std::vector<PlannedProbe>> parse_think_plan(std::string_view reply,
                                                         const std::vector<SessionTarget>& sessions,
                                                         std::vector<RefusedProposal>* refused = nullptr);

// Whether a generated command may run: a command the shared lexer cannot read (it
// refuses NUL, control characters and look-alikes) never does; plain discovery commands
// pass; any other must
// name only paths under system folders or seen in `known_paths` (lower case, prefix
// either way) and only service units that occur in `known_text` (lower case). A blocked
// command is logged "[think:validator] BLOCKED speculative probe: {} (paths=[...]
// services=[...])" and counted in `blocked_count`.
// A blocked command is added to `refused` when given.
bool validate_speculative_probe(const std::vector<std::string>& known_paths, std::string_view known_text,
                                std::uint32_t& blocked_count, const PlannedProbe& probe,
                                std::vector<RefusedProposal>* refused = nullptr);

// The merge key of a command: trimmed, one leading "sudo " removed, every " 2>/dev/null"
// then " 2>&1" removed, cut before the first " || ", words joined by single blanks.
std::string template_key(std::string_view command);

}  // namespace halvane::diag
