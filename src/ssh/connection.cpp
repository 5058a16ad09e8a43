#include "ssh/connection.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/spawn.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace halvane::ssh {

namespace {

constexpr std::string_view kTransportLog = legacy::kSshTransportLog;
// Polls of the socket one turn of the background loop makes while input comes.
constexpr int kReadsPerTurn = 256;

void libssh_log_line(int priority, const char* function, const char* buffer, void* userdata) {
  const std::string_view line = buffer ? buffer : "";
  // Noise of our own making: libssh is pointed at /dev/null for its known_hosts files
  // (the check is ours), and it calls OpenSSH's host-key announcement invalid.
  if (line.find("/dev/null") != std::string_view::npos ||
      line.find("Invalid SSH_MSG_GLOBAL_REQUEST packet") != std::string_view::npos)
    return;
  // libssh's own lines never carry secrets; they go out at warning like every line of
  // the SSH library.
  log::write(log::Level::Warn, log::kLibSsh, line);
}

bool set_option(ssh_session s, ssh_options_e option, const void* value) { return ssh_options_set(s, option, value) == 0; }

}  // namespace

void install_libssh_logging() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
  // libssh keeps its log callback and level per thread, and a strand runs on any thread
  // of the runtime.
  thread_local bool installed = false;
  if (installed) return;
  installed = true;
  ssh_set_log_callback(libssh_log_line);
  ssh_set_log_level(SSH_LOG_WARNING);
}

std::string session_error(ssh_session session, std::string_view fallback) {
  const char* e = session ? ssh_get_error(session) : nullptr;
  if (e && *e) return e;
  return std::string(fallback);
}

std::string_view channel_open_reason_name(std::uint32_t code) {
  switch (code) {
    case 1: return "AdministrativelyProhibited";
    case 2: return "ConnectFailed";
    case 3: return "UnknownChannelType";
    case 4: return "ResourceShortage";
    default: return "Unknown";
  }
}

std::string with_channel_open_reason(std::string text) {
  constexpr std::string_view kPrefix = "Channel opening failure";
  if (text.find(kPrefix) == std::string::npos) return text;
  const auto open = text.find("error (");
  if (open == std::string::npos) return text;
  const char* first = text.data() + open + 7;
  const char* last = text.data() + text.size();
  std::uint32_t code = 0;
  auto [end, ec] = std::from_chars(first, last, code);
  if (ec != std::errc() || end == last || *end != ')') return text;
  return fmt::format("ChannelOpenFailure({}): {}", channel_open_reason_name(code), text);
}

// ---- ConnectionCore ----

ConnectionCore::ConnectionCore(asio::any_io_executor executor, int fd, ClientSettings settings, std::string name)
    : strand_(asio::make_strand(executor)),
      socket_(strand_),
      fd_(fd),
      settings_(settings),
      name_(std::move(name)),
      wake_(strand_) {}

