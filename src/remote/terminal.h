#pragma once
// Interactive terminals: a session channel with a pseudo-terminal and the user's shell
// on a terminal session's connection, and the channel pump, one detached task per
// session, that carries the shell's output to the windows as "ssh-data-{id}" events and
// the front end's keystrokes and window sizes to the shell. The session ends with one
// "ssh-exit-{id}" event.
//
// The command bodies below are coroutines on the runtime; each answers a failure as a
// message text (the front end shows it as is). Locks follow state.h: the session map
// before a session's own lock. `ssh_connect_session` and `ssh_disconnect_session` take a
// session out of the map first and disconnect it with no map lock held, so a
// disconnect's bounded waits never hold up the other terminals. The pump takes its
// session's lock only once, at its end. Text arguments are references: keep them alive
// until the call completes.

#include "core/result.h"
#include "remote/monitor_registry.h"
#include "remote/state.h"
#include "sftp/state.h"
#include "ssh/connect_target.h"
#include "ssh/exec.h"
#include "ssh/session.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace halvane::ssh {

// A terminal's interactive channel, held by its session only while `ssh_connect` hands
// it from the shell's opening to the pump.
class SessionChannel {
 public:
  explicit SessionChannel(std::unique_ptr<ExecChannel> channel) : channel_(std::move(channel)) {}
  ExecChannel& exec() { return *channel_; }

 private:
  std::unique_ptr<ExecChannel> channel_;
};

}  // namespace halvane::ssh

namespace halvane::remote {

inline constexpr char kTerminalType[] = "xterm-256color";
inline constexpr std::chrono::milliseconds kTerminalReplyWait{3000};
// After end-of-file, how long the pump waits for the shell's exit status.
inline constexpr std::chrono::milliseconds kExitStatusWait{500};

inline constexpr char kTerminalDataEvent[] = "ssh-data-";
inline constexpr char kTerminalExitEvent[] = "ssh-exit-";

inline constexpr char kOpenChannelFailedText[] = "Failed to open channel: {}";
inline constexpr char kOpenChannelNoReplyText[] = "Failed to open channel: no reply within 3 s";
inline constexpr char kTerminalPtyFailedText[] = "PTY request failed: {}";
inline constexpr char kTerminalPtyNoReplyText[] = "PTY request failed: no reply within 3 s";
inline constexpr char kTerminalShellFailedText[] = "Shell request failed: {}";
inline constexpr char kTerminalShellNoReplyText[] = "Shell request failed: no reply within 3 s";
inline constexpr char kChannelNotReadyText[] = "SSH channel is not ready";
inline constexpr char kCommandQueueClosedText[] = "SSH channel command queue is closed";
// What a connect answers when a disconnect (or a newer connect) of its id came first.
inline constexpr char kConnectCancelledText[] = "SSH connect cancelled: the session was disconnected";

// One entry of a session's command queue.
struct SshChannelCommand {
  struct Data {
    std::string bytes;
  };
  struct Resize {
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
  };
  struct Close {};
  std::variant<Data, Resize, Close> value;
};

// A session's unbounded first-in-first-out command queue: one sender, kept in the
// session as `command_tx`, and one receiver, owned by the pump. Thread-safe; nothing
// blocks. A push wakes the receiver's listener; dropping the sender ends the queue once
// it is drained, and once the receiver has stopped every push fails.
class ChannelCommandQueue {
 public:
  // False when the receiver has stopped.
  bool push(SshChannelCommand command);
  void sender_dropped();

  // The receiving side: `listen` installs the wake-up (called under the queue's own
  // mutex, so it must not block); `stop` drops it and everything still queued.
  void listen(std::function<void()> wake);
  struct Empty {};
  struct Ended {};
  std::variant<SshChannelCommand, Empty, Ended> pop();
  bool has_more();
  void stop();

 private:
  std::mutex m_;
  std::deque<SshChannelCommand> items_;
  std::function<void()> wake_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

class ChannelCommandSender final : public ssh::SessionCommandQueue {
 public:
  explicit ChannelCommandSender(std::shared_ptr<ChannelCommandQueue> queue) : queue_(std::move(queue)) {}
  ~ChannelCommandSender() override { queue_->sender_dropped(); }
  ChannelCommandSender(const ChannelCommandSender&) = delete;
  ChannelCommandSender& operator=(const ChannelCommandSender&) = delete;

