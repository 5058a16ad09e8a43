#pragma once
// DevToolsSocket: one WebSocket client connection (Boost.Beast) to a DevTools target
// of the local browser, and the check that keeps it on loopback.
//
// Only addresses of the form ws://127.0.0.1:<port>/... or ws://localhost:<port>/... at
// the debugging port the command was given are ever opened: the address comes from
// the browser's page list, and a list served by something else on that port must not
// send the page's cookies and scripts elsewhere.
//
// The handshake is the plain client handshake (no subprotocol, no Origin header).
// Every wait has a deadline; a connection whose read or write timed out is closed and
// unusable. One coroutine at a time may use a socket (reads and writes never overlap);
// it is dropped without a closing handshake.

#include "core/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace halvane::console {

struct DevToolsAddress {
  std::string host;    // "127.0.0.1" or "localhost"
  std::uint16_t port = 0;
  std::string target;  // path and query, from "/"
};

// The address, or "DevTools address {} is not on this machine's debugging port {}".
core::Result<DevToolsAddress> check_devtools_address(std::string_view url, std::uint16_t port);

class DevToolsSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects and completes the handshake within `limit`; the WebSocket library's
  // error text on failure.
  static boost::asio::awaitable<core::Result<std::unique_ptr<DevToolsSocket>>> connect(DevToolsAddress address,
                                                                                        std::chrono::milliseconds limit);
  ~DevToolsSocket();

  // Sends one text message and waits until it is flushed; the library's error text.
  boost::asio::awaitable<core::Result<void>> send_text(std::string text, std::chrono::milliseconds limit);

  enum class FrameKind { Text, Other, Closed, Failed, TimedOut };
  struct Frame {
    FrameKind kind = FrameKind::Failed;
    std::string data;   // the text of a Text frame
    std::string error;  // the library's error text of a Failed read
  };
  // The next whole message, or why none came before `deadline`. Close frames give
  // Closed; binary messages give Other (ping and pong are answered inside the library).
  boost::asio::awaitable<Frame> read(Clock::time_point deadline);

  struct Impl;

 private:
  explicit DevToolsSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::console