core::Result<std::shared_ptr<ConnectionCore>> ConnectionCore::create(asio::any_io_executor executor, int fd,
                                                                     const ClientSettings& settings,
                                                                     std::string name, const std::string& host) {
  install_libssh_logging();
  std::shared_ptr<ConnectionCore> c(new ConnectionCore(executor, fd, settings, std::move(name)));
  c->session_ = ssh_new();
  if (!c->session_) {
    ::close(fd);
    c->fd_ = -1;
    return core::err("could not create an SSH session");
  }
  ssh_session s = c->session_;
  ssh_set_counters(s, &c->socket_counter_, &c->packet_counter_);
  // libssh reads and writes the descriptor; asio watches a duplicate (see close_now for
  // who closes what).
  if (!set_option(s, SSH_OPTIONS_FD, &fd)) {
    ::close(fd);
    c->fd_ = -1;
    return core::err(session_error(s, "could not hand the socket to libssh"));
  }
  const bool no = false;
  const int verbosity = SSH_LOG_WARNING;
  const std::uint64_t rekey_bytes = kRekeyBytes;
  const std::uint32_t rekey_seconds = kRekeySeconds;
  // Our own known_hosts check runs after the key exchange; libssh must not read the
  // user's OpenSSH files (nor ~/.ssh/config) on its own.
  const bool ok = set_option(s, SSH_OPTIONS_PROCESS_CONFIG, &no) &&
                  set_option(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) &&
                  set_option(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") &&
                  set_option(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") &&
                  set_option(s, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchangeAlgorithms) &&
                  set_option(s, SSH_OPTIONS_HOSTKEYS, kServerKeyAlgorithms) &&
                  set_option(s, SSH_OPTIONS_CIPHERS_C_S, kCipherAlgorithms) &&
                  set_option(s, SSH_OPTIONS_CIPHERS_S_C, kCipherAlgorithms) &&
                  set_option(s, SSH_OPTIONS_HMAC_C_S, kMacAlgorithms) &&
                  set_option(s, SSH_OPTIONS_HMAC_S_C, kMacAlgorithms) &&
                  set_option(s, SSH_OPTIONS_COMPRESSION_C_S, kCompressionAlgorithms) &&
                  set_option(s, SSH_OPTIONS_COMPRESSION_S_C, kCompressionAlgorithms) &&
                  set_option(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) &&
                  set_option(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
  if (!ok) return core::err(session_error(s, "could not configure the SSH session"));
  // The host only names the server in libssh's own messages; a text with "@" would be
  // read as user@host, so such a host is left out.
  if (!host.empty() && host.find('@') == std::string::npos) set_option(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_set_blocking(s, 0);
  c->watch_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (c->watch_fd_ < 0) return core::err(fmt::format("could not watch the socket: {}", std::strerror(errno)));
  boost::system::error_code ec;
  c->socket_.assign(c->watch_fd_, ec);
  if (ec) {
    ::close(c->watch_fd_);
    return core::err(fmt::format("could not watch the socket: {}", ec.message()));
  }
  asio::co_spawn(c->strand_, c->background(), asio::detached);
  return c;
}

ConnectionCore::~ConnectionCore() {
  if (event_ && session_) ssh_event_remove_session(event_, session_);
  if (event_) ssh_event_free(event_);
  // Frees the channels with it and closes the descriptor.
  if (session_) ssh_free(session_);
}

int ConnectionCore::queued_input() const {
  if (closed_ || watch_fd_ < 0) return 0;
  int n = 0;
  if (::ioctl(watch_fd_, FIONREAD, &n) != 0) return 0;
  return n;
}

void ConnectionCore::notify_progress() {
  for (auto* t : waiters_) t->cancel();
  wake_background();
}

void ConnectionCore::wake_background() {
  wake_pending_ = true;
  if (background_waiting_) wake_.cancel();
}

asio::awaitable<bool> ConnectionCore::wait_progress(std::optional<Clock::time_point> deadline) {
  asio::steady_timer t(strand_);
  if (deadline) t.expires_at(*deadline);
  else t.expires_at(Clock::time_point::max());
  waiters_.push_front(&t);
  auto it = waiters_.begin();
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  waiters_.erase(it);
  // Cancelled means someone reported progress; expiry means the deadline passed.
  co_return ec == asio::error::operation_aborted;
}

void ConnectionCore::start_processing() {
  if (event_ || closed_) return;
  event_ = ssh_event_new();
  if (event_ && ssh_event_add_session(event_, session_) != SSH_OK) {
    ssh_event_free(event_);
    event_ = nullptr;
  }
  if (settings_.keepalive_seconds > 0)
    next_keepalive_ = Clock::now() + std::chrono::seconds(settings_.keepalive_seconds);
  wake_background();
}

void ConnectionCore::arm_socket_waits(bool want_write) {
  if (closed_ || !socket_.is_open()) return;
  auto self = shared_from_this();
  if (!read_wait_armed_) {
    read_wait_armed_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_read, [self](boost::system::error_code ec) {
      self->read_wait_armed_ = false;
      if (ec) return;
      self->received_since_tick_ = true;
      self->notify_progress();
    });
  }
  if (want_write && !write_wait_armed_) {
    write_wait_armed_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_write, [self](boost::system::error_code ec) {
      self->write_wait_armed_ = false;
      if (ec) return;
      self->notify_progress();
    });
  }
}

void ConnectionCore::on_keepalive_tick() {
  if (received_since_tick_) unanswered_ = 0;
  else ++unanswered_;
  received_since_tick_ = false;
  if (unanswered_ >= kKeepAliveMaxUnanswered) {
    log::write(log::Level::Warn, kTransportLog,
               fmt::format("[ssh] {} keep-alives unanswered on {}; closing the connection", unanswered_, name_));
    close_now("keep-alive timed out", false);
    return;
  }
  // libssh keeps one keep-alive request outstanding and settles the previous one on the
  // next call without sending; the second call sends when the first only settled.
  ssh_send_keepalive(session_);
  ssh_send_keepalive(session_);
  next_keepalive_ = Clock::now() + std::chrono::seconds(settings_.keepalive_seconds);
}

asio::awaitable<void> ConnectionCore::background() {
  auto self = shared_from_this();
  while (!closed_) {
    install_libssh_logging();
    wake_pending_ = false;
    const int queued = queued_input();
    if (queued > 0) received_since_tick_ = true;
    if (event_) {
      const bool was_pending = ssh_get_poll_flags(session_) & SSH_WRITE_PENDING;
      // What libssh reads here may be what a waiting step needs (a login's answer, a
      // channel's confirmation) and leave nothing on the socket to wake it: bytes that
      // arrived after the count above would otherwise be lost to the waiters until
      // their deadline.
      const std::uint64_t read_before = socket_counter_.in_bytes;
      // libssh reads a few kilobytes a poll: take what is queued in one turn, so that a
      // stream of data wakes the waiters once per turn rather than once per read. Not
      // on a connection that carries another one's stream (a jump host): its pumps
      // must move each read on before the next.
      const int reads = carried_streams_ > 0 ? 1 : kReadsPerTurn;
      for (int turn = 0; turn < reads && !closed_; ++turn) {
        const std::uint64_t before_poll = socket_counter_.in_bytes;
        ssh_event_dopoll(event_, 0);
        if (socket_counter_.in_bytes == before_poll) break;
      }
      if (socket_counter_.in_bytes != read_before) {
        received_since_tick_ = true;
        notify_progress();
      }
      // Output that has just left is progress too (a disconnect waits for it).
      if (was_pending && !(ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)) notify_progress();
      const int status = ssh_get_status(session_);
      if (status & (SSH_CLOSED | SSH_CLOSED_ERROR) || !ssh_is_connected(session_)) {
        close_now(session_error(session_, "the connection was closed"), false);
        break;
      }
    }
    if (queued > 0) notify_progress();
    if (next_keepalive_ && Clock::now() >= *next_keepalive_) on_keepalive_tick();
    if (closed_) break;
    if (wake_pending_) {
      // Let the woken waiters run first, then look again.
      co_await asio::post(strand_, asio::use_awaitable);
      continue;
    }
    const bool want_write = ssh_get_poll_flags(session_) & SSH_WRITE_PENDING;
    arm_socket_waits(want_write);
    // The socket watch is edge-triggered: what arrived (or drained) before the wait was
    // armed raises no edge, so look once more now that it is.
    pollfd p{watch_fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
      if (p.revents & POLLIN) received_since_tick_ = true;
      notify_progress();
      // With libssh processing input here, go round and let it; before that, the
      // step that is running consumes the input itself.
      if (event_) {
        co_await asio::post(strand_, asio::use_awaitable);
        continue;
      }
    }
    wake_pending_ = false;
    wake_.expires_at(next_keepalive_ ? *next_keepalive_ : Clock::time_point::max());
    background_waiting_ = true;
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    background_waiting_ = false;
  }
  // Wake everyone so they see the close.
  for (auto* t : waiters_) t->cancel();
}

void ConnectionCore::close_now(std::string_view reason, bool send_disconnect) {
  if (closed_) return;
  install_libssh_logging();
  // The reason first: other threads read it once they see closed().
  close_reason_ = std::string(reason);
  closed_ = true;
  read_wait_armed_ = write_wait_armed_ = false;
  struct stat ours {};
  const bool known = watch_fd_ >= 0 && ::fstat(watch_fd_, &ours) == 0;
  if (session_) {
    if (send_disconnect) ssh_disconnect(session_);
    else ssh_silent_disconnect(session_);
  }
  // libssh closes the descriptor it was handed on some paths (a silent disconnect, a
  // socket error) and only forgets it on others (a disconnect with a message). Its
  // number is closed here only while it still names our socket: once libssh closed it,
  // another thread may already own the number.
  struct stat now {};
  if (known && fd_ >= 0 && ::fstat(fd_, &now) == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino)
    ::close(fd_);
  fd_ = -1;
  // Our duplicate goes last, which ends the connection whatever libssh did.
  boost::system::error_code ignored;
  socket_.close(ignored);
  watch_fd_ = -1;
  for (auto* t : waiters_) t->cancel();
  if (background_waiting_) wake_.cancel();
}

asio::awaitable<void> ConnectionCore::disconnect(std::string_view description) {
  auto self = shared_from_this();
  const std::string text(description);
  co_await core::await_on(strand_, self->disconnect_on_strand(text));
}

asio::awaitable<void> ConnectionCore::disconnect_on_strand(const std::string& description) {
  auto self = shared_from_this();
  if (closed_) co_return;
  ssh_session_set_disconnect_message(session_, description.c_str());
  // Whatever libssh still holds must leave first, or the disconnect message queues
  // behind it and is lost when the socket closes; so must what the streams carried for
  // connections inside this one (closed before it) still hold.
  const auto deadline = Clock::now() + kDisconnectWait;
  while (!closed_ && (carried_streams_ > 0 || (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING))) {
    wake_background();
    if (!co_await wait_progress(deadline)) break;
  }
  close_now("disconnected", true);
}

void ConnectionCore::close_soon() {
  auto self = shared_from_this();
  asio::post(strand_, [self] { self->close_now("released", false); });
}

Connection::~Connection() {
  if (core_) core_->close_soon();
}

}  // namespace halvane::ssh
