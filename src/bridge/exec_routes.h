#pragma once
// The bridge routes through which an agent runs shell commands on the operator's open
// terminal sessions, POST /exec (one command) and POST /multi-exec (up to eight jobs,
// one group per session, the groups at the same time and each group's jobs in order),
// and the operator's two switches over them: the approval of a command the gate rates
// "confirm" ("openclaw-bridge-approval-request", answered by
// resolve_openclaw_bridge_approval) and the factsheet-only flag (set_bridge_block_exec).
//
// Every command passes the command gate (command_gate.h), runs through the execution
// core and leaves a history entry before the answer is written. An approval wait holds
// no lock and lasts at most 300 seconds; a request whose client goes away while it
// waits is cancelled and its prompt stays in `pending_prompts`, marked inactive, so a
// later answer fails "OpenClaw approval request is no longer active".
//
// Handlers are coroutines on the connection's strand; the jobs of one batch run as
// tasks on that strand too.

#include "bridge/command_gate.h"
#include "bridge/exec_core.h"
#include "bridge/server.h"
#include "bridge/state.h"
#include "core/json/record.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvane::bridge {

inline constexpr char kApprovalRequestEvent[] = "openclaw-bridge-approval-request";
inline constexpr std::chrono::seconds kApprovalWait{300};
inline constexpr char kExecBlockedText[] =
    "LIVE_SSH_DISABLED_USE_NEED_MORE_DATA: FactSheet data is already provided. Do not call SSH directly. Use "
    "[NEED_MORE_DATA] to request additional data.";

struct ExecRequest {
  std::string target;
  std::string command;
};

struct MultiExecJob {
  std::string target;
  std::optional<std::string> label;
  std::optional<std::uint64_t> timeout_sec;
  std::string command;
};

struct MultiExecRequest {
  std::vector<MultiExecJob> jobs;
  // Accepted; every job runs whatever happens to the others.
  std::optional<bool> continue_on_error;
};

// A refusal of a route or of one step: the HTTP status and the plain-text message.
struct RouteRefusal {
  unsigned status = 0;
  std::string message;
};

// Asks the operator to approve `command` on `session` and waits up to `wait`. None:
// approved. Otherwise 500 "Failed to request command approval: {}", 408 "Command
// approval timed out", 403 "Command approval was denied" or 410 "Command approval
// channel was closed". Throws operation_aborted when the request is cancelled.
asio::awaitable<std::optional<RouteRefusal>> await_command_approval(const BridgeContext& context,
                                                                    const std::string& command,
                                                                    const std::string& reason,
                                                                    const OpenClawBridgeSessionMeta& session,
                                                                    std::chrono::steady_clock::duration wait = kApprovalWait);

// Removes the prompt whatever its kind: "OpenClaw approval request not found",
// "OpenClaw prompt type mismatch for approval" (a password prompt, which ends as
// closed), "OpenClaw approval request is no longer active".
asio::awaitable<core::Result<void>> resolve_openclaw_bridge_approval(OpenClawBridgeState& state,
                                                                     const std::string& request_id, bool approved);

// Logs "[openclaw-bridge] block_exec set to {}" and stores the flag.
void set_bridge_block_exec(OpenClawBridgeState& state, bool blocked);

// One run through the execution core (its own limit `core_limit_secs`) bounded from
// outside by `outer`: when `outer` passes first the run is cancelled and `timed_out`
// set. `elapsed_ms` runs from the start to the end of the run or of the outer limit.
struct BoundedExec {
  bool timed_out = false;
  core::Result<BridgeExecOutput> result = core::err("not run");
  std::uint64_t elapsed_ms = 0;
};
asio::awaitable<BoundedExec> run_bounded_exec(const BridgeContext& context, const OpenClawBridgeSessionMeta& session,
                                              const std::string& command, std::uint64_t core_limit_secs,
                                              std::chrono::seconds outer);

// A POST route with a JSON body behind the lock layer.
BridgeRoute terminal_post_route(std::string path, BridgeHandler handler, BodyTextShape shape);

// POST /exec and POST /multi-exec, behind the lock layer.
std::vector<BridgeRoute> bridge_exec_routes();

// A strict reader of a route's body record as the server's text shape check.
template <class R>
BodyTextShape record_body_shape() {
  return [](std::string_view body) -> std::optional<std::string> {
    auto r = core::json::read_text<R>(body);
    if (r.ok()) return std::nullopt;
    return r.error();
  };
}

}  // namespace halvane::bridge

namespace halvane::core::json {

template <>
struct Record<bridge::ExecRequest> {
  using R = bridge::ExecRequest;
  static constexpr std::string_view name = "ExecRequest";
  static constexpr auto fields = std::tuple{required("target", &R::target), required("command", &R::command)};
};

template <>
struct Record<bridge::MultiExecJob> {
  using R = bridge::MultiExecJob;
  static constexpr std::string_view name = "MultiExecJob";
  static constexpr auto fields = std::tuple{required("target", &R::target), defaulted("label", &R::label),
                                            defaulted("timeoutSec", &R::timeout_sec),
                                            required("command", &R::command)};
};

template <>
struct Record<bridge::MultiExecRequest> {
  using R = bridge::MultiExecRequest;
  static constexpr std::string_view name = "MultiExecRequest";
  static constexpr auto fields =
      std::tuple{required("jobs", &R::jobs), defaulted("continueOnError", &R::continue_on_error)};
};

}  // namespace halvane::core::json
