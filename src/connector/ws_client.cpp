#include "connector/ws_client.h"

#include "connector/gateway_url.h"
#include "core/spawn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/x509v3.h>

#include <deque>
#include <mutex>

namespace halvane::connector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

std::mutex anchors_m;
std::string anchors_pem;

using Notifier = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr std::string_view kTimedOut = "connection timed out";
constexpr std::size_t kQueuedMessages = 64;

// The WebSocket stream of either transport behind one interface.
struct Stream {
  virtual ~Stream() = default;
  virtual asio::awaitable<boost::system::error_code> read(beast::flat_buffer& buffer) = 0;
  virtual bool got_text() const = 0;
  virtual std::string close_reason() const = 0;
  virtual asio::awaitable<boost::system::error_code> write(const std::string& text) = 0;
  virtual asio::awaitable<boost::system::error_code> close() = 0;
  virtual void close_socket() = 0;
  // Bounds every operation on the stream from now on (closing it).
  virtual void expire_after(std::chrono::milliseconds limit) = 0;
};

template <class S>
struct StreamOf final : Stream {
  template <class... A>
  explicit StreamOf(A&&... a) : ws(std::forward<A>(a)...) {}
  websocket::stream<S> ws;

  asio::awaitable<boost::system::error_code> read(beast::flat_buffer& buffer) override {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  bool got_text() const override { return ws.got_text(); }
  std::string close_reason() const override { return std::string(ws.reason().reason.c_str()); }
  asio::awaitable<boost::system::error_code> write(const std::string& text) override {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> close() override {
    auto [ec] = co_await ws.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void expire_after(std::chrono::milliseconds limit) override { beast::get_lowest_layer(ws).expires_after(limit); }
  void close_socket() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

using PlainStream = StreamOf<beast::tcp_stream>;
using TlsStream = StreamOf<beast::ssl_stream<beast::tcp_stream>>;

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

void strip_extra_headers(websocket::request_type& req) { req.erase(beast::http::field::user_agent); }

}  // namespace

struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
  explicit Impl(Strand s) : strand(std::move(s)), arrived(strand, 1), room(strand, 1) {}
  Strand strand;
  std::unique_ptr<ssl::context> tls;  // outlives the stream
  std::unique_ptr<Stream> stream;
  bool shut = false;  // strand only

  // Messages the reader has taken and nobody has consumed yet; `finished` once the
  // reader has put its last one.
  std::mutex m;
  std::deque<WsMessage> queued;
  bool finished = false;
  Notifier arrived;
  Notifier room;

  // False when the reader should wait for room.
  bool put(WsMessage msg) {
    std::lock_guard g(m);
    queued.push_back(std::move(msg));
    arrived.try_send(boost::system::error_code{});
    return queued.size() < kQueuedMessages;
  }

  asio::awaitable<void> reader() {
    auto self = shared_from_this();
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec = co_await stream->read(buffer);
      WsMessage m;
      bool last = true;
      if (!ec) {
        m.kind = stream->got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
        m.data = beast::buffers_to_string(buffer.data());
        last = false;
      } else if (ec == websocket::error::closed) {
        m.kind = WsMessage::Kind::Close;
        m.data = stream->close_reason();
      } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        m.kind = WsMessage::Kind::End;
      } else {
        m.kind = WsMessage::Kind::Error;
        m.data = ec.message();
      }
      if (shut) break;
      bool has_room = put(std::move(m));
      if (last) break;
      while (!has_room && !shut) {
        co_await room.async_receive(asio::as_tuple(asio::use_awaitable));
        std::lock_guard g(this->m);
        has_room = queued.size() < kQueuedMessages;
      }
      if (shut) break;
    }
    std::lock_guard g(this->m);
    finished = true;
    arrived.try_send(boost::system::error_code{});
  }

  void shutdown() {
    asio::dispatch(strand, [self = shared_from_this()] {
      if (self->shut) return;
      self->shut = true;
      if (self->stream) self->stream->close_socket();
      self->room.try_send(boost::system::error_code{});
    });
  }
};

namespace {

// TCP connect, the TLS handshake for wss, then the upgrade with only the standard
// headers; the failure text, or empty.
// With a limit the TCP stream's own expiry bounds all three steps (a race with a
// timer would have to cancel work spawned on the connection's strand).
template <class S>
asio::awaitable<std::string> establish(S& s, const tcp::resolver::results_type& endpoints, const std::string& host,
                                       const std::string& target, std::chrono::milliseconds limit) {
  auto& lowest = beast::get_lowest_layer(s.ws);
  if (limit.count() > 0) lowest.expires_after(limit);
  auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec == beast::error::timeout) co_return std::string(kTimedOut);
  if (cec) co_return "IO error: " + cec.message();
  if constexpr (std::is_same_v<S, TlsStream>) {
    auto [tec] = co_await s.ws.next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tec == beast::error::timeout) co_return std::string(kTimedOut);
    if (tec) co_return "TLS error: " + tec.message();
  }
  s.ws.set_option(websocket::stream_base::decorator(strip_extra_headers));
  s.ws.read_message_max(kWsMessageMax);
  auto [hec] = co_await s.ws.async_handshake(host, target, asio::as_tuple(asio::use_awaitable));
  if (hec == beast::error::timeout) co_return std::string(kTimedOut);
  if (hec) co_return "WebSocket protocol error: " + hec.message();
  lowest.expires_never();
  co_return std::string();
}

