#pragma once
// The provider API request policy and its small helpers.
//
// `api_get_json` makes one authenticated GET ("X-Auth-Token" only) with at most three
// attempts of `timings.api_attempt` each. Every attempt first takes one permit of the
// context's limiter (FIFO, 6 permits application-wide) and holds it until the body has
// been read; pauses between attempts hold none. Retryable statuses: 408, 429, 500,
// 502, 503, 504; transport failures count as 408. Pauses: a numeric Retry-After of a
// retryable status (capped at 5 s), else 250 ms after attempt 1 and 750 ms after
// attempt 2. Each retry logs "API GET retry {}/3 [{}] {}: {}" at warning under
// `tidewell_lib::collector`. Failure messages (exact):
//   "API limiter is closed"
//   "요청 실패 [{url}]: {error}"             transport failure on attempt 3
//   "JSON 파싱 실패 [{url}]: {error}"        2xx body unreadable or not JSON (no retry)
//   "API 오류 [{status}] {url}"              non-retryable status on attempt 1 or 2
//   "API 오류 [{status}] {url} {excerpt}"    any non-2xx status on attempt 3
// where {status} is "503 Service Unavailable" and {excerpt} the message excerpt.
//
// Runs on the caller's executor; holds no lock.

#include "cloud/request_context.h"
#include "core/async_sync.h"
#include "core/legacy_names.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::cloud {

inline constexpr std::string_view kCollectorLog = legacy::kCollectorLog;
inline constexpr std::string_view kLimiterClosed = "API limiter is closed";

// `url` is taken by value: the coroutine may start after the caller's temporaries
// are gone (co_spawn), and must not read through a view of them.
boost::asio::awaitable<core::Result<nlohmann::json>> api_get_json(const RequestContext& ctx, std::string url);

// One permit of the context's limiter, in arrival order; kLimiterClosed when the wait
// was aborted.
boost::asio::awaitable<core::Result<core::AsyncSemaphore::Permit>> await_api_slot(const RequestContext& ctx);

// `path` (leading "/" removed) on the compute endpoint: after "/" when the endpoint
// holds "/v2/" or "/v2.1/" or ends with the segment "v2" or "v2.1", else after "/v2.1/".
std::string compute_base_url(const RequestContext& ctx, std::string_view path);
// `path` (leading "/" removed) on the image endpoint (trailing "/" removed): after "/"
// when the endpoint ends with the segment "v2", else after "/v2/".
std::string image_url(const RequestContext& ctx, std::string_view path);

// The last "/"-separated segment after trailing "/" are removed.
std::string trim_trailing_slashes(std::string_view text);

// Words re-joined by single spaces; over 120 bytes: the first 120 (at a character
// boundary) and "...".
std::string body_excerpt(std::string_view text);

// Words re-joined by single spaces, cut to at most 160 bytes at a character boundary.
std::string message_excerpt(std::string_view text);

// The Retry-After delay of a response: an optional "+" and decimal digits (u64) of
// visible ASCII, capped at 5 s; nothing for anything else.
std::optional<std::chrono::milliseconds> retry_after_delay(const std::string* header_value);

bool is_retryable_status(int status);

// An id as one percent-encoded path segment or query value (unreserved characters
// stay, so realistic ids come out unchanged). "." and ".." give nothing: they would
// name another resource, so the caller treats the item's request as failed.
std::optional<std::string> encode_id(std::string_view id);

// Waits `d` with the context's pause (a steady timer when none is set).
boost::asio::awaitable<void> pause_for(const RequestContext& ctx, std::chrono::milliseconds d);

// Trailing "/" removed.
std::string_view strip_trailing_slashes(std::string_view s);

}  // namespace halvane::cloud
