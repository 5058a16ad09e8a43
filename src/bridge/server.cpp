/*
 * Serves the bridge's HTTP endpoint on the loopback interface. `build_bridge_router` assembles an
 * immutable route table, `bind_bridge_listener` opens the port, and `serve_bridge` accepts
 * connections, running `serve_connection` for each on its own strand. A connection loops through
 * head, refusals, body, checks, handler and reply until keep-alive ends, the client goes or an
 * error occurs. The accept loop and the connections share one `WaitingRoom`, which bounds how many
 * sockets may sit between requests, and the router, held by shared pointer because connections can
 * outlive the accept loop. Alongside, a detached task checks the credential file every two seconds
 * until the accept loop ends.
 */
#include "bridge/server.h"

#include "bridge/bridge_auth.h"
#include "bridge/exec_routes.h"
#include "bridge/file_routes.h"
#include "bridge/history.h"
#include "bridge/session_registry.h"
#include "core/json/reader.h"
#include "core/log.h"
#include "core/spawn.h"
#include "core/text.h"
#include "core/white_space.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <list>
#include <mutex>

namespace halvane::bridge {

namespace beast = boost::beast;
using boost::system::error_code;

BridgeReply BridgeReply::text(unsigned status, std::string body) {
  return BridgeReply{status, "text/plain; charset=utf-8", std::move(body)};
}
BridgeReply BridgeReply::json(std::string body) { return BridgeReply{200, "application/json", std::move(body)}; }
// The empty content type makes `write_reply` leave the Content-Type header out altogether.
BridgeReply BridgeReply::empty(unsigned status) { return BridgeReply{status, "", ""}; }

// Returns nullopt when the body passes, otherwise the reader's own wording of the error, which
// `serve_connection` puts into the 400 reply. The body is only skipped through here, so no
// document is built for a malformed one.
std::optional<std::string> bridge_body_syntax_error(std::string_view body) {
  core::json::Reader r(body);
  try {
    r.skip_value();
    r.finish();
    return std::nullopt;
  } catch (const core::json::ReadError& e) {
    return r.error_text(e);
  }
}

// --- Feature document -------------------------------------------------------------------

namespace {

// The built-in feature document of this build.
constexpr std::string_view kFeaturesJson =
    "{\r\n  \"aiAssistant\": false,\r\n  \"chat\": false,\r\n  \"terminalSharing\": false,\r\n"
    "  \"gatewaySharing\": false,\r\n  \"auditReporting\": false\r\n}\r\n";

}  // namespace

// One true flag among the three is enough. A flag counts only as a JSON boolean, so
// `"aiAssistant": 1` or `"true"` leaves the routes off, as does a document that does not parse or
// is not an object. The other keys of the document have no influence.
bool features_enable_terminal_routes(std::string_view document) {
  auto doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  for (const char* key : {"aiAssistant", "gatewaySharing", "terminalSharing"}) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_boolean() && it->get<bool>()) return true;
  }
  return false;
}

// Evaluated once, on the first call, and kept for the life of the process. With the built-in
// document all three flags are false, so the result is false.
bool bridge_terminal_routes_enabled() {
  static const bool enabled = features_enable_terminal_routes(kFeaturesJson);
  return enabled;
}

// --- Routes -----------------------------------------------------------------------------

