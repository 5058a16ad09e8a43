/*
 * Sends GET requests for provider JSON with a bounded retry loop, and holds the helpers that build
 * the URLs, encode ids and shorten texts for messages. A pass of the loop in api_get_json takes a
 * limiter permit, sends, gives the permit back, and then either returns or chooses a delay and
 * sleeps in pause_for. The request context carries the token, endpoints, timings and HTTP client
 * through all of this. Contexts made from one AppState share its limiter, so their attempts
 * compete for the same permits.
 */
#include "cloud/api_request.h"

#include "cloud/app_state.h"
#include "cloud/text_rules.h"
#include "core/json/bounded.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <limits>

namespace halvane::cloud {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The session is copied, so a later sign-in does not change the token or endpoints of a context
// already made. The limiter pointer is shared with the state; the HTTP client is new for this
// context.
RequestContext make_request_context(const AuthSession& session, const AppState& state,
                                    const ProviderAccess& access) {
  RequestContext ctx;
  ctx.session = session;
  ctx.client = std::make_shared<core::http::HttpClient>(access.http);
  ctx.limiter = state.api_limiter;
  ctx.provider = access.provider;
  ctx.timings = access.timings;
  return ctx;
}

bool is_retryable_status(int s) {
  return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

// "2" and "+2" give 2000 ms, "60" gives 5000 ms, and "0" gives a delay of zero, which is not the
// same as no delay. The HTTP-date form of the header gives nothing.
std::optional<std::chrono::milliseconds> retry_after_delay(const std::string* value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!((c >= 0x20 && c < 0x7F) || c == '\t')) return std::nullopt;
  std::string_view v = *value;
  // from_chars accepts no "+", so one is removed here; a second one makes the parse fail.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t secs = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The end check refuses "3s" and "1.5", where from_chars stops early without an error; a number
  // beyond 64 bits is refused through ec.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  // The cap comes before the multiplication, so a huge number of seconds cannot overflow.
  return std::chrono::milliseconds(std::min<std::uint64_t>(secs, 5) * 1000);
}

std::string message_excerpt(std::string_view text) {
  std::string joined = join_words(text);
  return std::string(core::cut_at_char_boundary(joined, 160));
}

std::string body_excerpt(std::string_view text) {
  std::string joined = join_words(text);
  if (joined.size() <= 120) return joined;
  // The dots come on top of the 120 bytes, so a shortened text can be 123 bytes long.
  std::string out(core::cut_at_char_boundary(joined, 120));
  out += "...";
  return out;
}

// The result is a view into the argument's characters, so it must not outlive them. A text of
// slashes alone becomes empty.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string trim_trailing_slashes(std::string_view text) {
  std::string_view s = strip_trailing_slashes(text);
  auto slash = s.rfind('/');
  // "a/b//" gives "b", and a text without any "/" comes back whole.
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

namespace {

// The catalogue lists an endpoint with its version ("…/v2.1", "…/v2/<tenant>") or
// without; a version already there must not be added a second time.
bool ends_with_segment(std::string_view endpoint, std::string_view segment) {
  return endpoint.size() > segment.size() && endpoint.ends_with(segment) &&
         endpoint[endpoint.size() - segment.size() - 1] == '/';
}

}  // namespace

std::string compute_base_url(const RequestContext& ctx, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string& ep = ctx.session.compute_endpoint;
  if (ep.find("/v2/") != std::string::npos || ep.find("/v2.1/") != std::string::npos ||
      ends_with_segment(ep, "v2") || ends_with_segment(ep, "v2.1"))
    return ep + "/" + std::string(path);
  return ep + "/v2.1/" + std::string(path);
}

std::string image_url(const RequestContext& ctx, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string_view ep = strip_trailing_slashes(ctx.session.image_endpoint);
  return std::string(ep) + (ends_with_segment(ep, "v2") ? "/" : "/v2/") + std::string(path);
}

std::optional<std::string> encode_id(std::string_view id) {
  if (id == "." || id == "..") return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  // Works on bytes, not characters, so a two-byte UTF-8 letter becomes two escapes and "a/b"
  // becomes "a%2Fb". The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F.
  for (unsigned char c : id) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

asio::awaitable<void> pause_for(const RequestContext& ctx, std::chrono::milliseconds d) {
  // A pause set in the context replaces the timer entirely and also receives zero delays, because
  // it is tried before the check below.
  if (ctx.timings.pause) {
    co_await ctx.timings.pause(d);
    co_return;
  }
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // An aborted wait is reported into ec instead of being thrown, so it just ends the pause early.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<core::Result<core::AsyncSemaphore::Permit>> await_api_slot(const RequestContext& ctx) {
  if (!ctx.limiter) co_return core::err(std::string(kLimiterClosed));
  try {
    co_return co_await ctx.limiter->acquire();
  } catch (const boost::system::system_error&) {
    co_return core::err(std::string(kLimiterClosed));
  }
}

// `ctx` is held by reference across suspensions and must outlive the coroutine.
asio::awaitable<core::Result<nlohmann::json>> api_get_json(const RequestContext& ctx, std::string url) {
  // The loop needs no bound of its own: the transport branch and the status branch both return on
  // attempt 3.
  for (int attempt = 1;; ++attempt) {
    auto permit = co_await await_api_slot(ctx);
    if (!permit) co_return core::err(permit.error());

    core::http::Request req;
    // Copied, not moved, because later attempts and the messages still need the URL.
    req.url = url;
    req.headers.push_back({"X-Auth-Token", ctx.session.token});
    req.timeout = ctx.timings.api_attempt;
    auto sent = co_await ctx.client->send(std::move(req));
    // Given back before parsing and pausing, so another request can use the slot while this one
    // sleeps.
    permit->release();

    int remembered_status = 0;
    std::string detail;
    std::optional<std::chrono::milliseconds> delay;
    if (!sent) {
      if (attempt == 3) co_return core::err(fmt::format("요청 실패 [{}]: {}", url, sent.error()));
      // Serves only the status text in the retry log; the decision to retry is already made by not
      // returning above.
      remembered_status = 408;
      detail = sent.error();
    } else {
      const auto& resp = *sent;
      if (resp.status >= 200 && resp.status <= 299) {
        if (resp.body_error) co_return core::err(fmt::format("JSON 파싱 실패 [{}]: {}", url, *resp.body_error));
        try {
          co_return core::json::parse_bounded(resp.body);
        } catch (const nlohmann::json::exception& e) {
          co_return core::err(fmt::format("JSON 파싱 실패 [{}]: {}", url, e.what()));
        }
      }
      bool retryable = is_retryable_status(resp.status);
      if (retryable) delay = retry_after_delay(resp.header("Retry-After"));
      std::string body = resp.body_error ? std::string() : core::lossy_utf8(resp.body);
      const std::string status = core::http::status_text(resp.status);
      // Tested before `retryable`, so the sequence 503, 503, 404 ends with an excerpt, while a 404
      // on attempt 1 ends without one.
      if (attempt == 3)
        co_return core::err(fmt::format("API 오류 [{}] {} {}", status, url, message_excerpt(body)));
      if (!retryable) co_return core::err(fmt::format("API 오류 [{}] {}", status, url));
      remembered_status = resp.status;
      detail = std::move(body);
    }
    // Once the application is closing, a retry only holds up its exit.
    if (core::stop_token_of(co_await asio::this_coro::executor).stop_requested())
      co_return core::err(fmt::format("요청 실패 [{}]: {}", url, detail));
    // Tests whether a delay is present, not its size: "Retry-After: 0" retries without the default
    // wait.
    if (!delay) delay = attempt == 1 ? 250ms : 750ms;
    log::warn(kCollectorLog, "API GET retry {}/3 [{}] {}: {}", attempt, core::http::status_text(remembered_status),
              url, message_excerpt(detail));
    co_await pause_for(ctx, *delay);
  }
}

}  // namespace halvane::cloud
