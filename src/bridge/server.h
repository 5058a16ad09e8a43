#pragma once
// The agent bridge's HTTP server on 127.0.0.1: its router, the guards every request
// passes, and the serving task that also repairs the credential file every two seconds.
//
// A request passes, in this order: the route lookup (404 with an empty body for an
// unknown path, 405 for a known path asked with another method); the lock layer on the
// terminal routes (423 "Halvane is locked" while agent control is locked); the body —
// for JSON routes the content type (415), the size (413 "Failed to buffer the request
// body: length limit exceeded" above 2,097,152 bytes, on every route), the syntax (400,
// nesting bounded) and the route's shape check (422); the Host and Origin test (403
// "Browser-origin access is not allowed" for a Host other than 127.0.0.1:<port> or
// localhost:<port>, and for any Origin header); the bearer (401 "Unauthorized"); then the
// handler. No CORS header is ever sent.
//
// Connections: request heads up to 16 KiB, 10 s to send a whole head (one deadline from
// the connection's start or the previous answer, not renewed by each byte) or a body.
// Connections waiting for a head, new and idle keep-alive ones alike, are bounded: at
// the bound the one that has waited longest is closed to let the newcomer in, and so is
// one when the process runs out of descriptors (whose soft limit is raised to the hard
// one), so no number of idle or slow clients locks a new one out. No time
// limit runs while a handler works: a request may wait minutes for the operator. While
// it waits the server watches the socket, and a client that has gone cancels the handler
// (its asynchronous waits end with operation_aborted and `client_gone` is raised); no
// answer is written then. Routes marked immediate (GET /health, GET /auth/proof) answer
// at once and run without that watch.
//
// The router is immutable once built and shared by every connection task. The
// connections (accept, head, body, answer, and the immediate routes) run on the
// listener's context, in the application the runtime's socket context, so that a small
// request never waits for a wake-up on the busy main context; the other handlers run as
// coroutines on strands of the runtime's main context (`context.runtime`; without one,
// on the connection's strand), any number at once.

#include "bridge/state.h"
#include "control/agent_control.h"
#include "core/events.h"
#include "core/result.h"
#include "core/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::bridge {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::size_t kBridgeBodyLimit = 2'097'152;
inline constexpr std::size_t kBridgeHeaderLimit = 16 * 1024;
inline constexpr std::size_t kBridgeMaxWaitingConnections = 4096;
inline constexpr std::chrono::seconds kBridgeReadTimeout{10};

inline constexpr char kLockedText[] = "Halvane is locked";
inline constexpr char kBrowserOriginText[] = "Browser-origin access is not allowed";
inline constexpr char kUnauthorizedText[] = "Unauthorized";
inline constexpr char kInvalidChallengeText[] = "Missing or invalid challenge";
inline constexpr char kBodyTooLargeText[] = "Failed to buffer the request body: length limit exceeded";
inline constexpr char kNotJsonText[] = "Expected request with `Content-Type: application/json`";
inline constexpr char kJsonSyntaxPrefix[] = "Failed to parse the request body as JSON: ";
inline constexpr char kJsonShapePrefix[] = "Failed to deserialize the JSON body into the target type: ";

// What the server and its handlers carry: the application's handles. `control` is held
// by reference for the lock layer and is never null (the lock layer never lets a
// request through for want of it).
struct BridgeContext {
  std::shared_ptr<OpenClawBridgeState> state;
  std::shared_ptr<remote::SshState> ssh;
  std::shared_ptr<control::AgentControlState> control;
  core::EventSink* events = nullptr;
  core::Runtime* runtime = nullptr;
};

struct BridgeReply {
  unsigned status = 200;
  std::string content_type;  // empty: no body
  std::string body;

  static BridgeReply text(unsigned status, std::string body);
  static BridgeReply json(std::string body);
  static BridgeReply empty(unsigned status);
};

