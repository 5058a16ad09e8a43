#pragma once
// Runs a probe plan on every target server at once under one deadline, answering from
// the probe cache where it can and otherwise through the bridge's preflight execution
// on each server's SSH session. At most four servers are worked on at a time, three
// probes per server, one of them heavy. A probe whose output says that permission was
// denied is retried once with non-interactive sudo, and only when the command is a
// known read-only diagnostic that the read-only analyser accepts and that reads no
// listed secret.
//
// execute_probe_plan never fails: a problem ends as a result with a failure status, a
// missing result or a log line. Results come back in the order they were recorded;
// probes still waiting or running at the deadline are cancelled and have none. It runs
// on the runtime and waits without blocking a thread; the states it is handed are kept
// alive by its tasks.

#include "diag/bridge_port.h"
#include "diag/preflight_types.h"
#include "diag/probe_cache.h"
#include "diag/probe_plan.h"
#include "remote/state.h"
#include "ssh/session.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::diag {

inline constexpr std::size_t kTruncateKeepBytes = 750;
inline constexpr std::size_t kTruncateWholeBytes = 1500;
inline constexpr std::uint64_t kSudoRetryLimitMs = 3000;
inline constexpr char kSudoRetrySuccessNote[] = "[sudo-retry] 원본: Permission denied → sudo 재시도 성공 (root 권한 기준 결과)";

struct ProbeRun {
  ssh::AppHandle app;
  std::shared_ptr<remote::SshState> ssh_state;
  std::shared_ptr<PreflightBridge> bridge;
};

boost::asio::awaitable<std::vector<ProbeResult>> execute_probe_plan(ProbeRun run, std::vector<PlannedProbe> plan,
                                                                    std::vector<SessionTarget> sessions,
                                                                    std::string progress_label, std::uint64_t budget_ms);

// Stable, by catalog tier (a key outside the catalog counts as tier 1).
void sort_probes_by_catalog(std::vector<PlannedProbe>& probes);

// Whole up to 1,500 bytes; else the first and last 750 (cut at character boundaries)
// around "...\n[truncated]\n...".
std::string truncate_middle(std::string_view text);

// Whether a denied probe's planned command may be retried as "sudo -n {command}".
bool sudo_retry_allowed(std::string_view command);

// SUDO_AUTH_REQUIRED, SUDO_NOT_ALLOWED, SUDO_REQUIRES_TTY, SUDO_TIMEOUT or
// SUDO_EXEC_FAILED for a retry's error text.
std::string_view sudo_failure_class(std::string_view error_text);

}  // namespace halvane::diag
