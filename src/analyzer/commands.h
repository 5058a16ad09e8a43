#pragma once
// The analyzer's front-end command: `check_reachability` (a task). It reads the
// current analysis (model::CurrentAnalysis, which is the shared AppState) injected by
// the dispatcher: a given `resultJson` that parses becomes the current analysis
// (replacing the snapshot under its short lock) before the check runs; without it the
// check reads the current snapshot without copying it. The evaluation runs on the
// blocking pool, never under a lock, so a scan may replace the current analysis
// meanwhile without affecting a running check.
//
// Answers a JSON string holding the compact array of records. Failure texts: the
// dispatcher's argument errors, the JSON reader's message for a bad `resultJson`,
// kNoAnalysisMessage, and the endpoint messages of analyzer::check_reachability.

#include "ipc/dispatcher.h"

#include <string_view>

namespace halvane::analyzer {

inline constexpr std::string_view kNoAnalysisMessage =
    "No analysis data in memory. Run scan or load saved result first.";

void register_analyzer_commands(ipc::CommandTable& table);

}  // namespace halvane::analyzer
