#include "ssh/shell.h"

#include "core/log.h"
#include "core/secret.h"
#include "core/text.h"
#include "core/white_space.h"
#include "ssh/shell_text.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace halvane::ssh {

namespace {

using namespace std::chrono_literals;
using K = ChannelMessage::Kind;

constexpr std::string_view kPersistentLabel = "persistent_shell";
constexpr std::string_view kSentinelLabel = "exec_bridge_shell_sentinel";
constexpr std::string_view kStdinLabel = "exec_bridge_shell_stdin";
constexpr std::string_view kPlainLabel = "exec_bridge_shell_plain";

template <class... A>
void log_at(log::Level level, fmt::format_string<A...> f, A&&... a) {
  if (!log::enabled(level, kShellLogTarget)) return;
  log::write(level, kShellLogTarget, fmt::format(f, std::forward<A>(a)...));
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What a terminal sent, bounded: past kMaxCollectedOutput only a short tail is kept,
// enough to find the end marker and the exit status after it.
class RawOutput {
 public:
  void append(std::string_view b) {
    const std::size_t room = kMaxCollectedOutput - std::min(kMaxCollectedOutput, bytes_.size());
    if (b.size() <= room && !truncated_) {
      bytes_.append(b);
    } else {
      if (!truncated_) bytes_.append(b.substr(0, room));
      truncated_ = true;
      tail_.append(b);
      if (tail_.size() > kTail) tail_.erase(0, tail_.size() - kTail);
    }
    received_ += b.size();
  }
  // `tag` preceded by a line end (CR or LF, which normalise to LF) in the bytes that
  // arrived last: the end probe of the normalised text.
  bool probe_in_last(std::string_view tag, std::size_t new_bytes) const {
    const std::string& s = truncated_ ? tail_ : bytes_;
    const std::size_t span = std::min(s.size(), new_bytes + tag.size() + 1);
    for (std::size_t pos = s.find(tag, s.size() - span); pos != std::string::npos; pos = s.find(tag, pos + 1))
      if (pos > 0 && (s[pos - 1] == '\n' || s[pos - 1] == '\r')) return true;
    return false;
  }
  // Any of `needles` among the last bytes (they are ASCII, so no decoding is needed).
  bool contains_in_last(std::string_view needle, std::size_t new_bytes, bool fold_case) const {
    const std::string& s = truncated_ ? tail_ : bytes_;
    const std::size_t span = std::min(s.size(), new_bytes + needle.size());
    std::string_view window(s.data() + s.size() - span, span);
    if (!fold_case) return window.find(needle) != std::string_view::npos;
    return core::ascii_lower(window).find(needle) != std::string::npos;
  }
  // sudo's password prompt is the last thing received (its last line: the last few
  // hundred bytes hold it).
  bool ends_with_password_prompt() const {
    const std::string& s = truncated_ ? tail_ : bytes_;
    const std::size_t from = s.size() > 512 ? s.size() - 512 : 0;
    return sudo_password_prompt_seen(core::lossy_utf8(std::string_view(s).substr(from)));
  }
  const std::string& bytes() const { return bytes_; }
  const std::string& tail() const { return tail_; }
  bool truncated() const { return truncated_; }
  bool empty() const { return received_ == 0; }
  std::size_t received() const { return received_; }

 private:
  static constexpr std::size_t kTail = 4096;
  std::string bytes_;
  std::string tail_;
  bool truncated_ = false;
  std::size_t received_ = 0;
};

std::string decoded(const RawOutput& raw) {
  std::string text = core::lossy_utf8(raw.bytes());
  if (raw.truncated()) text += kOutputTruncatedMarker;
  return text;
}

// The marker parse of what arrived, with the exit status read from the tail when the
// middle was dropped.
MarkedOutput parse_raw(const RawOutput& raw, const ShellMarkers& m, std::string& normalised) {
  normalised = normalise_terminal_text(raw.bytes());
  MarkedOutput parsed = parse_marked_output(normalised, m);
  if (raw.truncated()) {
    parsed.stdout_text += kOutputTruncatedMarker;
    const std::string tail = normalise_terminal_text(raw.tail());
    const auto at = tail.rfind(m.end_tag);
    if (at != std::string::npos) {
      const MarkedOutput from_tail = parse_marked_output(tail, m);
      parsed.exit_status = from_tail.exit_status;
    }
  }
  return parsed;
}

// Every line typed must stay under the limit, framing included: dash reads a terminal
// line of at most 4,095 bytes and runs what it got.
std::optional<ExecError> refused_typed(std::string_view typed) {
  if (auto why = check_shell_input(typed)) return ExecTransport{*why};
  return std::nullopt;
}

std::optional<ExecError> refused_input(std::string_view command, const std::string* input = nullptr) {
  if (auto refused = refuse_nul_command(command)) return refused;
  if (auto refused = refused_typed(command)) return refused;
  if (input) return refused_typed(*input);
  return std::nullopt;
}

// How an opening treats its waits: the kept-open shell goes on after a channel that
// ended (the next step finds out); one-shot shells fail with ClosedWithoutReply.
struct OpeningStyle {
  std::string_view label;
  bool log_replies;     // the "accepted" and "timed out" lines
  bool ended_fails;
};

// The pseudo-terminal and shell requests, each reply awaited up to 3 s.
asio::awaitable<std::optional<ExecError>> request_pty_and_shell(ExecChannel& channel, const OpeningStyle& style) {
  {
    auto reply = co_await channel.request_pty(Clock::now() + kShellReplyWait);
    if (!reply) co_return ExecTransport{fmt::format(kPtyRequestFailedText, reply.error())};
    switch (*reply) {
      case ExecChannel::Reply::Success:
        if (style.log_replies) log_at(log::Level::Info, "[{}] PTY request accepted", style.label);
        break;
      case ExecChannel::Reply::Failure: co_return ExecRejected{kPtyRequestRejected};
      case ExecChannel::Reply::TimedOut:
        if (style.log_replies) log_at(log::Level::Warn, "[{}] PTY reply timed out", style.label);
        co_return ExecTransport{kPtyNoReplyText};
      case ExecChannel::Reply::Ended:
        if (style.ended_fails) co_return ExecClosedWithoutReply{};
        break;
    }
  }
  auto reply = co_await channel.request_shell(Clock::now() + kShellReplyWait);
  if (!reply) co_return ExecTransport{fmt::format(kShellRequestFailedText, reply.error())};
  switch (*reply) {
    case ExecChannel::Reply::Success:
      if (style.log_replies) log_at(log::Level::Info, "[{}] shell request accepted", style.label);
      break;
    case ExecChannel::Reply::Failure: co_return ExecRejected{kShellRequestRejected};
    case ExecChannel::Reply::TimedOut:
      if (style.log_replies) log_at(log::Level::Warn, "[{}] shell reply timed out", style.label);
      co_return ExecTransport{kShellNoReplyText};
    case ExecChannel::Reply::Ended:
      if (style.ended_fails) co_return ExecClosedWithoutReply{};
      break;
  }
  co_return std::nullopt;
}

// Waits up to 3 s for the first prompt, each data chunk judged on its own.
asio::awaitable<void> wait_prompt_per_chunk(ExecChannel& channel) {
  const auto deadline = Clock::now() + kShellPromptWait;
  for (;;) {
    auto next = co_await channel.next(deadline);
    auto* m = std::get_if<ChannelMessage>(&next);
    if (!m) co_return;
    if (m->kind == K::Success) continue;
    if (m->kind != K::Data) co_return;
    if (shell_prompt_seen(m->bytes)) co_return;
  }
}

// Waits up to 3 s for the first prompt, judged on everything received so far, with the
// one-shot shells' log lines.
asio::awaitable<void> wait_prompt_buffered(ExecChannel& channel, std::string_view label, bool log_ready) {
  const auto deadline = Clock::now() + kShellPromptWait;
  std::string buffer;
  for (;;) {
    auto next = co_await channel.next(deadline);
    if (std::holds_alternative<ExecChannel::TimedOut>(next)) {
      log_at(log::Level::Debug, "[{}] prompt wait timed out, prompt_buf={} bytes", label, buffer.size());
      break;
    }
    auto* m = std::get_if<ChannelMessage>(&next);
    if (!m) break;
    if (m->kind == K::Success) continue;
    if (m->kind != K::Data) break;
    buffer += m->bytes;
    if (buffer.size() > 65536) buffer.erase(0, buffer.size() - 65536);
    if (shell_prompt_seen(buffer)) break;
  }
  if (log_ready) log_at(log::Level::Debug, "[{}] shell ready, prompt_buf={} bytes", label, buffer.size());
}

// Reads a marked run until the end probe (then pauses 100 ms and takes what is already
// queued, so the exit status after the marker is not left behind), the channel ending,
// or the deadline. `ended` and `timed_out` tell which.
struct MarkedRead {
  RawOutput raw;
  bool probe_seen = false;
  bool ended = false;
  bool timed_out = false;
};
asio::awaitable<MarkedRead> read_marked(ExecChannel& channel, const ShellMarkers& m, Clock::time_point deadline) {
  MarkedRead r;
  for (;;) {
    auto next = co_await channel.next(deadline);
    if (std::holds_alternative<ExecChannel::TimedOut>(next)) {
      r.timed_out = true;
      co_return r;
    }
    auto* msg = std::get_if<ChannelMessage>(&next);
    if (!msg || msg->kind == K::Eof || msg->kind == K::Close) {
      r.ended = true;
      co_return r;
    }
    if (msg->kind != K::Data) continue;
    r.raw.append(msg->bytes);
    if (r.raw.probe_in_last(m.end_tag, msg->bytes.size())) {
      r.probe_seen = true;
      co_await pause_for(kEndProbePause);
      r.raw.append(co_await channel.take_queued_data());
      co_return r;
    }
  }
}

std::string rtrimmed(std::string_view s) { return std::string(core::trim_white_space_end(s)); }

// A write that failed because the shell has ended reads as the shell having ended, the
// failure its holder takes to mean "open a new one".
ExecError write_failure(const ExecChannel& channel, const char* text, const std::string& why) {
  if (channel.gone()) return ExecClosedWithoutReply{};
  return ExecTransport{fmt::format(fmt::runtime(text), why)};
}


// Removes the terminal's echo of typed input: each input line, in order, drops the
// first output line that reads the same (trimmed).
std::string strip_input_echo(const std::string& text, const std::string& input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto lf = text.find('\n', start);
    lines.emplace_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  std::size_t from = 0;
  std::size_t in_start = 0;
  while (in_start < input.size()) {
    const auto lf = input.find('\n', in_start);
    const std::string_view line = core::trim_white_space(
        std::string_view(input).substr(in_start, lf == std::string::npos ? std::string::npos : lf - in_start));
    in_start = lf == std::string::npos ? input.size() : lf + 1;
    if (line.empty()) continue;
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (core::trim_white_space(lines[i]) == line) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        from = i;
        break;
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return std::string(core::trim_white_space(out));
}

// The runs typed into the shell itself: until 400 ms of quiet (800 ms after a rejected
// sudo password) or the limit.
asio::awaitable<ExecResult> run_until_quiet(PersistentShell& shell, const std::string& command,
                                            const std::string* input, std::uint64_t limit_secs) {
  if (auto refused = refused_input(command, input)) co_return *refused;
  ExecChannel& channel = shell.channel();
  shell.set_reusable(false);
  const bool has_input = input && !input->empty();
  const bool for_sudo = has_input && command_invokes_sudo(command);
  {
    const std::string line = rtrimmed(command) + "\n";
    auto written = co_await channel.write(line);
    if (!written) co_return write_failure(channel, kShellCommandSendFailedText, written.error());
  }
  RawOutput raw;
  const auto deadline = Clock::now() + std::chrono::seconds(limit_secs);
  std::optional<Clock::time_point> quiet;
  bool rejection_seen = false;

  auto on_data = [&](std::string_view bytes) {
    raw.append(bytes);
    quiet = Clock::now() + kShellQuietPeriod;
  };
  if (has_input) {
    if (for_sudo) {
      // sudo reads the password from the terminal only once it asks; typed earlier, the
      // password would be echoed by the shell, or read by the command instead.
      // Without a prompt (a cached ticket, NOPASSWD) sudo has already gone on, and the
      // shell would read the password as a command line.
      const auto prompt_deadline = std::min(deadline, Clock::now() + kSudoPromptWait);
      for (;;) {
        auto next = co_await channel.next(prompt_deadline);
        if (std::holds_alternative<ExecChannel::TimedOut>(next)) co_return ExecTransport{kSudoNoPromptText};
        auto* m = std::get_if<ChannelMessage>(&next);
        if (!m || m->kind == K::Eof || m->kind == K::Close) co_return ExecClosedWithoutReply{};
        if (m->kind != K::Data) continue;
        on_data(m->bytes);
        if (raw.ends_with_password_prompt()) break;
      }
    } else {
      co_await pause_for(kShellInputPause);
    }
    auto written = co_await channel.write(*input, deadline);
    if (!written) co_return write_failure(channel, kShellStdinSendFailedText, written.error());
  }
  for (;;) {
    const auto until = quiet ? std::min(*quiet, deadline) : deadline;
    auto next = co_await channel.next(until);
    if (std::holds_alternative<ExecChannel::TimedOut>(next)) {
      // sudo takes its time over a wrong password (PAM's failure delay) while its prompt
      // is the last thing shown: a pause there is sudo checking, not the command done.
      // Ending now would leave the shell inside sudo's prompt, where the next command
      // would be typed as a password.
      if (for_sudo && !rejection_seen && Clock::now() < deadline && raw.ends_with_password_prompt()) {
        quiet.reset();
        continue;
      }
      break;
    }
    auto* m = std::get_if<ChannelMessage>(&next);
    if (!m || m->kind == K::Eof || m->kind == K::Close) co_return ExecClosedWithoutReply{};
    if (m->kind != K::Data) continue;
    on_data(m->bytes);
    if (has_input && !rejection_seen &&
        (raw.contains_in_last("Sorry, try again", m->bytes.size(), false) ||
         raw.contains_in_last("incorrect password", m->bytes.size(), true))) {
      rejection_seen = true;
      (void)co_await channel.write("\x03");
      quiet = Clock::now() + kSudoRejectedQuietPeriod;
    }
  }
  if (raw.empty()) co_return ExecTimedOutAfterAccept{};
  // Ended by quiet rather than by the limit: the shell is at rest again.
  shell.set_reusable(Clock::now() < deadline);
  std::string text = strip_shell_echo(decoded(raw), command);
  if (has_input) {
    if (for_sudo) {
      core::WipedText password(rtrimmed(*input));
      std::string masked = mask_password(text, password.get());
      core::wipe(text);
      text = std::move(masked);
    } else {
      text = strip_input_echo(text, *input);
    }
  }
  co_return ExecOutput{std::move(text), "", std::nullopt};
}

// The one-shot shells share everything but the text typed and what is logged.
enum class OneShot { Sentinel, Stdin };

asio::awaitable<ExecResult> run_one_shot(const ConnectionHandle& connection, OneShot kind,
                                         const std::string& command, const std::string* input,
                                         std::uint64_t limit_secs) {
  const std::string_view label = kind == OneShot::Sentinel ? kSentinelLabel : kStdinLabel;
  if (auto refused = refused_input(command, input)) co_return *refused;
  const ShellMarkers m = make_shell_markers(make_marker_id());
  core::WipedText text(kind == OneShot::Sentinel ? sentinel_command_line(m, command)
                                                 : stdin_command_text(m, command, *input));
  if (auto refused = refused_typed(text.get())) co_return *refused;
  auto opened = co_await open_exec_channel(connection);
  if (!opened) co_return exec_error_from_open(opened.error());
  std::unique_ptr<ExecChannel> channel = std::move(*opened);
  const OpeningStyle style{label, true, true};
  if (auto failed = co_await request_pty_and_shell(*channel, style)) co_return *failed;
  co_await wait_prompt_buffered(*channel, label, kind == OneShot::Sentinel);
  // The typed text (for Stdin a here-document of the caller's input) would otherwise be
  // saved in the server's shell history when the shell exits.
  if (auto failed = co_await install_shell_history_guard(*channel, std::string(label), true)) co_return *failed;
  {
    auto written = co_await channel->write(text.get());
    if (!written) co_return ExecTransport{fmt::format(kShellCommandSendFailedText, written.error())};
  }
  MarkedRead read = co_await read_marked(*channel, m, Clock::now() + std::chrono::seconds(limit_secs));
  if (read.timed_out)
    log_at(log::Level::Warn, "[{}] timed out after {}s, raw_output={} bytes", label, limit_secs,
           read.raw.received());
  std::string normalised;
  MarkedOutput parsed = parse_raw(read.raw, m, normalised);
  if (kind == OneShot::Stdin) {
    log_at(log::Level::Info, "[{}] raw_output len={}", label, normalised.size());
  } else {
    log_at(log::Level::Info, "[{}] raw_output len={}, preview={}", label, normalised.size(),
           redacted_preview(normalised, kRawPreviewBytes));
    log_at(log::Level::Info, "[{}] begin_marker found {} times, using last at {}", label, parsed.begin_count,
           parsed.last_begin ? std::to_string(*parsed.last_begin) : std::string("none"));
    if (!parsed.last_begin)
      log_at(log::Level::Warn, "[{}] begin_marker not found, returning raw", label);
    else if (!parsed.end_found)
      log_at(log::Level::Warn, "[{}] end_marker not found in content, returning all after begin", label);
    else
      log_at(log::Level::Info, "[{}] parsed output len={}, preview={}", label, parsed.stdout_text.size(),
             redacted_preview(parsed.stdout_text, kParsedPreviewBytes));
  }
  co_return ExecOutput{std::move(parsed.stdout_text), "", parsed.exit_status};
}

}  // namespace

asio::awaitable<PersistentShellResult> persistent_shell(const ConnectionHandle& connection,
                                                        bool install_history_guard) {
  auto opened = co_await open_exec_channel(connection);
  if (!opened) co_return exec_error_from_open(opened.error());
  std::unique_ptr<ExecChannel> channel = std::move(*opened);
  const OpeningStyle style{kPersistentLabel, true, false};
  if (auto failed = co_await request_pty_and_shell(*channel, style)) co_return *failed;
  co_await wait_prompt_per_chunk(*channel);
  if (auto failed = co_await install_shell_history_guard(*channel, std::string(kPersistentLabel),
                                                         install_history_guard))
    co_return *failed;
  log_at(log::Level::Info, "[persistent_shell] shell ready, channel open for reuse");
  co_return std::make_unique<PersistentShell>(std::move(channel));
}

asio::awaitable<std::optional<ExecError>> install_shell_history_guard(ExecChannel& channel, const std::string& label,
                                                                      bool enabled) {
  if (!enabled) {
    log_at(log::Level::Info, "[{}] shell history guard skipped", label);
    co_return std::nullopt;
  }
  auto written = co_await channel.write(kShellHistoryGuardLine);
  if (!written) co_return ExecTransport{fmt::format(kHistoryGuardFailedText, written.error())};
  const auto settle = Clock::now() + kHistoryGuardSettle;
  for (;;) {
    auto next = co_await channel.next(settle);
    if (std::holds_alternative<ExecChannel::TimedOut>(next)) break;
    auto* m = std::get_if<ChannelMessage>(&next);
    if (!m || m->kind == K::Eof || m->kind == K::Close) co_return ExecClosedWithoutReply{};
  }
  log_at(log::Level::Debug, "[{}] shell history guard installed", label);
  co_return std::nullopt;
}

asio::awaitable<ExecResult> persistent_shell_exec(PersistentShell& shell, const std::string& command,
                                                  std::uint64_t limit_secs) {
  if (auto refused = refused_input(command)) co_return *refused;
  const ShellMarkers m = make_shell_markers(make_marker_id());
  const std::string line = persistent_command_line(m, command);
  if (auto refused = refused_typed(line)) co_return *refused;
  shell.set_reusable(false);
  {
    auto written = co_await shell.channel().write(line);
    if (!written) co_return write_failure(shell.channel(), kShellCommandSendFailedText, written.error());
  }
  MarkedRead read = co_await read_marked(shell.channel(), m, Clock::now() + std::chrono::seconds(limit_secs));
  if (read.ended) co_return ExecClosedWithoutReply{};
  if (read.timed_out) {
    log_at(log::Level::Warn, "[persistent_shell] timed out after {}s, raw_output={} bytes", limit_secs,
           read.raw.received());
    std::string text = normalise_terminal_text(read.raw.bytes());
    if (read.raw.truncated()) text += kOutputTruncatedMarker;
    co_return ExecTimedOutAfterAccept{std::move(text), ""};
  }
  std::string normalised;
  MarkedOutput parsed = parse_raw(read.raw, m, normalised);
  log_at(log::Level::Info, "[persistent_shell] raw_output len={}, preview={}", normalised.size(),
         redacted_preview(normalised, kPersistentPreviewBytes));
  shell.set_reusable(true);
  co_return ExecOutput{std::move(parsed.stdout_text), "", parsed.exit_status};
}

asio::awaitable<ExecResult> shell_exec_until_quiet(PersistentShell& shell, const std::string& command,
                                                   std::uint64_t limit_secs) {
  co_return co_await run_until_quiet(shell, command, nullptr, limit_secs);
}

asio::awaitable<ExecResult> shell_exec_with_input_until_quiet(PersistentShell& shell, const std::string& command,
                                                              const std::string& input, std::uint64_t limit_secs) {
  co_return co_await run_until_quiet(shell, command, &input, limit_secs);
}

asio::awaitable<ExecResult> exec_bridge_shell_sentinel(const ConnectionHandle& connection,
                                                       const std::string& command, std::uint64_t limit_secs) {
  co_return co_await run_one_shot(connection, OneShot::Sentinel, command, nullptr, limit_secs);
}

asio::awaitable<ExecResult> exec_bridge_shell_stdin(const ConnectionHandle& connection, const std::string& command,
                                                    const std::string& input, std::uint64_t limit_secs) {
  co_return co_await run_one_shot(connection, OneShot::Stdin, command, &input, limit_secs);
}

asio::awaitable<ExecResult> exec_bridge_shell_plain(const ConnectionHandle& connection, const std::string& command,
                                                    std::uint64_t limit_secs, bool install_history_guard) {
  if (auto refused = refused_input(command)) co_return *refused;
  auto opened = co_await open_exec_channel(connection);
  if (!opened) co_return exec_error_from_open(opened.error());
  std::unique_ptr<ExecChannel> channel = std::move(*opened);
  const OpeningStyle style{kPlainLabel, false, true};
  if (auto failed = co_await request_pty_and_shell(*channel, style)) co_return *failed;
  co_await wait_prompt_per_chunk(*channel);
  if (auto failed = co_await install_shell_history_guard(*channel, std::string(kPlainLabel), install_history_guard))
    co_return *failed;
  {
    const std::string text = plain_command_text(command);
    auto written = co_await channel->write(text);
    if (!written) co_return ExecTransport{fmt::format(kShellCommandSendFailedText, written.error())};
  }
  RawOutput raw;
  const auto deadline = Clock::now() + std::chrono::seconds(limit_secs);
  for (;;) {
    auto next = co_await channel->next(deadline);
    if (std::holds_alternative<ExecChannel::TimedOut>(next)) {
      log_at(log::Level::Warn, "[exec_bridge_shell_plain] timed out after {}s, raw_output={} bytes", limit_secs,
             raw.received());
      break;
    }
    auto* m = std::get_if<ChannelMessage>(&next);
    if (!m || m->kind == K::Eof || m->kind == K::Close) break;
    if (m->kind == K::Data) raw.append(m->bytes);
  }
  co_return ExecOutput{strip_shell_echo(decoded(raw), command), "", std::nullopt};
}

}  // namespace halvane::ssh
