#pragma once
// Running one command on an open connection: an extra session channel opened within a
// fixed time, and a command run on it (optionally under a pseudo-terminal, or with bytes
// on its standard input), answering the collected output or one of seven failures.
//
// Every operation is a coroutine on the runtime that owns its channel, so any number may
// run at once on one connection; nothing is locked. The channel is closed (a close
// message is sent) and freed when the operation returns, whatever the outcome.
// Nothing here logs.
//
// `ExecChannel` is the channel layer the shells (shell.h) are built on too: channel
// messages (data, stderr, end-of-file, close, exit status, exit signal) are queued in
// arrival order by libssh callbacks on the connection's strand, and read with `next`.
// libssh 0.10 keeps one pending request per channel and consumes its reply inside the
// request call, so requests are awaited one after another (`request_*`).

#include "core/result.h"
#include "ssh/connection.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvane::ssh {

struct ExecOutput {
  std::string stdout_text;  // decoded as UTF-8, invalid sequences replaced by U+FFFD
  std::string stderr_text;
  std::optional<std::uint32_t> exit_status;
};

// The seven failures of a run, in this order.
struct ExecChannelOpenTimedOut {
  std::string text;  // the opening error's text (holds kExecChannelBlocked)
};
struct ExecRejected {
  std::string reason;  // kExecRequestRejected, kPtyRequestRejected or kShellRequestRejected
};
struct ExecNoReply {};
struct ExecTimedOutAfterAccept {
  std::string stdout_text;
  std::string stderr_text;
};
// GCC 12 at -O2 and above takes `core_dumped` for possibly uninitialised where an
// ExecError holding another alternative is moved into an ExecResult; it is always set.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct ExecKilledBySignal {
  std::string signal;  // "TERM", ... or Custom("NAME")
  std::string message;
  bool core_dumped = false;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
struct ExecClosedWithoutReply {};
struct ExecTransport {
  std::string text;
};
using ExecError = std::variant<ExecChannelOpenTimedOut, ExecRejected, ExecNoReply, ExecTimedOutAfterAccept,
                               ExecKilledBySignal, ExecClosedWithoutReply, ExecTransport>;

