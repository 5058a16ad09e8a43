/*
 * Opens, writes and reads one loopback WebSocket. An address first passes the string check, which
 * yields the parts that connecting needs; the connected stream then lives in Impl with a read
 * buffer reused from message to message. Library errors arrive as values through as_tuple instead
 * of exceptions. The stream has one expiry setting, so each operation sets it before waiting and
 * clears it afterwards, and operations must not overlap.
 */
#include "console/devtools_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>

namespace halvane::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

core::Result<DevToolsAddress> check_devtools_address(std::string_view url, std::uint16_t port) {
  auto refuse = [&] {
    return core::err("DevTools address " + std::string(url) + " is not on this machine's debugging port " +
                     std::to_string(port));
  };
  constexpr std::string_view scheme = "ws://";
  if (url.substr(0, scheme.size()) != scheme) return refuse();
  std::string_view rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  std::string_view host = authority.substr(0, colon);
  std::string_view port_text = authority.substr(colon + 1);
  // This exact match also refuses a host with a user name in front or a port inside it, since the
  // split was made at the last colon.
  if (host != "127.0.0.1" && host != "localhost") return refuse();
  unsigned value = 0;
  // Parsing must consume the whole text: for port 9222, "9222x" stops at the x and is refused, and
  // an empty port gives a parse error.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() || value != port)
    return refuse();
  // The target goes into the handshake's request line, where a space or line break would end it
  // early.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse();
  return DevToolsAddress{std::string(host), port, std::move(target)};
}

struct DevToolsSocket::Impl {
  explicit Impl(asio::any_io_executor ex) : ws(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
};

DevToolsSocket::DevToolsSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DevToolsSocket::~DevToolsSocket() {
  if (impl_) {
    beast::error_code ec;
    // The error_code form keeps a failed close from throwing out of the destructor.
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
  }
}

asio::awaitable<core::Result<std::unique_ptr<DevToolsSocket>>> DevToolsSocket::connect(DevToolsAddress address,
                                                                                        std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex);
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                          asio::as_tuple(asio::use_awaitable));
  if (rec) co_return core::err(rec.message());
  auto& lowest = beast::get_lowest_layer(impl->ws);
  // One time point covers both the TCP connect and the handshake, so a slow connect leaves less
  // time for the handshake.
  lowest.expires_after(limit);
  auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return core::err(cec.message());
  std::string host = address.host + ":" + std::to_string(address.port);
  auto [hec] = co_await impl->ws.async_handshake(host, address.target, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return core::err(hec.message());
  // Left in place, the connect deadline would still apply to later operations.
  lowest.expires_never();
  co_return std::unique_ptr<DevToolsSocket>(new DevToolsSocket(std::move(impl)));
}

asio::awaitable<core::Result<void>> DevToolsSocket::send_text(std::string text, std::chrono::milliseconds limit) {
  impl_->ws.text(true);
  beast::get_lowest_layer(impl_->ws).expires_after(limit);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  beast::get_lowest_layer(impl_->ws).expires_never();
  if (ec) co_return core::err(ec.message());
  co_return core::Result<void>{};
}

asio::awaitable<DevToolsSocket::Frame> DevToolsSocket::read(Clock::time_point deadline) {
  Frame f;
  // Returning before any read starts leaves the stream untouched, whereas an expiry during a read
  // closes it.
  if (Clock::now() >= deadline) {
    f.kind = FrameKind::TimedOut;
    co_return f;
  }
  // async_read appends, so the previous message must go first.
  impl_->buffer.clear();
  beast::get_lowest_layer(impl_->ws).expires_at(deadline);
  auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, asio::as_tuple(asio::use_awaitable));
  beast::get_lowest_layer(impl_->ws).expires_never();
  // The expiry of the stream's timer shows as timeout or, when it struck while the
  // WebSocket layer was between frames, as a cancelled operation.
  if (ec == beast::error::timeout || (ec && (ec == asio::error::operation_aborted || Clock::now() >= deadline))) {
    // An error noticed at or after the deadline counts as a timeout, even when the peer closed the
    // connection.
    f.kind = FrameKind::TimedOut;
  } else if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset) {
    f.kind = FrameKind::Closed;
  } else if (ec) {
    f.kind = FrameKind::Failed;
    f.error = ec.message();
  } else if (impl_->ws.got_text()) {
    f.kind = FrameKind::Text;
    // The text is copied out because the next read clears the buffer.
    f.data = beast::buffers_to_string(impl_->buffer.data());
  } else {
    f.kind = FrameKind::Other;
  }
  co_return f;
}

}  // namespace halvane::console