namespace {

// Keeps an absent header (nullopt) apart from one present with an empty value, and returns a copy
// that does not depend on the header fields living on.
std::optional<std::string> header_value(const http::fields& headers, std::string_view name) {
  auto it = headers.find(beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return std::nullopt;
  return std::string(it->value().data(), it->value().size());
}

std::string verb_text(http::verb v) {
  auto t = http::to_string(v);
  return std::string(t.data(), t.size());
}

bool bearer_ok(const http::fields& headers) {
  auto it = headers.find(http::field::authorization);
  if (it == headers.end()) return false;
  return bearer_matches(std::string_view(it->value().data(), it->value().size()), bridge_token());
}

// Answers directly on the connection's strand, so it first tries the lock without suspending and
// waits only when that fails. In both branches the guard must stay in scope while the size is
// read.
asio::awaitable<BridgeReply> get_bridge_health(const BridgeContext& c, BridgeRequest&) {
  std::size_t count = 0;
  if (auto held = c.state->sessions->lock.try_read()) {
    count = c.state->sessions->value.size();
  } else {
    auto waited = co_await c.state->sessions->lock.read();
    count = c.state->sessions->value.size();
  }
  co_return BridgeReply::json(fmt::format(R"({{"ok":true,"sessionCount":{}}})", count));
}

// The port is part of what the proof is computed over and is also sent back, so both must come
// from the same load. The ordered JSON type keeps `port` ahead of `proof` in the output.
asio::awaitable<BridgeReply> get_bridge_auth_proof(const BridgeContext&, BridgeRequest& r) {
  std::optional<std::string> challenge = header_value(r.headers, kChallengeHeader);
  if (!challenge || !valid_challenge(*challenge)) co_return BridgeReply::text(400, kInvalidChallengeText);
  std::uint16_t port = BRIDGE_BOUND_PORT.load();
  nlohmann::ordered_json j;
  j["port"] = port;
  j["proof"] = compute_bridge_proof(bridge_token(), port, *challenge);
  co_return BridgeReply::json(j.dump());
}

// Declared ahead because the router builder below needs it; the definition comes after the
// connection code.
asio::awaitable<BridgeReply> list_bridge_sessions(const BridgeContext& c, BridgeRequest&);

}  // namespace

// A placeholder that answers 501 but still passes through the usual guards, so the lock, JSON and
// body checks apply according to the flags given here. The handler is a coroutine lambda whose
// captured text lives in the route, so the router must outlive a running call.
BridgeRoute not_built_route(http::verb method, std::string path, bool lock_layer, bool json_body) {
  BridgeRoute r;
  r.method = method;
  r.path = path;
  r.lock_layer = lock_layer;
  r.json_body = json_body;
  std::string text = "NOT_BUILT: route " + verb_text(method) + " " + path + " is not built yet";
  r.handler = [text](const BridgeContext&, BridgeRequest&) -> asio::awaitable<BridgeReply> {
    co_return BridgeReply::text(501, text);
  };
  return r;
}

std::vector<BridgeRoute> not_built_agent_routes() {
  return {not_built_route(http::verb::get, "/agent/status", false, false),
          not_built_route(http::verb::get, "/agent/actions", false, false),
          not_built_route(http::verb::post, "/agent/control", false, true)};
}

// Order matters where method and path coincide, since `find_route` takes the first match: an agent
// route cannot replace one added before it. Without `terminal_routes`, the session, exec and file
// paths are absent from the table and answer 404 unless an agent route supplies them.
std::shared_ptr<const BridgeRouter> build_bridge_router(BridgeContext context, RouterOptions options) {
  auto router = std::make_shared<BridgeRouter>();
  router->context = std::move(context);
  auto& routes = router->routes;
  if (options.terminal_routes) {
    BridgeRoute sessions;
    sessions.method = http::verb::get;
    sessions.path = "/sessions";
    sessions.lock_layer = true;
    sessions.handler = list_bridge_sessions;
    routes.push_back(std::move(sessions));
    for (auto& r : bridge_exec_routes()) routes.push_back(std::move(r));
    for (auto& r : bridge_file_routes()) routes.push_back(std::move(r));
  }
  BridgeRoute health;
  health.path = "/health";
  health.immediate = true;
  health.handler = get_bridge_health;
  routes.push_back(std::move(health));
  BridgeRoute proof;
  proof.path = "/auth/proof";
  // A client asks for the proof before it presents the token, so this route must not demand it.
  proof.bearer = false;
  proof.immediate = true;
  proof.handler = get_bridge_auth_proof;
  routes.push_back(std::move(proof));
  // An empty list means "use the placeholders", so a caller cannot ask for a router without agent
  // routes this way.
  if (options.agent_routes.empty()) options.agent_routes = not_built_agent_routes();
  for (auto& r : options.agent_routes) routes.push_back(std::move(r));
  return router;
}

// --- Guards -----------------------------------------------------------------------------

namespace {

// Parameters after `;` are cut off and case is ignored, so `Application/JSON; charset=utf-8`
// passes. The suffix form needs a name between its parts: `application/` and `+json` make 17
// characters, so `application/+json` is refused while `application/x+json`, with 18, passes.
bool json_content_type(const http::fields& headers) {
  auto it = headers.find(http::field::content_type);
  if (it == headers.end()) return false;
  std::string_view v(it->value().data(), it->value().size());
  std::string mime = core::ascii_lower(core::trim_ascii(v.substr(0, v.find(';'))));
  if (mime == "application/json") return true;
  return mime.rfind("application/", 0) == 0 && mime.size() > 17 && mime.ends_with("+json");
}

bool host_allowed(const http::fields& headers, std::uint16_t port) {
  auto it = headers.find(http::field::host);
  if (it == headers.end()) return false;
  std::string_view host(it->value().data(), it->value().size());
  std::string suffix = ":" + std::to_string(port);
  return core::ascii_iequals(host, "127.0.0.1" + suffix) || core::ascii_iequals(host, "localhost" + suffix);
}

// `path_known` tells a wrong method (405) from an unknown path (404). `route` points into the
// router's vector, so it is valid only while the router lives and its routes stay unchanged.
struct Lookup {
  const BridgeRoute* route = nullptr;
  bool path_known = false;
};

Lookup find_route(const BridgeRouter& router, http::verb method, std::string_view path) {
  Lookup l;
  for (const auto& r : router.routes) {
    if (r.path != path) continue;
    l.path_known = true;
    if (r.method == method) {
      l.route = &r;
      return l;
    }
  }
  return l;
}

// --- Connections ------------------------------------------------------------------------

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Lives as long as the connection because a read may take in bytes past the end of one request;
  // they are the start of the next one and would be lost with a buffer per request.
  beast::flat_buffer buffer;
  // Place in the waiting room; guarded by the room's mutex.
  std::list<std::weak_ptr<Connection>>::iterator waiting_at;
  // True exactly while the room's list holds this connection's entry, so `waiting_at` may be used
  // only then. Guarded by the same mutex.
  bool waiting = false;
};

// The connections that wait for a request head: new ones, and kept-alive ones between
// requests. They are what an idle or slow client holds, so their number is bounded; at
// the bound the one that has waited longest is closed, never the newcomer, so no number
// of idle sockets keeps a fresh client from being served. Shared by the accept loop and
// every connection's strand.
class WaitingRoom {
 public:
  // A limit of 0 is raised to 1; otherwise the loop in `enter` would go on to take the front of an
  // empty list.
  explicit WaitingRoom(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

  // Makes room first, then appends the newcomer. With a limit of 2 and A, B waiting, C's arrival
  // removes A and leaves B, C. Entries of connections already gone are dropped on the way without
  // counting as evictions. The closes are handed out after the mutex is released.
  void enter(const std::shared_ptr<Connection>& c) {
    std::vector<std::shared_ptr<Connection>> evicted;
    {
      std::lock_guard g(m_);
      while (order_.size() >= limit_) {
        if (auto oldest = take_oldest()) evicted.push_back(std::move(oldest));
      }
      // List iterators survive the insertion and removal of other entries, so `leave` can erase
      // this one later without a search.
      c->waiting_at = order_.insert(order_.end(), c);
      c->waiting = true;
    }
    for (auto& e : evicted) close_on_its_strand(std::move(e));
  }

  // False when the connection was closed for a newer one meanwhile: it must end.
  bool leave(Connection& c) {
    std::lock_guard g(m_);
    if (!c.waiting) return false;
    order_.erase(c.waiting_at);
    c.waiting = false;
    return true;
  }

  // Frees a descriptor for the accept loop; false when nobody waits.
  bool close_oldest() {
    std::shared_ptr<Connection> oldest;
    {
      // Skips entries whose connection has already gone, since dropping those frees no descriptor.
      std::lock_guard g(m_);
      while (!order_.empty() && !oldest) oldest = take_oldest();
    }
    if (!oldest) return false;
    close_on_its_strand(std::move(oldest));
    return true;
  }

 private:
  // Under m_; null for an entry whose connection has already gone.
  std::shared_ptr<Connection> take_oldest() {
    // The list must not be empty; both callers check that before the call.
    auto c = order_.front().lock();
    order_.pop_front();
    // Clearing the flag under the mutex settles the race with a head arriving at the same moment:
    // even if the read succeeds before the posted close runs, `leave` returns false and the
    // request is not served.
    if (c) c->waiting = false;
    return c;
  }
  static void close_on_its_strand(std::shared_ptr<Connection> c) {
    // Fetched before the pointer is moved into the lambda. The close is posted because the stream
    // may be touched only from its own strand, and the caller may be on another; the lambda keeps
    // the connection alive until then.
    auto ex = c->stream.get_executor();
    asio::post(ex, [c = std::move(c)] { c->stream.close(); });
  }

  std::mutex m_;
  std::size_t limit_;
  std::list<std::weak_ptr<Connection>> order_;  // longest waiting first
};

// A client may use this process's whole descriptor allowance: the soft limit goes up to
// the hard one, so the waiting room, not the descriptor table, decides who is closed.
void raise_descriptor_limit() {
  // Failure at either call is ignored and the process keeps the limit it had.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Failures are not reported to the caller: a broken socket shows up at the next read of the
// connection.
asio::awaitable<void> write_reply(Connection& c, const BridgeReply& reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  res.body() = reply.body;
  res.keep_alive(keep_alive);
  // Must follow the body assignment, because it derives Content-Length from the body's size.
  res.prepare_payload();
  // Most answers fit the socket's send buffer: written at once they need no
  // asynchronous operation and no timer, which is most of a small request's cost. What
  // does not fit goes out asynchronously under the time limit.
  std::string wire;
  {
    // The serializer is used only to flatten head and body into one string, so that a single send
    // can carry both.
    http::serializer<false, http::string_body> sr{res};
    error_code ec;
    while (!ec && !sr.is_done()) {
      sr.next(ec, [&](error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers)) wire.append(static_cast<const char*>(b.data()), b.size());
        // Tells the serializer that these bytes were taken; without it the same buffers would come
        // again and the loop would not end.
        sr.consume(beast::buffer_bytes(buffers));
      });
    }
    if (ec) co_return;
  }
  std::size_t sent = 0;
  while (sent < wire.size()) {
    // `MSG_DONTWAIT` keeps a full send buffer from blocking the thread, and `MSG_NOSIGNAL` turns a
    // write to a closed peer into an error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(c.stream.socket().native_handle(), wire.data() + sent, wire.size() - sent,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A real socket error ends the reply here; a full buffer falls through to the asynchronous
    // write. If 60,000 of 100,000 bytes were taken, that write starts at offset 60,000 and sends
    // the other 40,000.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return;
    break;
  }
  if (sent == wire.size()) co_return;
  c.stream.expires_after(kBridgeReadTimeout);
  error_code ec;
  co_await asio::async_write(c.stream, asio::buffer(wire.data() + sent, wire.size() - sent),
                             asio::redirect_error(asio::use_awaitable, ec));
}

// After a refusal sent before the body was read: stop sending, then take (and drop)
// what the client still sends for a moment, so that closing with unread bytes does not
// reset the connection before the client has read the refusal.
asio::awaitable<void> close_after_refusal(Connection& c) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once, outside the loop, so the two seconds cover the whole drain and a client that
  // trickles bytes cannot extend them. The byte ceiling below bounds a fast sender in the same
  // way.
  c.stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> scratch;
  std::size_t drained = 0;
  while (drained < 2 * kBridgeBodyLimit) {
    std::size_t n = co_await c.stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  c.stream.close();
}

// Ends when the client has gone (then cancels the handler), when the client sent more
// bytes (it is still there), or when the server cancels the wait after the handler.
asio::awaitable<void> watch_client(std::shared_ptr<Connection> c, std::shared_ptr<asio::cancellation_signal> signal,
                                   std::shared_ptr<std::atomic<bool>> gone) {
  auto& socket = c->stream.socket();
  for (;;) {
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // The usual end: `serve_connection` cancels the socket once the handler is done.
    if (ec) co_return;
    char byte;
    // Peeking leaves the byte in the socket, where the next head read will need it.
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) co_return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // Reached on an orderly close (0 bytes) or a hard error; a client that merely shuts down its
    // sending side also counts as gone. The flag is set before the signal so that whoever the
    // cancellation wakes already sees it.
    gone->store(true);
    signal->emit(asio::cancellation_type::terminal);
    co_return;
  }
}

