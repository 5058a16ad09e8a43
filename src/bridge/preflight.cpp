/*
 * Runs one command on a registered session for the preflight checks, with optional stdin text, a
 * deadline and a history entry. preflight_exec copies the session, starts the run as a task on its
 * own strand and waits for either its message or a timer; the run itself goes through
 * bridge_exec_on_session, or through stdin_ladder when there is input. The task and the waiting
 * call share only reference-counted objects: the result channel, the cancellation signal and the
 * finished flag. BridgePreflight adapts this to the diag interface and answers small lookups on
 * the same state.
 */
#include "bridge/preflight.h"

#include "bridge/exec_core.h"
#include "bridge/history.h"
#include "bridge/sudo.h"
#include "core/legacy_names.h"
#include "core/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace halvane::bridge {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr auto& kPreflightLog = legacy::kBridgePreflightLog;
constexpr char kStdinGatedText[] = "stdin unavailable: this session only allows an interactive shell";
constexpr char kStdinNoChannelText[] = "stdin unavailable: no exec channel is available for this session";
constexpr std::uint64_t kStdinFirstReplySecs = 5;
// Added to the outer wait so that the core's limit comes first for a single attempt: 30000 ms
// gives the core 30 s and the timer 35 s, and 100 ms gives 5 s and 5.1 s.
constexpr std::uint64_t kDeadlineSlackMs = 5'000;

// Tries the primary connection, then the separate one, guided by the capability level recorded for
// the server: 0 or 1 starts at the primary, 2 goes straight to the separate connection, 3 and
// above tries neither. The level is only read here, not updated. Each attempt gets the full
// `core_secs`, so two slow attempts together can outlast the caller's deadline.
asio::awaitable<core::Result<std::string>> stdin_ladder(const BridgeContext& context,
                                                        const OpenClawBridgeSessionMeta& session,
                                                        const std::string& command, const std::string& input,
                                                        std::uint64_t core_secs) {
  if (session.access_controlled) co_return core::err(kStdinGatedText);
  const std::string prepared = std::string(kBridgePathPrefix) + command;
  // Stays 0 for a server with no recorded level, which is treated like 1.
  std::uint8_t level = 0;
  {
    auto& caps = *context.state->exec_capabilities;
    auto r = co_await caps.lock.read();
    auto it = caps.value.find(bridge_server_key(session));
    if (it != caps.value.end()) level = it->second;
  }
  if (level <= 1) {
    auto primary = co_await primary_session_handle(context, session);
    if (primary.ok()) {
      auto r = co_await ssh::exec_with_stdin(*primary, prepared, input, kStdinFirstReplySecs, core_secs);
      if (r.ok()) co_return join_exec_output(r.value());
      // Only an escalating error moves on to the separate connection. Any other is final, so the
      // command is not sent a second time. A primary handle that cannot be had also falls through.
      if (!exec_error_escalates(r.error()))
        co_return core::err(fmt::format("exec failed: {}", ssh::format_exec_error(r.error())));
    }
  }
  if (level >= 3) co_return core::err(kStdinNoChannelText);
  auto fallback = co_await fallback_exec_handle(context, session);
  if (!fallback.ok()) co_return core::err(kStdinNoChannelText);
  auto r = co_await ssh::exec_with_stdin(*fallback, prepared, input, kStdinFirstReplySecs, core_secs);
  if (r.ok()) co_return join_exec_output(r.value());
  // An escalating error on the last rung means there is nowhere left to go, so the caller gets the
  // fixed text instead of the error's own.
  if (exec_error_escalates(r.error())) co_return core::err(kStdinNoChannelText);
  co_return core::err(fmt::format("exec failed (separate conn): {}", ssh::format_exec_error(r.error())));
}

// What the run hands back to the waiting call.
using RunDone = asio::experimental::concurrent_channel<void(boost::system::error_code, bool, std::string)>;

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // A negative difference would turn into a huge number in the unsigned result.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::uint64_t preflight_core_limit_secs(std::uint64_t effective_ms) {
  // Rounds up without the overflow that adding 999 first could cause. 30001 ms gives 31 s, 1 ms
  // gives 1 and is raised to 5, and 200000 ms gives 200 and is lowered to 180.
  const std::uint64_t secs = effective_ms / 1000 + (effective_ms % 1000 != 0 ? 1 : 0);
  return std::clamp<std::uint64_t>(secs, 5, 180);
}

