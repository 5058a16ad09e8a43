#pragma once
// What every preflight command shares: the servers it examines (SessionTarget, as the
// front end names them), its progress event "v3a-preflight-progress", its result record
// PreflightResult with the JSON the front end reads, and the short label of a target
// list. Pure functions apart from the event emission, which any task may call at once.

#include "core/events.h"
#include "core/legacy_names.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::diag {

inline constexpr char kPreflightProgressEvent[] = "v3a-preflight-progress";
// Where the pipeline's log lines go.
inline constexpr auto& kPreflightLog = legacy::kPreflightCommandsLog;

struct SessionTarget {
  std::string sessionId;
  std::string instanceName;
  std::string connectedHost;
  std::string user;
  std::optional<std::string> instanceId;

  bool operator==(const SessionTarget&) const = default;
};

struct FailedProbeHint {
  std::string target;
  std::string command;
  std::string failureType;
};

// A command a model proposed that a gate refused, for the run's report: the command as
// logged (logged_text), the reason as the gate gave it, the target as the model named it
// (escaped).
struct RefusedProposal {
  std::string target;
  std::string command;
  std::string reason;
};

struct PreflightResult {
  std::string factsheetMarkdown;
  std::uint64_t probeCount = 0;
  std::uint64_t successfulProbes = 0;
  std::uint64_t elapsedMs = 0;
  std::uint64_t planElapsedMs = 0;
  std::uint64_t execElapsedMs = 0;
  std::vector<std::string> executedCommands;
  std::uint64_t nonEmptyOutputProbes = 0;
  std::uint64_t novelEvidenceBytes = 0;
  std::vector<FailedProbeHint> failedProbeHints;
  std::string storeKey;
  std::vector<RefusedProposal> refusedProposals;
};

// One element of the "sessions" argument: an object with the keys above (extra keys
// ignored, instanceId optional or null) or an array of four or five values in that
// order. Throws ipc::ValueError with the reader's message ("missing field `user`",
// "invalid length 3, expected struct SessionTarget with 5 elements", ...).
SessionTarget read_session_target(const nlohmann::json& value);
// The whole "sessions" array.
std::vector<SessionTarget> read_session_targets(const nlohmann::json& value);

// Emits {"phase", "detail", "current", "total"} to every window; true when it could
// be handed to the event sink. Callers ignore the answer.
bool emit_preflight_progress(core::EventSink* events, std::string_view phase, std::string_view detail,
                             std::uint64_t current, std::uint64_t total);

// Model-written commands and server output as they may appear in a log line or the
// report: secret assignments masked (safety::redact_command_for_log), then cut to
// `max_chars` characters, then control characters escaped, so no text of theirs can
// leave a secret in the log or forge a line of its own.
inline constexpr std::size_t kLoggedTextChars = 500;
std::string logged_text(std::string_view text, std::size_t max_chars = kLoggedTextChars);
RefusedProposal refused_proposal(std::string_view target, std::string_view command, std::string_view reason);
// {"target", "command", "reason"} per proposal, in order.
nlohmann::ordered_json refused_proposals_json(const std::vector<RefusedProposal>& refused);

// The compact JSON object of the twelve keys, in the front end's order (the refused
// proposals last).
std::string preflight_result_json(PreflightResult result);

// One label per target (instance name, else instance id, else user@host or host, else
// the session id), sorted byte-wise, repeats dropped and joined with "+".
std::string join_probe_labels(const std::vector<SessionTarget>& targets);

// Whole milliseconds since `start` on the steady clock (0 if the clock reads earlier).
std::uint64_t ms_since(std::chrono::steady_clock::time_point start);
// Whole milliseconds from `from` to `to` (0 if `to` is not later): for runs that read an
// injected clock.
std::uint64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// A text as the logs and fact sheets show a name: in double quotation marks, with
// quotation marks, backslashes and control characters escaped.
std::string quoted_text(std::string_view text);

}  // namespace halvane::diag
