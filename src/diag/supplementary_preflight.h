#pragma once
// The supplementary round behind `run_supplementary_preflight`: after a first round the
// analyst names what is still missing; the planning model writes a few new read-only
// commands for it, those already run are dropped, the rest run on the servers within
// 40 seconds, and their outputs come back as a supplementary fact sheet and are filed
// into the run's evidence store as a further round.
//
// The model's reply is read by parse_think_plan (diag/think_plan.h): every model-written
// command is wrapped in sudo where it usually needs root and must pass the unattended
// gates before it may run (one that reads a secret is refused first, never wrapped); a
// refusal is logged as "[think] command blocked: {command} — {reason}". The fact sheet
// has its secret assignments masked, and the sudo passwords the application knows are
// masked in the results before anything is rendered or filed.
//
// A coroutine on the runtime; it keeps nothing between runs but what it files into the
// bridge state's evidence stores (under the map's write lock, held only for that).

#include "core/result.h"
#include "diag/command_args.h"
#include "diag/evidence_store.h"
#include "diag/probe_execution.h"
#include "diag/v3c_analysis.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::diag {

inline constexpr std::uint64_t kSupplementaryBudgetMs = 40'000;
inline constexpr char kSupplementaryProgressLabel[] = "추가 조사 중...";
inline constexpr char kEmptySupplementaryPlan[] =
    "27B returned empty supplementary probe plan (all commands already executed)";

// The key under which a command counts as already run: trimmed, every "sudo " removed,
// every " 2>/dev/null" then every " 2>&1" removed, words joined by single blanks.
std::string normalize_command_text(std::string_view command);

// A probe that gave nothing useful as a hint for the next round (PERMISSION_DENIED,
// FILE_NOT_FOUND, COMMAND_NOT_FOUND, EMPTY_OUTPUT, TIMEOUT or ERROR); nothing for a
// useful or skipped one.
std::optional<FailedProbeHint> classify_probe_failure(const ProbeResult& result);

// The hints of the previous round: a JSON array of {"target", "command", "failureType"}
// objects. Empty or anything wrong with it: no hints at all.
std::vector<FailedProbeHint> read_failed_probe_hints(std::string_view json_text);

// "name(user:login)" per target (display prefix removed), joined by ", ".
std::string supplementary_servers_line(const std::vector<SessionTarget>& sessions);

std::string build_supplementary_prompt(std::string_view servers_line, std::string_view question,
                                       std::string_view missing_info, const std::vector<std::string>& executed,
                                       const std::vector<FailedProbeHint>& hints);

// The whole round; `deps` gives the model call and the monotonic clock.
boost::asio::awaitable<core::Result<PreflightResult>> run_supplementary_pipeline(ProbeRun run,
                                                                                 SupplementaryPreflightArgs args,
                                                                                 V3cDeps deps);

}  // namespace halvane::diag
