/*
 * Brings up an SSH connection as far as a checked host key: TCP connect, hand-over of the
 * descriptor to a ConnectionCore, libssh key exchange, then the key check. connect_ssh_transport
 * runs that whole path on a strand, while handshake_over_stream starts from a descriptor it is
 * given and joins at handshake_on. The order inside the handshake matters: key algorithms are set
 * before the first ssh_connect, and start_processing runs only after the host key was accepted.
 * TCP and handshake have separate time limits.
 */
#include "ssh/transport.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "ssh/gateway_agent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace halvane::ssh {

namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTransportLog = legacy::kSshTransportLog;
constexpr std::string_view kNoAddressText = "could not resolve to any address";

// Left at its defaults it means connected. An empty address list sets no_address and leaves ec
// clear, so a caller must test both fields to tell failure from success.
struct TcpOutcome {
  boost::system::error_code ec;
  bool no_address = false;
};

// Resolves and tries each address in turn; the last failure is the failure.
asio::awaitable<TcpOutcome> connect_tcp(tcp::resolver& resolver, tcp::socket& socket, const std::string& host,
                                        std::uint16_t port) {
  // as_tuple delivers the error as a value instead of an exception, which the race in
  // transport_on_strand relies on.
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return TcpOutcome{rec};
  if (endpoints.empty()) co_return TcpOutcome{{}, true};
  boost::system::error_code last;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    // A socket whose connect failed is not reused. Once closed, async_connect opens it afresh for
    // the next endpoint's protocol, so an IPv4 address can follow an IPv6 one; on the first pass
    // there is nothing to close.
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return TcpOutcome{};
    last = ec;
  }
  co_return TcpOutcome{last};
}

// Only system-category errors carry an operating system number: a refused connection on Linux
// gives "Some(111)", while a resolver's "host not found" belongs to another category and gives
// "None".
std::string os_error_field(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return fmt::format("Some({})", ec.value());
  return "None";
}

asio::awaitable<core::Result<ConnectionHandle>> handshake_on(const std::shared_ptr<ConnectionCore>& core,
                                                             const HostKeyCheckContext& context,
                                                             std::chrono::milliseconds limit) {
  // Made before the exchange but returned only once the host key was accepted; every other exit
  // drops it.
  ConnectionHandle handle = std::make_shared<Connection>(core);
  // One absolute deadline, so repeated steps share a single budget instead of each starting a new
  // one.
  const auto deadline = Clock::now() + limit;
  // The step runs again after each SSH_AGAIN; this flag keeps the option setting to its first run.
  bool algorithms_set = false;
  Step<core::Result<void>> key_exchange = [&]() -> std::optional<core::Result<void>> {
    if (!algorithms_set) {
      // Before the first packet leaves: the key exchange offers the types this host is
      // known by first.
      algorithms_set = true;
      auto algorithms = server_key_algorithms_for(context);
      if (!algorithms) return core::Result<void>(core::err(algorithms.error()));
      if (ssh_options_set(core->session(), SSH_OPTIONS_HOSTKEYS, algorithms->c_str()) != 0)
        return core::Result<void>(core::err(session_error(core->session(), "could not set the server key algorithms")));
    }
    const int rc = ssh_connect(core->session());
    // The exchange is waiting on the socket. An empty answer tells drive that the step is
    // unfinished and has to be called again.
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) return core::Result<void>(core::err(session_error(core->session())));
    // libssh has no hook inside the key exchange; the check runs now, before anything
    // is sent for authentication.
    ssh_key offered = nullptr;
    if (ssh_get_server_publickey(core->session(), &offered) != SSH_OK || !offered)
      return core::Result<void>(core::err(session_error(core->session(), "the server sent no host key")));
    core::Result<void> verdict = verify_server_host_key(context, offered);
    // The key belongs to this function once libssh has handed it out. Freeing it before the
    // verdict is looked at covers both acceptance and refusal.
    ssh_key_free(offered);
    if (!verdict) return verdict;
    core->start_processing();
    return core::Result<void>();
  };
  auto outcome = co_await core->drive(key_exchange, deadline);
  // The outer result is empty when the step never finished; the inner one is the step's own
  // verdict. Closure is tested first, so a dropped connection reports its reason and not a
  // timeout.
  if (!outcome) {
    if (core->closed()) co_return core::err(core->close_reason());
    // transport_on_strand recognises a timeout by the opening words of this text, so rewording it
    // would turn handshake timeouts into ordinary handshake failures there.
    co_return core::err(fmt::format("timed out after {} ms", limit.count()));
  }
  if (!*outcome) co_return core::err(outcome->error());
  co_return handle;
}

