#pragma once
// WsFrame: one message of the gateway protocol (a JSON object sent as one text
// message), and the session's outgoing frame queue.

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::connector {

struct WsFrame {
  std::string type;
  std::optional<std::string> id;
  std::optional<std::string> method;
  std::optional<std::string> event;
  std::optional<bool> ok;
  std::optional<nlohmann::json> payload;
  std::optional<nlohmann::json> error;
  std::optional<nlohmann::json> params;
};

// `type` required and a string; the others may be missing or null (absent); unknown
// members ignored. Fails with the reader's text.
core::Result<WsFrame> parse_ws_frame(std::string_view text);
// Compact JSON, members in declaration order, absent ones left out.
std::string write_ws_frame(const WsFrame& frame);

// An unbounded queue of complete frame texts: the frame handler (and anyone holding a
// FrameSender) puts, the session takes in order. Putting after the session closed it
// drops the text. Thread-safe.
class FrameQueue {
 public:
  explicit FrameQueue(boost::asio::any_io_executor ex) : wake_(ex, 1) {}
  void push(std::string text);
  std::optional<std::string> try_pop();
  // Waits until a text is queued; cancellable without losing one.
  boost::asio::awaitable<void> ready();
  void close();

 private:
  std::mutex m_;
  std::deque<std::string> texts_;
  bool closed_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

using FrameSender = std::shared_ptr<FrameQueue>;

// Writes `frame` compactly and queues it; dropped when the queue is closed.
void queue_gateway_frame(const FrameSender& sender, const nlohmann::json& frame);

}  // namespace halvane::connector