// Either the output or a failure.
class [[nodiscard]] ExecResult {
 public:
  ExecResult(ExecOutput out) : v_(std::move(out)) {}
  ExecResult(ExecError e) : v_(std::move(e)) {}
  template <class E, class = std::enable_if_t<std::is_constructible_v<ExecError, E>>>
  ExecResult(E e) : v_(ExecError(std::move(e))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  ExecOutput& value() { return std::get<0>(v_); }
  const ExecOutput& value() const { return std::get<0>(v_); }
  ExecOutput* operator->() { return &value(); }
  const ExecOutput* operator->() const { return &value(); }
  const ExecError& error() const { return std::get<1>(v_); }

 private:
  std::variant<ExecOutput, ExecError> v_;
};

inline constexpr char kExecChannelBlocked[] = "EXEC_CHANNEL_BLOCKED";
inline constexpr char kChannelOpenBlockedText[] =
    "EXEC_CHANNEL_BLOCKED: channel_open_session timed out (server may block additional channels)";
inline constexpr char kChannelOpenFailedText[] = "Failed to open exec channel: {}";
inline constexpr char kExecRequestRejected[] = "server rejected the exec request";
inline constexpr char kPtyRequestRejected[] = "server rejected PTY request";
inline constexpr char kShellRequestRejected[] = "server rejected shell request";
inline constexpr char kPtyRequestFailedText[] = "PTY request failed: {}";
inline constexpr char kExecSendFailedText[] = "exec send failed: {}";
inline constexpr char kStdinSendFailedText[] = "failed to send stdin: {}";
// libssh sends a command as C text and a shell reads a NUL as the end of what it was
// given, so a command holding one would run cut short: not what was checked.
inline constexpr char kCommandHoldsNulText[] = "command holds a NUL byte; refusing to send it";

inline constexpr std::chrono::milliseconds kChannelOpenLimit{3000};
// After end-of-file or close without an exit status (exec_with_pty).
inline constexpr std::chrono::milliseconds kPtyEndWindow{500};
// After end-of-file without an exit status (exec_with_stdin).
inline constexpr std::chrono::milliseconds kStdinEndWindow{2000};
// Collected output beyond this is dropped, and the text ends with kOutputTruncatedMarker.
inline constexpr std::size_t kMaxCollectedOutput = 16u << 20;
inline constexpr char kOutputTruncatedMarker[] = "\n[output truncated at 16 MiB]";
// Flow control: the data bytes a channel queues for its owner before it stops taking
// more from the server (libssh keeps the rest and grows the window only once they are
// taken), and the larger backlog allowed while the owner waits to write (the server may
// be waiting for its output to be taken first). Adjacent data of one stream is joined
// into messages of up to kMergedDataLimit bytes while the owner lags behind.
inline constexpr std::size_t kChannelQueueLimit = 1u << 20;
inline constexpr std::size_t kWaitingWriterQueueLimit = 2 * kMaxCollectedOutput;
inline constexpr std::size_t kMergedDataLimit = 256u << 10;
inline constexpr char kChannelWriteTimedOutText[] = "timed out writing to the channel";
// Sent to the command of a channel given up on, so the server frees its session.
inline constexpr char kAbandonSignal[] = "TERM";

// The pseudo-terminal every run and shell asks for: "dumb", 200 x 50, no modes.
inline constexpr char kPtyTerminal[] = "dumb";
inline constexpr int kPtyColumns = 200;
inline constexpr int kPtyRows = 50;

// The display text of a failure.
std::string format_exec_error(const ExecError& error);
// ExecTransport kCommandHoldsNulText when `command` holds a NUL byte. Every run and every
// shell asks this before a command goes out; `ExecChannel::request_exec` refuses too.
std::optional<ExecError> refuse_nul_command(std::string_view command);
// The SSH name of a signal as shown ("TERM"), or Custom("NAME") for one outside the
// protocol's list.
std::string exec_signal_name(std::string_view ssh_name);

// One message of a channel, in arrival order. Success and Failure are the replies to a
// request (synthesised by request_*, since libssh consumes them itself).
struct ChannelMessage {
  enum class Kind { Data, ExtendedData, Eof, Close, ExitStatus, ExitSignal, Success, Failure };
  Kind kind = Kind::Data;
  std::string bytes;             // Data, ExtendedData
  std::uint32_t exit_status = 0;  // ExitStatus
  std::string signal;            // ExitSignal: the SSH name ("TERM")
  std::string message;           // ExitSignal
  bool core_dumped = false;      // ExitSignal
};
std::string_view channel_message_kind_name(ChannelMessage::Kind kind);

// The failure texts of ExecChannel::open: `failed` with one {} for libssh's text (or
// the connection's close reason), `timed_out` as it stands.
struct ChannelOpenTexts {
  const char* failed = kChannelOpenFailedText;
  const char* timed_out = kChannelOpenBlockedText;
};

// A session channel on a connection. Owned by one caller at a time; every member is a
// coroutine that hops to the connection's strand itself. Dropping it closes and frees
// the libssh channel on the strand (unless the connection closed first, which freed it).
class ExecChannel {
 public:
  // What `next` answers when nothing more will come: the channel or connection is gone.
  struct Ended {};
  // What `next` answers when the deadline passed first.
  struct TimedOut {};
  using Next = std::variant<ChannelMessage, Ended, TimedOut>;

  // Opens a session channel, giving up after `limit`: kChannelOpenBlockedText on the
  // time-out, else kChannelOpenFailedText with libssh's text (a refusal names its
  // reason: "ChannelOpenFailure(AdministrativelyProhibited): ..."), or the callers' own
  // texts.
  static asio::awaitable<core::Result<std::unique_ptr<ExecChannel>>> open(
      const ConnectionHandle& connection, std::chrono::milliseconds limit = kChannelOpenLimit,
      ChannelOpenTexts texts = {});
  ~ExecChannel();
  ExecChannel(const ExecChannel&) = delete;
  ExecChannel& operator=(const ExecChannel&) = delete;

  // A request with its reply awaited until `deadline`: Success or Failure (also queued
  // nowhere: the answer is the return), Ended when the channel ended first, TimedOut
  // when the deadline passed. A request that could not be sent at all is an error
  // holding libssh's text.
  enum class Reply { Success, Failure, Ended, TimedOut };
  asio::awaitable<core::Result<Reply>> request_pty(Clock::time_point deadline);
  // A pseudo-terminal of the given type and size in characters (0 x 0 pixels), without
  // terminal modes (libssh 0.10 sends none of its own through this call).
  asio::awaitable<core::Result<Reply>> request_pty(const std::string& terminal, std::uint32_t cols,
                                                   std::uint32_t rows, Clock::time_point deadline);
  asio::awaitable<core::Result<Reply>> request_shell(Clock::time_point deadline);
  // A command holding NUL is an error (kCommandHoldsNulText), and nothing is sent.
  asio::awaitable<core::Result<Reply>> request_exec(const std::string& command, Clock::time_point deadline);

