/*
 * Runs a command or a connection probe on many hosts at once and gathers one record per host, in
 * the order of the host ids. Each host gets a coroutine that first takes an exec permit from the
 * pool; its completion handler stores the record in a slot of a shared join, and the last one
 * wakes the waiter. A command run starts a further task for the exec itself and races it against a
 * guard timer. Failures end up as records of their host, not as an error of the batch, and the
 * JSON functions render the finished records.
 */
#include "remote/batch.h"

#include "core/json/writer.h"
#include "core/white_space.h"
#include "ssh/exec.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

namespace halvane::remote {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Capacity 1: the one completion is buffered when nobody waits any more.
using DoneSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The exec layer turns its limits into steady-clock deadlines in nanoseconds; a limit
// near the top of the u64 argument range would overflow there. Ten years is no limit
// in practice and stays representable.
constexpr std::uint64_t kExecLimitCeilingSecs = 10ull * 365 * 24 * 3600;

std::uint64_t ms_since(Clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// The exception must be non-null. It is rethrown to recover its type, and system_error is caught
// before its base std::exception so that a cancellation can be told from a failure.
std::string describe_ended_task(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() == asio::error::operation_aborted) return "task was cancelled";
    return fmt::format("task failed: {}", x.what());
  } catch (const std::exception& x) {
    return fmt::format("task failed: {}", x.what());
  } catch (...) {
    return "task failed with an unknown exception";
  }
}

void write_optional_text(core::json::CompactWriter& w, const std::optional<std::string>& text) {
  if (text) w.string(*text);
  else w.null();
}

void write_host_result(core::json::CompactWriter& w, const AnsibleHostResult& r) {
  // The 8 is the number of keys written below and is given to both ends of the object, so a new
  // key has to change both. host_result_payload builds the same keys in the same order for the
  // event; keep the two in step.
  w.begin_object(8);
  w.plain_key("host_id", true);
  w.string(r.host_id);
  w.plain_key("status", false);
  w.string(r.status);
  w.plain_key("exit_code", false);
  if (r.exit_code) w.integer(*r.exit_code);
  else w.null();
  w.plain_key("stdout", false);
  w.string(r.stdout_text);
  w.plain_key("stderr", false);
  w.string(r.stderr_text);
  w.plain_key("duration_ms", false);
  w.integer(r.duration_ms);
  w.plain_key("error", false);
  write_optional_text(w, r.error);
  w.plain_key("truncated", false);
  w.boolean(r.truncated);
  w.end_object(8);
}

