#pragma once
// The MCP mode's requests to the running application's local bridge. Every request
// resolves the credential afresh (bridge/bridge_auth.h: the file, then
// VYR_OPENCLAW_BRIDGE_TOKEN, then the listener's proof), so a bridge that restarted on
// another port is found by the next call; the bearer leaves this process only after
// the listener proved it holds the token, only to 127.0.0.1, never through a proxy
// (the client must be made with no_proxy) and never along a redirect.
//
// Failures come back as the message texts below or those of resolve_bridge_credential;
// nothing is retried. Any number of calls may run at once on one client.

#include "core/http/http_client.h"
#include "core/legacy_names.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace halvane::mcp {

inline constexpr std::uint64_t kBridgeReplyMax = 12'582'912;
inline constexpr std::size_t kBridgeErrorChars = 2000;
// The HTTP client's overall limit per request in this mode.
inline constexpr std::chrono::seconds kBridgeRequestTimeout{310};

inline constexpr char kAuthEnvMismatchText[] =
    "MCP_AUTH_ENV_MISMATCH: The explicit VYR_OPENCLAW_BRIDGE_TOKEN does not match the app. Correct the MCP launch "
    "environment; restarting the app alone does not fix an explicit stale token. No operation was replayed.";
inline constexpr auto& kAuthFileMismatchText = legacy::kAuthFileMismatchText;
inline constexpr char kAppResponseFailedText[] = "App response failed";
inline constexpr char kAppResponseTooLargeText[] = "App response is too large";
inline constexpr char kAppInvalidJsonText[] = "App returned invalid JSON";

// GET `path` without a body, POST with `body` as JSON. The parsed 2xx reply, or a
// message: 401 gives MCP_AUTH_ENV_MISMATCH / MCP_AUTH_FILE_MISMATCH, any other non-2xx
// status its body text (lossy UTF-8, first 2,000 characters). `cancel` ends the
// transfer (the caller then discards the outcome).
boost::asio::awaitable<core::Result<nlohmann::json>> bridge_request(core::http::HttpClient& client,
                                                                     std::string path,
                                                                     std::optional<nlohmann::json> body,
                                                                     std::stop_token cancel = {});

// POST /agent/control {action, arguments, timeoutMs (null without one)}; the reply's
// `result` member, null when the reply is not an object or has none.
boost::asio::awaitable<core::Result<nlohmann::json>> call_app_action(core::http::HttpClient& client,
                                                                      std::string action, nlohmann::json arguments,
                                                                      std::optional<std::int64_t> timeout_ms,
                                                                      std::stop_token cancel = {});

}  // namespace halvane::mcp
