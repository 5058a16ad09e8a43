#pragma once
// One SSH connection on libssh, driven without blocking on an Asio strand.
//
// libssh runs non-blocking over a stream socket we hand it (a TCP socket, or one end
// of a socket pair that a jump host's forwarded channel feeds). Every libssh call on
// the session happens on the connection's strand; callers reach it through `drive`,
// which runs a step function there again and again, waking after each bit of progress,
// until the step yields a result. A background loop on the strand reads the socket,
// lets libssh process what arrived, flushes what libssh has buffered, and sends the
// keep-alives.
//
// Ownership: `Connection` is the client handle that callers share. When its last
// holder drops it the connection closes without a disconnect message. The state that
// in-flight work needs (`ConnectionCore`) is shared by the handle, the background loop
// and every running `drive`, so it outlives them all.

#include "core/result.h"
#include "core/spawn.h"

#include <libssh/libssh.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::ssh {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The client settings of one connection or hop, built afresh for each.
struct ClientSettings {
  std::uint64_t keepalive_seconds = 0;  // 0: none
};

// Keep-alive intervals with nothing received before the connection is given up.
inline constexpr int kKeepAliveMaxUnanswered = 3;
// How long a disconnect waits for its message to leave.
inline constexpr std::chrono::milliseconds kDisconnectWait{5000};

// The algorithm preferences every connection offers, strongest first. libssh itself
// appends the extension and strict key exchange indicators to its key exchange list.
inline constexpr char kKeyExchangeAlgorithms[] =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
inline constexpr char kServerKeyAlgorithms[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512";
inline constexpr char kCipherAlgorithms[] =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
inline constexpr char kMacAlgorithms[] =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256,"
    "hmac-sha1-etm@openssh.com,hmac-sha1";
inline constexpr char kCompressionAlgorithms[] = "none,zlib,zlib@openssh.com";
inline constexpr std::uint64_t kRekeyBytes = 1073741824;
inline constexpr std::uint32_t kRekeySeconds = 3600;

class ConnectionCore;

// The outcome of one step: a value when done, nothing to be called again after the
// next progress.
template <class R>
using Step = std::function<std::optional<R>()>;

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  // Takes ownership of `fd` (a connected, non-blocking stream socket) and makes a libssh
  // session over it with `settings` and the algorithm lists above. `name` goes into the
  // log lines ("host:port" or a chain label). Starts the background loop.
  // `host` is the server's own host name or address (libssh uses it in its messages).
  static core::Result<std::shared_ptr<ConnectionCore>> create(asio::any_io_executor executor, int fd,
                                                              const ClientSettings& settings, std::string name,
                                                              const std::string& host);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  Strand& strand() { return strand_; }
  const std::string& name() const { return name_; }
  // The libssh session: strand only.
  ssh_session session() const { return session_; }

  // The step is held by reference: keep it alive (a named local of the caller) until
  // the drive ends.
  // Runs `step` on the strand until it yields a value, waiting for progress between
  // calls. Answers nothing when the deadline passes first, or when the connection is
  // closed and the step still has no result (the step runs at least once, so it can see
  // libssh's error and report it).
  template <class R>
  asio::awaitable<std::optional<R>> drive(Step<R>& step, std::optional<Clock::time_point> deadline = std::nullopt);

  // Strand only. Called once the key exchange is done: from now on the background loop
  // lets libssh process input by itself, and keep-alives start.
  void start_processing();

  // Strand only. Wakes every waiting `drive` (and the background loop).
  void notify_progress();
  // Strand only. Streams this connection carries for another one (a jump host's
  // forwarded channel pumped to the next hop): a disconnect lets them drain first, so
  // the disconnect message of the connection inside still gets through.
  void carried_stream_started() { ++carried_streams_; }
  void carried_stream_ended() {
    --carried_streams_;
    notify_progress();
  }
  // Strand only, from inside a step that answers nothing: run it again at once rather
  // than wait for progress (it knows there is more to do).
  void again_now() { again_now_ = true; }
  // Any thread. True once the connection is closed for any reason. Closing frees every
  // libssh channel of the session: code holding a channel checks this before it
  // touches or frees one.
  bool closed() const { return closed_.load(); }
  // Strand only. The bytes libssh has read from the socket so far.
  std::uint64_t bytes_received() const { return socket_counter_.in_bytes; }
  // Strand only. Why it closed ("" while open).
  const std::string& close_reason() const { return close_reason_; }

  // Sends the disconnect message (reason 11, by application) with `description`, waits
  // up to kDisconnectWait for it (and what the carried streams still hold) to leave and
  // closes. Never fails; a second call and a
  // call on a closed connection do nothing.
  asio::awaitable<void> disconnect(std::string_view description);
  // Closes at once without a disconnect message (what dropping the last handle does).
  // Any thread.
  void close_soon();

  // Strand only: a waiter for progress with an optional deadline. True on progress,
  // false when the deadline passed.
  asio::awaitable<bool> wait_progress(std::optional<Clock::time_point> deadline);

 private:
  ConnectionCore(asio::any_io_executor executor, int fd, ClientSettings settings, std::string name);
  asio::awaitable<void> background();
  asio::awaitable<void> disconnect_on_strand(const std::string& description);
  void close_now(std::string_view reason, bool send_disconnect);
  int queued_input() const;
  void wake_background();
  void arm_socket_waits(bool want_write);
  void on_keepalive_tick();
  template <class R>
  asio::awaitable<std::optional<R>> drive_on_strand(Step<R>& step, std::optional<Clock::time_point> deadline);

  Strand strand_;
  // libssh reads and writes `fd_`; asio watches a duplicate of it (`watch_fd_`, owned by
  // socket_) for readiness, so neither closes what the other still uses.
  asio::posix::stream_descriptor socket_;
  int fd_ = -1;
  int watch_fd_ = -1;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  ClientSettings settings_;
  std::string name_;

  std::list<asio::steady_timer*> waiters_;
  asio::steady_timer wake_;
  bool wake_pending_ = false;
  bool again_now_ = false;
  int carried_streams_ = 0;
  bool background_waiting_ = false;
  bool read_wait_armed_ = false;
  bool write_wait_armed_ = false;
  std::atomic<bool> closed_{false};
  std::string close_reason_;

  // What libssh has read from the socket (its socket counter): a call that read
  // something may have settled what another waiter waits for.
  ssh_counter_struct socket_counter_{};
  ssh_counter_struct packet_counter_{};  // libssh fills both when asked for one
  // Keep-alive bookkeeping: whether anything arrived since the last tick.
  bool received_since_tick_ = false;
  int unanswered_ = 0;
  std::optional<Clock::time_point> next_keepalive_;
};

