#include "remote/terminal.h"

#include "core/base64.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "ssh/shell_cache.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <span>

namespace halvane::remote {

namespace asio = boost::asio;

// Capacity 1: a signal sent before anyone waits is kept.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class ConnectAttempt {
 public:
  explicit ConnectAttempt(const asio::any_io_executor& executor) : cancel(executor, 1) {}
  // Set under the session map's lock; the connect looks at it there before each thing it
  // records, so nothing is recorded after a cancel.
  std::atomic<bool> cancelled{false};
  Signal cancel;
};

// ---- the command queue ----

bool ChannelCommandQueue::push(SshChannelCommand command) {
  std::lock_guard g(m_);
  if (receiver_gone_) return false;
  items_.push_back(std::move(command));
  if (wake_) wake_();
  return true;
}

void ChannelCommandQueue::sender_dropped() {
  std::lock_guard g(m_);
  sender_gone_ = true;
  if (wake_) wake_();
}

void ChannelCommandQueue::listen(std::function<void()> wake) {
  std::lock_guard g(m_);
  wake_ = std::move(wake);
  if (!items_.empty() || sender_gone_) wake_();
}

std::variant<SshChannelCommand, ChannelCommandQueue::Empty, ChannelCommandQueue::Ended> ChannelCommandQueue::pop() {
  std::lock_guard g(m_);
  if (!items_.empty()) {
    SshChannelCommand c = std::move(items_.front());
    items_.pop_front();
    return c;
  }
  if (sender_gone_) return Ended{};
  return Empty{};
}

bool ChannelCommandQueue::has_more() {
  std::lock_guard g(m_);
  return !items_.empty() || sender_gone_;
}

void ChannelCommandQueue::stop() {
  std::deque<SshChannelCommand> dropped;
  std::lock_guard g(m_);
  receiver_gone_ = true;
  wake_ = nullptr;
  dropped.swap(items_);
}

