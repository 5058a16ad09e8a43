/*
 * Binds the diagnostics command names to coroutines that connect the front end with the pipelines.
 * A handler reads its arguments first, then fetches shared state, then awaits one pipeline or
 * store operation and turns the outcome into an Answer. Bad arguments are therefore reported
 * before a missing bridge. Handlers that probe servers build a ProbeRun, while those that only
 * touch collected evidence need just the bridge. Failures leave as exceptions: an error held in a
 * Result is rethrown as CommandError with its text unchanged.
 */
#include "diag/commands.h"

#include "diag/bridge_port.h"
#include "diag/command_args.h"
#include "diag/deterministic_preflight.h"
#include "diag/evidence_queries.h"
#include "diag/evidence_store.h"
#include "diag/supplementary_preflight.h"
#include "diag/think_preflight.h"
#include "diag/v3a_preflight.h"
#include "diag/v3c_analysis.h"

#include <nlohmann/json.hpp>

namespace halvane::diag {

namespace {

using boost::asio::awaitable;
using ipc::Answer;
using ipc::CommandContext;
using ipc::CommandError;

// Builds the bundle that the probing pipelines carry by value. The app handle holds plain pointers
// to the runtime and the event sink, so both must outlive the run. The SSH state and the bridge
// come from the shared registry.
ProbeRun probe_run_of(CommandContext& c) {
  ProbeRun run;
  run.app = ssh::AppHandle{&c.runtime(), &c.events()};
  run.ssh_state = c.shared_state<remote::SshState>();
  run.bridge = c.shared_state<PreflightBridge>();
  // Both pieces are required, and one message covers the absence of either. Throwing here ends the
  // command before any server is contacted.
  if (!run.ssh_state || !run.bridge) throw CommandError("diagnostics are unavailable: the bridge is not running");
  return run;
}

awaitable<Answer> run_v3c_analysis_command(CommandContext& c) {
  PreflightArgs args = read_preflight_args(c.args());
  ProbeRun run = probe_run_of(c);
  auto analysis = run_v3c_analysis(std::move(run), std::move(args.question), std::move(args.sessions),
                                   default_v3c_deps());
  core::Result<nlohmann::ordered_json> answer = co_await std::move(analysis);
  if (!answer) throw CommandError(answer.error());
  // Uses the same dump settings as json_text below, so a change to one belongs in the other too.
  co_return Answer::raw(answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

awaitable<Answer> run_v3a_preflight_command(CommandContext& c) {
  PreflightArgs args = read_preflight_args(c.args());
  ProbeRun run = probe_run_of(c);
  auto preflight = run_v3a_preflight(std::move(run), std::move(args.question), std::move(args.sessions),
                                     default_v3c_deps());
  core::Result<PreflightResult> result = co_await std::move(preflight);
  if (!result) throw CommandError(result.error());
  // preflight_result_json already yields JSON text, so it goes out raw. Answer::json would take a
  // JSON value instead.
  co_return Answer::raw(preflight_result_json(std::move(*result)));
}

// The body behind both think commands, which differ only in the mode passed in. The mode is taken
// by value because a coroutine outlives the call expression: a reference to the caller's temporary
// would dangle once the coroutine is suspended.
awaitable<Answer> run_think_command(CommandContext& c, ThinkModeConfig mode) {
  PreflightArgs args = read_preflight_args(c.args());
  ProbeRun run = probe_run_of(c);
  auto pipeline = run_think_pipeline(std::move(run), std::move(args.question), std::move(args.sessions),
                                     std::move(mode), default_v3c_deps());
  core::Result<PreflightResult> result = co_await std::move(pipeline);
  if (!result) throw CommandError(result.error());
  co_return Answer::raw(preflight_result_json(std::move(*result)));
}

// Not a coroutine itself: it hands on the awaitable of run_think_command, so the mode is built at
// the call and not when the task is awaited.
awaitable<Answer> run_think_preflight_command(CommandContext& c) { return run_think_command(c, think_mode_config()); }

awaitable<Answer> run_think_r_preflight_command(CommandContext& c) {
  return run_think_command(c, think_r_mode_config());
}

awaitable<Answer> run_deterministic_preflight_command(CommandContext& c) {
  PreflightArgs args = read_preflight_args(c.args());
  ProbeRun run = probe_run_of(c);
  auto preflight = run_deterministic_preflight(std::move(run), std::move(args.question), std::move(args.sessions));
  core::Result<std::string> answer = co_await std::move(preflight);
  if (!answer) throw CommandError(answer.error());
  // This pipeline has already serialized its result, so the string is moved out as it is.
  co_return Answer::raw(std::move(*answer));
}

// The counterpart of probe_run_of for commands that work on stored evidence, which can run without
// SSH state. The caller must keep the returned pointer in a local until its await has finished,
// because the operations receive the bridge by reference.
std::shared_ptr<PreflightBridge> bridge_of(CommandContext& c) {
  auto bridge = c.shared_state<PreflightBridge>();
  if (!bridge) throw CommandError("diagnostics are unavailable: the bridge is not running");
  return bridge;
}

// Compact output with non-ASCII text kept as UTF-8. The replace handler matters because evidence
// comes from servers and may hold broken bytes: a stray 0xFF becomes U+FFFD, where the default
// handler would throw and lose the whole answer.
std::string json_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

awaitable<Answer> run_supplementary_preflight_command(CommandContext& c) {
  SupplementaryPreflightArgs args = read_supplementary_preflight_args(c.args());
  ProbeRun run = probe_run_of(c);
  auto pipeline = run_supplementary_pipeline(std::move(run), std::move(args), default_v3c_deps());
  core::Result<PreflightResult> result = co_await std::move(pipeline);
  if (!result) throw CommandError(result.error());
  co_return Answer::raw(preflight_result_json(std::move(*result)));
}

awaitable<Answer> ingest_supplementary_evidence_command(CommandContext& c) {
  EvidenceIngestArgs args = read_evidence_ingest_args(c.args());
  auto bridge = bridge_of(c);
  // The values are matched by position, and six strings stand in a row. Swapping two of them, such
  // as host and section, would still compile and file the evidence wrongly.
  SupplementaryEvidence e{std::move(args.storeKey), std::move(args.host),    std::move(args.section),
                          std::move(args.cmdId),    std::move(args.command), std::move(args.stdout_text),
                          args.round};
  auto ingest = ingest_supplementary_evidence(*bridge, std::move(e));
  const std::size_t total = co_await std::move(ingest);
  // The ingest yields a plain count, not a Result, so there is no error branch. The answer is a
  // bare JSON number such as 42, not an object.
  co_return Answer::json(nlohmann::json(total));
}

awaitable<Answer> query_evidence_store_command(CommandContext& c) {
  EvidenceQueryArgs args = read_evidence_query_args(c.args());
  auto bridge = bridge_of(c);
  auto query = query_evidence_store(*bridge, std::move(args));
  core::Result<nlohmann::ordered_json> answer = co_await std::move(query);
  if (!answer) throw CommandError(answer.error());
  co_return Answer::raw(json_text(*answer));
}

awaitable<Answer> query_evidence_store_per_host_command(CommandContext& c) {
  PerHostEvidenceQueryArgs args = read_per_host_evidence_query_args(c.args());
  auto bridge = bridge_of(c);
  auto query = query_evidence_store_per_host(*bridge, std::move(args));
  core::Result<nlohmann::ordered_json> answer = co_await std::move(query);
  if (!answer) throw CommandError(answer.error());
  co_return Answer::raw(json_text(*answer));
}

awaitable<Answer> check_evidence_coverage_command(CommandContext& c) {
  EvidenceCoverageArgs args = read_evidence_coverage_args(c.args());
  auto bridge = bridge_of(c);
  auto check = check_evidence_coverage(*bridge, std::move(args));
  // Coverage also comes back without a Result, so whatever JSON it yields is the answer.
  nlohmann::ordered_json gaps = co_await std::move(check);
  co_return Answer::raw(json_text(gaps));
}

}  // namespace

// The strings are the names the front end sends, so renaming one breaks its callers, while the
// handler functions can be renamed freely.
void register_diag_commands(ipc::CommandTable& table) {
  table.add_task("run_v3a_preflight", run_v3a_preflight_command);
  table.add_task("run_think_preflight", run_think_preflight_command);
  table.add_task("run_think_r_preflight", run_think_r_preflight_command);
  table.add_task("run_v3c_analysis", run_v3c_analysis_command);
  table.add_task("run_deterministic_preflight", run_deterministic_preflight_command);
  table.add_task("run_supplementary_preflight", run_supplementary_preflight_command);
  table.add_task("ingest_supplementary_evidence", ingest_supplementary_evidence_command);
  table.add_task("query_evidence_store", query_evidence_store_command);
  table.add_task("query_evidence_store_per_host", query_evidence_store_per_host_command);
  table.add_task("check_evidence_coverage", check_evidence_coverage_command);
}

}  // namespace halvane::diag
