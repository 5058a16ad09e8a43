#include "remote/monitor.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "core/white_space.h"
#include "ssh/exec.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stop_token>
#include <utility>
#include <variant>

namespace halvane::remote {

namespace asio = boost::asio;

namespace {

constexpr char kInterrupt[] = "\x03";

// Calls `fn` with each line of `text` (without its LF) and the offset where it starts.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    const auto end = lf == std::string_view::npos ? text.size() : lf;
    fn(text.substr(start, end - start), start);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

// Output before the first uptime line (the echo of the typed loop, a prompt, the tail
// of a turn already flushed) belongs to no sample. False when the buffer holds no uptime
// line at all (it is emptied once past the limit).
bool drop_text_before_first_sample(std::string& buffer, std::vector<std::size_t>& offsets) {
  for (;;) {
    offsets = find_monitor_snapshots(buffer);
    if (offsets.empty()) {
      if (buffer.size() > kMonitorBufferLimit) buffer.clear();
      return false;
    }
    if (offsets.front() == 0) return true;
    buffer.erase(0, offsets.front());
  }
}

void emit(const ssh::AppHandle& app, const std::string& name, const std::string& text) {
  if (app.events) app.events->emit(name, nlohmann::json(text));
}

// The loop waits on the channel only; this turns the stop signal into a wake-up of that
// wait. A signal that fired before anything waits still leaves the wake-up pending.
asio::awaitable<void> wake_on_stop(std::shared_ptr<StopSignal> stop, std::weak_ptr<ssh::PersistentShell> shell) {
  co_await stop->wait();
  if (auto held = shell.lock()) held->channel().wake();
}

}  // namespace

std::uint64_t monitor_interval_secs(std::uint64_t interval_ms) {
  if (interval_ms < 1000) return 1;
  return std::min<std::uint64_t>(interval_ms / 1000, kMonitorMaxIntervalSecs);
}

std::string monitor_loop_line(std::uint64_t interval_secs) {
  std::string line = fmt::format(kMonitorLoopTemplate, interval_secs);
  line.erase(core::trim_white_space_end(line).size());
  line += '\n';
  return line;
}

bool is_load_average_line(std::string_view line) {
  const std::string lower = core::ascii_lower(line);
  return lower.find("load average:") != std::string::npos || lower.find("load averages:") != std::string::npos;
}

bool is_ps_header_line(std::string_view text) {
  bool found = false;
  for_each_line(text, [&](std::string_view line, std::size_t) {
    if (found) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_white_space_start(line);
    found = line.size() >= 5 && line.starts_with("USER ") && line.find(" PID ") != std::string_view::npos &&
            line.find(" %CPU ") != std::string_view::npos;
  });
  return found;
}

std::vector<std::size_t> find_monitor_snapshots(std::string_view buffer) {
  std::vector<std::size_t> offsets;
  for_each_line(buffer, [&](std::string_view line, std::size_t start) {
    if (is_load_average_line(core::trim_white_space(line))) offsets.push_back(start);
  });
  return offsets;
}

std::string normalise_monitor_data(std::string_view bytes) {
  const std::string text = core::lossy_utf8(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      // The pair becomes the LF that follows.
    } else {
      out += '\n';
    }
  }
  return out;
}

std::vector<std::string> cut_monitor_samples(std::string& buffer) {
  std::vector<std::string> samples;
  std::vector<std::size_t> offsets;
  while (drop_text_before_first_sample(buffer, offsets) && offsets.size() >= 2) {
    std::string sample(core::trim_white_space(std::string_view(buffer).substr(0, offsets[1])));
    buffer.erase(0, offsets[1]);
    // A turn whose ps failed has no process table; it is not a sample, but the turns
    // after it still are.
    if (is_ps_header_line(sample)) samples.push_back(std::move(sample));
  }
  return samples;
}

std::optional<std::string> flush_monitor_buffer(std::string& buffer) {
  std::vector<std::size_t> offsets;
  if (!drop_text_before_first_sample(buffer, offsets) || !is_ps_header_line(buffer)) return std::nullopt;
  std::string sample(core::trim_white_space(buffer));
  buffer.clear();
  if (sample.empty()) return std::nullopt;
  return sample;
}

asio::awaitable<void> ssh_monitor_loop(ssh::AppHandle app, std::string session_id,
                                       std::shared_ptr<ssh::PersistentShell> shell, std::string snapshot_event,
                                       std::string error_event, std::string token, std::shared_ptr<StopSignal> stop,
                                       std::shared_ptr<SshMonitorState> monitor_state) {
  using Kind = ssh::ChannelMessage::Kind;
  {
    std::weak_ptr<ssh::PersistentShell> weak_shell = shell;
    app.runtime->spawn(wake_on_stop(stop, weak_shell));
  }
  // The application closing ends the monitor like a stop, so the exit need not wait for
  // a loop that never ends by itself.
  StopSignal* const signal = stop.get();
  std::stop_callback on_runtime_stop(app.runtime->stop_token(), [signal] { signal->fire(); });

  ssh::ExecChannel& channel = shell->channel();
  std::string buffer;
  bool stopped = false;
  // Ignored messages keep the wait that is running: the quiet time counts from its start.
  auto deadline = ssh::Clock::now() + kMonitorQuietWait;
  for (;;) {
    if (stop->fired()) {
      stopped = true;
      break;
    }
    auto next = co_await channel.next_or_woken(deadline);
    if (std::holds_alternative<ssh::ExecChannel::Woken>(next)) continue;
    if (std::holds_alternative<ssh::ExecChannel::Ended>(next)) break;
    if (std::holds_alternative<ssh::ExecChannel::TimedOut>(next)) {
      if (auto sample = flush_monitor_buffer(buffer)) emit(app, snapshot_event, *sample);
      deadline = ssh::Clock::now() + kMonitorQuietWait;
      continue;
    }
    const auto& message = std::get<ssh::ChannelMessage>(next);
    if (message.kind == Kind::Eof || message.kind == Kind::Close) break;
    if (message.kind != Kind::Data) continue;
    buffer += normalise_monitor_data(message.bytes);
    for (const auto& sample : cut_monitor_samples(buffer)) emit(app, snapshot_event, sample);
    deadline = ssh::Clock::now() + kMonitorQuietWait;
  }

  if (stopped) {
    // Breaks the remote loop; a channel that already went has nothing left to break.
    auto written = co_await channel.write(kInterrupt);
    log::info(legacy::kSshCommandsLog, "monitor stopped: session={} interrupt={}",
              core::escape_control_chars(session_id), written ? "sent" : "not sent");
  } else {
    log::warn(legacy::kSshCommandsLog, "monitor channel ended: session={}", core::escape_control_chars(session_id));
    emit(app, error_event, ssh::format_exec_error(ssh::ExecClosedWithoutReply{}));
  }
  co_await remove_own_ssh_monitor(*monitor_state, session_id, token);
}

}  // namespace halvane::remote
