#include "ssh/exec.h"

#include "core/text.h"

#include <libssh/callbacks.h>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace halvane::ssh {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---- the channel layer ----

// What the libssh callbacks and the channel's owner share. Touched only on the
// connection's strand; kept alive by the owner and by the release it posts.
struct ExecChannel::State {
  std::shared_ptr<ConnectionCore> core;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::deque<ChannelMessage> queue;
  // The data bytes in `queue`, and what libssh keeps for us beyond it (standard output,
  // standard error): bytes the data callback left untaken stay in libssh's own buffer,
  // and libssh grows the window only once that buffer is taken.
  std::size_t queued_bytes = 0;
  std::array<std::size_t, 2> held{0, 0};
  // A write waits for the peer's window. The peer may be waiting for us to take its
  // output first (a command echoing its input), and the writer cannot take it while it
  // writes, so the queue may hold more meanwhile.
  bool writer_waiting = false;
  bool close_seen = false;  // the peer's close arrived (queued as a message)
  std::atomic<bool> peer_closed{false};  // close_seen, readable from any thread
  bool close_read = false;  // ... and was handed out
  std::atomic<bool> woken{false};  // wake() called since the last Woken answer
  bool prefer_wake = false;        // which of a ready message and a wake-up goes first

  std::size_t queue_limit() const { return writer_waiting ? kWaitingWriterQueueLimit : kChannelQueueLimit; }

  void push(ChannelMessage m) {
    queue.push_back(std::move(m));
    core->notify_progress();
  }
  // Data joins the message before it when that is data of the same stream, so a
  // consumer that fell behind takes its backlog in a few large pieces.
  void push_data(bool is_stderr, const char* bytes, std::size_t len) {
    const auto kind = is_stderr ? ChannelMessage::Kind::ExtendedData : ChannelMessage::Kind::Data;
    if (!queue.empty() && queue.back().kind == kind && queue.back().bytes.size() + len <= kMergedDataLimit) {
      queue.back().bytes.append(bytes, len);
    } else {
      ChannelMessage m;
      m.kind = kind;
      m.bytes.assign(bytes, len);
      queue.push_back(std::move(m));
    }
    queued_bytes += len;
    core->notify_progress();
  }
  // Strand only. Moves what libssh keeps for us into the queue; its read grows the
  // window again.
  void take_held() {
    if (!channel || core->closed()) return;
    std::string buffer;
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      while (held[is_stderr] > 0) {
        buffer.resize(held[is_stderr]);
        const int n = ssh_channel_read_nonblocking(channel, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                                   is_stderr);
        if (n <= 0) {
          held[is_stderr] = 0;
          break;
        }
        const auto got = static_cast<std::size_t>(n);
        held[is_stderr] -= std::min(got, held[is_stderr]);
        push_data(is_stderr != 0, buffer.data(), got);
      }
    }
  }
  // Strand only. After the consumer took data: once the queue is down to half its
  // limit, what libssh kept comes in (and the peer may send again).
  void data_taken(std::size_t n) {
    queued_bytes -= std::min(n, queued_bytes);
    if ((held[0] || held[1]) && queued_bytes <= queue_limit() / 2) take_held();
  }
  // Strand only. The message at the front, taken; a close handed out ends the channel.
  ChannelMessage take_front() {
    ChannelMessage m = std::move(queue.front());
    queue.pop_front();
    if (m.kind == ChannelMessage::Kind::Close) close_read = true;
    if (m.kind == ChannelMessage::Kind::Data || m.kind == ChannelMessage::Kind::ExtendedData)
      data_taken(m.bytes.size());
    return m;
  }
  // Strand only. Nothing more will come.
  bool ended() const { return close_read || core->closed() || !channel; }

  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* user) {
    auto* self = static_cast<State*>(user);
    // libssh offers everything it keeps for this stream, what it kept before first.
    const std::size_t limit = self->queue_limit();
    const std::size_t room = self->queued_bytes < limit ? limit - self->queued_bytes : 0;
    const std::size_t take = std::min<std::size_t>(len, room);
    self->held[is_stderr ? 1 : 0] = len - take;
    if (take > 0) self->push_data(is_stderr != 0, static_cast<const char*>(data), take);
    return static_cast<int>(take);
  }
  // What libssh kept comes before anything that follows the data.
  void push_after_held(ChannelMessage m) {
    take_held();
    push(std::move(m));
  }
  static void on_eof(ssh_session, ssh_channel, void* user) {
    static_cast<State*>(user)->push_after_held(ChannelMessage{.kind = ChannelMessage::Kind::Eof});
  }
  static void on_close(ssh_session, ssh_channel, void* user) {
    auto* self = static_cast<State*>(user);
    self->take_held();
    self->close_seen = true;
    self->peer_closed = true;
    self->push(ChannelMessage{.kind = ChannelMessage::Kind::Close});
  }
  static void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    ChannelMessage m{.kind = ChannelMessage::Kind::ExitStatus};
    m.exit_status = static_cast<std::uint32_t>(status);
    static_cast<State*>(user)->push_after_held(std::move(m));
  }
  static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core_dumped, const char* message,
                             const char*, void* user) {
    ChannelMessage m{.kind = ChannelMessage::Kind::ExitSignal};
    m.signal = signal ? signal : "";
    m.message = message ? message : "";
    m.core_dumped = core_dumped != 0;
    static_cast<State*>(user)->push_after_held(std::move(m));
  }

  // Strand only. Also drops what is still queued: nobody reads a released channel.
  void release() {
    std::deque<ChannelMessage>().swap(queue);
    queued_bytes = 0;
    held = {0, 0};
    writer_waiting = false;
    if (!channel) return;
    ssh_channel c = channel;
    channel = nullptr;
    // A closed connection has freed its channels already.
    if (core->closed()) return;
    ssh_remove_channel_callbacks(c, &callbacks);
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
    core->notify_progress();
  }
};

