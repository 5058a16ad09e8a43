#pragma once
// The body of `run_deterministic_preflight`: evidence about one or more Linux servers
// without any model. It runs the host collector on every session at once, files every
// collected output into a new evidence store of the bridge state under the key
// "auto:{labels}:{unix ms}", and answers with a PreflightResult whose fact sheet is the
// store's per-host index for the question and whose "storeKey" names the store for the
// later queries. Progress goes out as "v3a-preflight-progress" ("collect", "index").
//
// A coroutine on the runtime. It holds no lock while the collectors run; it takes the
// evidence-store map once for writing (every host filed under one hold) and once for
// reading (the index). Before filing, every sudo password the broker knows is scrubbed
// out of the entries. Failures: "No connected sessions", "All sessions failed to
// collect"; a session that fails is logged and left out.

#include "core/result.h"
#include "diag/preflight_types.h"
#include "diag/probe_execution.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace halvane::diag {

inline constexpr std::uint64_t kDeterministicIndexBudget = 60'000;
inline constexpr char kCollectingDetail[] = "서버 정보 수집 중...";
inline constexpr char kCollectedDetail[] = "{} 수집 완료";
inline constexpr char kIndexingDetail[] = "프롬프트 선별 중...";

// The JSON text of the PreflightResult, or the failure's text.
boost::asio::awaitable<core::Result<std::string>> run_deterministic_preflight(ProbeRun run, std::string question,
                                                                              std::vector<SessionTarget> sessions);

}  // namespace halvane::diag