  // Writes all of `bytes` as channel data (waiting for window as needed). An error
  // holds libssh's text (or the close reason). When `deadline` passes first the channel
  // is abandoned (below) and the error is kChannelWriteTimedOutText.
  asio::awaitable<core::Result<void>> write(std::string_view bytes,
                                            std::optional<Clock::time_point> deadline = std::nullopt);
  // Standard input written while the channel's messages are read, then end-of-file:
  // neither side waits for the other, so a command that prints while it reads never
  // stalls its own input.
  struct Feed {
    std::string_view bytes;
    std::size_t written = 0;
    bool eof_sent = false;
    std::optional<std::string> failure;  // why a write failed (libssh's text, or the channel closed)
    bool done() const { return eof_sent || failure.has_value(); }
  };
  // Like `next`, writing as much of `feed` as the window allows each time it runs. A
  // write that fails sets `feed.failure` and answers Ended.
  asio::awaitable<Next> next_feeding(Feed& feed, std::optional<Clock::time_point> deadline);
  // Gives the channel up: sends kAbandonSignal to its command (no reply asked for),
  // closes and frees it and drops what it queued. Afterwards every call sees it ended.
  asio::awaitable<void> abandon();
  // Sends end-of-file; an error holds libssh's text.
  asio::awaitable<core::Result<void>> send_eof();
  // Sends a window change (no reply asked for) with the size in characters and 0 x 0
  // pixels; an error holds libssh's text.
  asio::awaitable<core::Result<void>> window_change(std::uint32_t cols, std::uint32_t rows);
  // The next message, waiting until `deadline` (none: for ever). After a Close, and
  // once the connection is closed, answers Ended.
  asio::awaitable<Next> next(std::optional<Clock::time_point> deadline);
  // Like `next`, but also answers Woken once `wake()` was called (at most once per
  // wake-up; several wake-ups before it count as one). When a message and a wake-up are
  // both ready they take turns, so neither can starve the other. For a task that serves
  // a channel and a queue of its own (a terminal's keystrokes, a monitor's stop).
  struct Woken {};
  using NextOrWoken = std::variant<ChannelMessage, Ended, TimedOut, Woken>;
  asio::awaitable<NextOrWoken> next_or_woken(std::optional<Clock::time_point> deadline);
  // Any thread; never blocks. Wakes a pending (or the next) `next_or_woken`.
  void wake();
  // Any thread: the peer closed the channel, or the connection is closed.
  bool gone() const;
  // The bytes of the Data messages at the front of the queue, taken without waiting;
  // whatever follows them stays queued.
  asio::awaitable<std::string> take_queued_data();

  const ConnectionHandle& connection() const { return connection_; }

  struct State;  // shared with the libssh callbacks and the posted release

 private:
  ExecChannel(ConnectionHandle connection, std::shared_ptr<State> state);
  template <class F>
  asio::awaitable<core::Result<Reply>> request(F send, Clock::time_point deadline);

  ConnectionHandle connection_;
  std::shared_ptr<State> state_;
};

// Opens an extra session channel within 3 seconds (ExecChannel::open).
asio::awaitable<core::Result<std::unique_ptr<ExecChannel>>> open_exec_channel(const ConnectionHandle& connection);
// The failure of a run whose channel did not open: ExecChannelOpenTimedOut when the
// text holds kExecChannelBlocked, else ExecTransport.
ExecError exec_error_from_open(const std::string& text);

// Runs `command` on a new channel, under the pseudo-terminal above when `request_pty`,
// with nothing on its standard input. `initial_secs` runs from end-of-file to the first
// sign of acceptance; `after_accept_secs` from there to the end.
asio::awaitable<ExecResult> exec_with_pty(const ConnectionHandle& connection, const std::string& command,
                                          std::uint64_t initial_secs, std::uint64_t after_accept_secs,
                                          bool request_pty);
// Runs `command` on a new channel without a pseudo-terminal, writing `input` to its
// standard input (nothing but end-of-file when empty).
asio::awaitable<ExecResult> exec_with_stdin(const ConnectionHandle& connection, const std::string& command,
                                            const std::string& input, std::uint64_t initial_secs,
                                            std::uint64_t after_accept_secs);

}  // namespace halvane::ssh