ExecChannel::ExecChannel(ConnectionHandle connection, std::shared_ptr<State> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

ExecChannel::~ExecChannel() {
  if (!state_) return;
  auto state = state_;
  asio::post(state->core->strand(), [state] { state->release(); });
}

asio::awaitable<core::Result<std::unique_ptr<ExecChannel>>> ExecChannel::open(const ConnectionHandle& connection,
                                                                              std::chrono::milliseconds limit,
                                                                              ChannelOpenTexts texts) {
  using Opened = core::Result<std::unique_ptr<ExecChannel>>;
  const auto deadline = Clock::now() + limit;
  auto core = connection->core();
  auto state = std::make_shared<State>();
  state->core = core;
  Step<core::Result<void>> step = [&]() -> std::optional<core::Result<void>> {
    if (core->closed()) return core::Result<void>(core::err(core->close_reason()));
    if (!state->channel) {
      state->channel = ssh_channel_new(core->session());
      if (!state->channel)
        return core::Result<void>(core::err(session_error(core->session(), "could not make a channel")));
      auto& cb = state->callbacks;
      cb.size = sizeof(cb);
      cb.userdata = state.get();
      cb.channel_data_function = &State::on_data;
      cb.channel_eof_function = &State::on_eof;
      cb.channel_close_function = &State::on_close;
      cb.channel_exit_status_function = &State::on_exit_status;
      cb.channel_exit_signal_function = &State::on_exit_signal;
      ssh_set_channel_callbacks(state->channel, &cb);
    }
    const int rc = ssh_channel_open_session(state->channel);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc == SSH_OK) return core::Result<void>();
    return core::Result<void>(core::err(with_channel_open_reason(session_error(core->session()))));
  };
  auto opened = co_await core->drive(step, deadline);
  auto release = [&] {
    auto s = state;
    asio::post(core->strand(), [s] { s->release(); });
  };
  if (!opened) {
    release();
    if (core->closed())
      co_return Opened(core::err(fmt::format(fmt::runtime(texts.failed), core->close_reason())));
    co_return Opened(core::err(texts.timed_out));
  }
  if (!*opened) {
    release();
    co_return Opened(core::err(fmt::format(fmt::runtime(texts.failed), opened->error())));
  }
  co_return Opened(std::unique_ptr<ExecChannel>(new ExecChannel(connection, state)));
}

template <class F>
asio::awaitable<core::Result<ExecChannel::Reply>> ExecChannel::request(F send, Clock::time_point deadline) {
  using R = core::Result<Reply>;
  auto state = state_;
  auto core = state->core;
  Step<R> step = [&]() -> std::optional<R> {
    if (core->closed() || !state->channel) return R(Reply::Ended);
    const int rc = send(state->channel);
    if (rc == SSH_OK) return R(Reply::Success);
    if (rc == SSH_AGAIN) {
      // libssh waits for the reply for ever; a channel the peer closed will send none.
      if (state->close_seen) return R(Reply::Ended);
      return std::nullopt;
    }
    if (ssh_get_error_code(core->session()) == SSH_REQUEST_DENIED) return R(Reply::Failure);
    if (state->close_seen || core->closed()) return R(Reply::Ended);
    return R(core::err(session_error(core->session())));
  };
  auto r = co_await core->drive(step, deadline);
  if (!r) co_return R(core->closed() ? Reply::Ended : Reply::TimedOut);
  co_return std::move(*r);
}

