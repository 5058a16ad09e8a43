/*
 * Runs one command on a session's host and answers its output, trying one way after another.
 * run_ladder finds the session, copies its connection handle and picks the route: a separate
 * connection, an access-gated session's kept shell, a one-shot shell, or the exec channel with the
 * last two kinds of fallback behind it. Routes found blocked are marked in the SFTP state, so
 * later calls on that session skip them. A command that the exec channel accepted but could not
 * finish ends the ladder, since starting it again could repeat its effects.
 */
#include "remote/exec_ladder.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/text.h"
#include "remote/access_gate.h"
#include "remote/separate_connection.h"
#include "safety/secret_redaction.h"
#include "ssh/exec.h"
#include "ssh/shell.h"
#include "ssh/shell_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <variant>

namespace halvane::remote {

namespace {

namespace asio = boost::asio;
using R = core::Result<std::string>;
using ssh::Clock;

// Characters of the (redacted) command shown in the "cmd={}" line.
constexpr std::size_t kCommandPreviewChars = 120;

// What differs between `ssh_exec` and `ssh_exec_with_input`, apart from the input itself.
struct LadderTexts {
  // Put before each log line of the call, so the two commands can be told apart in the shared log.
  const char* tag;
  // Serves twice: as the failure that decides the next step and as the error in the history
  // record.
  const char* gated_run_failed;
  // The "separate_only" texts are the reasons stored with the session's mark and take the error;
  // their "separate" partners take no argument and are handed to the separate connection as its
  // reason.
  const char* gated_separate_only;
  const char* gated_separate;
  const char* blocked_separate_only;
  const char* blocked_separate;
  const char* shared_separate_only;
  const char* shared_separate;
  // Takes the exec error first, then the separate connection's; all_failed puts the shell's error
  // between these two.
  const char* exec_then_separate_failed;
  const char* exec_blocked_mark;
  const char* shell_separate_only;
  const char* all_failed;
  const char* exec_stopped;
};

// Filled by position with fields of one type, so a swapped or inserted line would still compile
// and put the wrong text into an error. Keep the order of LadderTexts here and in kInputTexts, and
// the number of placeholders each use expects.
constexpr LadderTexts kExecTexts{
    "[ssh_exec]",
    "access-gated persistent shell exec failed: {}",
    "access-gated persistent shell failed: {}",
    "access-gated persistent shell failed",
    "fast-path shell fallback failed: {}",
    "fast-path shell sentinel failed",
    "shared exec failed: {}",
    "shared exec path was blocked",
    "exec failed: {}; separate connection fallback failed: {}",
    "exec failed but shell fallback succeeded: {}",
    "shared shell fallback failed: {}",
    "exec failed: {}; shell fallback failed: {}; separate connection fallback failed: {}",
    "exec failed: {}",
};

constexpr LadderTexts kInputTexts{
    "[ssh_exec_with_input]",
    "access-gated persistent shell exec-with-input failed: {}",
    "access-gated persistent shell with input failed: {}",
    "access-gated persistent shell with input failed",
    "fast-path shell fallback (with input) failed: {}",
    "fast-path shell sentinel (with input) failed",
    "shared exec-with-input failed: {}",
    "shared exec-with-input path was blocked",
    "exec with input failed: {}; separate connection fallback failed: {}",
    "exec-with-input failed but shell fallback succeeded: {}",
    "shared shell fallback with input failed: {}",
    "exec with input failed: {}; shell fallback failed: {}; separate connection fallback failed: {}",
    "exec with input failed: {}",
};

// Used while the server has not answered the exec request; the ladder then goes on to a shell.
// kTimedOutText is for an accepted command and ends the ladder.
constexpr char kNoReplyText[] = "exec: no reply within {} seconds";
constexpr char kTimedOutText[] = "Command timed out after {} seconds";

// One call of the ladder; everything it refers to is the caller's and outlives it.
struct LadderCall {
  ssh::AppHandle app;
  // The states are shared by all calls, so marks and cached shells left by one call steer the
  // next.
  SshState& ssh_state;
  sftp::SftpState& sftp;
  BridgeLink& bridge;
  const std::string& session_id;
  const std::string& command;
  const std::optional<std::string>& input;  // set for ssh_exec_with_input, also when empty
  // A reference too: limits passed by a caller must live until the call has completed.
  const ExecLadderLimits& limits;
  const LadderTexts& texts;
  std::string id;  // the session id as logged
};

template <class... A>
void say(const LadderCall& c, log::Level level, fmt::format_string<A...> f, A&&... a) {
  // Checked before formatting, so a disabled level costs no text building. The message is
  // formatted on its own and then passed as an argument, so braces inside a command or an error
  // are not read as placeholders.
  if (!log::enabled(level, legacy::kSshCommandsLog)) return;
  log::write(level, legacy::kSshCommandsLog, fmt::format("{} {}", c.texts.tag, fmt::format(f, std::forward<A>(a)...)));
}

// For log lines only: a line break in a host's error text or in a session id cannot start a false
// log line.
std::string shown(std::string_view s) { return core::escape_control_chars(s); }

template <class... A>
std::string text_of(const char* format, A&&... a) {
  // The format is chosen at run time, so the compiler does not check it: a text with more
  // placeholders than arguments throws fmt::format_error when it is used.
  return fmt::format(fmt::runtime(format), std::forward<A>(a)...);
}

// The exec channel's bytes, bounded like every other run's output.
class CollectedBytes {
 public:
  // Keeps the first kMaxCollectedOutput bytes and drops the rest, while the caller goes on reading
  // to the command's end. With 10 bytes of room, a 25-byte message leaves its first 10 and sets
  // the flag; a message that fits exactly does not set it, the next non-empty one does.
  void append(std::string_view b) {
    if (truncated_) return;
    // The min keeps the unsigned subtraction from wrapping round to a huge room.
    const std::size_t room = ssh::kMaxCollectedOutput - std::min(ssh::kMaxCollectedOutput, bytes_.size());
    if (b.size() > room) {
      bytes_.append(b.substr(0, room));
      truncated_ = true;
    } else {
      bytes_.append(b);
    }
  }
  std::string decoded() const {
    // Decoded once over the whole text rather than per message, so a character split between two
    // messages still comes out whole.
    std::string text = core::lossy_utf8(bytes_);
    if (truncated_) text += ssh::kOutputTruncatedMarker;
    return text;
  }

