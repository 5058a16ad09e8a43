#pragma once
// The resource monitor: one extra shell per terminal session, on the session's own
// connection, into which a sampling loop is typed once; a background task then only
// listens, cuts the endless output into samples (one per turn of the loop, from one
// uptime line to the next) and hands each to the front end as "monitor-snapshot-{id}"
// with the sample's raw text. The shell ending gives one "monitor-error-{id}".
//
// At most one monitor runs per session id (monitor_registry.h). The task owns its
// shell and its buffer; nothing else touches them. It is counted by the runtime
// (Runtime::spawn) and ends on its stop signal (ssh_monitor_stop, a newer start for the
// id, the disconnect, or the runtime's own stop), writing the interrupt byte so the
// remote loop breaks, or when the channel ends. At its end it removes its registry
// entry only while the entry carries its own token.
//
// The pure functions below (the cutting of samples) are thread-safe and never fail.

#include "remote/monitor_registry.h"
#include "remote/state.h"
#include "ssh/session.h"
#include "ssh/shell.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::remote {

inline constexpr char kMonitorSnapshotEvent[] = "monitor-snapshot-{}";
inline constexpr char kMonitorErrorEvent[] = "monitor-error-{}";

inline constexpr char kMonitorShellOpenFailedText[] = "monitor shell open failed: {}";
inline constexpr char kMonitorCommandStartFailedText[] = "monitor command start failed: {}";

// The sampling loop typed into the shell; {} takes the interval in whole seconds.
inline constexpr char kMonitorLoopTemplate[] =
    "while :; do uptime; cat /proc/stat; free -b; (df -B1 --output=target,size,used,avail,pcent 2>/dev/null || "
    "df -k); cat /proc/net/dev; (ps aux --sort=-%cpu 2>/dev/null | head -16 || ps aux | head -16); sleep {}; done";

inline constexpr std::uint64_t kMonitorMaxIntervalSecs = 300;
// The loop sleeps between turns, so this much quiet means the newest sample is whole.
inline constexpr std::chrono::milliseconds kMonitorQuietWait{800};
// A buffer without any uptime line is emptied once it grows past this.
inline constexpr std::size_t kMonitorBufferLimit = 65'536;

// Whole seconds between turns: 1 below 1,000 ms, else the milliseconds divided by
// 1,000 (rounded down), at most 300.
std::uint64_t monitor_interval_secs(std::uint64_t interval_ms);
// The loop for `interval_secs`, as one line ending in a single line feed.
std::string monitor_loop_line(std::uint64_t interval_secs);

// True when the line, ASCII letters lower-cased, holds "load average:" or
// "load averages:" (the BSD form).
bool is_load_average_line(std::string_view line);
// True when some line of `text` (a CR before its LF belongs to the ending), leading
// white space removed, begins with "USER " and holds both " PID " and " %CPU ".
bool is_ps_header_line(std::string_view text);
// Byte offsets of the starts of every uptime line of `buffer` (lines end at LF; a last
// line without one counts too), ascending, without repeats.
std::vector<std::size_t> find_monitor_snapshots(std::string_view buffer);

// One data message as text: lossy UTF-8, then CR LF and every remaining CR as LF.
std::string normalise_monitor_data(std::string_view bytes);
// After data was appended: drops whatever precedes the first uptime line, and cuts every
// complete sample (up to the next uptime line, trimmed); those without a ps header are
// dropped. The incomplete last sample stays in `buffer`. Answers the samples in order.
std::vector<std::string> cut_monitor_samples(std::string& buffer);
// After a quiet wait: the buffered sample, trimmed, once its ps header has arrived (the
// buffer is then emptied); otherwise nothing, and the buffer keeps it.
std::optional<std::string> flush_monitor_buffer(std::string& buffer);

// The monitor task. `shell` is the monitor's own shell with the loop already typed;
// `stop` is the receiving end of the registry entry's signal. Runs until the stop or
// the channel's end, then removes its own entry (by `token`) from `monitor_state`.
// Arguments are taken by value: the task outlives its starter.
boost::asio::awaitable<void> ssh_monitor_loop(ssh::AppHandle app, std::string session_id,
                                              std::shared_ptr<ssh::PersistentShell> shell,
                                              std::string snapshot_event, std::string error_event,
                                              std::string token, std::shared_ptr<StopSignal> stop,
                                              std::shared_ptr<SshMonitorState> monitor_state);

}  // namespace halvane::remote