asio::awaitable<core::Result<ExecChannel::Reply>> ExecChannel::request_pty(Clock::time_point deadline) {
  co_return co_await request(
      [](ssh_channel c) { return ssh_channel_request_pty_size(c, kPtyTerminal, kPtyColumns, kPtyRows); }, deadline);
}

asio::awaitable<core::Result<ExecChannel::Reply>> ExecChannel::request_pty(const std::string& terminal,
                                                                           std::uint32_t cols, std::uint32_t rows,
                                                                           Clock::time_point deadline) {
  // libssh takes the size as int and sends its bits as an unsigned 32-bit value, so
  // every u32 the caller gives reaches the server unchanged.
  co_return co_await request(
      [&terminal, cols, rows](ssh_channel c) {
        return ssh_channel_request_pty_size(c, terminal.c_str(), static_cast<int>(cols), static_cast<int>(rows));
      },
      deadline);
}

asio::awaitable<core::Result<ExecChannel::Reply>> ExecChannel::request_shell(Clock::time_point deadline) {
  co_return co_await request([](ssh_channel c) { return ssh_channel_request_shell(c); }, deadline);
}

asio::awaitable<core::Result<ExecChannel::Reply>> ExecChannel::request_exec(const std::string& command,
                                                                            Clock::time_point deadline) {
  if (command.find('\0') != std::string::npos) co_return core::Result<Reply>(core::err(kCommandHoldsNulText));
  co_return co_await request([&command](ssh_channel c) { return ssh_channel_request_exec(c, command.c_str()); },
                             deadline);
}

namespace {

// Strand only. Writes from `off` on as far as the peer's window allows: a value once
// everything is written or the write failed, nothing while the window is closed.
std::optional<core::Result<void>> write_what_fits(ExecChannel::State& state, ConnectionCore& core,
                                                  std::string_view bytes, std::size_t& off) {
  using R = core::Result<void>;
  if (core.closed()) return R(core::err(core.close_reason()));
  while (off < bytes.size()) {
    if (!state.channel || state.close_seen || !ssh_channel_is_open(state.channel))
      return R(core::err("the channel is closed"));
    const std::uint32_t window = ssh_channel_window_size(state.channel);
    if (window == 0) return std::nullopt;
    const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>({bytes.size() - off, window, 32768}));
    const int n = ssh_channel_write(state.channel, bytes.data() + off, chunk);
    if (n == SSH_ERROR) return R(core::err(session_error(core.session())));
    if (n <= 0) return std::nullopt;
    off += static_cast<std::size_t>(n);
  }
  return R();
}

}  // namespace

asio::awaitable<core::Result<void>> ExecChannel::write(std::string_view bytes,
                                                       std::optional<Clock::time_point> deadline) {
  using R = core::Result<void>;
  auto state = state_;
  auto core = state->core;
  std::size_t off = 0;
  Step<R> step = [&]() -> std::optional<R> {
    auto r = write_what_fits(*state, *core, bytes, off);
    state->writer_waiting = !r;
    return r;
  };
  auto r = co_await core->drive(step, deadline);
  if (r) co_return std::move(*r);
  if (core->closed()) co_return R(core::err(core->close_reason()));
  // The peer took nothing in time: the channel goes, so that it holds neither the
  // peer's session nor the rest of the bytes.
  co_await abandon();
  co_return R(core::err(kChannelWriteTimedOutText));
}

asio::awaitable<ExecChannel::Next> ExecChannel::next_feeding(Feed& feed,
                                                             std::optional<Clock::time_point> deadline) {
  auto state = state_;
  auto core = state->core;
  Step<Next> step = [&]() -> std::optional<Next> {
    if (!feed.done()) {
      auto written = write_what_fits(*state, *core, feed.bytes, feed.written);
      if (written && !*written) {
        feed.failure = written->error();
        return Next(Ended{});
      }
      if (written) {
        // Its outcome is the peer's business: a command that stopped reading ends anyway.
        if (state->channel && !state->close_seen && ssh_channel_is_open(state->channel))
          (void)ssh_channel_send_eof(state->channel);
        feed.eof_sent = true;
      }
    }
    if (!state->queue.empty()) return Next(state->take_front());
    if (state->ended()) return Next(Ended{});
    return std::nullopt;
  };
  auto r = co_await core->drive(step, deadline);
  if (!r) co_return core->closed() ? Next(Ended{}) : Next(TimedOut{});
  co_return std::move(*r);
}