asio::awaitable<core::Result<std::string>> preflight_exec(const BridgeContext& context, const std::string& session_id,
                                                          const std::string& command,
                                                          const std::optional<std::string>& stdin_text,
                                                          std::uint64_t limit_ms) {
  auto& state = *context.state;
  // Copied out under the read lock, so the lock is not held during the run and a session removed
  // meanwhile does not invalidate what the run uses.
  std::optional<OpenClawBridgeSessionMeta> found;
  {
    auto r = co_await state.sessions->lock.read();
    auto it = state.sessions->value.find(session_id);
    if (it != state.sessions->value.end()) found = it->second;
  }
  if (!found) co_return core::err(fmt::format("session {} not found", session_id));
  const OpenClawBridgeSessionMeta session = *found;
  // Masked by the broker's known passwords as well as by keyword, and reused in each log line
  // below; the raw command must not be logged.
  const std::string preview = co_await log_command_preview(*state.sudo_broker, command, 60);
  log::info(kPreflightLog, "[preflight-exec] START session={} cmd={}", session_id, preview);
  const auto start = std::chrono::steady_clock::now();

  std::uint64_t effective_ms = limit_ms;
  // A sudo command with no cached password for this host gets at least kSudoPreflightMinMs; a
  // longer limit from the caller stays. The raised value feeds both the core's limit and the
  // timer.
  if (bridge_command_invokes_sudo(command)) {
    bool cached = false;
    {
      auto r = co_await state.legacy_sudo_passwords->lock.read();
      cached = state.legacy_sudo_passwords->value.count(sudo_host_label(session)) > 0;
    }
    if (!cached) effective_ms = std::max(effective_ms, kSudoPreflightMinMs);
  }
  const std::uint64_t core_secs = preflight_core_limit_secs(effective_ms);

  // The run goes on its own task so that the deadline can leave it where it stands; it
  // is then cancelled and releases what it holds when it ends.
  // The run keeps to a strand of its own: its cancellation is emitted there, never from
  // another thread while the run is between two of its operations.
  auto executor = co_await asio::this_coro::executor;
  auto run_strand = asio::make_strand(executor);
  // Room for one message, and the run sends at most one, so the result is buffered even if nobody
  // is receiving yet.
  auto done = std::make_shared<RunDone>(executor, 1);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  // Set on the strand when the run ends: a signal emitted into an ended task reaches freed state.
  auto finished = std::make_shared<bool>(false);
  asio::co_spawn(
      run_strand,
      // The run holds its cancellation signal: the slot it is bound to must outlive it,
      // and the caller may have left at the deadline.
      [context, session, command, stdin_text, core_secs, done, cancel, finished]() -> asio::awaitable<void> {
        // Placeholder only: one of the two branches below assigns the real result.
        core::Result<std::string> r = core::err("");
        if (stdin_text) {
          r = co_await stdin_ladder(context, session, command, *stdin_text, core_secs);
        } else {
          r = co_await bridge_exec_on_session(context, session, command, core_secs);
        }
        const bool ok = r.ok();
        std::string text = ok ? std::move(r.value()) : r.error();
        *finished = true;
        // Does not wait, so a run that ends after the caller has left does not hang on its result.
        // The shared channel is still alive then, because the task holds it too.
        done->try_send(boost::system::error_code{}, ok, std::move(text));
      },
      asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  // However this call ends (its deadline, or its own caller cancelling it at a deadline
  // of theirs), a run still going is cancelled: left alone it would keep its command
  // running on the server and hold the bridge's state until the command ended.
  struct CancelRunOnExit {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> cancel;
    std::shared_ptr<bool> finished;
    // Lets the deadline branch cancel at once and the destructor run later without a second
    // signal.
    bool sent = false;
    void now() {
      if (sent) return;
      sent = true;
      // The handler holds its own references, because it may run after the call and this guard are
      // gone. `finished` is read on the strand, where the run sets it, so the test and the emit
      // cannot interleave with the run's end.
      asio::post(strand, [cancel = cancel, finished = finished] {
        if (!*finished) cancel->emit(asio::cancellation_type::terminal);
      });
    }
    ~CancelRunOnExit() { now(); }
  } cancel_run{run_strand, cancel, finished};

  bool timed_out = false;
  bool ok = false;
  std::string text;
  // The largest wait that still fits a signed 64-bit count of nanoseconds, less the slack added
  // below: 9223372036854 - 5000 ms.
  const std::uint64_t max_ms =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000) - kDeadlineSlackMs;
  if (effective_ms > max_ms) {  // too far to represent: no deadline
    auto [ec, run_ok, run_text] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    // A channel error counts as a failed run, with the error's message as its text.
    ok = !ec && run_ok;
    text = ec ? ec.message() : std::move(run_text);
  } else {
    asio::steady_timer timer(executor, std::chrono::milliseconds(effective_ms + kDeadlineSlackMs));
    // as_tuple turns errors into values, so the first operation to complete wins the race,
    // whatever its outcome. Index 0 is the run's message, 1 the timer.
    auto raced = co_await (done->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
      timed_out = true;
      // Cancels now rather than at scope exit, since the logging and the wait for the history lock
      // still lie ahead.
      cancel_run.now();
    } else {
      auto& [ec, run_ok, run_text] = std::get<0>(raced);
      ok = !ec && run_ok;
      text = ec ? ec.message() : std::move(run_text);
    }
  }

  const std::uint64_t elapsed = elapsed_ms_since(start);
  BridgeHistoryEntry entry;
  entry.target = session.host;
  entry.session_id = session_id;
  entry.instance_name = session.instance_name;
  entry.connected_host = session.connected_host;
  // append_bridge_history masks again; that changes nothing, since masking is idempotent.
  entry.command = redact_bridge_secrets(command);
  entry.elapsed_ms = elapsed;
  core::Result<std::string> result = core::err("");
  if (timed_out) {
    log::warn(kPreflightLog, "[preflight-exec] TIMEOUT session={} elapsed={}ms cmd={}", session_id, elapsed, preview);
    // Names the limit the caller asked for, without the sudo minimum or the slack: a limit of
    // 10000 reads "timeout after 10000ms" though the wait was longer.
    const std::string error = fmt::format("timeout after {}ms", limit_ms);
    entry.error = error;
    result = core::err(error);
  } else if (!ok) {
    log::warn(kPreflightLog, "[preflight-exec] ERR session={} elapsed={}ms cmd={} err={}", session_id, elapsed, preview,
              one_line_log_text(text));
    entry.error = redact_bridge_secrets(text);
    result = core::err(fmt::format("exec error: {}", text));
  } else {
    // Logs the output's length, not its text.
    log::info(kPreflightLog, "[preflight-exec] OK session={} elapsed={}ms out_len={} cmd={}", session_id, elapsed,
              text.size(), preview);
    // Must come before `text` is moved into the result below.
    entry.stdout_text = redact_bridge_secrets(text);
    result = std::move(text);
  }
  co_await append_bridge_history(*state.history, *state.seq_counter, entry);
  co_return result;
}

