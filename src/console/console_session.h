#pragma once
// The console peering collector's own DevTools layer: one page session carrying one
// request at a time, each reply awaited at most `reply_timeout` (15 s) from the moment
// the request was sent, even while events keep arriving.
//
// Failure texts: "CDP 전송 실패: {}" (send), "CDP 응답 시간 초과: {}" (method name),
// "WebSocket 연결 종료됨", "WebSocket 오류: {}", "CDP 오류: {}" (the reply's "error"
// as compact JSON). A CdpPageSession belongs to one run; no lock.

#include "console/devtools_socket.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane::console {

struct CdpPageSession {
  std::unique_ptr<DevToolsSocket> socket;
  std::uint32_t next_id = 0;
  std::chrono::milliseconds reply_timeout{15000};
};

using CookieMap = std::map<std::string, std::string>;

// The reply's "result" (null when absent); no params member when `params` is empty.
boost::asio::awaitable<core::Result<nlohmann::json>> cdp_request(CdpPageSession& session, std::string method,
                                                                 std::optional<nlohmann::json> params);

// "Runtime.evaluate" by value: the result's string value, else nothing.
boost::asio::awaitable<core::Result<std::optional<std::string>>> cdp_evaluate(CdpPageSession& session,
                                                                              std::string expression);

// Keeps a cookie by its "domain" member; empty keeps every cookie.
using CookieDomainFilter = std::function<bool(std::string_view domain)>;

// "Network.getCookies": name to value, a later cookie of the same name winning.
boost::asio::awaitable<core::Result<CookieMap>> cdp_read_cookies(CdpPageSession& session,
                                                                 CookieDomainFilter keep = {});

// Reads a cookie map from a "Network.getCookies" result.
CookieMap cookie_map_from_result(const nlohmann::json& result, const CookieDomainFilter& keep = {});

std::vector<std::string> build_cookie_header(const CookieMap& cookies);

}  // namespace halvane::console