asio::awaitable<void> ExecChannel::abandon() {
  auto state = state_;
  Step<bool> step = [&]() -> std::optional<bool> {
    if (state->channel && !state->core->closed() && ssh_channel_is_open(state->channel))
      (void)ssh_channel_request_send_signal(state->channel, kAbandonSignal);
    state->release();
    return true;
  };
  (void)co_await state->core->drive(step, Clock::now());
}

asio::awaitable<core::Result<void>> ExecChannel::send_eof() {
  using R = core::Result<void>;
  auto state = state_;
  auto core = state->core;
  Step<R> step = [&]() -> std::optional<R> {
    if (core->closed()) return R(core::err(core->close_reason()));
    if (!state->channel || !ssh_channel_is_open(state->channel)) return R(core::err("the channel is closed"));
    if (ssh_channel_send_eof(state->channel) != SSH_OK) return R(core::err(session_error(core->session())));
    return R();
  };
  auto r = co_await core->drive(step);
  if (!r) co_return R(core::err(core->closed() ? core->close_reason() : std::string("the channel is closed")));
  co_return std::move(*r);
}

asio::awaitable<core::Result<void>> ExecChannel::window_change(std::uint32_t cols, std::uint32_t rows) {
  using R = core::Result<void>;
  auto state = state_;
  auto core = state->core;
  Step<R> step = [&]() -> std::optional<R> {
    if (core->closed()) return R(core::err(core->close_reason()));
    if (!state->channel || !ssh_channel_is_open(state->channel)) return R(core::err("the channel is closed"));
    // As for the pseudo-terminal request: the int arguments carry the u32 bits.
    const int rc = ssh_channel_change_pty_size(state->channel, static_cast<int>(cols), static_cast<int>(rows));
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) return R(core::err(session_error(core->session())));
    return R();
  };
  auto r = co_await core->drive(step);
  if (!r) co_return R(core::err(core->closed() ? core->close_reason() : std::string("the channel is closed")));
  co_return std::move(*r);
}

asio::awaitable<ExecChannel::Next> ExecChannel::next(std::optional<Clock::time_point> deadline) {
  auto state = state_;
  auto core = state->core;
  Step<Next> step = [&]() -> std::optional<Next> {
    if (!state->queue.empty()) return Next(state->take_front());
    if (state->ended()) return Next(Ended{});
    return std::nullopt;
  };
  auto r = co_await core->drive(step, deadline);
  if (!r) co_return core->closed() ? Next(Ended{}) : Next(TimedOut{});
  co_return std::move(*r);
}

asio::awaitable<ExecChannel::NextOrWoken> ExecChannel::next_or_woken(std::optional<Clock::time_point> deadline) {
  auto state = state_;
  auto core = state->core;
  Step<NextOrWoken> step = [&]() -> std::optional<NextOrWoken> {
    const bool woken = state->woken.load();
    // A steady stream of output must not keep a wake-up waiting, nor the reverse: when
    // both are ready they take turns.
    state->prefer_wake = !state->prefer_wake;
    if (woken && (state->queue.empty() || state->prefer_wake)) {
      state->woken = false;
      return NextOrWoken(Woken{});
    }
    if (!state->queue.empty()) return NextOrWoken(state->take_front());
    if (state->ended()) return NextOrWoken(Ended{});
    return std::nullopt;
  };
  auto r = co_await core->drive(step, deadline);
  if (!r) {
    if (state->woken.exchange(false)) co_return NextOrWoken(Woken{});
    co_return core->closed() ? NextOrWoken(Ended{}) : NextOrWoken(TimedOut{});
  }
  co_return std::move(*r);
}

void ExecChannel::wake() {
  state_->woken = true;
  auto core = state_->core;
  asio::post(core->strand(), [core] { core->notify_progress(); });
}

bool ExecChannel::gone() const { return state_->peer_closed.load() || state_->core->closed(); }

asio::awaitable<std::string> ExecChannel::take_queued_data() {
  auto state = state_;
  Step<std::string> step = [&]() -> std::optional<std::string> {
    std::string bytes;
    while (!state->queue.empty() && state->queue.front().kind == ChannelMessage::Kind::Data) {
      bytes += state->take_front().bytes;
    }
    return bytes;
  };
  auto r = co_await state->core->drive(step, Clock::now());
  co_return r ? std::move(*r) : std::string();
}