asio::awaitable<core::Result<ConnectionHandle>> transport_on_strand(asio::any_io_executor executor,
                                                                    const HostKeyCheckContext& context,
                                                                    const ClientSettings& settings,
                                                                    const std::string& host, std::uint16_t port,
                                                                    std::string_view role, TransportLimits limits) {
  // Taken once, so each elapsed_ms counts from the start of the TCP stage: the handshake lines
  // include the time spent connecting.
  const auto start = Clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  const GatewayAgentOrder order = decide_gateway_agent_order(kGatewayAgentExecutable);
  log::write(log::Level::Info, kTransportLog,
             fmt::format("[ssh_transport] stage=tcp_start role={} target={}:{} {}={}", role, host, port,
                         kGatewayAgentLogKey, gateway_agent_order_name(order)));

  // This is the strand the coroutine was spawned on. Resolver, socket and timer all use it, so the
  // two sides of the race below never run at the same time.
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::socket socket(ex);
  asio::steady_timer deadline(ex);
  deadline.expires_after(limits.tcp);
  // The first side to complete cancels the other, and index 1 means the timer won. The operator
  // waits for a side that ends without an exception, so a refused connection must come back as a
  // value to end the race at once. The limit covers name resolution and all addresses together.
  auto raced = co_await (connect_tcp(resolver, socket, host, port) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    log::write(log::Level::Warn, kTransportLog,
               fmt::format("[ssh_transport] stage=tcp_timeout role={} elapsed_ms={}", role, elapsed_ms()));
    co_return core::err(ssh_tcp_failure_message(
        TcpError{fmt::format(kTcpDeadlineText, limits.tcp.count()), true}, order));
  }
  const TcpOutcome tcp_outcome = std::get<0>(raced);
  if (tcp_outcome.no_address || tcp_outcome.ec) {
    const std::string field = tcp_outcome.no_address ? "None" : os_error_field(tcp_outcome.ec);
    log::write(log::Level::Warn, kTransportLog,
               fmt::format("[ssh_transport] stage=tcp_failed role={} elapsed_ms={} os_error={}", role, elapsed_ms(),
                           field));
    // With no address the error code is clear and its message would describe success, hence the
    // fixed text.
    const std::string text = tcp_outcome.no_address ? std::string(kNoAddressText) : tcp_outcome.ec.message();
    // The system's own connect timeout is reported like the deadline above, although it arrives as
    // an ordinary connect error.
    const bool timed_out = !tcp_outcome.no_address && tcp_outcome.ec == asio::error::timed_out;
    co_return core::err(ssh_tcp_failure_message(TcpError{text, timed_out}, order));
  }
  log::write(log::Level::Info, kTransportLog,
             fmt::format("[ssh_transport] stage=tcp_ready role={} elapsed_ms={}", role, elapsed_ms()));

  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  // After release the socket object no longer closes the descriptor. Nothing is pending on it,
  // since the race has already finished.
  const int fd = socket.release(ignored);
  auto core = ConnectionCore::create(executor, fd, settings, fmt::format("{}:{}", host, port), host);
  if (!core) co_return core::err(fmt::format(kHandshakeFailedText, core.error()));
  const std::shared_ptr<ConnectionCore> created = std::move(*core);
  auto shaken = co_await handshake_on(created, context, limits.handshake);
  if (!shaken) {
    if (shaken.error().starts_with("timed out after ")) {
      log::write(log::Level::Warn, kTransportLog,
                 fmt::format("[ssh_transport] stage=handshake_timeout role={} elapsed_ms={}", role, elapsed_ms()));
      co_return core::err(fmt::format(kHandshakeTimeoutText, limits.handshake.count()));
    }
    log::write(log::Level::Warn, kTransportLog,
               fmt::format("[ssh_transport] stage=handshake_failed role={} elapsed_ms={}", role, elapsed_ms()));
    co_return core::err(fmt::format(kHandshakeFailedText, shaken.error()));
  }
  log::write(log::Level::Info, kTransportLog,
             fmt::format("[ssh_transport] stage=handshake_ready role={} elapsed_ms={}", role, elapsed_ms()));
  co_return shaken;
}

// Gives co_spawn a result type with an empty state. The awaitable is moved because it can be
// awaited only once.
template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> inner) {
  co_return std::optional<T>(co_await std::move(inner));
}

}  // namespace

asio::awaitable<core::Result<ConnectionHandle>> connect_ssh_transport(asio::any_io_executor executor,
                                                                       const HostKeyCheckContext& context,
                                                                       const ClientSettings& settings,
                                                                       const std::string& host, std::uint16_t port,
                                                                       std::string_view role,
                                                                       TransportLimits limits) {
  // The spawned coroutine takes several arguments by reference. They stay valid because this frame
  // is suspended until it completes.
  auto strand = asio::make_strand(executor);
  // co_spawn hands results over in a default-constructed value: an optional carries it.
  std::optional<core::Result<ConnectionHandle>> r = co_await asio::co_spawn(
      strand,
      wrapped(transport_on_strand(executor, context, settings, host, port, role, limits)),
      asio::use_awaitable);
  // Always filled here: wrapped returns a value or throws, and co_await rethrows an exception from
  // the spawned coroutine before this point.
  co_return std::move(*r);
}

asio::awaitable<core::Result<ConnectionHandle>> handshake_over_stream(asio::any_io_executor executor, int fd,
                                                                       const HostKeyCheckContext& context,
                                                                       const ClientSettings& settings,
                                                                       std::chrono::milliseconds limit) {
  std::string name = fmt::format("{}:{}", context.host, context.port);
  // Host "db1@gw" with port 22 gives the name "db1@gw:22" and the host "db1". Without an "@", find
  // returns npos and substr keeps the whole string.
  const auto at = context.host.find('@');
  const std::string host = context.host.substr(0, at);
  auto core = ConnectionCore::create(executor, fd, settings, std::move(name), host);
  if (!core) co_return core::err(core.error());
  const std::shared_ptr<ConnectionCore> created = std::move(*core);
  // Errors go back as handshake_on worded them, without the handshake texts that
  // transport_on_strand puts around them.
  co_return co_await handshake_on(created, context, limit);
}

}  // namespace halvane::ssh