// The longest prefix of `text` of at most `n` bytes that ends on a character boundary.
std::size_t utf8_cut(std::string_view text, std::size_t n) {
  // Returning here also keeps text[n] below in range. For the bytes 61 C3 A9 and n = 2, text[2] is
  // a continuation byte, so n drops to 1, where C3 starts a character, and only the first byte is
  // kept.
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// ---- the join of one batch's tasks ----

template <class R>
struct BatchJoin {
  BatchJoin(asio::any_io_executor executor, std::size_t count)
      : records(count), remaining(count), done(executor, 1) {}
  // Sized once up front and never resized while tasks run: each task writes only its own slot, so
  // no lock is needed.
  std::vector<R> records;
  std::atomic<std::size_t> remaining;
  DoneSignal done;
};

// Starts `task` as a task of its own; its record (or the abnormal one) goes to slot
// `index`. The last task to end wakes the waiter; the atomic count orders every slot's
// write before that wake-up.
template <class R>
void spawn_into(const std::shared_ptr<BatchJoin<R>>& join, const asio::any_io_executor& executor,
                std::size_t index, asio::awaitable<R> task, R (*abnormal)(const std::string&)) {
  asio::co_spawn(executor, std::move(task), [join, index, abnormal](std::exception_ptr e, R record) {
    // When the task threw, `record` is just a default-constructed R and is ignored. The abnormal
    // record does not know its host; only the slot index still ties it to one.
    join->records[index] = e ? abnormal(describe_ended_task(e)) : std::move(record);
    // fetch_sub returns the value before the subtraction, so 1 marks the last task.
    if (join->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
      join->done.try_send(boost::system::error_code{});
  });
}

template <class R>
asio::awaitable<void> wait_all(BatchJoin<R>& join) {
  // With no tasks nobody would ever send the signal, and the wait below would not end.
  if (join.records.empty()) co_return;
  co_await join.done.async_receive(asio::as_tuple(asio::use_awaitable));
}

// ---- one run, raced against its guard ----

// The exec operation of one run, as a task of its own, so that the host's task can
// stop waiting for it when the guard expires. The exec layer's waits do not take
// cancellation, so an abandoned run is left to end on its own limits, which close its
// channel; it owns everything it uses.
struct ExecJob {
  explicit ExecJob(asio::any_io_executor executor) : done(executor, 1) {}
  ssh::ConnectionHandle handle;
  std::string line;
  std::optional<std::string> input;
  std::uint64_t after_accept_secs = 0;
  // Either `result` or `failure` is set by the time `done` is signalled. Until then the job's task
  // may still be writing them, so a waiter that gave up must not read either.
  std::optional<ssh::ExecResult> result;
  std::exception_ptr failure;
  DoneSignal done;
};

asio::awaitable<void> run_exec_job(std::shared_ptr<ExecJob> job) {
  try {
    // What counts is that input is present, not that it has content: an empty string still goes
    // the stdin way.
    if (job->input) {
      ssh::ExecResult r = co_await ssh::exec_with_stdin(job->handle, job->line, *job->input, kBatchInitialLimitSecs,
                                                        job->after_accept_secs);
      job->result.emplace(std::move(r));
    } else {
      ssh::ExecResult r =
          co_await ssh::exec_with_pty(job->handle, job->line, kBatchInitialLimitSecs, job->after_accept_secs, false);
      job->result.emplace(std::move(r));
    }
  } catch (...) {
    // Kept for the waiter instead of leaving the coroutine: an escaping exception would skip the
    // signal below, and a run without a guard would then wait forever.
    job->failure = std::current_exception();
  }
  // Dropped before the signal, so that whoever still holds the job does not keep the connection
  // handle through it.
  job->handle.reset();
  // try_send does not wait for a receiver, so an abandoned job can still finish.
  job->done.try_send(boost::system::error_code{});
}

// The guard's limit, or none when the time limit plus the grace cannot be represented
// as a steady-clock deadline.
std::optional<Clock::duration> guard_limit(std::uint64_t timeout_secs) {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now()).count();
  const std::uint64_t room = left > 0 ? static_cast<std::uint64_t>(left) : 0;
  // The first test keeps the subtraction from wrapping: the largest u64 is beyond the room and
  // answers none at once. Past both tests, time limit plus grace is less than the room, so neither
  // the sum nor the cast below can overflow.
  if (timeout_secs >= room || room - timeout_secs <= kBatchGuardGraceSecs) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(timeout_secs + kBatchGuardGraceSecs));
}

// Drops the exit code and all output, so a record failed this way carries only its error text. The
// status is set to failed here; a caller that wants another one must assign it afterwards.
void set_failed(AnsibleHostResult& record, std::string error) {
  record.status = kStatusFailed;
  record.exit_code.reset();
  record.stdout_text.clear();
  record.stderr_text.clear();
  record.error = std::move(error);
}

}  // namespace

std::string test_results_json(const std::vector<AnsibleTestResult>& results) {
  std::string out;
  core::json::CompactWriter w(out);
  w.begin_array(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    w.element(i == 0);
    w.begin_object(4);
    w.plain_key("host_id", true);
    w.string(r.host_id);
    w.plain_key("connected", false);
    w.boolean(r.connected);
    w.plain_key("latency_ms", false);
    w.integer(r.latency_ms);
    w.plain_key("error", false);
    write_optional_text(w, r.error);
    w.end_object(4);
  }
  w.end_array(results.size());
  return out;
}

std::string batch_result_json(const AnsibleBatchResult& batch) {
  std::size_t output = 0;
  for (const auto& r : batch.results) output += r.stdout_text.size() + r.stderr_text.size();
  std::string out;
  // Room for the output and its escapes (line ends, mostly) without regrowing.
  out.reserve(256 + output + output / 4 + batch.command.size() + batch.results.size() * 160);
  core::json::CompactWriter w(out);
  w.begin_object(5);
  w.plain_key("run_id", true);
  w.string(batch.run_id);
  w.plain_key("command", false);
  w.string(batch.command);
  w.plain_key("started_at", false);
  w.string(batch.started_at);
  w.plain_key("completed_at", false);
  w.string(batch.completed_at);
  w.plain_key("results", false);
  w.begin_array(batch.results.size());
  for (std::size_t i = 0; i < batch.results.size(); ++i) {
    w.element(i == 0);
    write_host_result(w, batch.results[i]);
  }
  w.end_array(batch.results.size());
  w.end_object(5);
  return out;
}

