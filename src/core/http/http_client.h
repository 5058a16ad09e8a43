#pragma once
// HttpClient: an asynchronous HTTP/1.1 client over libcurl's multi interface.
//
// One client owns one libcurl multi handle (so its connections are pooled and reused
// between requests) and one thread that drives it; `send` may be called from any
// thread and any number of times at once, and completes on the awaiting coroutine's
// own executor. Destroying the client finishes every transfer still in flight with
// the failure "HTTP client closed"; the awaiting coroutines must not outlive it. When
// the stop signal of the awaiting coroutine's execution context is raised (the
// runtime's shutdown, see core/runtime.h), its transfers end at once with the failure
// "the application is closing"; a request's own `cancel` token ends that one transfer
// the same way, with kRequestCancelledText.
//
// Fixed policy, for every request: only http and https are spoken (https alone when
// the request asks for it), TLS peers and host names are verified (unless the client's
// options say otherwise, for a user who switched that off by hand), no verbose
// or debug output is ever produced (request headers carry tokens), and libcurl adds no
// Accept, Expect or Content-Type header of its own. Proxy handling is libcurl's default
// (the *_proxy environment variables). By default a redirect is not followed: it
// answers as its own 3xx response, so headers such as tokens never reach another host;
// a request may ask for redirects to be followed (see Redirects).
//
// Requests that are not API calls (a download, a web page) can bound what they read
// (max_body), take the body piece by piece instead of in memory (on_body) and report
// how far they are (on_progress); every callback runs on the client's thread, never
// after the transfer has ended.
//
// Outcome of `send`:
//  - kHeaderNameRefused, or kHeaderValueRefused followed by the header's name, when a
//    request header's name or value holds CR, LF or NUL; nothing is sent then;
//  - a failure text when no response head arrived (connection, TLS, time-out before
//    the head): libcurl's own error text;
//  - otherwise the Response; when the transfer broke off after the head (time-out or
//    reset while reading the body, or on_body's refusal), `body_error` holds the error
//    text and `body` what arrived; when the body went past max_body, `body_capped` is
//    set and the transfer ended there.

#include "core/result.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::core::http {

struct Header {
  std::string name;
  std::string value;
};

inline constexpr std::string_view kHeaderNameRefused = "HTTP header refused: its name holds CR, LF or NUL";
inline constexpr std::string_view kHeaderValueRefused = "HTTP header refused: CR, LF or NUL in the value of ";
inline constexpr std::string_view kRequestCancelledText = "the request was cancelled";

// Settings of one client. Production code leaves all of them at their defaults but
// trust_anchors_file (a trust store the user named) and accept_invalid_certificates (a
// check the user switched off by hand); the first two exist so tests can
// reach a local peer under its production host names.
struct ClientOptions {
  // PEM certificates that replace the system trust store (verification stays on).
  std::string trust_anchors_pem;
  // libcurl resolve entries "host:port:address", pinning names to addresses.
  std::vector<std::string> resolve;
  // Bypass any proxy from the environment.
  bool no_proxy = false;
  // A PEM file of certificates that replaces the system trust store (verification
  // stays on); used when trust_anchors_pem is empty.
  std::string trust_anchors_file;
  // Accept any server certificate and host name. Only for a setting the user made by
  // hand to reach a server with a self-made certificate; never a default.
  bool accept_invalid_certificates = false;
};

enum class Redirects {
  // A redirect is the answer (API calls: their tokens never reach another host).
  none,
  // Followed, at most 10 in a row; the answer is the first response that is not one.
  // The headers go to every host on the way.
  follow,
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Bound on the whole transfer (connect, send, wait, read); zero for none.
  std::chrono::milliseconds timeout{0};
  Redirects redirects = Redirects::none;
  // Only https, for the request and for every redirect it follows.
  bool https_only = false;
  // The most body bytes taken; zero for no bound. A body that goes past it ends the
  // transfer there: `body_capped` is set, `body_error` is not, and the first max_body
  // bytes went to `body` (or to on_body).
  std::uint64_t max_body = 0;
  // With max_body: a head whose Content-Length already announces more ends the
  // transfer before any of the body is taken (a download that cannot fit is not read).
  bool refuse_announced_over_max = false;
  // Takes the final response's body piece by piece as it arrives, instead of `body`;
  // answering a text ends the transfer with that text as `body_error`. May write a
  // file; must not wait on other work.
  std::function<std::optional<std::string>(std::string_view piece)> on_body;
  // After every piece of the final response's body that was taken: the bytes taken so
  // far and the length its head announced (Content-Length), if any. Must not block.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> announced)> on_progress;
  // Called once, on the client's thread, when the final response head has arrived and
  // before any of its body is read; must not block. Released with the request when the
  // transfer ends, whatever its outcome.
  std::function<void(int status)> on_head;
  // A stop request on it ends the transfer at once, also while nothing arrives: the
  // outcome is then the failure kRequestCancelledText, before or after the head (what
  // had arrived is dropped), and no callback runs afterwards. Requested before `send`,
  // nothing is sent.
  std::stop_token cancel;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // in arrival order
  std::string body;             // raw bytes (empty when on_body took them)
  std::optional<std::string> body_error;
  bool body_capped = false;

  // The first header of that name (ASCII case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  boost::asio::awaitable<Result<Response>> send(Request request);

  const ClientOptions& options() const { return options_; }

  struct Engine;

 private:
  ClientOptions options_;
  std::shared_ptr<Engine> engine_;
};

// Blocking: sends `request` on an event loop of the calling thread and waits for the
// outcome, for code that runs on the blocking pool. The runtime's stop signal does not
// reach such a transfer; its time limit bounds it.
Result<Response> send_and_wait(HttpClient& client, Request request);

// "503 Service Unavailable"; a code without a standard reason phrase gives
// "<code> <unknown status code>".
std::string status_text(int status);
// The standard reason phrase, or empty.
std::string_view reason_phrase(int status);

}  // namespace halvane::core::http
