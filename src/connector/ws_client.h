#pragma once
// WsConnection: one WebSocket client connection to the gateway, ws:// over TCP or
// wss:// over OpenSSL TLS.
//
// Opening: the URL is used as given; the TCP connection goes straight to its host and
// port (80/443 by default), never through a proxy. wss verifies the server certificate
// against the system trust store (plus extra anchors a test may add), sends SNI for a
// host name and checks the certificate's name or address. The upgrade request carries
// only Host (with the port when the URL names one), Connection, Upgrade,
// Sec-WebSocket-Version and Sec-WebSocket-Key.
//
// Reading: one reader task owns the pending read and queues what it reads (at most 64
// messages ahead, then it waits); `readable` waits for a queued message and may be
// cancelled at any time without losing one or harming the stream (cancelling a
// WebSocket read itself would leave the stream unusable); `try_next` takes one. After
// the reader's last message (Close, Error or End) every further take is End. Pings are answered by the
// WebSocket layer with a Pong of the same payload; pongs are not reported.
//
// Every stream operation runs on the connection's strand, so `send_text` may be called
// while the reader waits. `shutdown` (also run by the destructor) closes the socket;
// the reader then ends by itself. Thread-safe.

#include "core/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace halvane::connector {

// The longest message the reader takes; a longer one ends the connection with an Error.
// Gateway frames are requests, events and answers of a few kilobytes; the largest, a
// chat history answer, stays well below this, while at most 64 queued messages of this
// size bound what one peer can make the reader hold.
inline constexpr std::size_t kWsMessageMax = 4 * 1024 * 1024;

struct WsMessage {
  enum class Kind { Text, Binary, Close, Error, End };
  Kind kind = Kind::End;
  std::string data;  // the text; the close reason; the error text
};

struct WsOpenResult {
  std::shared_ptr<class WsConnection> connection;
  std::string error;  // the client's error text when connection is null
  bool timed_out = false;
};

class WsConnection {
 public:
  struct Impl;
  explicit WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // `limit` zero: no time limit.
  static boost::asio::awaitable<WsOpenResult> open(std::string url, std::chrono::milliseconds limit);

  bool try_next(WsMessage& out);
  boost::asio::awaitable<void> readable();
  boost::asio::awaitable<WsMessage> next();
  boost::asio::awaitable<core::Result<void>> send_text(std::string text);
  // A Close without code or reason, waited for at most `limit`.
  boost::asio::awaitable<core::Result<void>> send_close(std::chrono::milliseconds limit);
  void shutdown();

 private:
  std::shared_ptr<Impl> impl_;
};

// PEM certificates trusted for wss in addition to the system store; empty for none.
// Tests set their throwaway CA here before they connect; production never does.
void set_extra_gateway_trust_anchors(std::string pem);
std::string extra_gateway_trust_anchors();

}  // namespace halvane::connector
