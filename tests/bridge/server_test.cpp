/*
 * Runs a bridge server on loopback and judges it from outside: a test calls serve(), sends HTTP
 * text to port, and compares status, body and headers. Some tests first copy the built router and
 * add a route of their own, whose handler reports back through atomics. The fixture's control and
 * state are shared with the running server, so a test can switch the lock or add a session between
 * two requests. Later tests watch raw sockets, because they concern connections that say nothing,
 * leave early or are pipelined. The last two look at the credential file and the start sequence.
 */
#include "bridge/bridge_start.h"
#include "bridge/server.h"

#include "bridge/bridge_fixture.h"
#include "core/http/http_client.h"
#include "support/log_capture.h"
#include "support/run_on.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace halvane::bridge {
namespace {

using testing::bearer;
using testing::poll_until;
using testing::raw_http;
using testing::RawRequest;

// googletest builds a new object for each test, so a lock, session or router set in one test does
// not reach the next. The log sink and BRIDGE_BOUND_PORT are not members, which is why tests that
// read the log reset it first.
class BridgeServer : public ::testing::Test, public testing::BridgeServerFixture {};

// nested(3) gives "[[[]]]". The brackets balance, so the text is valid JSON and depth is the one
// thing a reader can object to.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Rows carry several faults at once, and the status tells which guard spoke first. Together they
// fix this order: lock 423, content type 415, JSON syntax 400, then 422 for the body's shape, with
// 403 and 401 behind it. The first row has a wrong type, an Origin and a broken body, yet answers
// 423. That the shape check also precedes the Host check is shown by the next test.
TEST_F(BridgeServer, GuardOrderOnTheTerminalRoutes) {
  serve();
  const std::string json = "application/json";
  // No session is registered, so "nope" cannot be resolved. A request that passes the guards
  // therefore ends in the handler's 404, and no SSH connection is needed to see that it got there.
  const std::string exec = R"({"target":"nope","command":"id"})";
  struct Case {
    const char* what;
    bool locked;
    RawRequest request;
    int status;
    std::string body;  // prefix
  } cases[] = {
      {"locked beats every other check", true,
       {"POST", "/exec", std::nullopt, {{"Content-Type", "text/plain"}, {"Origin", "https://evil.example"}}, "{"},
       423, kLockedText},
      {"locked GET /sessions without token", true, {"GET", "/sessions"}, 423, kLockedText},
      {"cross-site text/plain POST", false,
       {"POST", "/exec", std::nullopt, {{"Content-Type", "text/plain"}, {"Origin", "https://evil.example"}},
        R"({"target":"a","command":"id"})"},
       415, kNotJsonText},
      {"no content type", false, {"POST", "/exec", std::nullopt, {}, "{}"}, 415, kNotJsonText},
      {"bad JSON before the token", false, {"POST", "/exec", std::nullopt, {{"Content-Type", json}}, "{bad"}, 400,
       kJsonSyntaxPrefix},
      {"empty body is not JSON", false, {"POST", "/exec", std::nullopt, {{"Content-Type", json}}, ""}, 400,
       kJsonSyntaxPrefix},
      {"JSON with Origin", false,
       {"POST", "/exec", std::nullopt, {{"Content-Type", json}, {"Origin", "null"}, {"Authorization", bearer()}}, exec},
       403, kBrowserOriginText},
      {"DNS rebinding Host", false,
       {"POST", "/exec", std::string("evil.example:1"), {{"Content-Type", json}, {"Authorization", bearer()}}, exec},
       403, kBrowserOriginText},
      {"no token", false, {"POST", "/exec", std::nullopt, {{"Content-Type", json}}, exec}, 401, kUnauthorizedText},
      {"body shape before the token", false, {"POST", "/exec", std::nullopt, {{"Content-Type", json}}, "{}"}, 422,
       std::string(kJsonShapePrefix) + "missing field `target`"},
      {"all guards passed", false,
       {"POST", "/exec", std::nullopt, {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Authorization", bearer()}},
        exec},
       404, "Unknown SSH target: nope"},
      {"GET /sessions with token", false, {"GET", "/sessions", std::nullopt, {{"Authorization", bearer()}}}, 200, "[]"},
      {"wrong method", false, {"GET", "/exec"}, 405, ""},
      {"unknown path", false, {"GET", "/nope"}, 404, ""},
  };
  for (const auto& c : cases) {
    // Set anew for each row while the server runs. The first two rows get 423 and the third 415
    // from the same server, so the lock has to be looked up per request and not once at start.
    control->locked = c.locked;
    auto r = raw_http(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    // The expected body is a prefix. For the rows with an empty one, substr(0, 0) is compared with
    // "", which holds for whatever text came back; there the status alone decides.
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.what << ": " << r.body;
    // Refusals with a text must be plain text. The 200 row is left out because its body is JSON,
    // and the 405 and 404 rows because they expect no text.
    if (!c.body.empty() && c.status != 200) {
      EXPECT_NE(r.head.find("text/plain; charset=utf-8"), std::string::npos) << c.what;
    }
    // Without a CORS header a browser will not let a page from another origin read the answer, so
    // one must not slip in on refusals or on successes.
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos) << c.what;
  }
}

// One request starts with three faults, a missing field, a foreign Host and no token, and loses
// one per step. The answers 422, 403, 401 and 200 thus show the order of the last guards.
TEST_F(BridgeServer, ShapeCheckAnswers422BeforeHostAndToken) {
  // The built router is copied into an object of the test's own, so that a route can be appended
  // without touching the one the builder returned.
  auto router = std::make_shared<BridgeRouter>(*build_bridge_router(context, RouterOptions{.terminal_routes = true}));
  BridgeRoute shaped;
  shaped.method = http::verb::post;
  shaped.path = "/test/shaped";
  shaped.json_body = true;
  // Returned text means refusal and ends up behind kJsonShapePrefix in the 422 body; nullopt lets
  // the request go on to the Host check. The is_object test comes first so that an array or a
  // number is refused as well.
  shaped.shape = [](const nlohmann::json& j) -> std::optional<std::string> {
    if (!j.is_object() || !j.contains("target")) return std::string("missing field `target`");
    return std::nullopt;
  };
  // The handler dereferences r.json unchecked. It may do so because the route sets json_body, and
  // a body that does not parse is answered before any handler runs.
  shaped.handler = [](const BridgeContext&, BridgeRequest& r) -> asio::awaitable<BridgeReply> {
    co_return BridgeReply::json(r.json->dump());
  };
  // The route goes in before serve, so the list is complete when the first request arrives and
  // does not change while the server reads it.
  router->routes.push_back(std::move(shaped));
  serve(router);
  RawRequest q{"POST", "/test/shaped", std::string("evil:1"), {{"Content-Type", "application/json"}}, "{\"x\":1}"};
  auto r = raw_http(port, q);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, std::string(kJsonShapePrefix) + "missing field `target`");
  q.body = R"({"target":"a"})";
  EXPECT_EQ(raw_http(port, q).status, 403);
  // With no host given, raw_http supplies its own, which the server accepts: the answer moves from
  // 403 to 401.
  q.host.reset();
  EXPECT_EQ(raw_http(port, q).status, 401);
  q.headers["Authorization"] = bearer();
  auto ok = raw_http(port, q);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"target":"a"})");
}

