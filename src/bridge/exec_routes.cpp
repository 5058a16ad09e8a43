/*
 * Serves the two routes that run an agent's commands on open sessions: one command per request, or
 * a batch of up to eight jobs. A request passes the block switch, target lookup, the command gate
 * and, for risky commands, the operator's approval before it reaches the exec core; the outcome
 * then goes to the history and the reply. Approvals work through a prompt stored in the shared
 * state: the request waits on the prompt's channel while a separate call delivers the answer.
 * Batch jobs run in parallel across sessions but in order within one session, each under an outer
 * time limit that can abandon the run.
 */
#include "bridge/exec_routes.h"

#include "bridge/history.h"
#include "bridge/session_registry.h"
#include "core/log.h"
#include "core/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

namespace halvane::bridge {

namespace {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Limit in seconds handed to the exec core for a single command; that route sets no outer limit of
// its own.
constexpr std::uint64_t kExecLimitSecs = 30;
// Used when a job names no limit; a larger request is cut to the maximum below.
constexpr std::uint64_t kDefaultJobSecs = 10;
constexpr std::uint64_t kMaxJobSecs = 30;
// The refusal text for oversized batches spells this number out, so the two must change together.
constexpr std::size_t kMaxJobs = 8;
// Prefix of the group key for a job whose target failed to resolve. The job's index is appended,
// so such jobs never share a group.
constexpr char kUnresolvableGroup[] = "__unresolvable__";

// Whole milliseconds, rounded down: 1999 microseconds gives 1. A negative difference becomes 0,
// since the unsigned cast would turn it into a huge number.
std::uint64_t elapsed_ms_since(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Compact, single-line JSON. Remote output may hold bytes that are not UTF-8; the replace handler
// substitutes them, where the default handler would throw and lose the whole reply.
std::string json_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

BridgeReply refusal_reply(const RouteRefusal& r) { return BridgeReply::text(r.status, r.message); }

// The run of a bounded exec: a task of its own, so that the outer limit can end the
// wait at once even where the core takes a moment to notice its cancellation. The run
// keeps to a strand of its own, where its cancellation is emitted, and only while it
// still runs: a signal emitted into a task that has ended reaches freed state.
struct DetachedExec : std::enable_shared_from_this<DetachedExec> {
  // The channel buffers one message, so the run can report its end even when nobody is receiving
  // at that moment, for example after the outer limit has passed.
  explicit DetachedExec(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), done(ex, 1) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // on `strand` only
  bool finished = false;             // on `strand` only
  asio::experimental::concurrent_channel<void(error_code)> done;
  std::optional<core::Result<BridgeExecOutput>> result;  // written before `done` is sent

  // May be called from outside the strand: the check and the emit are posted there, so they cannot
  // interleave with the run's own steps. The captured pointer keeps the signal alive until the
  // post has run, even if the caller has already returned.
  void stop() {
    asio::post(strand, [self = shared_from_this()] {
      if (!self->finished) self->cancel.emit(asio::cancellation_type::terminal);
    });
  }
};

// Takes its arguments by value because it can outlive the request that started it, while the exec
// core needs its reference arguments alive until it completes. These copies live in the
// coroutine's frame.
asio::awaitable<void> drive_exec(BridgeContext context, OpenClawBridgeSessionMeta session, std::string command,
                                 std::uint64_t limit, std::shared_ptr<DetachedExec> run) {
  try {
    run->result = co_await bridge_exec_with_status(context, session, command, limit);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary error result, so the waiter is still woken instead of
    // sitting out its full limit.
    run->result = core::err(std::string(e.what()));
  }
  // Set with no suspension between here and the end of the coroutine, so a stop posted to the
  // strand sees either a run that is still suspended or one marked finished.
  run->finished = true;
  run->done.try_send(error_code{});
}

}  // namespace

// --- Approvals ------------------------------------------------------------------------

asio::awaitable<std::optional<RouteRefusal>> await_command_approval(const BridgeContext& context,
                                                                    const std::string& command,
                                                                    const std::string& reason,
                                                                    const OpenClawBridgeSessionMeta& session,
                                                                    Clock::duration wait) {
  // Returns nothing when approved, otherwise the refusal to send. The steps are ordered: register
  // the prompt, announce it, then wait for an answer, the time limit or cancellation of the
  // request.
  auto& state = *context.state;
  // The counter returns its old value, hence the added 1: from 41 the id is "oc-approve-42". The
  // history draws on the same counter, so approval ids need not be consecutive.
  const std::string request_id = fmt::format("oc-approve-{}", state.seq_counter->fetch_add(1) + 1);
  auto executor = co_await asio::this_coro::executor;
  auto prompt = std::make_shared<PendingPrompt>();
  prompt->kind = PendingPrompt::Kind::Approval;
  // Room for one answer lets a reply that arrives before the receive below has started wait in the
  // channel instead of being refused.
  prompt->approval = std::make_unique<PendingPrompt::ApprovalReply>(executor, std::size_t{1});
  {
    // Registered before the event goes out, so that even an immediate answer finds its prompt. The
    // inner scope drops the lock before the event is emitted.
    auto held = co_await state.pending_prompts->lock.lock();
    state.pending_prompts->value[request_id] = prompt;
  }
  // With no front end nobody could answer, so the request fails at once instead of waiting out the
  // limit. The entry is removed by hand because the hold does not exist yet.
  if (!context.events) {
    auto held = co_await state.pending_prompts->lock.lock();
    state.pending_prompts->value.erase(request_id);
    co_return RouteRefusal{500, "Failed to request command approval: no front end is attached"};
  }
  context.events->emit(kApprovalRequestEvent,
                       nlohmann::ordered_json{{"requestId", request_id},
                                      {"command", command},
                                      {"reason", reason.empty() ? std::string("Requires confirmation") : reason},
                                      {"instanceName", session.instance_name},
                                      {"connectedHost", session.connected_host}});

  PromptHold hold(executor, state.pending_prompts, request_id, prompt);
  // The receive is this coroutine's own operation, so a cancelled request ends it; the
  // timer only cancels the receive.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(executor, wait);
  // The handler shares ownership of the flag and the prompt, so it stays valid if it runs after
  // this coroutine has gone. The flag is set before the cancel, because the woken receive reads it
  // to tell a timeout from a closed channel.
  timer.async_wait([expired, prompt](error_code ec) {
    if (ec) return;
    *expired = true;
    prompt->approval->cancel();
  });
  // The tuple form returns a failure as a value, so timeout, closed channel and answer can be told
  // apart below.
  auto received = co_await prompt->approval->async_receive(asio::as_tuple(asio::use_awaitable));
  auto& [ec, approved] = received;
  timer.cancel();
  // A cancelled request also ends the receive with an error. It is checked first so that it leaves
  // as an exception and is not reported as a closed channel.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  hold.release();
  // Both conditions are needed: if an answer was received just as the timer fired, there is no
  // error and the answer counts.
  if (ec && expired->load()) {
    // Cleared before waiting for the lock, so an answer that arrives in that gap is told the
    // request is no longer active instead of being accepted and lost.
    prompt->active = false;
    auto held = co_await state.pending_prompts->lock.lock();
    state.pending_prompts->value.erase(request_id);
    co_return RouteRefusal{408, "Command approval timed out"};
  }
  if (ec) co_return RouteRefusal{410, "Command approval channel was closed"};
  if (!approved) co_return RouteRefusal{403, "Command approval was denied"};
  co_return std::nullopt;
}

// The answering half of the approval wait: it takes the prompt by its id and passes the decision
// through the prompt's channel. Success means the decision was handed over, not that the command
// has run.
asio::awaitable<core::Result<void>> resolve_openclaw_bridge_approval(OpenClawBridgeState& state,
                                                                     const std::string& request_id, bool approved) {
  std::shared_ptr<PendingPrompt> prompt = co_await state.take_pending_prompt(request_id);
  if (!prompt) co_return core::err("OpenClaw approval request not found");
  if (prompt->kind != PendingPrompt::Kind::Approval || !prompt->approval) {
    // The id belonged to a password prompt. Its channel is closed so that whoever waits for the
    // password is not left waiting for an answer.
    if (prompt->password) prompt->password->close();
    co_return core::err("OpenClaw prompt type mismatch for approval");
  }
  // The send fails when the channel is closed or its single slot still holds an unread answer, so
  // a second decision cannot replace the first.
  if (!prompt->active || !prompt->approval->try_send(error_code{}, approved))
    co_return core::err("OpenClaw approval request is no longer active");
  co_return core::Result<void>{};
}

// Both handlers read this switch once, near their start. Commands already past that check carry on
// when it is turned on.
void set_bridge_block_exec(OpenClawBridgeState& state, bool blocked) {
  state.block_exec->store(blocked);
  log::info(kBridgeLogTarget, "[openclaw-bridge] block_exec set to {}", blocked);
}

// --- Bounded runs -----------------------------------------------------------------------

asio::awaitable<BoundedExec> run_bounded_exec(const BridgeContext& context, const OpenClawBridgeSessionMeta& session,
                                              const std::string& command, std::uint64_t core_limit_secs,
                                              std::chrono::seconds outer) {
  // Starts the run as a separate task and waits for its end or the outer limit, whichever comes
  // first. On a timeout it asks the run to stop but does not wait for it, so remote work may
  // continue briefly after the return.
  auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<DetachedExec>(executor);
  const auto start = Clock::now();
  // The completion handler holds the run object, which keeps the cancellation signal alive for as
  // long as the task is bound to its slot.
  asio::co_spawn(run->strand, drive_exec(context, session, command, core_limit_secs, run),
                 asio::bind_cancellation_slot(run->cancel.slot(), [run](std::exception_ptr) {}));
  asio::steady_timer limit(executor, outer);
  BoundedExec out;
  try {
    // The first wait to finish cancels the other. Index 0 is the run's end and index 1 the timer;
    // with the tuple form, an error also counts as finishing.
    auto raced = co_await (run->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    out.timed_out = raced.index() == 1;
  } catch (...) {
    // The run is a task of its own and does not end with this coroutine, so each early exit has to
    // stop it explicitly.
    run->stop();
    throw;
  }
  // A cancelled request (its client went away) ends both waits without an error.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    run->stop();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  out.elapsed_ms = elapsed_ms_since(start);
  // `result` is read only once `done` has arrived: until then the run may still write it.
  if (out.timed_out || !run->result) {
    out.timed_out = true;
    run->stop();
    co_return out;
  }
  out.result = std::move(*run->result);
  co_return out;
}

// --- POST /exec -------------------------------------------------------------------------

namespace {

// Handles a single command. Malformed JSON gives 422, a blocked bridge 403 and a failed run 502; a
// command that ran but exited non-zero still counts as a success, and the reply does not carry its
// status.
asio::awaitable<BridgeReply> post_bridge_exec(const BridgeContext& context, BridgeRequest& request) {
  auto read = core::json::read_text<ExecRequest>(request.body);
  if (!read.ok()) co_return BridgeReply::text(422, kJsonShapePrefix + read.error());
  ExecRequest req = std::move(*read);
  auto& state = *context.state;

  // Prepared at full length because the gate needs it too. The log lines shorten this text and do
  // not print the command from the request directly.
  const std::string logged = co_await log_command_preview(*state.sudo_broker, req.command, req.command.size());
  // Tested before the target lookup and the approval, so a blocked bridge never asks the operator
  // about a command it would refuse anyway.
  if (state.block_exec->load()) {
    log::warn(kBridgeLogTarget, "[openclaw-bridge] exec BLOCKED (factsheet-only mode) target={} cmd={}",
              core::escape_control_chars(req.target), log_command_preview(logged, 120));
    co_return BridgeReply::text(403, kExecBlockedText);
  }
  auto resolved = co_await resolve_bridge_target(state, req.target);
  if (auto* failure = std::get_if<TargetFailure>(&resolved))
    co_return BridgeReply::text(static_cast<unsigned>(failure->status), failure->message);
  const OpenClawBridgeSessionMeta session = std::get<OpenClawBridgeSessionMeta>(std::move(resolved));

  auto gate = check_bridge_command(req.command, logged);
  if (auto* refusal = std::get_if<GateRefusal>(&gate)) co_return BridgeReply::text(refusal->status, refusal->message);
  const safety::CommandRisk risk = std::get<safety::CommandRisk>(gate);
  // The session is already resolved here because the approval prompt shows its name and host. The
  // elapsed time is measured from after this wait, so the operator's thinking time is not counted.
  if (risk.level == safety::kRiskConfirm) {
    auto refused = co_await await_command_approval(context, req.command, risk.reason, session);
    if (refused) co_return refusal_reply(*refused);
  }

  log::info(kBridgeLogTarget, "[openclaw-bridge] exec request target={} cmd={}", core::escape_control_chars(req.target),
            log_command_preview(logged, 160));
  const auto start = Clock::now();
  auto r = co_await bridge_exec_on_session(context, session, req.command, kExecLimitSecs);
  const std::uint64_t elapsed = elapsed_ms_since(start);

  BridgeHistoryEntry entry;
  entry.target = req.target;
  entry.session_id = session.session_id;
  entry.instance_name = session.instance_name;
  entry.connected_host = session.connected_host;
  entry.command = req.command;
  entry.elapsed_ms = elapsed;
  if (!r.ok()) {
    const std::string error = r.error();
    log::error(kBridgeLogTarget, "[openclaw-bridge] exec failed target={} session={} error={}",
               core::escape_control_chars(req.target), session.session_id, one_line_log_text(error));
    // Failed runs are recorded as well. Requests turned away earlier return before this point and
    // add no entry.
    entry.error = error;
    co_await append_bridge_history(*state.history, *state.seq_counter, entry);
    co_return BridgeReply::text(502, error);
  }
  const std::string output = std::move(*r);
  const std::string shown = trim_output_for_agent(output);
  log::info(kBridgeLogTarget, "[openclaw-bridge] exec ok target={} session={} output_len={}",
            core::escape_control_chars(req.target), session.session_id, output.size());
  // The history gets the full output, while the agent's reply carries the trimmed text.
  entry.stdout_text = output;
  co_await append_bridge_history(*state.history, *state.seq_counter, entry);

  nlohmann::ordered_json j;
  j["sessionId"] = session.session_id;
  j["instanceName"] = session.instance_name;
  j["connectedHost"] = session.connected_host;
  j["stdout"] = shown;
  co_return BridgeReply::json(json_text(j));
}

// --- POST /multi-exec -------------------------------------------------------------------

struct JobResult {
  // Starts as an error, so the early exits of a job only need to fill in the message. A job that
  // never ran keeps 0 elapsed milliseconds and no exit code.
  std::string status = "error";
  std::optional<std::uint32_t> exit_code;
  std::uint64_t elapsed_ms = 0;
  std::string stdout_text;
  std::optional<std::string> error;
};

// Three vectors matched by index: job, resolved session and result. They reach full size before
// any group starts and are not resized afterwards, so references into them hold; each index
// belongs to one group, so no two groups write the same result.
struct Batch {
  std::vector<MultiExecJob> jobs;
  std::vector<std::optional<OpenClawBridgeSessionMeta>> sessions;
  std::vector<JobResult> results;
};

// Takes one job through gate, approval, bounded run and history, leaving the outcome in its result
// slot. A refusal or timeout fails this job only, and the rest of the batch goes on.
asio::awaitable<void> run_one_job(const BridgeContext& context, Batch& batch, std::size_t index) {
  const MultiExecJob& job = batch.jobs[index];
  JobResult& result = batch.results[index];
  if (!batch.sessions[index]) {
    result.error = fmt::format("target '{}' not found in active sessions", job.target);
    co_return;
  }
  const OpenClawBridgeSessionMeta& session = *batch.sessions[index];
  const std::string logged =
      co_await log_command_preview(*context.state->sudo_broker, job.command, job.command.size());
  auto gate = check_bridge_command(job.command, logged);
  if (auto* refusal = std::get_if<GateRefusal>(&gate)) {
    result.error = refusal->message;
    co_return;
  }
  const safety::CommandRisk risk = std::get<safety::CommandRisk>(gate);
  if (risk.level == safety::kRiskConfirm) {
    // Jobs of one session run in turn, so waiting for the operator here also delays the later jobs
    // of that session, but not other groups.
    auto refused = co_await await_command_approval(context, job.command, risk.reason, session);
    if (refused) {
      result.error = refused->message;
      co_return;
    }
  }

  // No value gives 10 seconds, and 45 is cut to 30.
  const std::uint64_t t = std::min(job.timeout_sec.value_or(kDefaultJobSecs), kMaxJobSecs);
  // The core gets one second less, so it can normally report its own timeout first: 10 gives 9.
  // The floor is 5, so for a job limit of 3 the core gets 5 and the outer limit ends the wait. The
  // zero test keeps the unsigned subtraction from wrapping.
  const std::uint64_t core_limit = std::max<std::uint64_t>(t > 0 ? t - 1 : 0, 5);
  auto run = co_await run_bounded_exec(context, session, job.command, core_limit, std::chrono::seconds(t));

  BridgeHistoryEntry entry;
  entry.target = job.target;
  entry.session_id = session.session_id;
  entry.instance_name = session.instance_name;
  entry.connected_host = session.connected_host;
  entry.command = job.command;
  entry.elapsed_ms = run.elapsed_ms;
  result.elapsed_ms = run.elapsed_ms;
  if (run.timed_out) {
    entry.error = fmt::format("timed out after {}s", t);
    result.status = "timeout";
    result.error = fmt::format("command timed out after {}s", t);
  } else if (!run.result.ok()) {
    entry.error = run.result.error();
    result.error = run.result.error();
  } else {
    entry.stdout_text = run.result->text;
    result.status = "ok";
    // Stays empty when the method that ran the command reports no status, as with access-gated
    // shells, so "ok" can come with a null exit code.
    result.exit_code = run.result->exit_status;
    result.stdout_text = trim_output_for_agent(run.result->text);
  }
  auto& state = *context.state;
  co_await append_bridge_history(*state.history, *state.seq_counter, entry);
}

// Owns its context, its indices and a share of the batch, so the references passed to each job
// stay valid across suspensions. Jobs run one after another in request order; an exception ends
// the group and skips its remaining jobs.
asio::awaitable<void> run_job_group(BridgeContext context, std::shared_ptr<Batch> batch,
                                    std::vector<std::size_t> indices) {
  for (std::size_t index : indices) co_await run_one_job(context, *batch, index);
}

asio::awaitable<BridgeReply> post_bridge_multi_exec(const BridgeContext& context, BridgeRequest& request) {
  auto read = core::json::read_text<MultiExecRequest>(request.body);
  if (!read.ok()) co_return BridgeReply::text(422, kJsonShapePrefix + read.error());
  auto batch = std::make_shared<Batch>();
  batch->jobs = std::move(read->jobs);
  auto& state = *context.state;
  const std::size_t count = batch->jobs.size();

  if (state.block_exec->load()) {
    log::warn(kBridgeLogTarget, "[openclaw-bridge] multi-exec BLOCKED (factsheet-only mode) {} jobs", count);
    co_return BridgeReply::text(403, kExecBlockedText);
  }
  if (count == 0) co_return BridgeReply::text(400, "jobs must not be empty");
  // An oversized batch is refused whole, before any job has run, not cut to the first eight.
  if (count > kMaxJobs) co_return BridgeReply::text(400, "maximum 8 jobs per batch");
  log::info(kBridgeLogTarget, "[openclaw-bridge] multi-exec request: {} jobs", count);

  batch->sessions.resize(count);
  batch->results.resize(count);
  // Groups keep the order of first appearance. Jobs on sessions S1, S2, S1 give S1 with jobs 0 and
  // 2, and S2 with job 1. The key is the session id, so different target names for one session
  // still share a group.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < count; ++i) {
    auto resolved = co_await resolve_bridge_target(state, batch->jobs[i].target);
    std::string key;
    if (auto* failure = std::get_if<TargetFailure>(&resolved)) {
      log::warn(kBridgeLogTarget, "[openclaw-bridge] multi-exec: cannot resolve target={}: {}",
                core::escape_control_chars(batch->jobs[i].target), core::escape_control_chars(failure->message));
      // An unresolved target does not fail the batch: its session stays empty and the job reports
      // the error itself.
      key = kUnresolvableGroup + std::to_string(i);
    } else {
      batch->sessions[i] = std::get<OpenClawBridgeSessionMeta>(std::move(resolved));
      key = batch->sessions[i]->session_id;
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.emplace_back(key, std::vector<std::size_t>{i});
    } else {
      it->second.push_back(i);
    }
  }

  auto executor = co_await asio::this_coro::executor;
  using GroupOp = decltype(asio::co_spawn(executor, run_job_group(context, batch, {}), asio::deferred));
  std::vector<GroupOp> ops;
  // Deferred operations do not start when created; the groups begin together once the parallel
  // group is awaited.
  for (auto& g : groups) ops.push_back(asio::co_spawn(executor, run_job_group(context, batch, g.second), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // Waits for every group even if one throws, so no group is cancelled because of another's
  // failure.
  auto finished = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // The second element holds one exception slot per group, in group order. The first one set is
  // rethrown and replaces the whole reply, though jobs already completed remain in the history.
  for (const std::exception_ptr& e : std::get<1>(finished))
    if (e) std::rethrow_exception(e);

  std::size_t ok = 0, timeout = 0, error = 0;
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  // Results follow the request's order, whichever group finished first. Absent labels, exit codes
  // and errors are written as null, so each entry has the same keys.
  for (std::size_t i = 0; i < count; ++i) {
    const JobResult& r = batch->results[i];
    if (r.status == "ok") {
      ++ok;
    } else if (r.status == "timeout") {
      ++timeout;
    } else {
      ++error;
    }
    nlohmann::ordered_json j;
    j["target"] = batch->jobs[i].target;
    j["label"] = batch->jobs[i].label ? nlohmann::ordered_json(*batch->jobs[i].label) : nlohmann::ordered_json();
    j["status"] = r.status;
    j["exitCode"] = r.exit_code ? nlohmann::ordered_json(*r.exit_code) : nlohmann::ordered_json();
    j["elapsedMs"] = r.elapsed_ms;
    j["stdout"] = r.stdout_text;
    j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json();
    results.push_back(std::move(j));
  }
  log::info(kBridgeLogTarget, "[openclaw-bridge] multi-exec done: ok={} timeout={} error={}", ok, timeout, error);
  nlohmann::ordered_json body;
  // The batch is not empty here, so zero successes cannot match the count. Three of three gives
  // "ok", one of three "partial", and none "error", even if every job timed out.
  body["status"] = ok == count ? "ok" : ok > 0 ? "partial" : "error";
  body["results"] = std::move(results);
  body["summary"] = nlohmann::ordered_json{{"ok", ok}, {"timeout", timeout}, {"error", error}};
  co_return BridgeReply::json(json_text(body));
}

}  // namespace

// Shared construction for POST routes with a JSON body: both the lock layer and the JSON flag are
// switched on, and the caller supplies only path, handler and body shape.
BridgeRoute terminal_post_route(std::string path, BridgeHandler handler, BodyTextShape shape) {
  BridgeRoute r;
  r.method = http::verb::post;
  r.path = std::move(path);
  r.lock_layer = true;
  r.json_body = true;
  r.text_shape = std::move(shape);
  r.handler = std::move(handler);
  return r;
}

std::vector<BridgeRoute> bridge_exec_routes() {
  std::vector<BridgeRoute> routes;
  // The shape's record type must match the type the handler parses, so change both together.
  routes.push_back(terminal_post_route("/exec", post_bridge_exec, record_body_shape<ExecRequest>()));
  routes.push_back(terminal_post_route("/multi-exec", post_bridge_multi_exec, record_body_shape<MultiExecRequest>()));
  return routes;
}

}  // namespace halvane::bridge