asio::awaitable<WsOpenResult> open_now(std::shared_ptr<WsConnection::Impl> impl, std::string url,
                                       std::chrono::milliseconds limit) {
  WsOpenResult out;
  auto parsed = parse_gateway_url(url);
  if (!parsed) {
    out.error = "URL error: " + parsed.error();
    co_return out;
  }
  bool secure;
  if (parsed->scheme == "ws") {
    secure = false;
  } else if (parsed->scheme == "wss") {
    secure = true;
  } else {
    out.error = "URL error: unsupported URL scheme " + parsed->scheme;
    co_return out;
  }
  std::uint16_t port = parsed->port.value_or(secure ? 443 : 80);
  std::string host_header = parsed->authority.substr(parsed->authority.rfind('@') + 1);

  tcp::resolver resolver(impl->strand);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(parsed->host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) {
    out.error = "IO error: " + rec.message();
    co_return out;
  }

  if (!secure) {
    auto s = std::make_unique<PlainStream>(impl->strand);
    out.error = co_await establish(*s, endpoints, host_header, parsed->target, limit);
    out.timed_out = out.error == kTimedOut;
    if (!out.error.empty()) co_return out;
    impl->stream = std::move(s);
  } else {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    impl->tls->set_default_verify_paths();
    if (std::string extra = extra_gateway_trust_anchors(); !extra.empty()) {
      boost::system::error_code aec;
      impl->tls->add_certificate_authority(asio::buffer(extra), aec);
    }
    impl->tls->set_verify_mode(ssl::verify_peer);
    auto s = std::make_unique<TlsStream>(impl->strand, *impl->tls);
    SSL* native = s->ws.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    if (is_ip_address(parsed->host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, parsed->host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, parsed->host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, parsed->host.c_str(), 0);
    }
    out.error = co_await establish(*s, endpoints, host_header, parsed->target, limit);
    out.timed_out = out.error == kTimedOut;
    if (!out.error.empty()) co_return out;
    impl->stream = std::move(s);
  }
  asio::co_spawn(impl->strand, impl->reader(), asio::detached);
  out.connection = std::make_shared<WsConnection>(impl);
  co_return out;
}

}  // namespace

void set_extra_gateway_trust_anchors(std::string pem) {
  std::lock_guard g(anchors_m);
  anchors_pem = std::move(pem);
}

std::string extra_gateway_trust_anchors() {
  std::lock_guard g(anchors_m);
  return anchors_pem;
}

WsConnection::~WsConnection() { shutdown(); }

void WsConnection::shutdown() {
  if (impl_) impl_->shutdown();
}

asio::awaitable<WsOpenResult> WsConnection::open(std::string url, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(asio::make_strand(ex));
  auto op = open_now(impl, std::move(url), limit);
  co_return co_await core::await_on(impl->strand, std::move(op));
}

bool WsConnection::try_next(WsMessage& out) {
  std::lock_guard g(impl_->m);
  if (!impl_->queued.empty()) {
    out = std::move(impl_->queued.front());
    impl_->queued.pop_front();
    impl_->room.try_send(boost::system::error_code{});
    return true;
  }
  if (impl_->finished) {
    out = WsMessage{WsMessage::Kind::End, {}};
    return true;
  }
  return false;
}

asio::awaitable<void> WsConnection::readable() {
  for (;;) {
    {
      std::lock_guard g(impl_->m);
      if (!impl_->queued.empty() || impl_->finished) co_return;
    }
    auto [ec] = co_await impl_->arrived.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

asio::awaitable<WsMessage> WsConnection::next() {
  WsMessage m;
  while (!try_next(m)) co_await readable();
  co_return m;
}

namespace {

asio::awaitable<boost::system::error_code> write_on_strand(std::shared_ptr<WsConnection::Impl> impl, std::string text) {
  if (impl->shut || !impl->stream) co_return asio::error::not_connected;
  co_return co_await impl->stream->write(text);
}

asio::awaitable<boost::system::error_code> close_on_strand(std::shared_ptr<WsConnection::Impl> impl,
                                                           std::chrono::milliseconds limit) {
  if (impl->shut || !impl->stream) co_return asio::error::not_connected;
  impl->stream->expire_after(limit);
  co_return co_await impl->stream->close();
}

}  // namespace

asio::awaitable<core::Result<void>> WsConnection::send_text(std::string text) {
  auto op = write_on_strand(impl_, std::move(text));
  auto ec = co_await core::await_on(impl_->strand, std::move(op));
  if (ec) co_return core::err(ec.message());
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> WsConnection::send_close(std::chrono::milliseconds limit) {
  auto op = close_on_strand(impl_, limit);
  auto ec = co_await core::await_on(impl_->strand, std::move(op));
  if (ec) co_return core::err(ec.message());
  co_return core::Result<void>{};
}

}  // namespace halvane::connector