struct BridgeRequest {
  http::verb method = http::verb::get;
  std::string path;
  http::fields headers;
  std::string body;
  // The parsed body of a JSON route.
  std::optional<nlohmann::json> json;
  // Raised when the client went away while the handler ran.
  std::shared_ptr<std::atomic<bool>> client_gone = std::make_shared<std::atomic<bool>>(false);
};

using BridgeHandler = std::function<asio::awaitable<BridgeReply>(const BridgeContext&, BridgeRequest&)>;
// A route's shape check of its parsed JSON body: the reader's detail for a 422, or none.
using BodyShape = std::function<std::optional<std::string>(const nlohmann::json&)>;
// The same check on the body text, for records read strictly (a repeated key refused).
using BodyTextShape = std::function<std::optional<std::string>(std::string_view body)>;

struct BridgeRoute {
  http::verb method = http::verb::get;
  std::string path;
  bool lock_layer = false;  // the terminal routes
  bool bearer = true;       // all but /auth/proof
  bool json_body = false;   // POST routes that read a JSON body
  BodyShape shape;          // optional, JSON routes only
  BodyTextShape text_shape; // optional, JSON routes only; checked before `shape`
  // The handler answers without waiting on anyone (no operator, no remote host): it
  // runs in the connection's own task, with no watch for a departing client.
  bool immediate = false;
  BridgeHandler handler;
};

struct BridgeRouter {
  BridgeContext context;
  std::vector<BridgeRoute> routes;
};

// The syntax check of a JSON route's body, run before anything is parsed: strict RFC
// 8259 with nesting bounded at 128, iteratively; the reader's "<message> at line L
// column C", or none for a body that may be parsed.
std::optional<std::string> bridge_body_syntax_error(std::string_view body);

// Switched on by the built-in feature document (aiAssistant, terminalSharing or
// gatewaySharing true); off in this build. Computed once.
bool bridge_terminal_routes_enabled();
// Whether a feature document switches the terminal routes on (for the tests of the rule).
bool features_enable_terminal_routes(std::string_view document);

struct RouterOptions {
  bool terminal_routes = bridge_terminal_routes_enabled();
  // The agent-control routes (GET /agent/status, GET /agent/actions, POST
  // /agent/control), merged outside the lock layer. Until agent control provides them
  // they answer 501 "NOT_BUILT: …" after the Host, Origin and bearer checks.
  std::vector<BridgeRoute> agent_routes;
};

// The terminal routes (when on) behind the lock layer, then /health and /auth/proof,
// then the agent routes.
std::shared_ptr<const BridgeRouter> build_bridge_router(BridgeContext context, RouterOptions options = {});

// The placeholders for routes whose handlers are not built yet: 501 with
// "NOT_BUILT: route <METHOD> <path> is not built yet".
BridgeRoute not_built_route(http::verb method, std::string path, bool lock_layer, bool json_body);
std::vector<BridgeRoute> not_built_agent_routes();

// Binds 127.0.0.1:`port` (0: a free port).
core::Result<tcp::acceptor> bind_bridge_listener(const asio::any_io_executor& executor, std::uint16_t port);

struct ServeOptions {
  // Where the two-second credential check runs; none: no checks (tests of the routes).
  asio::thread_pool* blocking = nullptr;
  // The most connections waiting for a request head at once.
  std::size_t max_waiting = kBridgeMaxWaitingConnections;
  // The time a connection has to send a whole request head.
  std::chrono::steady_clock::duration head_timeout = kBridgeReadTimeout;
};

// Serves until the listener fails or is closed; clears `server_started` when it ends.
// Run it on the listener's executor (its connections and timers live on that context).
asio::awaitable<void> serve_bridge(tcp::acceptor listener, std::shared_ptr<const BridgeRouter> router,
                                   std::shared_ptr<std::atomic<bool>> server_started, ServeOptions options = {});

}  // namespace halvane::bridge
