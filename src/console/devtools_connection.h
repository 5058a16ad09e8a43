#pragma once
// The DevTools client of the Edge console commands: finding the console page among the
// browser's targets, and one request/response exchange over a page connection.
//
// Message ids come from one process-wide counter (1, 2, 3, ... in request order, never
// reused), so commands running at once against the same browser never share an id.
// Every wait is bounded: each page-list request by `list_timeout`, each reply by
// `reply_timeout`. Coroutines; a PageConnection is used by one coroutine at a time.
//
// Failure texts: "Could not connect to Edge CDP" (no usable target after every
// attempt), the decoding error of a page list that is not a JSON array, the refused
// address text of check_devtools_address, the WebSocket library's texts, "No response
// from CDP" (connection ended, broken or silent), the JSON parser's text.

#include "console/devtools_socket.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::console {

inline constexpr std::string_view kNoEdgeCdpText = "Could not connect to Edge CDP";
inline constexpr std::string_view kNoCdpResponseText = "No response from CDP";

struct DevToolsTimings {
  std::chrono::milliseconds list_timeout{5000};
  std::chrono::milliseconds reply_timeout{15000};
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds retry_pause{1000};
  int list_attempts = 10;
};

// "error decoding response body: <parser text>" for a body that is not JSON.
core::Result<nlohmann::json> decode_json_body(const std::string& body);

// One page list (the body of GET /json): the "webSocketDebuggerUrl" of the first target
// whose "url" contains `console_domain`, else of the first target when it has one;
// nothing when no target has a usable address. Fails with decode_json_body's text, or
// "error decoding response body: invalid type: expected a sequence" for JSON that is not
// an array.
core::Result<std::optional<std::string>> pick_console_page(const std::string& body, std::string_view console_domain);

// One text frame read while waiting for the reply to request `id`: the reply object,
// nothing for a frame to pass over (an event, another id, a value that is not an
// object), or the JSON parser's text.
core::Result<std::optional<nlohmann::json>> read_devtools_reply(const std::string& frame, std::uint64_t id);

// The "webSocketDebuggerUrl" of the first target whose "url" contains `console_domain`,
// else of the first target when it has one; up to `list_attempts` tries, pausing
// `retry_pause` after a try that got no answer.
boost::asio::awaitable<core::Result<std::string>> find_console_page_ws_url(std::uint16_t port,
                                                                           std::string console_domain,
                                                                           DevToolsTimings timings);

class PageConnection {
 public:
  // Opens the connection to `ws_url` after check_devtools_address(ws_url, port).
  static boost::asio::awaitable<core::Result<std::unique_ptr<PageConnection>>> open(std::string ws_url,
                                                                                    std::uint16_t port,
                                                                                    DevToolsTimings timings);

  // Sends {"id","method","params"} and answers the whole reply object with that id;
  // events and other messages are passed over.
  boost::asio::awaitable<core::Result<nlohmann::json>> call(std::string method, nlohmann::json params);

 private:
  PageConnection(std::unique_ptr<DevToolsSocket> s, DevToolsTimings t) : socket_(std::move(s)), timings_(t) {}
  std::unique_ptr<DevToolsSocket> socket_;
  DevToolsTimings timings_;
};

// Takes the next id of the process-wide counter.
std::uint64_t next_devtools_message_id();

}  // namespace halvane::console
