/*
 * Finds a page in the local browser's DevTools list and exchanges commands with it.
 * find_console_page_ws_url fetches the list and lets pick_console_page choose;
 * PageConnection::open checks the chosen address and connects; call then sends a numbered message
 * and reads frames until read_devtools_reply recognises the answer. The message counter is shared
 * by the whole process, while a socket belongs to one connection. JSON parser exceptions are
 * turned into core::Result here and do not reach the callers.
 */
#include "console/devtools_connection.h"

#include "core/http/http_client.h"
#include "core/json/bounded.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace halvane::console {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
// Atomic because connections in different coroutines may draw ids at the same time; each draw gets
// its own number, starting at 1.
std::atomic<std::uint64_t> g_next_id{1};
}

std::uint64_t next_devtools_message_id() { return g_next_id.fetch_add(1); }

core::Result<json> decode_json_body(const std::string& body) {
  try {
    return core::json::parse_bounded(body);
  } catch (const std::exception& e) {
    return core::err(std::string("error decoding response body: ") + e.what());
  }
}

// An error means the body was not a JSON array; an empty optional means the list offered no usable
// page. The first page whose address contains the domain wins. Without one, the first entry of the
// list is used if it has a debugger address, so a page that has not reached the console yet can
// still be picked.
core::Result<std::optional<std::string>> pick_console_page(const std::string& body, std::string_view console_domain) {
  auto doc = decode_json_body(body);
  if (!doc) return core::err(doc.error());
  if (!doc->is_array()) return core::err("error decoding response body: invalid type: expected a sequence");
  for (const auto& t : *doc) {
    if (!t.is_object()) continue;
    auto ws = t.find("webSocketDebuggerUrl");
    auto u = t.find("url");
    if (ws != t.end() && ws->is_string() && u != t.end() && u->is_string() &&
        u->get<std::string>().find(console_domain) != std::string::npos)
      return std::optional<std::string>(ws->get<std::string>());
  }
  if (!doc->empty() && (*doc)[0].is_object()) {
    const auto& first = (*doc)[0];
    auto ws = first.find("webSocketDebuggerUrl");
    if (ws != first.end() && ws->is_string()) return std::optional<std::string>(ws->get<std::string>());
  }
  return std::optional<std::string>();
}

// An error means the frame was not valid JSON. An empty optional means it was valid but not the
// answer to this id, such as an event, and the caller should read on.
core::Result<std::optional<json>> read_devtools_reply(const std::string& frame, std::uint64_t id) {
  json value;
  try {
    value = core::json::parse_bounded(frame);
  } catch (const std::exception& e) {
    return core::err(e.what());
  }
  if (!value.is_object()) return std::optional<json>();
  auto it = value.find("id");
  if (it == value.end() || !it->is_number_integer()) return std::optional<json>();
  // A negative id is ruled out before the cast, since -1 would turn into 18446744073709551615 and
  // could be taken for a real id.
  if (it->is_number_unsigned() ? it->get<std::uint64_t>() == id
                               : (it->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(it->get<std::int64_t>()) == id))
    return std::optional<json>(std::move(value));
  return std::optional<json>();
}

asio::awaitable<core::Result<std::string>> find_console_page_ws_url(std::uint16_t port, std::string console_domain,
                                                                    DevToolsTimings timings) {
  core::http::ClientOptions options;
  options.no_proxy = true;
  core::http::HttpClient client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/json";
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 1; attempt <= timings.list_attempts; ++attempt) {
    core::http::Request req;
    req.url = url;
    req.timeout = timings.list_timeout;
    auto resp = co_await client.send(std::move(req));
    // A browser that is still starting refuses the connection, so a failed request costs one
    // attempt and a pause. A body that is not a list ends the search at once below.
    if (!resp) {
      timer.expires_after(timings.retry_pause);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    auto page = pick_console_page(resp->body, console_domain);
    if (!page) co_return core::err(page.error());
    if (*page) co_return std::move(**page);
  }
  co_return core::err(std::string(kNoEdgeCdpText));
}

asio::awaitable<core::Result<std::unique_ptr<PageConnection>>> PageConnection::open(std::string ws_url,
                                                                                    std::uint16_t port,
                                                                                    DevToolsTimings timings) {
  // The address was supplied by whatever answered on the port, so it is checked against that port
  // first, and the connection uses the checked value.
  auto address = check_devtools_address(ws_url, port);
  if (!address) co_return core::err(address.error());
  auto socket = co_await DevToolsSocket::connect(std::move(address).value(), timings.connect_timeout);
  if (!socket) co_return core::err(socket.error());
  co_return std::unique_ptr<PageConnection>(new PageConnection(std::move(socket).value(), timings));
}

asio::awaitable<core::Result<json>> PageConnection::call(std::string method, json params) {
  const std::uint64_t id = next_devtools_message_id();
  nlohmann::ordered_json msg;
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  auto sent = co_await socket_->send_text(msg.dump(), timings_.reply_timeout);
  if (!sent) co_return core::err(sent.error());
  // Fixed once and passed to every read, so a page that keeps sending events cannot prolong the
  // wait.
  const auto deadline = DevToolsSocket::Clock::now() + timings_.reply_timeout;
  for (;;) {
    auto frame = co_await socket_->read(deadline);
    using K = DevToolsSocket::FrameKind;
    if (frame.kind == K::Other) continue;
    // Timeout, close and failure all give the same text here, whereas cdp_request reports them
    // apart.
    if (frame.kind != K::Text) co_return core::err(std::string(kNoCdpResponseText));
    auto reply = read_devtools_reply(frame.data, id);
    if (!reply) co_return core::err(reply.error());
    // The reply is returned whole, and one carrying an "error" member also counts as the answer;
    // callers pick out the members they need.
    if (*reply) co_return std::move(**reply);
  }
}

}  // namespace halvane::console