// Takes raw pointers, which hold because `serve_connection` owns both objects through shared
// pointers and awaits this task.
asio::awaitable<BridgeReply> run_handler(const BridgeRoute* route, const BridgeRouter* router, BridgeRequest* request) {
  co_return co_await route->handler(router->context, *request);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c, std::shared_ptr<const BridgeRouter> router,
                                       std::shared_ptr<WaitingRoom> waiting,
                                       std::chrono::steady_clock::duration head_timeout) {
  // The port the client actually reached, used for the Host check. If it cannot be read it becomes
  // 0, and an ordinary Host header then does not match.
  const std::uint16_t port = [&] {
    error_code ec;
    auto ep = c->stream.socket().local_endpoint(ec);
    return ec ? std::uint16_t{0} : ep.port();
  }();
  bool entered = true;  // the accept loop lets a new connection in
  for (;;) {
    if (!entered) waiting->enter(c);
    entered = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kBridgeHeaderLimit);
    // Lifted for the head only. With a limit in place the parser would fail on a large
    // Content-Length by itself, and the refusals below could not choose the answer. The real limit
    // is set before the body is read.
    parser.body_limit(boost::none);
    // One deadline for the whole head, however slowly its bytes come.
    c->stream.expires_after(head_timeout);
    error_code ec;
    co_await http::async_read_header(c->stream, c->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // `leave` stands first so that it runs even when the read failed and takes the entry out of
    // the list. After it the connection no longer counts as idle and cannot be evicted.
    if (!waiting->leave(*c) || ec) co_return;

    const auto& head = parser.get();
    const unsigned version = head.version();
    std::string_view target(head.target().data(), head.target().size());
    // A copy without the query, so `/health?x=1` finds `/health`. It has to be a copy because the
    // parser gives up its message further down, while the path is still used in log lines.
    std::string path(target.substr(0, target.find('?')));
    Lookup lookup = find_route(*router, head.method(), path);
    // Catches only a declared length. A chunked body declares none and is measured while it is
    // read.
    const bool announced_too_large = head.has_content_length() && parser.content_length() &&
                                     *parser.content_length() > kBridgeBodyLimit;

    // Refusals before the body is read close the connection: the unread body would be
    // taken for the next request.
    std::optional<BridgeReply> early;
    const BridgeRoute* route_ptr = lookup.route;
    // The first match decides, so a locked route answers 423 even when the content type is wrong
    // or the body too large.
    if (!route_ptr) {
      early = BridgeReply::empty(lookup.path_known ? 405 : 404);
    } else if (route_ptr->lock_layer && router->context.control->locked.load()) {
      early = BridgeReply::text(423, kLockedText);
    } else if (route_ptr->json_body && !json_content_type(head)) {
      early = BridgeReply::text(415, kNotJsonText);
    } else if (announced_too_large) {
      early = BridgeReply::text(413, kBodyTooLargeText);
    }
    if (early) {
      co_await write_reply(*c, *early, version, false);
      co_await close_after_refusal(*c);
      co_return;
    }
    const BridgeRoute& route = *route_ptr;
    // A request without a body is complete after its head, and no further read is made. Otherwise
    // the body gets a time limit of its own.
    if (!parser.is_done()) {
      parser.body_limit(kBridgeBodyLimit);
      c->stream.expires_after(kBridgeReadTimeout);
      co_await http::async_read(c->stream, c->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        const BridgeReply too_large = BridgeReply::text(413, kBodyTooLargeText);
        co_await write_reply(*c, too_large, version, false);
        co_await close_after_refusal(*c);
        co_return;
      }
      if (ec) co_return;
    }
    auto message = parser.release();
    // Has to be read before the header fields are moved out below, since it depends on the
    // Connection header.
    const bool keep_alive = message.keep_alive();

    auto request = std::make_shared<BridgeRequest>();
    request->method = message.method();
    request->path = path;
    request->headers = std::move(static_cast<http::fields&>(message.base()));
    request->body = std::move(message.body());

    BridgeReply reply;
    bool answered = false;
    // From here on the whole body has been consumed, so a refusal can leave the connection open
    // for the next request. Each later check runs only while `answered` is false, so the first
    // failure decides: 400, then 422, 403 and 401.
    if (route.json_body) {
      if (auto syntax = bridge_body_syntax_error(request->body)) {
        reply = BridgeReply::text(400, kJsonSyntaxPrefix + *syntax);
        answered = true;
      } else {
        request->json = nlohmann::json::parse(request->body, nullptr, false);
        // The check on the raw text comes before the one on the parsed document, and its message
        // wins when both would object.
        if (route.text_shape) {
          if (auto shape = route.text_shape(request->body)) {
            reply = BridgeReply::text(422, kJsonShapePrefix + *shape);
            answered = true;
          }
        }
        if (!answered && route.shape) {
          if (auto shape = route.shape(*request->json)) {
            reply = BridgeReply::text(422, kJsonShapePrefix + *shape);
            answered = true;
          }
        }
      }
    }
    // The mere presence of an Origin header is refused, whatever its value.
    if (!answered && (request->headers.find(http::field::origin) != request->headers.end() ||
                      !host_allowed(request->headers, port))) {
      reply = BridgeReply::text(403, kBrowserOriginText);
      answered = true;
    }
    if (!answered && route.bearer && !bearer_ok(request->headers)) {
      reply = BridgeReply::text(401, kUnauthorizedText);
      answered = true;
    }
    // Runs in place, with no client watch and no change of executor, so such a handler must be
    // short: it occupies the connection's strand.
    if (!answered && route.immediate) {
      try {
        reply = co_await route.handler(router->context, *request);
      } catch (const std::exception& e) {
        log::error(kBridgeLogTarget, "[openclaw-bridge] {} {} failed: {}", verb_text(request->method),
                   core::escape_control_chars(path), one_line_log_text(e.what()));
        reply = BridgeReply::text(500, "Internal error");
      }
      answered = true;
    }
    if (!answered) {
      // No time limit while the handler works: it may wait for the operator.
      c->stream.expires_never();
      auto signal = std::make_shared<asio::cancellation_signal>();
      // Spawned on the connection's strand, the same one that waits for the handler below, so
      // emitting the signal never runs at the same time as this coroutine. The task shares
      // ownership of all it uses because it is detached.
      asio::co_spawn(c->stream.get_executor(), watch_client(c, signal, request->client_gone), asio::detached);
      try {
        // The handler runs on a strand of the application's runtime (it may wait on its
        // states); a departing client's cancellation is handed over to that strand.
        auto handler_strand = router->context.runtime ? asio::make_strand(router->context.runtime->executor())
                                                      : c->stream.get_executor();
        auto task = core::await_on(handler_strand, run_handler(&route, router.get(), request.get()));
        reply = co_await asio::co_spawn(c->stream.get_executor(), std::move(task),
                                        asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
      } catch (const std::exception& e) {
        // A cancelled handler surfaces as an exception too. The flag separates a departed client,
        // who gets no reply and only an info line, from a failure of the handler itself.
        if (request->client_gone->load()) {
          log::info(kBridgeLogTarget, "[openclaw-bridge] client left while {} {} waited; request cancelled",
                    verb_text(request->method), core::escape_control_chars(path));
          co_return;
        }
        log::error(kBridgeLogTarget, "[openclaw-bridge] {} {} failed: {}", verb_text(request->method),
                   core::escape_control_chars(path), one_line_log_text(e.what()));
        reply = BridgeReply::text(500, "Internal error");
      }
      error_code ignored;
      // Ends the watcher's pending wait, so that it does not linger on the socket beside the next
      // head read.
      c->stream.socket().cancel(ignored);
      // The handler may have finished normally although the client left; there is nobody to write
      // to.
      if (request->client_gone->load()) co_return;
    }
    co_await write_reply(*c, reply, version, keep_alive);
    if (!keep_alive) co_return;
  }
}

// A result holding true gives `Ok(Ok(true))`; an error gives the nested `Ok(Err(Custom { ... }))`
// form with its kind and message.
std::string debug_outcome(const IoResult<bool>& r) {
  if (r.ok()) return fmt::format("Ok(Ok({}))", *r.value);
  return fmt::format("Ok(Err(Custom {{ kind: {}, error: \"{}\" }}))", io_kind_name(r.error.kind), r.error.message);
}

asio::awaitable<void> repair_credential_every_two_seconds(asio::thread_pool* pool,
                                                          std::shared_ptr<std::atomic<bool>> serving) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  bool reported = false;
  // The first deadline is already due, so the first check runs at once.
  auto next = std::chrono::steady_clock::now();
  while (serving->load()) {
    timer.expires_at(next);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Nothing cancels the timer when serving ends; the task notices it here, at its next tick.
    if (!serving->load()) co_return;
    std::optional<IoResult<bool>> outcome;
    std::string worker_failure;
    try {
      // Runs on the blocking pool so that the check does not hold up the context that accepts
      // connections.
      outcome = co_await core::run_blocking(*pool, [] { return check_credential_drift(); });
    } catch (const std::exception& e) {
      worker_failure = e.what();
    }
    // Covers both a worker that threw and a check that returned an error. Only the first of a run
    // of failures is logged; `reported` is reset by the next success.
    if (!outcome || !outcome->ok()) {
      if (!reported)
        log::error(kBridgeLogTarget, "[openclaw-bridge] credential file repair failed: {}",
                   outcome ? debug_outcome(*outcome) : "Err(" + worker_failure + ")");
      reported = true;
    } else {
      // Logged when the check returned true, and also on the first success after a reported
      // failure, so that an error line is followed by its resolution.
      if (*outcome->value || reported)
        log::warn(kBridgeLogTarget,
                  "[openclaw-bridge] credential file drift repaired; pid={}; token unchanged; no operations replayed",
                  ::getpid());
      reported = false;
    }
    // Missed ticks are skipped, not delivered in a burst.
    next += std::chrono::seconds(2);
    auto now = std::chrono::steady_clock::now();
    // With a tick due at 10 s, a check ending at 11 s keeps the next at 12 s; one ending at 15 s
    // would leave 12 s in the past, so the next becomes 17 s.
    if (next < now) next = now + std::chrono::seconds(2);
  }
}