 private:
  std::string bytes_;
  bool truncated_ = false;
};

// ---- separate connections ----

asio::awaitable<R> separate(LadderCall& c, bool access_gated, const std::string& reason) {
  // On failure the separate connection's error is answered as it is, without the error of the
  // route tried before it.
  R r = co_await ssh_exec_via_separate_connection(c.app, c.sftp, c.session_id, c.command, c.input, access_gated,
                                                  reason, c.limits.separate_shell_run);
  if (r) say(c, log::Level::Info, "session={} output_len={}", c.id, r->size());
  co_return r;
}

// ---- the exec channel ----

struct ExecRungOutcome {
  // Set means success, even when the command printed nothing; error has a meaning only while this
  // is unset.
  std::optional<std::string> output;
  std::string error;
  // The server accepted the command (a success reply or output came) before the run
  // failed: it may be running, so no later rung may start it again.
  bool may_have_run = false;
};

// Writes the input and end-of-file, by `deadline`. A channel that ended meanwhile is no
// failure: the command finished without reading all of it, and what it printed is
// still queued. A command that takes none of it before the deadline outlived its time.
asio::awaitable<std::optional<std::string>> send_exec_input(LadderCall& c, ssh::ExecChannel& channel,
                                                            Clock::time_point deadline) {
  // The input must be present here; the caller's input_pending makes sure of it.
  const std::string& input = *c.input;
  if (!input.empty()) {
    auto written = co_await channel.write(input, deadline);
    if (!written) {
      // First: a write that ran out of time gives the channel up, which reads as gone.
      if (written.error() == ssh::kChannelWriteTimedOutText)
        co_return fmt::format(kTimedOutText, c.limits.after_reply.count());
      if (channel.gone()) co_return std::nullopt;
      co_return fmt::format("failed to send exec stdin: {}", written.error());
    }
  }
  // Without end-of-file, a command that reads its input to the end would wait until the deadline.
  auto closed = co_await channel.send_eof();
  if (!closed && !channel.gone()) co_return fmt::format("failed to close exec stdin: {}", closed.error());
  co_return std::nullopt;
}

// Opens a channel on the shared connection, requests the command, sends the input once the server
// has accepted it, and collects output until end-of-file or the channel's end. Standard output and
// error go into one text in order of arrival, and the exit status is not looked at: a command that
// fails with a message still counts as output.
asio::awaitable<ExecRungOutcome> exec_channel_rung(LadderCall& c, const ssh::ConnectionHandle& handle) {
  ExecRungOutcome out;
  auto opened = co_await ssh::open_exec_channel(handle);
  if (!opened) {
    // Nothing was sent yet, so may_have_run stays false and the caller may try another route.
    out.error = opened.error();
    co_return out;
  }
  std::unique_ptr<ssh::ExecChannel> channel = std::move(*opened);

  auto deadline = Clock::now() + c.limits.first_reply;
  bool replied = false;
  // The deadline moves once, at the first sign that the server took the command.
  auto mark_replied = [&] {
    if (replied) return;
    replied = true;
    // Counted from the reply, not from the request: with limits of 10 s and 60 s and a reply after
    // 4 s, the run may last until second 64. Later output does not move it again, so a command
    // that keeps printing still ends.
    deadline = Clock::now() + c.limits.after_reply;
  };
  bool ended = false;
  {
    // libssh takes the request's reply inside the request call, so the reply is the
    // request's answer rather than a queued message.
    auto reply = co_await channel->request_exec(c.command, deadline);
    if (!reply) {
      out.error = fmt::format("exec failed: {}", reply.error());
      co_return out;
    }
    switch (*reply) {
      case ssh::ExecChannel::Reply::Success: mark_replied(); break;
      // A refused command never started, so may_have_run stays false and a shell may run it.
      case ssh::ExecChannel::Reply::Failure: out.error = "exec request rejected by server"; co_return out;
      // No input is sent to an ended channel, but the loop below still takes what the channel has
      // queued.
      case ssh::ExecChannel::Reply::Ended: ended = true; break;
      // What arrived meanwhile may still count as the first reply; the loop decides.
      case ssh::ExecChannel::Reply::TimedOut: break;
    }
  }
  // A command reading its standard input would otherwise wait for end-of-file until the
  // deadline, so end-of-file goes out also after an empty input.
  bool input_pending = c.input.has_value() && !ended;
  CollectedBytes collected;
  for (;;) {
    // Tested on every turn, because the acceptance may come from the request call or only later as
    // a queued message. Clearing the flag first makes sure the input goes out once.
    if (input_pending && replied) {
      input_pending = false;
      std::optional<std::string> failed = co_await send_exec_input(c, *channel, deadline);
      if (failed) {
        // The server took the command before its input went: it may be running.
        out.may_have_run = true;
        out.error = std::move(*failed);
        co_return out;
      }
    }
    auto next = co_await channel->next(deadline);
    if (std::holds_alternative<ssh::ExecChannel::Ended>(next)) break;
    if (std::holds_alternative<ssh::ExecChannel::TimedOut>(next)) {
      // This decides whether the ladder may go on: without a reply another route is tried, after
      // one the command may still be at work on the host.
      out.may_have_run = replied;
      out.error = replied ? fmt::format(kTimedOutText, c.limits.after_reply.count())
                          : fmt::format(kNoReplyText, c.limits.first_reply.count());
      co_return out;
    }
    auto& m = std::get<ssh::ChannelMessage>(next);
    using K = ssh::ChannelMessage::Kind;
    // End-of-file completes the output, so the read does not wait for the channel to close.
    if (m.kind == K::Eof) break;
    switch (m.kind) {
      case K::Data:
      case K::ExtendedData:
        collected.append(m.bytes);
        // Output proves that the command started even if no success reply was seen, so the longer
        // limit applies from here.
        mark_replied();
        break;
      case K::Success: mark_replied(); break;
      case K::Failure: out.error = "exec request rejected by server"; co_return out;
      // A close is followed by Ended; statuses and signals do not end the read.
      default: break;
    }
  }
  out.output = collected.decoded();
  co_return out;
}

// ---- shells ----

asio::awaitable<ssh::ExecResult> one_shot_shell(LadderCall& c, const ssh::ConnectionHandle& handle) {
  const auto secs = static_cast<std::uint64_t>(c.limits.shell_run.count());
  if (c.input) co_return co_await ssh::exec_bridge_shell_stdin(handle, c.command, *c.input, secs);
  co_return co_await ssh::exec_bridge_shell_sentinel(handle, c.command, secs);
}

// The caller must have the shell to itself, either by holding its slot's lock or because the shell
// is not in the cache yet.
asio::awaitable<ssh::ExecResult> run_on_kept_shell(LadderCall& c, ssh::PersistentShell& shell) {
  const auto secs = static_cast<std::uint64_t>(c.limits.shell_run.count());
  if (c.input) co_return co_await ssh::shell_exec_with_input_until_quiet(shell, c.command, *c.input, secs);
  co_return co_await ssh::shell_exec_until_quiet(shell, c.command, secs);
}

// A failed history record never changes the call's result.
asio::awaitable<void> record_history(LadderCall& c, const std::string& output, const std::optional<std::string>& error,
                                     Clock::time_point started) {
  // Measured before the record is written, so the time spent on writing does not count as the
  // command's.
  const auto elapsed =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  try {
    co_await c.bridge.record_bridge_history(c.session_id, c.command, output, error, elapsed);
  } catch (const std::exception& e) {
    say(c, log::Level::Warn, "session={} history record failed: {}", c.id, shown(e.what()));
  }
}

// Either output is set, or failure holds the text that the caller logs and tests for a blocked
// channel.
struct GatedOutcome {
  std::optional<std::string> output;
  std::string failure;
};

// Runs the command in the session's kept shell if there is one, else in a new shell that is cached
// after a good run. A kept shell that closed without a reply is replaced and the command is run in
// the new one; any other failure is final for this rung.
asio::awaitable<GatedOutcome> access_gated_rung(LadderCall& c, const ssh::ConnectionHandle& handle) {
  GatedOutcome out;
  // One key per session, so the calls of one session meet at the same slot.
  const std::string key = ssh::terminal_shell_key(c.session_id);
  const std::string key_shown = shown(key);
  // Started before the slot's lock is awaited and not reset for a new shell, so the recorded time
  // includes the wait and a first try on a closed shell.
  const auto started = Clock::now();
  const std::optional<std::string> no_error;
  const std::string no_output;
  ssh::PersistentShellCache& cache = *c.bridge.persistent_shells;

  std::shared_ptr<ssh::PersistentShellCache::Slot> slot = co_await cache.find(key);
  if (slot) {
    // Held for the whole run, history record included: one shell never runs two
    // commands at once, whoever (this ladder or the bridge) runs them.
    auto held = co_await slot->lock.lock();
    // Looked at only under the lock: a call that held it before may have dropped the shell while
    // this one waited.
    if (slot->shell) {
      say(c, log::Level::Info, "session={} access-gated persistent shell reuse shell_key={}", c.id, key_shown);
      ssh::ExecResult r = co_await run_on_kept_shell(c, *slot->shell);
      if (r.ok()) {
        std::string output = std::move(r->stdout_text);
        co_await record_history(c, output, no_error, started);
        // A run cut by its limit leaves the shell mid-command; the next command must
        // not be typed into it.
        if (!slot->shell->reusable()) slot->shell.reset();
        out.output = std::move(output);
        co_return out;
      }
      if (std::holds_alternative<ssh::ExecClosedWithoutReply>(r.error())) {
        say(c, log::Level::Warn, "session={} access-gated persistent shell closed; reopening shell_key={}", c.id,
            key_shown);
        // Leaves the slot empty and falls through to opening a new shell; the slot's lock is
        // released at the end of this block, before the new shell opens.
        slot->shell.reset();
      } else {
        const std::string error = ssh::format_exec_error(r.error());
        say(c, log::Level::Warn, "session={} access-gated persistent shell failed: {}; dropping shell_key={}", c.id,
            shown(error), key_shown);
        // After a failure the shell's state is unknown, so the next call starts with a new one
        // rather than typing into this one.
        slot->shell.reset();
        out.failure = text_of(c.texts.gated_run_failed, error);
        const std::optional<std::string> failure = out.failure;
        co_await record_history(c, no_output, failure, started);
        co_return out;
      }
    }
  }

  say(c, log::Level::Info, "session={} access-gated opening persistent shell shell_key={}", c.id, key_shown);
  auto opened = co_await ssh::persistent_shell(handle, false);
  if (!opened) {
    // A shell that never opened ran no command, so no history record is written.
    out.failure = fmt::format("access-gated persistent shell open failed: {}", ssh::format_exec_error(opened.error()));
    co_return out;
  }
  std::unique_ptr<ssh::PersistentShell> shell = std::move(opened.value());
  // The first run on a new shell happens outside any lock; two calls racing here each
  // open one, and the later insertion replaces the earlier shell.
  ssh::ExecResult r = co_await run_on_kept_shell(c, *shell);
  if (!r.ok()) {
    out.failure = text_of(c.texts.gated_run_failed, ssh::format_exec_error(r.error()));
    const std::optional<std::string> failure = out.failure;
    co_await record_history(c, no_output, failure, started);
    co_return out;
  }
  std::string output = std::move(r->stdout_text);
  co_await record_history(c, output, no_error, started);
  // A shell cut by its time limit is not cached; it goes away with this coroutine's frame.
  if (shell->reusable()) {
    co_await cache.insert(key, std::move(shell));
    say(c, log::Level::Info, "session={} access-gated persistent shell cached shell_key={}", c.id, key_shown);
  }
  out.output = std::move(output);
  co_return out;
}

// ---- the ladder ----

asio::awaitable<R> gated_then_separate(LadderCall& c, const ssh::ConnectionHandle& handle) {
  say(c, log::Level::Info, "session={} access-gated mode: using persistent plain shell path", c.id);
  GatedOutcome gated = co_await access_gated_rung(c, handle);
  if (gated.output) {
    say(c, log::Level::Info, "session={} output_len={}", c.id, gated.output->size());
    co_return R(std::move(*gated.output));
  }
  say(c, log::Level::Warn, "session={} access-gated persistent shell failed: {}; trying separate connection", c.id,
      shown(gated.failure));
  // The failure's text decides this, so rewording the messages can change the route. The mark
  // sends this session's later calls straight to a separate connection; other failures leave it
  // unmarked, and the kept shell is tried again next time.
  if (sftp::is_channel_blocked_error(gated.failure)) {
    const std::string mark = text_of(c.texts.gated_separate_only, gated.failure);
    co_await sftp::mark_separate_only_session(c.sftp, c.session_id, mark);
  }
  const std::string reason = c.texts.gated_separate;
  co_return co_await separate(c, true, reason);
}

// For a session whose exec channel failed earlier while a shell worked: it starts with the shell
// and so saves the wait for an exec reply.
asio::awaitable<R> exec_blocked_then_separate(LadderCall& c, const ssh::ConnectionHandle& handle, bool gated) {
  say(c, log::Level::Info, "session={} exec-blocked flag set, using shell sentinel directly", c.id);
  ssh::ExecResult r = co_await one_shot_shell(c, handle);
  if (r.ok()) {
    say(c, log::Level::Info, "session={} output_len={}", c.id, r->stdout_text.size());
    co_return R(std::move(r->stdout_text));
  }
  const std::string error = ssh::format_exec_error(r.error());
  say(c, log::Level::Warn, "session={} fast-path shell sentinel failed: {}; trying separate connection", c.id,
      shown(error));
  if (sftp::is_channel_blocked_error(error)) {
    const std::string mark = text_of(c.texts.blocked_separate_only, error);
    co_await sftp::mark_separate_only_session(c.sftp, c.session_id, mark);
  }
  // Tried after any shell failure; only the mark above depends on the kind of error.
  const std::string reason = c.texts.blocked_separate;
  co_return co_await separate(c, gated, reason);
}

// The full ladder for a session without marks: exec channel, then one-shot shell, then separate
// connection. A channel-blocked exec error skips the shell, which would need a channel on the same
// connection too. The final error joins the errors of all the rungs tried.
asio::awaitable<R> exec_then_fallbacks(LadderCall& c, const ssh::ConnectionHandle& handle, bool gated) {
  ExecRungOutcome exec = co_await exec_channel_rung(c, handle);
  if (exec.output) {
    say(c, log::Level::Info, "session={} output_len={}", c.id, exec.output->size());
    co_return R(std::move(*exec.output));
  }
  const std::string& e = exec.error;
  // Tested before every fallback. A command such as "rm" or "apt install" that ran out of time is
  // reported as stopped, not started a second time by a shell.
  if (exec.may_have_run) {
    std::string message = text_of(c.texts.exec_stopped, e);
    say(c, log::Level::Error, "session={} {}", c.id, shown(message));
    co_return R(core::err(std::move(message)));
  }
  if (sftp::is_channel_blocked_error(e)) {
    const std::string mark = text_of(c.texts.shared_separate_only, e);
    co_await sftp::mark_separate_only_session(c.sftp, c.session_id, mark);
    const std::string reason = c.texts.shared_separate;
    R s = co_await ssh_exec_via_separate_connection(c.app, c.sftp, c.session_id, c.command, c.input, gated, reason,
                                                    c.limits.separate_shell_run);
    if (s) {
      say(c, log::Level::Info, "session={} output_len={}", c.id, s->size());
      co_return s;
    }
    std::string message = text_of(c.texts.exec_then_separate_failed, e, s.error());
    say(c, log::Level::Error, "session={} {}", c.id, shown(message));
    co_return R(core::err(std::move(message)));
  }

  say(c, log::Level::Warn, "session={} exec failed, trying shell fallback: {}", c.id, shown(e));
  ssh::ExecResult shell = co_await one_shot_shell(c, handle);
  if (shell.ok()) {
    // Marked only after the shell worked, which shows that the connection is usable and exec alone
    // is at fault. If both fail, nothing is known about exec in particular and the next call tries
    // it again.
    const std::string mark = text_of(c.texts.exec_blocked_mark, e);
    co_await sftp::mark_exec_blocked_session(c.sftp, c.session_id, mark);
    say(c, log::Level::Info, "session={} output_len={}", c.id, shell->stdout_text.size());
    co_return R(std::move(shell->stdout_text));
  }
  // Even when this shows a blocked channel, the separate connection below is still tried in this
  // same call; the mark serves later calls.
  const std::string x = ssh::format_exec_error(shell.error());
  if (sftp::is_channel_blocked_error(x)) {
    const std::string mark = text_of(c.texts.shell_separate_only, x);
    co_await sftp::mark_separate_only_session(c.sftp, c.session_id, mark);
  }
  say(c, log::Level::Warn, "session={} shell fallback failed, trying separate SSH connection: {}", c.id, shown(x));
  R s = co_await ssh_exec_fallback(c.app, c.sftp, c.session_id, c.command, c.input, gated,
                                   c.limits.separate_shell_run);
  if (s) {
    say(c, log::Level::Info, "session={} output_len={}", c.id, s->size());
    co_return s;
  }
  std::string message = text_of(c.texts.all_failed, e, x, s.error());
  say(c, log::Level::Error, "session={} {}", c.id, shown(message));
  co_return R(core::err(std::move(message)));
}

// Settles everything that needs no channel first, then picks one route. The order of the checks
// matters: a separate-only mark wins over gating, a missing connection comes next, and the
// exec-blocked mark counts only for sessions that are not gated.
asio::awaitable<R> run_ladder(LadderCall& c) {
  if (c.input)
    say(c, log::Level::Info, "entry session={} cmd_len={} stdin_len={}", c.id, c.command.size(), c.input->size());
  else
    say(c, log::Level::Info, "entry session={} cmd_len={}", c.id, c.command.size());
  {
    // A password typed into the command ("echo pw | sudo -S ...") has no keyword before
    // it for the assignment masking: the ones the bridge's broker holds go by value.
    core::WipedText masked(co_await c.bridge.mask_sudo_passwords(c.command));
    // Redaction comes before the cut to 120 characters, so a secret lying across the cut is masked
    // whole rather than left as an unrecognised half. Escaping comes last, so the cut cannot split
    // an escape sequence.
    const std::string redacted = safety::redact_command_for_log(masked.get());
    say(c, log::Level::Info, "session={} cmd={}", c.id, shown(core::first_chars(redacted, kCommandPreviewChars)));
  }

  // Every rung would refuse it; refused here, no rung is tried and no connection opened.
  if (ssh::refuse_nul_command(c.command)) {
    say(c, log::Level::Error, "session={} {}", c.id, ssh::kCommandHoldsNulText);
    co_return R(core::err(ssh::kCommandHoldsNulText));
  }
  // The shared pointer keeps the session object alive for this call even if the session is removed
  // meanwhile.
  std::shared_ptr<LockedSession> session = co_await find_session(c.ssh_state, c.session_id);
  if (!session) {
    say(c, log::Level::Error, "session not found: {}", c.id);
    co_return R(core::err(kSessionNotFoundText));
  }
  const bool separate_only = co_await sftp::is_separate_only_session(c.sftp, c.session_id);

  ssh::ConnectionHandle handle;
  bool gated = false;
  {
    // Held only to read the gating and copy the handle. The command itself runs without it, so a
    // long run does not keep others from the session.
    auto held = co_await session->lock.lock();
    const ssh::SshSession& s = session->value;
    say(c, log::Level::Info, "session={} connected={}", c.id, s.connected);
    gated = co_await is_access_gated_session(s, c.sftp, c.session_id);
    // Left empty for a disconnected session, which the check below turns into a separate
    // connection.
    if (s.connected) handle = s.handle;
  }

  if (separate_only) {
    // Given as the reason although the mark may have been set by an earlier call's shell or exec
    // failure.
    const std::string reason = "route previously marked as additional-channel-blocked";
    co_return co_await separate(c, gated, reason);
  }
  if (!handle) {
    const std::string reason = "primary shell channel is no longer connected";
    co_return co_await separate(c, gated, reason);
  }
  if (gated) co_return co_await gated_then_separate(c, handle);
  // From here on gated is false; it is passed on only so that the fallbacks can hand it to the
  // separate connection.
  const bool exec_blocked = co_await sftp::is_exec_blocked_session(c.sftp, c.session_id);
  if (exec_blocked) co_return co_await exec_blocked_then_separate(c, handle, gated);
  co_return co_await exec_then_fallbacks(c, handle, gated);
}

// Has static lifetime because the overloads without limits pass it by reference into a coroutine.
const ExecLadderLimits kDefaultLimits{};

}  // namespace

asio::awaitable<R> ssh_exec_on_session(ssh::AppHandle app, SshState& ssh_state, sftp::SftpState& sftp_state,
                                       BridgeLink& bridge, const std::string& session_id, const std::string& command,
                                       const ExecLadderLimits& limits) {
  // Lives in this coroutine's frame, as the call record does. Awaiting run_ladder here keeps both
  // alive; returning its awaitable instead would leave the ladder with dangling references.
  const std::optional<std::string> no_input;
  LadderCall call{app,     ssh_state, sftp_state, bridge, session_id, command, no_input,
                  limits,  kExecTexts, shown(session_id)};
  co_return co_await run_ladder(call);
}

asio::awaitable<R> ssh_exec_on_session(ssh::AppHandle app, SshState& ssh_state, sftp::SftpState& sftp_state,
                                       BridgeLink& bridge, const std::string& session_id,
                                       const std::string& command) {
  co_return co_await ssh_exec_on_session(app, ssh_state, sftp_state, bridge, session_id, command, kDefaultLimits);
}

asio::awaitable<R> ssh_exec_with_input_on_session(ssh::AppHandle app, SshState& ssh_state,
                                                  sftp::SftpState& sftp_state, BridgeLink& bridge,
                                                  const std::string& session_id, const std::string& command,
                                                  const std::string& input, const ExecLadderLimits& limits) {
  // Set even for empty text, so an empty input still means "send end-of-file" and not "no input".
  const std::optional<std::string> given(input);
  LadderCall call{app,    ssh_state,   sftp_state, bridge, session_id, command, given,
                  limits, kInputTexts, shown(session_id)};
  co_return co_await run_ladder(call);
}

asio::awaitable<R> ssh_exec_with_input_on_session(ssh::AppHandle app, SshState& ssh_state,
                                                  sftp::SftpState& sftp_state, BridgeLink& bridge,
                                                  const std::string& session_id, const std::string& command,
                                                  const std::string& input) {
  co_return co_await ssh_exec_with_input_on_session(app, ssh_state, sftp_state, bridge, session_id, command, input,
                                                    kDefaultLimits);
}

}  // namespace halvane::remote