  // False when the pump has stopped taking commands.
  bool send(SshChannelCommand command) { return queue_->push(std::move(command)); }
  void queue_close() override { (void)send(SshChannelCommand{SshChannelCommand::Close{}}); }

 private:
  std::shared_ptr<ChannelCommandQueue> queue_;
};

// Opens the interactive channel on `connection`: a session channel, the pseudo-terminal
// (kTerminalType, cols x rows as given, 0 included) and the shell, each reply awaited up
// to 3 s. Failures: kOpenChannelFailedText / kOpenChannelNoReplyText,
// kTerminalPtyFailedText / kTerminalPtyNoReplyText, kTerminalShellFailedText /
// kTerminalShellNoReplyText.
boost::asio::awaitable<core::Result<std::unique_ptr<ssh::ExecChannel>>> open_shell(
    const ssh::ConnectionHandle& connection, std::uint32_t cols, std::uint32_t rows);

// Starts the pump of `session` detached on the runtime of `app`; it owns `channel` and
// the queue's receiving side. Neither awaited nor tracked.
//
// It forwards each data message as one event and applies the queued commands in order
// (a failed write or window change ends it; Close ends it). It ends on the exit status,
// on the end of the channel or the queue, and, after end-of-file, once the exit status
// came or kExitStatusWait passed (a shell that reported none exits with 0). At its end it
// sets `connected` false and drops `command_tx` (under the session's lock), then emits
// the exit event, then releases the channel (closing it).
void start_terminal_pump(ssh::AppHandle app, std::string session_id, std::shared_ptr<ChannelCommandQueue> queue,
                         std::shared_ptr<ssh::SessionChannel> channel, std::shared_ptr<LockedSession> session);

// What `ssh_connect` is given.
struct TerminalRequest {
  std::string session_id;
  ssh::SshConnectTarget target;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};

// `ssh_connect`: replaces an earlier session of the id (disconnected, its SFTP, bridge
// and route entries cleared), connects as the target says, opens the shell, records
// the target and the live connection in the SFTP state, starts the pump and registers
// the session. Failures: the connect operation's text, open_shell's texts,
// kSessionNotConnectedText when the shell ended at once, kConnectCancelledText when a
// disconnect or a newer connect of the id came while it was under way (it answers at
// once, and whatever the connection still brings is closed).
boost::asio::awaitable<core::Result<void>> ssh_connect_session(ssh::AppHandle app, SshState& ssh_state,
                                                              sftp::SftpState& sftp, BridgeLink& bridge,
                                                              const TerminalRequest& request);

// `ssh_send`: queues the base64-decoded bytes (padding required) for the session's
// shell. Failures: kSessionNotFoundText, the decoder's text, kChannelNotReadyText,
// kCommandQueueClosedText.
boost::asio::awaitable<core::Result<void>> ssh_send_to_session(SshState& ssh_state, const std::string& session_id,
                                                              const std::string& data);

// `ssh_resize`: queues a window change. An unknown id is no error; failures:
// kChannelNotReadyText, kCommandQueueClosedText.
boost::asio::awaitable<core::Result<void>> ssh_resize_session(SshState& ssh_state, const std::string& session_id,
                                                             std::uint32_t cols, std::uint32_t rows);

// `ssh_disconnect`: stops the session's monitor, cancels a connect of the id under way,
// takes the session out and disconnects it, then clears its SFTP entries, its kept-open shell and its separate-only mark (the
// exec-blocked mark stays until the next connect). Never fails; an unknown id runs the
// same steps.
boost::asio::awaitable<void> ssh_disconnect_session(SshState& ssh_state, sftp::SftpState& sftp, BridgeLink& bridge,
                                                    SshMonitorState& monitors, const std::string& session_id);

// `ssh_is_connected`: false for an unknown id. Never fails.
boost::asio::awaitable<bool> ssh_session_connected(SshState& ssh_state, const std::string& session_id);

}  // namespace halvane::remote