// The client handle. Dropping the last copy closes the connection (no disconnect
// message); `core()` is what in-flight work holds.
class Connection {
 public:
  explicit Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::shared_ptr<ConnectionCore>& core() const { return core_; }

 private:
  std::shared_ptr<ConnectionCore> core_;
};

using ConnectionHandle = std::shared_ptr<Connection>;

// libssh's last error text on the session, or `fallback` when it has none.
std::string session_error(ssh_session session, std::string_view fallback = "unknown SSH error");

// RFC 4254 channel-open failure reason names ("AdministrativelyProhibited" for 1,
// "ConnectFailed", "UnknownChannelType", "ResourceShortage"; "Unknown" otherwise).
std::string_view channel_open_reason_name(std::uint32_t code);
// libssh reports a refused channel open as "Channel opening failure: channel N error
// (code) description" without the reason's name; later checks classify on the name, so
// it is added in front: "ChannelOpenFailure(AdministrativelyProhibited): <libssh text>".
// Other texts come back unchanged.
std::string with_channel_open_reason(std::string libssh_text);

// Routes libssh's own log lines into the application log (held at warning), on the
// calling thread (libssh keeps the setting per thread). Cheap after the first call.
void install_libssh_logging();

// ---- template implementation ----

template <class R>
asio::awaitable<std::optional<R>> ConnectionCore::drive(Step<R>& step, std::optional<Clock::time_point> deadline) {
  auto self = shared_from_this();
  // A coroutine that runs on the strand itself (a transfer's copy loop) saves the
  // hand-over there and back. Running inside a strand handler is not enough: a
  // coroutine of another executor may have been resumed inline there.
  const auto here = co_await asio::this_coro::executor;
  if (here == asio::any_io_executor(strand_)) co_return co_await self->drive_on_strand<R>(step, deadline);
  co_return co_await core::await_on(strand_, self->drive_on_strand<R>(step, deadline));
}

template <class R>
asio::awaitable<std::optional<R>> ConnectionCore::drive_on_strand(Step<R>& step,
                                                                  std::optional<Clock::time_point> deadline) {
  auto self = shared_from_this();
  for (;;) {
    const int before = queued_input();
    const std::uint64_t read_before = socket_counter_.in_bytes;
    again_now_ = false;
    install_libssh_logging();
    std::optional<R> r = step();
    const int after = queued_input();
    const bool read = socket_counter_.in_bytes != read_before;
    // The step may have processed input that other waiters are waiting for (libssh reads
    // the socket inside most calls), and may have left output for the loop to flush.
    if (before > 0 || read) received_since_tick_ = true;
    if (after < before || read) notify_progress();
    else wake_background();
    if (r) co_return r;
    // Input still queued: the step consumes it (before the key exchange nothing else
    // does), so go again rather than wait for an edge that will not come. So too after a
    // step that read something: what it read may settle it on the next call, and
    // nothing else would wake it.
    if ((after > 0 || again_now_ || read) && !closed_) {
      co_await asio::post(strand_, asio::use_awaitable);
      continue;
    }
    // Nothing more will happen on a closed connection: the caller reads closed().
    if (closed_) co_return std::nullopt;
    if (!co_await wait_progress(deadline)) co_return std::nullopt;
  }
}

}  // namespace halvane::ssh
