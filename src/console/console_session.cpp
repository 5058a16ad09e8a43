/*
 * Sends DevTools commands over a page session and picks the matching reply out of the arriving
 * frames. cdp_request does the exchange; cdp_evaluate and cdp_read_cookies go through it and
 * reduce its result to a string or a cookie map. They share the session's socket and id counter,
 * so one request must finish before the next starts: a reply with another id is dropped, not kept
 * for a later reader.
 */
#include "console/console_session.h"
#include "core/json/bounded.h"

#include <fmt/format.h>

namespace halvane::console {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<core::Result<json>> cdp_request(CdpPageSession& session, std::string method,
                                                std::optional<json> params) {
  // The first id is 1. The counter can live in the session because replies are matched only
  // against requests sent on the same socket.
  const std::uint32_t id = ++session.next_id;
  nlohmann::ordered_json msg;
  msg["id"] = id;
  msg["method"] = method;
  if (params) msg["params"] = *params;
  auto sent = co_await session.socket->send_text(msg.dump(), session.reply_timeout);
  if (!sent) co_return core::err(fmt::format("CDP 전송 실패: {}", sent.error()));
  // The send has had its own limit by now, so with the default 15 s a request can take up to about
  // 30 s in all.
  const auto deadline = DevToolsSocket::Clock::now() + session.reply_timeout;
  for (;;) {
    auto frame = co_await session.socket->read(deadline);
    using K = DevToolsSocket::FrameKind;
    switch (frame.kind) {
      case K::TimedOut:
        co_return core::err(fmt::format("CDP 응답 시간 초과: {}", method));
      case K::Closed:
        co_return core::err("WebSocket 연결 종료됨");
      case K::Failed:
        co_return core::err(fmt::format("WebSocket 오류: {}", frame.error));
      case K::Other:
        continue;
      case K::Text:
        break;
    }
    json value = core::json::parse_bounded_or_discarded(frame.data);
    // Text that does not parse is skipped in the same way as an event, so one bad frame does not
    // end the request; PageConnection::call gives up in that case.
    if (!value.is_object()) continue;
    auto it = value.find("id");
    // The type is tested before the value is read, because get would throw on an id that is a
    // string.
    if (it == value.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != id) continue;
    if (auto e = value.find("error"); e != value.end()) co_return core::err(fmt::format("CDP 오류: {}", e->dump()));
    auto r = value.find("result");
    co_return r == value.end() ? json() : *r;
  }
}

// An error means the request failed; an empty optional means it succeeded but the expression gave
// something other than a string.
asio::awaitable<core::Result<std::optional<std::string>>> cdp_evaluate(CdpPageSession& session,
                                                                       std::string expression) {
  json params = json::object();
  params["expression"] = expression;
  params["returnByValue"] = true;
  auto r = co_await cdp_request(session, std::string("Runtime.evaluate"), std::move(params));
  if (!r) co_return core::err(r.error());
  std::optional<std::string> out;
  if (r->is_object()) {
    auto inner = r->find("result");
    if (inner != r->end() && inner->is_object()) {
      auto v = inner->find("value");
      if (v != inner->end() && v->is_string()) out = v->get<std::string>();
    }
  }
  co_return out;
}

CookieMap cookie_map_from_result(const json& result, const CookieDomainFilter& keep) {
  CookieMap map;
  if (!result.is_object()) return map;
  auto list = result.find("cookies");
  if (list == result.end() || !list->is_array()) return map;
  for (const auto& c : *list) {
    if (!c.is_object()) continue;
    auto n = c.find("name");
    auto v = c.find("value");
    if (n == c.end() || v == c.end() || !n->is_string() || !v->is_string()) continue;
    // The filter runs before the map is written, so a rejected cookie cannot replace a kept one of
    // the same name. A cookie without a string domain is offered to the filter as an empty one.
    if (keep) {
      auto d = c.find("domain");
      if (!keep(d != c.end() && d->is_string() ? d->get_ref<const std::string&>() : std::string())) continue;
    }
    map[n->get<std::string>()] = v->get<std::string>();
  }
  return map;
}

asio::awaitable<core::Result<CookieMap>> cdp_read_cookies(CdpPageSession& session, CookieDomainFilter keep) {
  auto r = co_await cdp_request(session, std::string("Network.getCookies"), std::nullopt);
  if (!r) co_return core::err(r.error());
  co_return cookie_map_from_result(*r, keep);
}

// Gives one "name=value" string per cookie, not a joined line as cookie_header_value does. The map
// sorts by name, so b=2 and a=1 come out as "a=1", "b=2".
std::vector<std::string> build_cookie_header(const CookieMap& cookies) {
  std::vector<std::string> out;
  for (const auto& [name, value] : cookies) out.push_back(fmt::format("{}={}", name, value));
  return out;
}

}  // namespace halvane::console