// Copy-constructs a separate state object; what it still shares with `live` is decided by the
// state's copy constructor.
std::shared_ptr<OpenClawBridgeState> derive_preflight_bridge_state(const OpenClawBridgeState& live) {
  return std::make_shared<OpenClawBridgeState>(live);
}

asio::awaitable<core::Result<diag::PreflightOutput>> BridgePreflight::preflight_exec(
    ssh::AppHandle app, remote::SshState& ssh_state, const std::string& session_id, const std::string& command,
    const std::optional<std::string>& stdin_text, std::uint64_t limit_ms) {
  BridgeContext context;
  context.state = state_;
  // Points at ssh_state without owning it (empty owner, aliasing constructor). The run's task
  // copies this context, so ssh_state must outlive even a run left behind at the deadline.
  context.ssh = std::shared_ptr<remote::SshState>(std::shared_ptr<void>(), &ssh_state);
  context.events = app.events;
  context.runtime = app.runtime;
  const auto start = std::chrono::steady_clock::now();
  // The namespace qualifier is needed: unqualified, the name would find this member function.
  auto r = co_await bridge::preflight_exec(context, session_id, command, stdin_text, limit_ms);
  if (!r.ok()) co_return core::err(r.error());
  co_return diag::PreflightOutput{std::move(r.value()), elapsed_ms_since(start)};
}

std::shared_ptr<diag::PreflightBridge> BridgePreflight::derive_preflight_bridge_state() const {
  return std::make_shared<BridgePreflight>(bridge::derive_preflight_bridge_state(*state_));
}

// Gives the host and port the session is connected to, or none for an unknown id; the pair is
// copied before the read lock goes.
asio::awaitable<std::optional<std::pair<std::string, std::uint16_t>>> BridgePreflight::session_host_port(
    const std::string& session_id) {
  auto r = co_await state_->sessions->lock.read();
  auto it = state_->sessions->value.find(session_id);
  if (it == state_->sessions->value.end()) co_return std::nullopt;
  co_return std::make_pair(it->second.connected_host, it->second.connected_port);
}

asio::awaitable<std::uint8_t> BridgePreflight::exec_capability(const std::string& server_key) {
  auto r = co_await state_->exec_capabilities->lock.read();
  auto it = state_->exec_capabilities->value.find(server_key);
  // 0 for a server with no entry, the same default stdin_ladder starts from.
  co_return it == state_->exec_capabilities->value.end() ? std::uint8_t{0} : it->second;
}

}  // namespace halvane::bridge