namespace {

constexpr auto kLog = legacy::kSshCommandsLog;
constexpr char kChannelClosedText[] = "the channel is closed";

// Texts from the front end or a server go into single log lines.
std::string shown(std::string_view text) { return core::escape_control_chars(text); }

void emit(const ssh::AppHandle& app, const std::string& name, const nlohmann::json& payload) {
  if (app.events) app.events->emit(name, payload);
}

std::string base64_of(std::string_view bytes) {
  return core::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// ---- the pump ----

struct Pump {
  ssh::AppHandle app;
  std::string session_id;
  std::shared_ptr<ChannelCommandQueue> queue;
  std::shared_ptr<ssh::SessionChannel> channel;
  std::shared_ptr<LockedSession> session;
};

// Serves the channel and the queue until the session ends; answers the exit status.
asio::awaitable<std::uint32_t> pump_until_end(Pump& pump) {
  ssh::ExecChannel& channel = pump.channel->exec();
  const std::string data_event = kTerminalDataEvent + pump.session_id;
  std::uint32_t exit_status = 0;
  // Set at end-of-file: OpenSSH sends the exit status after it, so ending at the
  // end-of-file itself would report every shell as a success.
  std::optional<ssh::Clock::time_point> status_deadline;
  for (;;) {
    auto next = co_await channel.next_or_woken(status_deadline);
    if (std::holds_alternative<ssh::ExecChannel::Ended>(next)) co_return exit_status;
    if (std::holds_alternative<ssh::ExecChannel::TimedOut>(next)) co_return exit_status;
    if (std::holds_alternative<ssh::ExecChannel::Woken>(next)) {
      auto item = pump.queue->pop();
      if (std::holds_alternative<ChannelCommandQueue::Ended>(item)) co_return exit_status;
      if (std::holds_alternative<ChannelCommandQueue::Empty>(item)) continue;
      // One wake-up stands for any number of pushes: take the next one on a later turn,
      // so the shell's output keeps its share.
      if (pump.queue->has_more()) channel.wake();
      auto& command = std::get<SshChannelCommand>(item).value;
      if (auto* data = std::get_if<SshChannelCommand::Data>(&command)) {
        if (data->bytes.empty()) continue;
        auto written = co_await channel.write(data->bytes);
        if (!written) co_return exit_status;
      } else if (auto* size = std::get_if<SshChannelCommand::Resize>(&command)) {
        auto changed = co_await channel.window_change(size->cols, size->rows);
        if (!changed) co_return exit_status;
      } else {
        // Releasing the channel at the end sends its close.
        co_return exit_status;
      }
      continue;
    }
    auto& message = std::get<ssh::ChannelMessage>(next);
    switch (message.kind) {
      case ssh::ChannelMessage::Kind::Data: emit(pump.app, data_event, base64_of(message.bytes)); break;
      case ssh::ChannelMessage::Kind::ExitStatus: co_return message.exit_status;
      case ssh::ChannelMessage::Kind::Eof:
        if (!status_deadline) status_deadline = ssh::Clock::now() + kExitStatusWait;
        break;
      // Standard error, the server's close (Ended follows it), an exit signal (the
      // status stays 0) and request replies.
      default: break;
    }
  }
}

asio::awaitable<void> run_pump(std::shared_ptr<Pump> pump) {
  ssh::ExecChannel& channel = pump->channel->exec();
  // The wake-up is dropped (stop) before the channel is released.
  pump->queue->listen([&channel] { channel.wake(); });
  std::uint32_t exit_status = 0;
  try {
    exit_status = co_await pump_until_end(*pump);
  } catch (const std::exception& e) {
    log::error(kLog, "[ssh] terminal pump of session={} failed: {}", shown(pump->session_id), shown(e.what()));
  }
  pump->queue->stop();
  {
    auto held = co_await pump->session->lock.lock();
    pump->session->value.connected = false;
    pump->session->value.command_tx.reset();
  }
  emit(pump->app, kTerminalExitEvent + pump->session_id, exit_status);
  pump->channel.reset();
  pump->session.reset();
}

// ---- connecting ----

asio::awaitable<void> disconnect_locked(LockedSession& session) {
  auto held = co_await session.lock.lock();
  co_await ssh::disconnect_ssh_handle(session.value);
}

// Map lock held. Cancels the id's connect under way, if any.
void cancel_attempt_locked(SshState& state, const std::string& session_id) {
  auto it = state.connecting.find(session_id);
  if (it == state.connecting.end()) return;
  it->second->cancelled = true;
  it->second->cancel.try_send(boost::system::error_code{});
  state.connecting.erase(it);
}

// Map lock held. The attempt is done (registered or failed): it leaves the table unless
// a newer one took its place.
void end_attempt_locked(SshState& state, const std::string& session_id, const ConnectAttempt& attempt) {
  auto it = state.connecting.find(session_id);
  if (it != state.connecting.end() && it->second.get() == &attempt) state.connecting.erase(it);
}

asio::awaitable<void> end_attempt(SshState& state, const std::string& session_id, const ConnectAttempt& attempt) {
  auto held = co_await state.sessions->lock.lock();
  end_attempt_locked(state, session_id, attempt);
}

// Takes the id's session out of the map (null when there is none), and cancels its
// connect under way; with `attempt`, registers that as the id's connect.
asio::awaitable<std::shared_ptr<LockedSession>> take_session(SshState& state, const std::string& session_id,
                                                             std::shared_ptr<ConnectAttempt> attempt = nullptr) {
  auto held = co_await state.sessions->lock.lock();
  cancel_attempt_locked(state, session_id);
  if (attempt) state.connecting.emplace(session_id, std::move(attempt));
  auto it = state.sessions->value.find(session_id);
  if (it == state.sessions->value.end()) co_return nullptr;
  auto taken = std::move(it->second);
  state.sessions->value.erase(it);
  co_return taken;
}

asio::awaitable<void> forget_terminal_entries(sftp::SftpState& sftp, BridgeLink& bridge,
                                              const std::string& session_id) {
  co_await sftp::forget_session(sftp, session_id);
  const std::string key = ssh::terminal_shell_key(session_id);
  co_await bridge.persistent_shells->remove(key);
}

// The failure text of one request of the shell's opening, none when it was accepted.
struct RequestTexts {
  const char* failed;    // with one {}
  const char* rejected;  // what a refusal puts in it
  const char* no_reply;
};
constexpr RequestTexts kPtyTexts{kTerminalPtyFailedText, ssh::kPtyRequestRejected, kTerminalPtyNoReplyText};
constexpr RequestTexts kShellTexts{kTerminalShellFailedText, ssh::kShellRequestRejected, kTerminalShellNoReplyText};

std::optional<std::string> reply_failure(const core::Result<ssh::ExecChannel::Reply>& reply,
                                         const RequestTexts& texts) {
  const auto failed = fmt::runtime(texts.failed);
  if (!reply) return fmt::format(failed, reply.error());
  switch (*reply) {
    case ssh::ExecChannel::Reply::Success: return std::nullopt;
    case ssh::ExecChannel::Reply::Failure: return fmt::format(failed, texts.rejected);
    case ssh::ExecChannel::Reply::TimedOut: return std::string(texts.no_reply);
    case ssh::ExecChannel::Reply::Ended: return fmt::format(failed, kChannelClosedText);
  }
  return std::nullopt;
}

// The connection step of a terminal connect, as a task of its own, so that the connect
// can stop waiting for it when cancelled: the step's waits take no cancellation, so it
// is left to end on its own limits. Whichever of the two ends second closes what the
// step brought (a session nobody will use).
struct ConnectJob {
  ConnectJob(const asio::any_io_executor& executor, ssh::AppHandle a, std::string id, ssh::SshConnectTarget t)
      : app(a), session_id(std::move(id)), target(std::move(t)), done(executor, 1) {}
  ssh::AppHandle app;
  std::string session_id;
  ssh::SshConnectTarget target;
  std::optional<core::Result<ssh::SshSession>> result;
  std::exception_ptr failure;
  // 0 running, 1 finished, 2 given up by the connect.
  std::atomic<int> phase{0};
  Signal done;
};

asio::awaitable<void> close_unused(ConnectJob& job) {
  if (job.result && job.result->ok()) co_await ssh::disconnect_ssh_handle(job.result->value());
  job.result.reset();
}

asio::awaitable<void> run_connect_job(std::shared_ptr<ConnectJob> job) {
  try {
    core::Result<ssh::SshSession> r = co_await ssh::connect_recorded_target(job->app, job->session_id, job->target);
    job->result.emplace(std::move(r));
  } catch (...) {
    job->failure = std::current_exception();
  }
  if (job->phase.exchange(1) == 2) {
    co_await close_unused(*job);
    co_return;
  }
  job->done.try_send(boost::system::error_code{});
}

// The connection, or nothing when the attempt was cancelled first.
asio::awaitable<std::optional<core::Result<ssh::SshSession>>> connect_unless_cancelled(
    ssh::AppHandle app, const std::string& id, const ssh::SshConnectTarget& target, ConnectAttempt& attempt) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto job = std::make_shared<ConnectJob>(executor, app, id, target);
  asio::co_spawn(executor, run_connect_job(job), asio::detached);
  auto raced = co_await (job->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         attempt.cancel.async_receive(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    // Finished in the meantime: its session is ours to close.
    if (job->phase.exchange(2) == 1) co_await close_unused(*job);
    co_return std::nullopt;
  }
  if (job->failure) std::rethrow_exception(job->failure);
  co_return std::move(*job->result);
}

}  // namespace

asio::awaitable<core::Result<std::unique_ptr<ssh::ExecChannel>>> open_shell(const ssh::ConnectionHandle& connection,
                                                                           std::uint32_t cols, std::uint32_t rows) {
  using R = core::Result<std::unique_ptr<ssh::ExecChannel>>;
  const ssh::ChannelOpenTexts texts{kOpenChannelFailedText, kOpenChannelNoReplyText};
  auto opened = co_await ssh::ExecChannel::open(connection, ssh::kChannelOpenLimit, texts);
  if (!opened) co_return R(core::err(opened.error()));
  std::unique_ptr<ssh::ExecChannel> channel = std::move(*opened);
  // libssh 0.10 asks for a reply to both requests and keeps one pending per channel, so
  // each is awaited, within a bound, before the next goes out.
  const std::string terminal = kTerminalType;
  auto pty = co_await channel->request_pty(terminal, cols, rows, ssh::Clock::now() + kTerminalReplyWait);
  if (auto failed = reply_failure(pty, kPtyTexts)) co_return R(core::err(std::move(*failed)));
  auto shell = co_await channel->request_shell(ssh::Clock::now() + kTerminalReplyWait);
  if (auto failed = reply_failure(shell, kShellTexts)) co_return R(core::err(std::move(*failed)));
  co_return R(std::move(channel));
}

void start_terminal_pump(ssh::AppHandle app, std::string session_id, std::shared_ptr<ChannelCommandQueue> queue,
                         std::shared_ptr<ssh::SessionChannel> channel, std::shared_ptr<LockedSession> session) {
  auto pump = std::make_shared<Pump>(Pump{app, std::move(session_id), std::move(queue), std::move(channel),
                                          std::move(session)});
  asio::co_spawn(app.runtime->executor(), run_pump(std::move(pump)), asio::detached);
}

asio::awaitable<core::Result<void>> ssh_connect_session(ssh::AppHandle app, SshState& ssh_state, sftp::SftpState& sftp,
                                                       BridgeLink& bridge, const TerminalRequest& request) {
  using R = core::Result<void>;
  const std::string& id = request.session_id;
  const ssh::SshConnectTarget& target = request.target;
  const std::string auth = ssh::auth_label(target);
  const std::string jump = ssh::jump_label(target);
  log::info(kLog, "[ssh_connect] start session={} target={}:{} user={} auth={} jump={}", shown(id),
            shown(target.host), target.port, shown(target.username), auth, shown(jump));

  // A session of this id is replaced (and a connect of it under way cancelled):
  // disconnected with no map lock held, and what the SFTP state and the bridge still
  // hold for it forgotten. This connect is the id's from now on, until a disconnect or a
  // newer connect cancels it.
  auto attempt = std::make_shared<ConnectAttempt>(co_await asio::this_coro::executor);
  auto old = co_await take_session(ssh_state, id, attempt);
  if (old) co_await disconnect_locked(*old);
  co_await forget_terminal_entries(sftp, bridge, id);
  co_await sftp::clear_separate_only_session(sftp, id);
  co_await sftp::clear_exec_blocked_session(sftp, id);

  auto cancelled = [&]() -> R {
    log::info(kLog, "[ssh_connect] cancelled session={} target={}:{} user={}", shown(id), shown(target.host),
              target.port, shown(target.username));
    return R(core::err(kConnectCancelledText));
  };
  auto raced = co_await connect_unless_cancelled(app, id, target, *attempt);
  if (!raced) co_return cancelled();
  auto& connected = *raced;
  if (!connected) {
    co_await end_attempt(ssh_state, id, *attempt);
    log::error(kLog, "[ssh_connect] connect failed session={} target={}:{} user={} auth={} jump={} error={}",
               shown(id), shown(target.host), target.port, shown(target.username), auth, shown(jump),
               shown(connected.error()));
    co_return R(core::err(connected.error()));
  }
  log::info(kLog, "[ssh_connect] connected session={} target={}:{} user={}", shown(id), shown(target.host),
            target.port, shown(target.username));

  auto session = std::make_shared<LockedSession>();
  session->value = std::move(*connected);
  {
    auto held = co_await session->lock.lock();
    auto shell = co_await open_shell(session->value.handle, request.cols, request.rows);
    if (!shell) {
      log::error(kLog, "[ssh_connect] open_shell failed session={} target={}:{} user={} error={}", shown(id),
                 shown(target.host), target.port, shown(target.username), shown(shell.error()));
      co_await end_attempt(ssh_state, id, *attempt);
      // Dropping the session closes its connections.
      co_return R(core::err(shell.error()));
    }
    session->value.channel = std::make_shared<ssh::SessionChannel>(std::move(*shell));
  }

  {
    // Under the map's lock, as every cancel is: a cancel either comes before (and
    // nothing is recorded) or after (and its clearing removes the record).
    auto held = co_await ssh_state.sessions->lock.lock();
    if (attempt->cancelled) {
      held.release();
      co_await disconnect_locked(*session);
      co_return cancelled();
    }
    auto targets_held = co_await sftp.targets.lock.lock();
    sftp.targets.value.insert_or_assign(id, target);
  }

  {
    std::shared_ptr<ssh::SessionChannel> channel;
    auto queue = std::make_shared<ChannelCommandQueue>();
    ssh::AppHandle session_app;
    std::string session_id;
    {
      auto held = co_await session->lock.lock();
      channel = std::move(session->value.channel);
      session->value.command_tx = std::make_shared<ChannelCommandSender>(queue);
      session_app = session->value.app;
      session_id = session->value.session_id;
    }
    start_terminal_pump(session_app, std::move(session_id), std::move(queue), std::move(channel), session);
  }

  ssh::ConnectionHandle handle;
  {
    auto held = co_await session->lock.lock();
    if (!session->value.connected) {
      held.release();
      co_await end_attempt(ssh_state, id, *attempt);
      co_return R(core::err(kSessionNotConnectedText));
    }
    handle = session->value.handle;
  }

  std::shared_ptr<LockedSession> displaced;
  ssh::ConnectionHandle replaced;
  {
    auto held = co_await ssh_state.sessions->lock.lock();
    if (attempt->cancelled) {
      held.release();
      co_await disconnect_locked(*session);
      co_return cancelled();
    }
    end_attempt_locked(ssh_state, id, *attempt);
    {
      auto transports_held = co_await sftp.shared_transports.lock.lock();
      auto& slot = sftp.shared_transports.value[id];
      replaced = std::exchange(slot, std::move(handle));
    }
    auto& slot = ssh_state.sessions->value[id];
    displaced = std::exchange(slot, session);
  }
  // Only a connect of the same id that finished in the meantime leaves one here; its
  // pump would keep it running with nobody able to reach it.
  if (displaced) co_await disconnect_locked(*displaced);

  log::info(kLog, "[ssh_connect] ready session={} target={}:{} user={}", shown(id), shown(target.host), target.port,
            shown(target.username));
  log::info(kLog, "[ssh_connect] session={} will initialize SFTP on the authenticated SSH transport on first use",
            shown(id));
  co_return R();
}

// ---- the running session ----

asio::awaitable<core::Result<void>> ssh_send_to_session(SshState& ssh_state, const std::string& session_id,
                                                       const std::string& data) {
  using R = core::Result<void>;
  auto held = co_await ssh_state.sessions->lock.lock();
  auto it = ssh_state.sessions->value.find(session_id);
  if (it == ssh_state.sessions->value.end()) co_return R(core::err(kSessionNotFoundText));
  auto decoded = core::base64_decode(data);
  if (!decoded) co_return R(core::err(decoded.error()));
  LockedSession& session = *it->second;
  auto session_held = co_await session.lock.lock();
  auto* sender = dynamic_cast<ChannelCommandSender*>(session.value.command_tx.get());
  if (!sender) co_return R(core::err(kChannelNotReadyText));
  const auto& bytes = *decoded;
  SshChannelCommand command{SshChannelCommand::Data{std::string(bytes.begin(), bytes.end())}};
  if (!sender->send(std::move(command))) co_return R(core::err(kCommandQueueClosedText));
  co_return R();
}

asio::awaitable<core::Result<void>> ssh_resize_session(SshState& ssh_state, const std::string& session_id,
                                                      std::uint32_t cols, std::uint32_t rows) {
  using R = core::Result<void>;
  auto held = co_await ssh_state.sessions->lock.lock();
  auto it = ssh_state.sessions->value.find(session_id);
  if (it == ssh_state.sessions->value.end()) co_return R();
  LockedSession& session = *it->second;
  auto session_held = co_await session.lock.lock();
  auto* sender = dynamic_cast<ChannelCommandSender*>(session.value.command_tx.get());
  if (!sender) co_return R(core::err(kChannelNotReadyText));
  if (!sender->send(SshChannelCommand{SshChannelCommand::Resize{cols, rows}}))
    co_return R(core::err(kCommandQueueClosedText));
  co_return R();
}

asio::awaitable<void> ssh_disconnect_session(SshState& ssh_state, sftp::SftpState& sftp, BridgeLink& bridge,
                                             SshMonitorState& monitors, const std::string& session_id) {
  co_await stop_ssh_monitor(monitors, session_id);
  auto session = co_await take_session(ssh_state, session_id);
  if (session) co_await disconnect_locked(*session);
  co_await forget_terminal_entries(sftp, bridge, session_id);
  co_await sftp::clear_separate_only_session(sftp, session_id);
}

asio::awaitable<bool> ssh_session_connected(SshState& ssh_state, const std::string& session_id) {
  auto held = co_await ssh_state.sessions->lock.lock();
  auto it = ssh_state.sessions->value.find(session_id);
  if (it == ssh_state.sessions->value.end()) co_return false;
  LockedSession& session = *it->second;
  auto session_held = co_await session.lock.lock();
  co_return session.value.connected;
}

}  // namespace halvane::remote