// ordered_json keeps the order of insertion. Absent values are written as null rather than left
// out, so a listener finds every key. The strings are copied, because the record is still to be
// returned after the event.
nlohmann::ordered_json host_result_payload(const AnsibleHostResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["host_id"] = r.host_id;
  o["status"] = r.status;
  o["exit_code"] = r.exit_code ? nlohmann::ordered_json(*r.exit_code) : nlohmann::ordered_json(nullptr);
  o["stdout"] = r.stdout_text;
  o["stderr"] = r.stderr_text;
  o["duration_ms"] = r.duration_ms;
  o["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  o["truncated"] = r.truncated;
  return o;
}

void cut_host_output(AnsibleHostResult& record, std::size_t limit) {
  std::string& out = record.stdout_text;
  std::string& err = record.stderr_text;
  if (out.size() + err.size() <= limit) return;
  // Stderr gets up to half at first, stdout what that leaves, and stderr then takes whatever
  // stdout did not use. With a limit of 100, stdout of 30 and stderr of 200, the shares go 50, 30,
  // 70; with 200 each they are 50 and 50.
  std::size_t err_share = std::min(err.size(), limit / 2);
  const std::size_t out_share = std::min(out.size(), limit - err_share);
  err_share = std::min(err.size(), limit - out_share);
  // Cutting on a character boundary can only shorten a share, so the total may end slightly below
  // the limit but not above it.
  out.resize(utf8_cut(out, out_share));
  err.resize(utf8_cut(err, err_share));
  // resize alone keeps the old capacity, and the records of all hosts stay in memory until the
  // batch ends.
  out.shrink_to_fit();
  err.shrink_to_fit();
  record.truncated = true;
}

// Stands in for a task that ended by exception, when only the reason is at hand; hence the fixed
// host id and the zero duration.
AnsibleHostResult abnormal_host_result(const std::string& why) {
  AnsibleHostResult r;
  r.host_id = "unknown";
  r.status = kStatusFailed;
  r.duration_ms = 0;
  r.error = fmt::format(kTaskJoinErrorText, why);
  return r;
}

AnsibleTestResult abnormal_test_result(const std::string& why) {
  AnsibleTestResult r;
  r.host_id = "unknown";
  r.connected = false;
  r.latency_ms = 0;
  r.error = fmt::format(kTaskJoinErrorText, why);
  return r;
}

asio::awaitable<AnsibleTestResult> ansible_ping_host(std::string host_id, std::shared_ptr<ssh::AnsiblePool> pool) {
  // Held until this coroutine ends. The clock starts after it, so queueing for a permit does not
  // count as latency, while the pool lookup does.
  auto permit = co_await ssh::ansible_pool_acquire_exec(*pool);
  const auto started = Clock::now();
  AnsibleTestResult record;
  record.host_id = host_id;
  auto looked_up = co_await ssh::ansible_pool_get(*pool, host_id);
  if (!looked_up) {
    record.error = ssh::format_exec_error(looked_up.error());
  } else {
    const ssh::ConnectionHandle handle = looked_up.value();
    const std::string probe = kAnsiblePingCommand;
    ssh::ExecResult ran = co_await ssh::exec_with_pty(handle, probe, kAnsiblePingLimitSecs, kAnsiblePingLimitSecs, false);
    if (!ran) {
      record.error = ssh::format_exec_error(ran.error());
    } else if (ran->stdout_text.find(kAnsiblePingMarker) != std::string::npos) {
      // The exit status is not looked at: the marker on stdout is the proof of life.
      record.connected = true;
    } else {
      record.error = fmt::format(kUnexpectedPingOutputText, core::trim_white_space(ran->stdout_text),
                                 core::trim_white_space(ran->stderr_text));
    }
  }
  record.latency_ms = ms_since(started);
  co_return record;
}

asio::awaitable<AnsibleHostResult> ansible_run_on_host(HostRun run) {
  // As with the ping, the wait for the permit stays out of the duration.
  auto permit = co_await ssh::ansible_pool_acquire_exec(*run.pool);
  const auto started = Clock::now();
  AnsibleHostResult record;
  record.host_id = run.host_id;
  auto looked_up = co_await ssh::ansible_pool_get(*run.pool, run.host_id);
  if (!looked_up) {
    set_failed(record, ssh::format_exec_error(looked_up.error()));
  } else {
    auto executor = co_await asio::this_coro::executor;
    const auto limit = guard_limit(run.timeout_secs);
    asio::steady_timer guard(executor);
    // Armed after the pool lookup and before the exec starts: the lookup is not charged to the
    // guard, but the exec's initial phase is. Without a limit the timer is never armed or waited
    // on.
    if (limit) guard.expires_after(*limit);

    auto job = std::make_shared<ExecJob>(executor);
    job->handle = looked_up.value();
    // With stdin data the interpreter is the command line and the data is its input; otherwise the
    // command itself is run.
    job->line = run.stdin_data ? run.interpreter : run.command;
    job->input = run.stdin_data;
    // Only the exec layer's limit is capped; the guard above works from the limit as given. For
    // the largest u64 there is no guard, and the exec gets 315,360,000 s.
    job->after_accept_secs = std::min(run.timeout_secs, kExecLimitCeilingSecs);
    asio::co_spawn(executor, run_exec_job(job), asio::detached);

    bool finished = true;
    if (limit) {
      // The operator cancels the side that loses, which here ends only the wait on the signal and
      // not the exec job. as_tuple delivers errors as values, so neither side ends the race by
      // throwing. Index 0 is the job's signal.
      auto raced = co_await (job->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             guard.async_wait(asio::as_tuple(asio::use_awaitable)));
      finished = raced.index() == 0;
    } else {
      co_await job->done.async_receive(asio::as_tuple(asio::use_awaitable));
    }

    // This test has to come first: after a time-out the job may still be running, and its failure
    // and result must not be touched.
    if (!finished) {
      set_failed(record, fmt::format(kBatchTimedOutText, run.timeout_secs));
      // Must follow set_failed, which has just set the status to failed.
      record.status = kStatusTimeout;
    } else if (job->failure) {
      // Leaves this coroutine, so no event is emitted for the host; the handler in spawn_into
      // turns the exception into the abnormal record.
      std::rethrow_exception(job->failure);
    } else if (!job->result->ok()) {
      // Whatever the exec layer collected before its own time-out is not reported.
      set_failed(record, ssh::format_exec_error(job->result->error()));
    } else {
      ssh::ExecOutput& out = job->result->value();
      // A run that ended without an exit status counts as a success, and its exit code stays
      // empty.
      const bool nonzero = out.exit_status && *out.exit_status != 0;
      record.status = nonzero ? kStatusFailed : kStatusSuccess;
      if (out.exit_status) record.exit_code = static_cast<std::int32_t>(*out.exit_status);
      record.stdout_text = std::move(out.stdout_text);
      record.stderr_text = std::move(out.stderr_text);
      record.error.reset();
    }
  }
  // Cut before the event goes out, so that the event and the returned record carry the same text.
  cut_host_output(record, run.output_limit);
  record.duration_ms = ms_since(started);
  if (run.app.events) run.app.events->emit(kHostResultEventPrefix + run.run_id, host_result_payload(record));
  co_return record;
}

asio::awaitable<std::vector<AnsibleTestResult>> ansible_test_hosts(const asio::any_io_executor& executor,
                                                                    const std::vector<std::string>& host_ids,
                                                                    const std::shared_ptr<ssh::AnsiblePool>& pool) {
  auto join = std::make_shared<BatchJoin<AnsibleTestResult>>(executor, host_ids.size());
  // A host id listed twice is probed twice, each time into its own slot.
  for (std::size_t i = 0; i < host_ids.size(); ++i) {
    auto task = ansible_ping_host(host_ids[i], pool);
    spawn_into(join, executor, i, std::move(task), &abnormal_test_result);
  }
  co_await wait_all(*join);
  co_return std::move(join->records);
}

asio::awaitable<std::vector<AnsibleHostResult>> ansible_run_hosts(const asio::any_io_executor& executor,
                                                                   const std::vector<std::string>& host_ids,
                                                                   const HostRun& each) {
  auto join = std::make_shared<BatchJoin<AnsibleHostResult>>(executor, host_ids.size());
  for (std::size_t i = 0; i < host_ids.size(); ++i) {
    HostRun run = each;
    run.host_id = host_ids[i];
    // Integer division keeps the sum within the whole limit: 100 shared by 3 hosts gives 33 each.
    // An empty list never gets here, so the divisor is not zero.
    run.output_limit = kBatchAnswerOutputLimit / host_ids.size();
    auto task = ansible_run_on_host(std::move(run));
    spawn_into(join, executor, i, std::move(task), &abnormal_host_result);
  }
  co_await wait_all(*join);
  // Moving the records out is fine although handlers may still hold the join: each slot was
  // written before the wake-up, and no handler touches the records after it.
  co_return std::move(join->records);
}

}  // namespace halvane::remote