asio::awaitable<BridgeReply> list_bridge_sessions(const BridgeContext& c, BridgeRequest&) {
  std::string body = co_await bridge_sessions_json(*c.state);
  co_return BridgeReply::json(std::move(body));
}

}  // namespace

// Each step runs only if the one before succeeded, so the error returned is that of the first
// failure. With port 0 the system picks a free port, which the caller has to read from the
// acceptor.
core::Result<tcp::acceptor> bind_bridge_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  // Takes effect only if set before the bind; it lets a restarted bridge take its port again while
  // old connections are still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::err(ec.message());
  return acceptor;
}

// Returns when the listener is cancelled or closed, or accepting fails for good. Connections
// already running are detached and carry on. A null `options.blocking` means no credential repair
// task.
asio::awaitable<void> serve_bridge(tcp::acceptor listener, std::shared_ptr<const BridgeRouter> router,
                                   std::shared_ptr<std::atomic<bool>> server_started, ServeOptions options) {
  // The connections live on the listener's context, whatever context runs this task.
  auto ex = listener.get_executor();
  auto serving = std::make_shared<std::atomic<bool>>(true);
  if (options.blocking) asio::co_spawn(ex, repair_credential_every_two_seconds(options.blocking, serving), asio::detached);
  raise_descriptor_limit();
  auto waiting = std::make_shared<WaitingRoom>(options.max_waiting);
  asio::steady_timer pause(ex);
  for (;;) {
    error_code ec;
    // Each connection's tasks (its requests, its client watch) run on a strand of their own.
    auto strand = asio::make_strand(ex);
    tcp::socket socket = co_await listener.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    // The client gave up before it was accepted, or a signal interrupted the call; the listener
    // itself is fine.
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      // Out of descriptors: make room by closing the longest-waiting idle connection,
      // and give the closes a moment before accepting again.
      (void)waiting->close_oldest();
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    if (ec) {
      // An aborted accept is how a deliberate stop looks, so it is not logged as an error.
      if (ec != asio::error::operation_aborted)
        log::error(kBridgeLogTarget, "[openclaw-bridge] server stopped: {}", ec.message());
      break;
    }
    // Answers go out whole in one send; no Nagle wait behind an unacknowledged one.
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket));
    // Entered before its task starts, which is why `serve_connection` skips `enter` on its first
    // round. A newcomer therefore counts against the limit from the moment it is accepted.
    waiting->enter(connection);
    asio::co_spawn(connection->stream.get_executor(), serve_connection(connection, router, waiting, options.head_timeout),
                   asio::detached);
  }
  // Reached on every way out of the loop: the first flag lets the credential task end, the second
  // tells the owner that the server no longer accepts.
  serving->store(false);
  server_started->store(false);
}

}  // namespace halvane::bridge
