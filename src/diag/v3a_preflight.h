#pragma once
// The catalog preflight behind `run_v3a_preflight`: the planning model picks probes of
// the fixed catalog for each connected server, the plan gets every server's base probes,
// everything runs under one 35-second deadline, and the results come back as a fact
// sheet (secret assignments and the sudo passwords the application knows masked) for
// the assistant. Three stages, each announced as "v3a-preflight-progress": "plan",
// "exec" (with the executor's own events as probes finish) and "assemble".
//
// A coroutine on the runtime; it keeps nothing between runs but what the probe cache
// keeps. Failures are message texts passed to the front end unchanged: "27B probe plan
// failed: {}", the plan reader's texts ("No JSON found in 27B response", ...) and
// "27B returned empty probe plan" (judged before the base probes are added). Probes
// that fail or time out, and the deadline passing, are no failure of the run.

#include "core/result.h"
#include "diag/preflight_types.h"
#include "diag/probe_execution.h"
#include "diag/v3c_analysis.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace halvane::diag {

inline constexpr std::uint64_t kV3aBudgetMs = 35'000;

// "name(user:login)", or the bare name without a login, display prefix removed.
std::string server_label(const SessionTarget& session);

boost::asio::awaitable<core::Result<PreflightResult>> run_v3a_preflight(ProbeRun run, std::string question,
                                                                        std::vector<SessionTarget> sessions,
                                                                        V3cDeps deps);

}  // namespace halvane::diag