asio::awaitable<core::Result<std::unique_ptr<ExecChannel>>> open_exec_channel(const ConnectionHandle& connection) {
  co_return co_await ExecChannel::open(connection, kChannelOpenLimit);
}

ExecError exec_error_from_open(const std::string& text) {
  if (text.find(kExecChannelBlocked) != std::string::npos) return ExecChannelOpenTimedOut{text};
  return ExecTransport{text};
}

// ---- running one command ----

namespace {

// Collected bytes of one stream, bounded.
struct Collected {
  std::string bytes;
  bool truncated = false;
  void append(std::string_view b) {
    if (truncated) return;
    const std::size_t room = kMaxCollectedOutput - std::min(kMaxCollectedOutput, bytes.size());
    if (b.size() > room) {
      bytes.append(b.substr(0, room));
      truncated = true;
    } else {
      bytes.append(b);
    }
  }
  std::string decoded() const {
    std::string text = core::lossy_utf8(bytes);
    if (truncated) text += kOutputTruncatedMarker;
    return text;
  }
};

enum class EndRule { Pty, Stdin };

// Steps 1-10 of a run: `input` is written (stdin runs) when given.
asio::awaitable<ExecResult> run_command(const ConnectionHandle& connection, const std::string& command,
                                        const std::string* input, std::uint64_t initial_secs,
                                        std::uint64_t after_accept_secs, bool request_pty, EndRule rule) {
  if (auto refused = refuse_nul_command(command)) co_return *refused;
  const std::chrono::seconds initial(initial_secs), after_accept(after_accept_secs);
  auto opened = co_await open_exec_channel(connection);
  if (!opened) co_return exec_error_from_open(opened.error());
  std::unique_ptr<ExecChannel> channel = std::move(*opened);

  Collected out, err;
  std::optional<std::uint32_t> exit_status;
  bool accepted = false;
  auto timed_out = [&]() -> ExecResult {
    if (accepted) return ExecTimedOutAfterAccept{out.decoded(), err.decoded()};
    return ExecNoReply{};
  };
  auto finish = [&]() -> ExecResult {
    if (!accepted && out.bytes.empty() && err.bytes.empty() && !exit_status) return ExecClosedWithoutReply{};
    return ExecOutput{out.decoded(), err.decoded(), exit_status};
  };

  // libssh consumes a request's reply inside the request call and keeps one request
  // pending per channel, so the pseudo-terminal's reply is awaited (within the initial
  // limit) before the exec request goes out.
  if (request_pty) {
    auto reply = co_await channel->request_pty(Clock::now() + initial);
    if (!reply) co_return ExecTransport{fmt::format(kPtyRequestFailedText, reply.error())};
    switch (*reply) {
      case ExecChannel::Reply::Success: accepted = true; break;
      case ExecChannel::Reply::Failure: co_return ExecRejected{kExecRequestRejected};
      case ExecChannel::Reply::TimedOut: co_return ExecNoReply{};
      case ExecChannel::Reply::Ended: co_return finish();
    }
  }
  bool ended = false;
  {
    auto reply = co_await channel->request_exec(command, Clock::now() + (accepted ? after_accept : initial));
    if (!reply) co_return ExecTransport{fmt::format(kExecSendFailedText, reply.error())};
    switch (*reply) {
      case ExecChannel::Reply::Success: accepted = true; break;
      case ExecChannel::Reply::Failure: co_return ExecRejected{kExecRequestRejected};
      case ExecChannel::Reply::TimedOut: co_return timed_out();
      case ExecChannel::Reply::Ended: ended = true; break;  // collect what was queued, then finish
    }
  }
  // The input goes out while the output is read, within the run's own limits.
  ExecChannel::Feed feed;
  if (input) feed.bytes = *input;
  if (ended) feed.eof_sent = true;

  auto deadline = Clock::now() + (accepted ? after_accept : initial);
  // After end-of-file without an exit status, a pty run waits a little longer for it
  // (only for it, or the close): `window` is that deadline.
  std::optional<Clock::time_point> window;
  for (;;) {
    // The half-second window after end-of-file is a limit of its own.
    const bool in_window = window.has_value();
    const auto until = in_window ? *window : deadline;
    // (Not one conditional expression of two co_awaits: GCC 12 destroys its result twice.)
    ExecChannel::Next next;
    if (feed.done()) next = co_await channel->next(until);
    else next = co_await channel->next_feeding(feed, until);
    if (feed.failure) co_return ExecTransport{fmt::format(kStdinSendFailedText, *feed.failure)};
    if (std::holds_alternative<ExecChannel::Ended>(next)) co_return finish();
    if (std::holds_alternative<ExecChannel::TimedOut>(next)) {
      // A command that never took its input would hold the server's session for as
      // long as it runs.
      if (!feed.done()) co_await channel->abandon();
      if (in_window) co_return finish();
      co_return timed_out();
    }
    auto& m = std::get<ChannelMessage>(next);
    using K = ChannelMessage::Kind;
    switch (m.kind) {
      case K::Data:
      case K::ExtendedData: {
        if (window) break;  // nothing but the status counts now
        (m.kind == K::Data ? out : err).append(m.bytes);
        if (!accepted) {
          accepted = true;
          deadline = Clock::now() + after_accept;
        }
        break;
      }
      case K::ExitStatus:
        exit_status = m.exit_status;
        if (window) co_return finish();
        break;
      // A signal ends the run also after end-of-file: OpenSSH sends it between the
      // end-of-file and the close.
      case K::ExitSignal:
        co_return ExecKilledBySignal{exec_signal_name(m.signal), m.message, m.core_dumped};
      // Nothing follows a close.
      case K::Close:
        co_return finish();
      case K::Eof:
        if (exit_status) co_return finish();
        if (rule == EndRule::Pty) {
          if (!window) window = Clock::now() + kPtyEndWindow;
        } else {
          deadline = Clock::now() + kStdinEndWindow;
        }
        break;
      default: break;
    }
  }
}

}  // namespace