// Health, proof and agent routes must work while the terminal routes are locked, so the lock is on
// for the whole test and no row may answer 423.
TEST_F(BridgeServer, HealthProofAndAgentRoutesSitOutsideTheLock) {
  serve();
  control->locked = true;
  // The entry goes straight into the map the server reads, which makes sessionCount 1 in the
  // answer below. No request is under way yet, so nothing else is using the map.
  state->sessions->value["s1"] = OpenClawBridgeSessionMeta{.session_id = "s1"};
  auto health = raw_http(port, {"GET", "/health", std::nullopt, {{"Authorization", bearer()}}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"sessionCount":1})");
  struct Case {
    RawRequest request;
    int status;
    std::string body;
  } cases[] = {
      {{"GET", "/health"}, 401, kUnauthorizedText},
      {{"GET", "/health", std::nullopt, {{"Authorization", "bearer " + bridge_token()}}}, 401, kUnauthorizedText},
      {{"GET", "/health", std::nullopt, {{"Authorization", "Bearer  " + bridge_token()}}}, 401, kUnauthorizedText},
      {{"GET", "/health", std::nullopt, {{"Authorization", bearer() + "x"}}}, 401, kUnauthorizedText},
      {{"GET", "/health", std::nullopt, {{"Authorization", bearer()}, {"Origin", ""}}}, 403, kBrowserOriginText},
      {{"GET", "/health", std::string("localhost:" + std::to_string(port)), {{"Authorization", bearer()}}}, 200,
       "{\"ok\""},
      {{"GET", "/health", std::string("127.0.0.1"), {{"Authorization", bearer()}}}, 403, kBrowserOriginText},
      {{"GET", "/agent/status", std::nullopt, {{"Authorization", bearer()}}}, 501, "NOT_BUILT: route GET /agent/status"},
      {{"GET", "/agent/status"}, 401, kUnauthorizedText},
      {{"POST", "/agent/control", std::nullopt, {{"Content-Type", "text/plain"}}, "{}"}, 415, kNotJsonText},
      {{"POST", "/health", std::nullopt, {}, std::string()}, 405, ""},
  };
  for (const auto& c : cases) {
    auto r = raw_http(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request.path;
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << r.body;
  }
}

// The proof route asks for no token: a client sends a challenge and checks the answer to learn
// whether the listener knows the token. A challenge of 64 characters is accepted, while 31, 129 or
// none at all give 400.
TEST_F(BridgeServer, ProofRoute) {
  serve();
  const std::string challenge(64, 'A');
  auto ok = raw_http(port, {"GET", "/auth/proof", std::nullopt, {{kChallengeHeader, challenge}}});
  ASSERT_EQ(ok.status, 200);
  auto doc = nlohmann::json::parse(ok.body);
  // Looks at the raw text because the parsed object no longer tells in which order the keys were
  // sent.
  EXPECT_EQ(ok.body.find("{\"port\":"), 0u);
  EXPECT_EQ(doc["port"], port);
  // The check takes the token, the port and the challenge together, so a proof made for another
  // port or an earlier challenge would not pass.
  EXPECT_TRUE(verify_bridge_proof(bridge_token(), port, challenge, doc["proof"].get<std::string>()));
  // The Origin row also has a bad challenge, "zz", and still gets 403, so the browser check runs
  // before the challenge is examined. The last row's Host has the right port and a valid
  // challenge; the foreign name alone refuses it.
  struct Case {
    RawRequest request;
    int status;
    const char* body;
  } cases[] = {
      {{"GET", "/auth/proof", std::nullopt, {{kChallengeHeader, std::string(31, 'a')}}}, 400, kInvalidChallengeText},
      {{"GET", "/auth/proof", std::nullopt, {{kChallengeHeader, std::string(129, 'a')}}}, 400, kInvalidChallengeText},
      {{"GET", "/auth/proof"}, 400, kInvalidChallengeText},
      {{"GET", "/auth/proof", std::nullopt, {{"Origin", "http://x"}, {kChallengeHeader, "zz"}}}, 403, kBrowserOriginText},
      {{"GET", "/auth/proof", std::string("attacker.test:" + std::to_string(port)), {{kChallengeHeader, challenge}}},
       403, kBrowserOriginText},
  };
  for (const auto& c : cases) {
    auto r = raw_http(port, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(BridgeServer, BodyLimitAndHostileNesting) {
  serve();
  // Passing token as false shows that a refusal does not depend on the caller being known: those
  // bodies are turned down before the token is looked at.
  auto post = [&](std::string body, bool token) {
    RawRequest q{"POST", "/exec", std::nullopt, {{"Content-Type", "application/json"}}, std::move(body)};
    if (token) q.headers["Authorization"] = bearer();
    return raw_http(port, q);
  };
  // Exactly the limit is read: valid JSON padded with blanks reaches the handler.
  const std::string exec = R"({"target":"nope","command":"id"})";
  // The record has 32 characters, so kBridgeBodyLimit - 32 blanks fill the body to the exact
  // limit. Blanks after a JSON value are legal, which keeps size the only thing that differs from
  // an ordinary request.
  std::string at_limit = exec + std::string(kBridgeBodyLimit - exec.size(), ' ');
  EXPECT_EQ(post(at_limit, true).status, 404);
  // One blank more is one byte over. Token and JSON are still good, so 413 can come from the size
  // alone.
  auto over = post(at_limit + " ", true);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, kBodyTooLargeText);
  // 500,000 nested brackets, no token: refused by the reader, and the server goes on.
  auto deep = post(nested(500'000), false);
  EXPECT_EQ(deep.status, 400);
  // The text tells a depth refusal from an ordinary syntax error, which would also be a 400. The
  // failure message is cut to 200 characters in case the server echoes much of the body.
  EXPECT_NE(deep.body.find("recursion limit exceeded"), std::string::npos) << deep.body.substr(0, 200);
  // Shallow nesting passes the reader; /exec's record check refuses it, still before the token.
  EXPECT_EQ(post(nested(100), false).status, 422);
  // A reader that overflowed the stack would have taken the process down, so a normal answer here
  // is part of the result.
  EXPECT_EQ(raw_http(port, {"GET", "/health", std::nullopt, {{"Authorization", bearer()}}}).status, 200);
}

// With the routes switched off their paths must look like unknown ones. A valid token is sent and
// the method is GET, so a registered /sessions would answer 200 and a registered /exec 405; 404
// with an empty body means neither exists.
TEST_F(BridgeServer, TerminalRoutesAbsentWhenSwitchedOff) {
  serve(build_bridge_router(context, RouterOptions{.terminal_routes = false}));
  for (const char* path : {"/sessions", "/exec", "/multi-exec", "/file/read", "/file/grep", "/file/glob",
                           "/file/discover"}) {
    auto r = raw_http(port, {"GET", path, std::nullopt, {{"Authorization", bearer()}}});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  EXPECT_FALSE(bridge_terminal_routes_enabled());
  // Either aiAssistant or gatewaySharing set to true turns the routes on, while chat and
  // auditReporting do not. The string "true" is not taken for the boolean, and text that is not
  // JSON counts as off instead of raising an error.
  struct Case {
    const char* doc;
    bool on;
  } docs[] = {
      {R"({"aiAssistant":false,"chat":true,"terminalSharing":false,"gatewaySharing":false,"auditReporting":true})",
       false},
      {R"({"aiAssistant":true})", true},
      {R"({"gatewaySharing":true})", true},
      {R"({"terminalSharing":"true"})", false},
      {"not json", false},
  };
  for (const auto& d : docs) EXPECT_EQ(features_enable_terminal_routes(d.doc), d.on) << d.doc;
}

TEST_F(BridgeServer, ClientThatLeavesCancelsTheWaitingHandler) {
  // The handler runs on a server thread and the test thread polls, hence atomics. The handler
  // holds references to these locals, so the test must see it end before returning.
  std::atomic<bool> entered{false}, cancelled{false}, saw_gone{false};
  auto router = std::make_shared<BridgeRouter>(*build_bridge_router(context, RouterOptions{.terminal_routes = true}));
  BridgeRoute wait;
  wait.path = "/test/wait";
  wait.handler = [&](const BridgeContext&, BridgeRequest& request) -> asio::awaitable<BridgeReply> {
    entered = true;
    // Five minutes is far beyond what the test waits, so the timer cannot run out by itself and
    // the wait can end only through cancellation.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(300));
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      // Stored before cancelled is set, because the test reads saw_gone as soon as it sees
      // cancelled. In the reverse order it could read the old false.
      saw_gone = request.client_gone->load();
      cancelled = true;
      // Passed on so that the coroutine ends as cancelled and does not go on to build the "late"
      // reply for a client that has left.
      throw;
    }
    co_return BridgeReply::text(200, "late");
  };
  router->routes.push_back(std::move(wait));
  serve(router);
  int fd = testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  // Sent by hand because raw_http waits for a reply, and this request never gets one.
  testing::send_all(fd, "GET /test/wait HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: " + bearer() + "\r\n\r\n");
  // The close must come after the handler has begun to wait. Closed earlier, the connection could
  // go before there was a handler to cancel.
  ASSERT_TRUE(poll_until([&] { return entered.load(); }));
  ::close(fd);
  ASSERT_TRUE(poll_until([&] { return cancelled.load(); }));
  EXPECT_TRUE(saw_gone.load());
  EXPECT_EQ(raw_http(port, {"GET", "/health", std::nullopt, {{"Authorization", bearer()}}}).status, 200);
}

// The runtime may end while the bridge serves: handlers waiting on the main context,
// requests in flight on the socket context, a head half sent, a kept-alive connection
// idle. The end joins every thread within its bound, and what either context still
// held is freed afterwards without a fault or a leak (the sanitizers watch that).
TEST_F(BridgeServer, RuntimeEndsWhileRequestsAreInFlight) {
  constexpr int kWaiting = 4;
  std::atomic<int> entered{0}, on_main{0};
  auto router = std::make_shared<BridgeRouter>(*build_bridge_router(context, RouterOptions{.terminal_routes = true}));
  BridgeRoute wait;
  wait.path = "/test/wait";
  wait.handler = [&](const BridgeContext& c, BridgeRequest&) -> asio::awaitable<BridgeReply> {
    auto ex = co_await asio::this_coro::executor;
    // Compares the address of the context behind the handler's executor with the runtime's main
    // one. Equal addresses mean the handler was moved off the context that serves the sockets.
    if (&asio::query(ex, asio::execution::context) == &c.runtime->io()) ++on_main;
    asio::steady_timer timer(ex, std::chrono::seconds(300));
    // Raised after on_main, so once entered reaches 4 the other count is final and can be compared
    // without a further wait.
    ++entered;
    co_await timer.async_wait(asio::use_awaitable);
    co_return BridgeReply::text(200, "late");
  };
  router->routes.push_back(std::move(wait));
  serve(router);

  std::vector<int> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(testing::connect_loopback(port));
    ASSERT_GE(clients.back(), 0);
    testing::send_all(clients.back(), "GET /test/wait HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                          "\r\nAuthorization: " + bearer() + "\r\n\r\n");
  }
  ASSERT_TRUE(poll_until([&] { return entered.load() == kWaiting; }));
  EXPECT_EQ(on_main.load(), kWaiting) << "a waiting handler ran on the socket context";
  clients.push_back(testing::connect_loopback(port));
  // The head stops inside a header line, so the server is still reading this connection when the
  // runtime ends.
  testing::send_all(clients.back(), "GET /health HTTP/1.1\r\nX-Half: ");
  clients.push_back(testing::connect_loopback(port));
  // A whole request without "Connection: close": once answered, its connection stays open and
  // idle.
  testing::send_all(clients.back(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nAuthorization: " + bearer() + "\r\n\r\n");

  // Fresh requests keep coming while the runtime ends.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  // "Connection: close" lets read_until_close return when the answer ends; a kept-alive connection
  // would hold it for the full 500 ms.
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: " + bearer() + "\r\nConnection: close\r\n\r\n";
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&] {
      while (!stop.load()) {
        int fd = testing::connect_loopback(port);
        // Connecting may fail once the listener has gone. The loop then tries again until stop is
        // set, so a failure is no reason to leave.
        if (fd < 0) continue;
        testing::send_all(fd, health);
        // The 500 ms bound brings a thread back to the stop check even if the ending runtime
        // dropped its request unanswered.
        if (testing::parse_reply(testing::read_until_close(fd, std::chrono::milliseconds(500))).status == 200)
          ++answered;
        ::close(fd);
      }
    });
  }
  // Twenty answers prove the load is really flowing, so the shutdown below meets requests at
  // various stages.
  ASSERT_TRUE(poll_until([&] { return answered.load() >= 20; }));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.shutdown(std::chrono::milliseconds(200)));
  // The four handlers still have nearly 300 seconds on their timers. Ending within 5 seconds means
  // they were abandoned and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  // Set after the shutdown, so requests keep arriving throughout it. The threads use locals of
  // this test by reference and are joined before those go.
  stop = true;
  for (auto& t : load) t.join();
  // Closed last: had the clients left earlier, the handlers could have ended for that reason and
  // not because of the runtime.
  for (int fd : clients) ::close(fd);
}

// A full waiting room lets the newcomer in and closes the connection that has waited
// longest; the newest silent ones stay open.
TEST_F(BridgeServer, SilentConnectionsCannotLockOutTheProofRoute) {
  constexpr std::size_t kRoom = 64;
  serve(nullptr, ServeOptions{.max_waiting = kRoom});
  std::vector<int> idle;
  // Twice the room, 128 connections for 64 places, so the first half has to give way before any
  // real request is made.
  for (std::size_t i = 0; i < 2 * kRoom; ++i) {
    idle.push_back(testing::connect_loopback(port));
    ASSERT_GE(idle.back(), 0);
  }
  auto proof = raw_http(port, {"GET", "/auth/proof", std::nullopt, {{kChallengeHeader, std::string(64, 'a')}}});
  EXPECT_EQ(proof.status, 200);
  // A silent open socket has nothing to read and poll returns 0. A closed one is readable, and
  // recv then gives 0 for an orderly end or -1 for a reset.
  auto closed = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  };
  // Polled because the close reaches the client some time after the server decides on it.
  EXPECT_TRUE(poll_until([&] { return closed(idle.front()); })) << "the longest-waiting connection stays open";
  EXPECT_FALSE(closed(idle.back())) << "the newest silent connection was closed";
  for (int fd : idle) ::close(fd);
}

// Any local user can open sockets and say nothing, or trickle a head byte by byte; none
// of that may keep an agent's authenticated request from being answered, whether the
// crowd fits the waiting room or overflows it.
TEST_F(BridgeServer, IdleAndSlowClientsLockOutNoAuthenticatedRequest) {
  // The crowd is 1000 silent plus 200 slow clients. Against a room of 256 at least 944 of those
  // 1200 cannot stay, so the second case exercises eviction on a large scale.
  struct Case {
    const char* what;
    std::size_t room;
  } cases[] = {{"the crowd fits the room", kBridgeMaxWaitingConnections}, {"the crowd overflows the room", 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(nullptr, ServeOptions{.max_waiting = c.room});
    std::vector<int> idle, slow;
    for (int i = 0; i < 1000; ++i) {
      idle.push_back(testing::connect_loopback(port));
      ASSERT_GE(idle.back(), 0);
    }
    for (int i = 0; i < 200; ++i) {
      slow.push_back(testing::connect_loopback(port));
      ASSERT_GE(slow.back(), 0);
      // An unfinished header line: each later byte extends its value, and the blank line that
      // would end the head never comes.
      testing::send_all(slow.back(), "GET /health HTTP/1.1\r\nX-Slow: ");
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      while (!done.load()) {
        // The server may have closed some of these sockets. MSG_NOSIGNAL keeps a send on such a
        // one from killing the process with SIGPIPE, and MSG_DONTWAIT keeps a full buffer from
        // holding up the rest.
        for (int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
      auto r = raw_http(port, {"GET", "/health", std::nullopt, {{"Authorization", bearer()}}});
      if (r.status == 200) ++answered;
    }
    done = true;
    // Joined before the descriptors are closed. Otherwise the thread could write to a number that
    // had already been given to another socket.
    trickle.join();
    EXPECT_EQ(answered, 100);
    for (int fd : idle) ::close(fd);
    for (int fd : slow) ::close(fd);
  }
}

// A head must arrive within the time limit of the connection's start or of the previous
// answer, however its bytes come: a silent client and one trickling a head byte by byte
// are closed once it passes and not before; a kept-alive client whose requests each come
// in time is served for longer than the limit.
TEST_F(BridgeServer, HeadDeadlineRunsFromTheStartOrThePreviousAnswer) {
  constexpr auto kLimit = std::chrono::milliseconds(1000);
  serve(nullptr, ServeOptions{.head_timeout = kLimit});
  using clock = std::chrono::steady_clock;
  // Taken before the connections are opened, so the times measured from it are never shorter than
  // the server's own and the lower bounds below hold.
  const auto start = clock::now();
  const int silent = testing::connect_loopback(port);
  const int trickling = testing::connect_loopback(port);
  const int kept = testing::connect_loopback(port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(trickling, 0);
  ASSERT_GE(kept, 0);
  testing::send_all(trickling, "GET /health HTTP/1.1\r\nX-Slow: ");
  const std::string one = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: " +
                          bearer() + "\r\n\r\n";
  // The peer's end of the stream, or one whole answer (the answers carry a length).
  auto read_answer = [](int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = got.find("Content-Length: ");
        // The body begins at end + 4, and 16 is the length of "Content-Length: ". With end at 100
        // and a 28-byte body, the answer is whole at 132 bytes.
        if (at != std::string::npos && got.size() >= end + 4 + std::stoul(got.substr(at + 16))) return got;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return got;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  };
  // Takes a byte if there is one, so it is asked about the kept-alive socket only after
  // read_answer has consumed the answers.
  auto closed = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  };
  std::optional<clock::time_point> silent_closed, trickling_closed;
  int answers = 0;
  // Set one limit back, so the first request goes out on the first pass.
  auto last_answer = start - kLimit;
  while (clock::now() - start < 4 * kLimit && !(silent_closed && trickling_closed && answers == 4)) {
    // 600 ms after the previous answer, inside the 1000 ms limit. The four requests leave at about
    // 0, 600, 1200 and 1800 ms, so the last two come after a limit counted from the start would
    // have closed the connection.
    if (answers < 4 && clock::now() - last_answer >= kLimit * 6 / 10) {
      testing::send_all(kept, one);
      if (read_answer(kept).rfind("HTTP/1.1 200", 0) == 0) ++answers;
      last_answer = clock::now();
    }
    (void)::send(trickling, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Records the first sighting, which may lag the real close by a pass of the loop. That can
    // only make the time longer and cannot hide a close that came too early.
    if (!silent_closed && closed(silent)) silent_closed = clock::now();
    if (!trickling_closed && closed(trickling)) trickling_closed = clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // ASSERT and not EXPECT, because the optionals are dereferenced below.
  ASSERT_TRUE(silent_closed) << "a silent connection outlived the head time limit";
  ASSERT_TRUE(trickling_closed) << "a head trickled byte by byte outlived the time limit";
  EXPECT_GE(*silent_closed - start, kLimit);
  EXPECT_GE(*trickling_closed - start, kLimit);
  // Four requests 0.6 limits apart: the connection lived well past one limit.
  EXPECT_EQ(answers, 4);
  EXPECT_GE(last_answer - start, kLimit);
  EXPECT_TRUE(poll_until([&] { return closed(kept); }, 3 * kLimit)) << "an idle kept-alive connection stays open";
  // The limit runs from the server's answer, a moment before the client has read it.
  EXPECT_GE(clock::now() - last_answer, kLimit * 9 / 10);
  ::close(silent);
  ::close(trickling);
  ::close(kept);
}

TEST_F(BridgeServer, KeepAliveServesSeveralRequests) {
  serve();
  int fd = testing::connect_loopback(port);
  std::string one = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: " +
                    bearer() + "\r\n\r\n";
  // Three requests in one write, so the server must keep the bytes that follow the first head. The
  // third loses its final CRLF, two characters, to make room for another header, and that header
  // makes the server close after the last answer.
  testing::send_all(fd, one + one + one.substr(0, one.size() - 2) + "Connection: close\r\n\r\n");
  std::string all = testing::read_until_close(fd);
  ::close(fd);
  std::size_t count = 0;
  // Each search starts one character past the previous match, so every status line is counted
  // once.
  for (std::size_t at = 0; (at = all.find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 3u);
}

TEST_F(BridgeServer, DriftIsRepairedWhileServing) {
  auto sink = std::make_shared<::halvane::testing::LogLines>();
  // Reset before the sink goes in, so it holds lines from this test and not from earlier ones.
  log::reset_for_tests();
  log::install_sink(sink);
  serve(nullptr, ServeOptions{&rt.blocking_pool()});
  auto published = publish_bridge_credential();
  ASSERT_TRUE(published) << published.error();
  std::filesystem::remove(*published);
  // The file can appear before the log line is written, so the two are polled separately.
  ASSERT_TRUE(poll_until([&] { return std::filesystem::exists(*published); }));
  EXPECT_TRUE(poll_until([&] { return sink->has("credential file drift repaired; pid="); }));
  EXPECT_GE(CREDENTIAL_REPAIR_COUNT.load(), 1u);
  EXPECT_EQ(::halvane::testing::read_file(*published), bridge_credential_json(bridge_token(), port));
}

TEST_F(BridgeServer, StartFallsBackToAFreePortAndProvesIt) {
  auto sink = std::make_shared<::halvane::testing::LogLines>();
  log::reset_for_tests();
  log::install_sink(sink);
  // Port 0 lets the system choose a free one. The listener stays in scope to the end, which keeps
  // that port occupied when the bridge asks for it.
  auto taken = bind_bridge_listener(rt.executor(), 0);
  ASSERT_TRUE(taken);
  std::uint16_t busy = taken->local_endpoint().port();
  sftp::SftpState sftp;
  ssh::SshConnectTarget t;
  t.host = "h";
  // A target known to sftp before the start must turn up in the bridge's own map, which is checked
  // below by its key.
  sftp.targets.value["s1"] = t;
  StartOptions options{.preferred_port = busy};
  auto started = ::halvane::testing::run_on(rt, ensure_openclaw_bridge_started(context, sftp, options));
  ASSERT_TRUE(started) << started.error();
  std::uint16_t bound = BRIDGE_BOUND_PORT.load();
  EXPECT_NE(bound, busy);
  // The expected text stops at the bracket, since the reason that follows is the system's wording.
  EXPECT_TRUE(sink->has("[openclaw-bridge] port " + std::to_string(busy) + " unavailable ("));
  EXPECT_TRUE(sink->has("[openclaw-bridge] listening on http://127.0.0.1:" + std::to_string(bound)));
  EXPECT_EQ(state->connect_targets->value.count("s1"), 1u);

  // The client side of the handshake proves this listener.
  core::http::HttpClient client(core::http::ClientOptions{.no_proxy = true});
  auto endpoint = ::halvane::testing::run_on(rt, resolve_bridge_credential(client));
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ(endpoint->base_url, "http://127.0.0.1:" + std::to_string(bound));
  EXPECT_EQ(endpoint->token, bridge_token());

  // A second start binds nothing and rewrites a deleted file. (The two-second check
  // runs meanwhile and may get there first, so who rewrote it is not asserted.)
  auto path = *bridge_credential_path().value;
  std::filesystem::remove(path);
  // The options still prefer the busy port. The bound port must stay what it was, so a second call
  // may not go through the choice again.
  auto again = ::halvane::testing::run_on(rt, ensure_openclaw_bridge_started(context, sftp, options));
  ASSERT_TRUE(again);
  EXPECT_EQ(BRIDGE_BOUND_PORT.load(), bound);
  EXPECT_EQ(::halvane::testing::read_file(path), bridge_credential_json(bridge_token(), bound));
}

}  // namespace
}  // namespace halvane::bridge