asio::awaitable<ExecResult> exec_with_pty(const ConnectionHandle& connection, const std::string& command,
                                          std::uint64_t initial_secs, std::uint64_t after_accept_secs,
                                          bool request_pty) {
  co_return co_await run_command(connection, command, nullptr, initial_secs, after_accept_secs, request_pty,
                                 EndRule::Pty);
}

asio::awaitable<ExecResult> exec_with_stdin(const ConnectionHandle& connection, const std::string& command,
                                            const std::string& input, std::uint64_t initial_secs,
                                            std::uint64_t after_accept_secs) {
  co_return co_await run_command(connection, command, &input, initial_secs, after_accept_secs, false,
                                 EndRule::Stdin);
}

std::optional<ExecError> refuse_nul_command(std::string_view command) {
  if (command.find('\0') == std::string_view::npos) return std::nullopt;
  return ExecTransport{kCommandHoldsNulText};
}

std::string exec_signal_name(std::string_view ssh_name) {
  static constexpr std::array<std::string_view, 12> kKnown = {"ABRT", "ALRM", "FPE",  "HUP",  "ILL",  "INT",
                                                              "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};
  for (auto k : kKnown)
    if (k == ssh_name) return std::string(k);
  return fmt::format("Custom(\"{}\")", ssh_name);
}

std::string format_exec_error(const ExecError& error) {
  return std::visit(
      Overloaded{
          [](const ExecChannelOpenTimedOut& e) { return fmt::format("channel open timed out: {}", e.text); },
          [](const ExecRejected& e) { return fmt::format("exec request rejected: {}", e.reason); },
          [](const ExecNoReply&) { return std::string("no reply after exec within initial timeout"); },
          [](const ExecTimedOutAfterAccept&) { return std::string("timed out after server accepted exec"); },
          [](const ExecKilledBySignal& e) {
            return fmt::format("remote process killed by signal {}: {}", e.signal, e.message);
          },
          [](const ExecClosedWithoutReply&) { return std::string("remote closed channel without reply"); },
          [](const ExecTransport& e) { return e.text; },
      },
      error);
}

std::string_view channel_message_kind_name(ChannelMessage::Kind kind) {
  switch (kind) {
    case ChannelMessage::Kind::Data: return "Data";
    case ChannelMessage::Kind::ExtendedData: return "ExtendedData";
    case ChannelMessage::Kind::Eof: return "Eof";
    case ChannelMessage::Kind::Close: return "Close";
    case ChannelMessage::Kind::ExitStatus: return "ExitStatus";
    case ChannelMessage::Kind::ExitSignal: return "ExitSignal";
    case ChannelMessage::Kind::Success: return "Success";
    case ChannelMessage::Kind::Failure: return "Failure";
  }
  return "Unknown";
}

}  // namespace halvane::ssh
