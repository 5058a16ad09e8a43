// The HTTP client against a real TLS peer on loopback: a header whose name or value
// would break the request head is refused before anything is sent; the body bounds,
// the piecewise body and its progress, the redirect policy, a request's own cancel and
// the opt-out of certificate checks.

#include "core/http/http_client.h"
#include "peers/cloud_provider/fake_provider.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace asio = boost::asio;
using namespace halvane;
using namespace std::chrono_literals;

namespace {

// Routes, fault scripts and URLs all use this name, and the clients get its address from
// fake.resolve_entries.
constexpr const char* kHost = "api.headers.test";

// The future's value must be default-constructible.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> a) {
  // The optional always holds a value here, which is why callers dereference the future's result
  // without checking it.
  co_return co_await std::move(a);
}

// Runs the client's coroutines on io_thread while the test body blocks on a future. gtest builds a
// new fixture for each test, so the peer's request log starts empty every time, but it grows
// across the cases inside one test.
class HttpHeaders : public ::testing::Test {
 protected:
  HttpHeaders() : fake({kHost}) {
    fake.route("GET", kHost, "/echo", [](const peers::SeenRequest&) {
      peers::Reply r;
      r.body = "{}";
      return r;
    });
    fake.route("GET", kHost, "/ten", [](const peers::SeenRequest&) { return peers::Reply{200, "0123456789", "text/plain", {}}; });
    fake.route("GET", kHost, "/moved", [this](const peers::SeenRequest&) {
      return peers::Reply{302, "", "text/plain", {{"Location", url("/ten")}}};
    });
    // Keeps the host, port and path of /moved's target and changes only the scheme, so a refusal
    // in the redirect test can only come from the scheme.
    fake.route("GET", kHost, "/to-http", [this](const peers::SeenRequest&) {
      return peers::Reply{302, "", "text/plain", {{"Location", "http://" + std::string(kHost) + ":" + std::to_string(fake.port()) + "/ten"}}};
    });
    core::http::ClientOptions options;
    // The test CA signs the peer's certificate; without it as a trust anchor the TLS handshake
    // would be refused, as the last test shows.
    options.trust_anchors_pem = fake.pki().ca_pem();
    options.resolve = fake.resolve_entries({kHost});
    options.no_proxy = true;
    client = std::make_unique<core::http::HttpClient>(options);
    // Started last, once the routes and the client exist. The work guard keeps run() from
    // returning while no request is pending.
    io_thread = std::thread([this] { io.run(); });
  }
  ~HttpHeaders() override {
    // Dropping the guard lets run() return once the remaining work is done; without this the join
    // would never end. The join must come before the members are destroyed, since the thread uses
    // io and the client.
    guard.reset();
    io_thread.join();
  }

  std::string url(const std::string& path) const {
    return "https://" + std::string(kHost) + ":" + std::to_string(fake.port()) + path;
  }

  core::Result<core::http::Response> send(std::vector<core::http::Header> headers) {
    core::http::Request req;
    req.url = url("/echo");
    req.headers = std::move(headers);
    return send_request(std::move(req));
  }

  // Replaces whatever timeout the caller set, and blocks until the transfer is over. The client's
  // 30 seconds end before the 60 waited here, so a slow peer normally shows up as an error in the
  // Result.
  core::Result<core::http::Response> send_request(core::http::Request req) {
    req.timeout = 30s;
    auto fut = asio::co_spawn(io, optional_of(client->send(std::move(req))), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "request did not finish";
      // Returning is no option: the destructor would join a thread whose coroutine is still
      // pending.
      std::abort();
    }
    return std::move(*fut.get());
  }

  // Members are destroyed in reverse order, so the client goes before the fake peer, and io goes
  // last.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  peers::FakeProvider fake;
  std::unique_ptr<core::http::HttpClient> client;
  std::thread io_thread;
};

}  // namespace

TEST_F(HttpHeaders, LineBreaksAndNulInNamesOrValuesAreRefusedBeforeSending) {
  using std::string_literals::operator""s;
  // The s suffix matters for the NUL cases: "tok\0en"s has six characters, while a plain literal
  // would end at "tok" and be an acceptable header. A refused value is reported with its header's
  // name, but a refused name is not repeated in the message.
  struct Case {
    const char* what;
    core::http::Header header;
    std::string error;
  } cases[] = {
      {"LF in a value", {"X-App-Key", "k1\nInjected: 1"}, std::string(core::http::kHeaderValueRefused) + "X-App-Key"},
      {"CR LF in a value", {"Cookie", "a=1\r\nInjected: 1"}, std::string(core::http::kHeaderValueRefused) + "Cookie"},
      {"CR alone in a value", {"Cookie", "a=1\rb"}, std::string(core::http::kHeaderValueRefused) + "Cookie"},
      {"NUL in a value", {"X-Auth-Token", "tok\0en"s}, std::string(core::http::kHeaderValueRefused) + "X-Auth-Token"},
      {"LF in a name", {"Injected: 1\nX-Name", "v"}, std::string(core::http::kHeaderNameRefused)},
      {"NUL in a name", {"X-\0Name"s, "v"}, std::string(core::http::kHeaderNameRefused)},
  };
  for (const auto& c : cases) {
    auto got = send({{"Accept", "application/json"}, c.header});
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
    // The value may be a secret: it never appears in the message.
    EXPECT_EQ(got.error().find(c.header.value), std::string::npos) << c.what;
  }
  // Checked once after the loop, as the log covers all the cases.
  EXPECT_TRUE(fake.requests().empty()) << "a refused request reached the peer";
}

TEST_F(HttpHeaders, OrdinaryHeadersStillReachThePeer) {
  // A tab is a control character too, but it is allowed inside a value and must arrive unchanged.
  auto got = send({{"X-App-Key", "key-1 with spaces\tand tab"}, {"X-Empty", ""}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Looked up in lower case although it was sent as X-App-Key, because header names do not depend
  // on case.
  ASSERT_TRUE(seen[0].header("x-app-key"));
  EXPECT_EQ(*seen[0].header("x-app-key"), "key-1 with spaces\tand tab");
  EXPECT_FALSE(seen[0].header("injected"));
}

TEST_F(HttpHeaders, BodyBoundsAndPiecewiseBodies) {
  // The callbacks hold this through a shared_ptr. It is read only after the future is ready, so it
  // needs no lock.
  struct Seen {
    std::string pieces;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  };
  // The body is always the ten bytes of /ten, and a max_body of 0 means no bound. A bound of 4
  // keeps "0123" and sets capped; with refuse_announced the announced length of 10 is already too
  // much, so nothing is taken, yet capped is still set. With a taker the response's own body stays
  // empty.
  struct Case {
    const char* what;
    std::uint64_t max_body;
    bool refuse_announced;
    bool piecewise;
    std::optional<std::string> refusal;  // what on_body answers
    std::string body, pieces;
    bool capped;
    std::optional<std::string> body_error;
  } cases[] = {
      {"no bound", 0, false, false, {}, "0123456789", "", false, {}},
      {"exactly at the bound", 10, false, false, {}, "0123456789", "", false, {}},
      {"cut at the bound", 4, false, false, {}, "0123", "", true, {}},
      {"cut, taken in pieces", 4, false, true, {}, "", "0123", true, {}},
      {"announced over the bound", 4, true, true, {}, "", "", true, {}},
      {"announced within the bound", 10, true, true, {}, "", "0123456789", false, {}},
      {"refused by the taker", 0, false, true, "disk full", "", "", false, "disk full"},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<Seen>();
    core::http::Request req;
    req.url = url("/ten");
    req.max_body = c.max_body;
    req.refuse_announced_over_max = c.refuse_announced;
    if (c.piecewise) {
      // Returning a text stops the transfer and comes back as body_error; nullopt asks for the
      // next piece.
      req.on_body = [seen, refusal = c.refusal](std::string_view piece) -> std::optional<std::string> {
        if (refusal) return refusal;
        seen->pieces += piece;
        return std::nullopt;
      };
    }
    req.on_progress = [seen](std::uint64_t received, std::optional<std::uint64_t> announced) {
      seen->progress.emplace_back(received, announced);
    };
    auto got = send_request(std::move(req));
    // Neither a cut body nor a taker's refusal makes the request fail: the caller still gets the
    // 200 and must look at body_capped and body_error.
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->status, 200) << c.what;
    EXPECT_EQ(got->body, c.body) << c.what;
    EXPECT_EQ(seen->pieces, c.pieces) << c.what;
    EXPECT_EQ(got->body_capped, c.capped) << c.what;
    EXPECT_EQ(got->body_error, c.body_error) << c.what;
    // Progress counts what was taken, against the length the head announced.
    const std::uint64_t taken = c.body.size() + c.pieces.size();
    // At most one of body and pieces is filled in each case, so the sum is the number of bytes
    // taken. When the taker refuses there is no progress report at all; when cut at 4, the last
    // report is 4 of 10.
    if (taken == 0) {
      EXPECT_TRUE(seen->progress.empty()) << c.what;
    } else {
      ASSERT_FALSE(seen->progress.empty()) << c.what;
      EXPECT_EQ(seen->progress.back().first, taken) << c.what;
      EXPECT_EQ(seen->progress.back().second, std::optional<std::uint64_t>(10)) << c.what;
    }
  }
}

TEST_F(HttpHeaders, RedirectsAreFollowedOnlyWhenAskedAndHttpsOnlyHoldsOnTheWay) {
  using core::http::Redirects;
  // https_only applies to URLs the client would fetch: an http Location that is not followed is
  // handed back as an ordinary 302.
  struct Case {
    const char* what;
    const char* path;
    Redirects redirects;
    bool https_only;
    int status;  // 0: no response
  } cases[] = {
      {"not followed by default", "/moved", Redirects::none, false, 302},
      {"followed", "/moved", Redirects::follow, false, 200},
      {"followed, https only", "/moved", Redirects::follow, true, 200},
      {"https only refuses a redirect to http", "/to-http", Redirects::follow, true, 0},
      {"https only, not followed", "/to-http", Redirects::none, true, 302},
  };
  for (const auto& c : cases) {
    core::http::Request req;
    req.url = url(c.path);
    req.redirects = c.redirects;
    req.https_only = c.https_only;
    auto got = send_request(std::move(req));
    if (c.status == 0) {
      // Refused by the client, not lost at the peer (which speaks only TLS anyway).
      ASSERT_FALSE(got) << c.what;
      // Matching the text tells a refused scheme from a connection that merely failed.
      EXPECT_NE(got.error().find("not supported"), std::string::npos) << c.what << ": " << got.error();
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->status, c.status) << c.what;
    // The answer's own headers, not those of a redirect on the way.
    EXPECT_EQ(got->header("Location") != nullptr, c.status == 302) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(got->body, "0123456789") << c.what;
    }
  }
  // An http URL is refused outright under https only.
  core::http::Request req;
  // The same target as /to-http, but as the first URL, so no redirect is involved.
  req.url = "http://" + std::string(kHost) + ":" + std::to_string(fake.port()) + "/ten";
  req.https_only = true;
  auto got = send_request(std::move(req));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("not supported"), std::string::npos) << got.error();
}

TEST_F(HttpHeaders, ACancelEndsItsTransferAtOnceWhereverItStands) {
  struct Case {
    const char* what;
    std::optional<peers::Fault> fault;  // none: cancelled before it is sent
    bool wait_for_head;
  } cases[] = {
      {"cancelled before it is sent", std::nullopt, false},
      {"waiting for the head", peers::Fault{.hold = true}, false},
      {"waiting for more of the body", peers::Fault{.stall = true}, true},
  };
  for (const auto& c : cases) {
    // The log keeps the requests of earlier cases, so each case is measured from here.
    const std::size_t before = fake.requests().size();
    if (c.fault) fake.script(kHost, "/ten", {*c.fault});
    std::stop_source stop;
    auto head = std::make_shared<std::atomic<bool>>(false);
    core::http::Request req;
    req.url = url("/ten");
    // Far beyond the wait below: only the cancel can end the transfer in time.
    req.timeout = 600s;
    req.cancel = stop.get_token();
    // Called on the io thread while the test thread polls the flag, hence the atomic; the
    // shared_ptr keeps it alive for the callback.
    req.on_head = [head](int) { head->store(true); };
    // Stopped before the coroutine is spawned, so send meets a token that is already cancelled and
    // must not contact the peer.
    if (!c.fault) stop.request_stop();
    // send_request does not fit here: it would block before the cancel could be made and would
    // replace the 600-second timeout with 30.
    auto fut = asio::co_spawn(io, optional_of(client->send(std::move(req))), asio::use_future);
    if (c.fault) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      // Makes sure the transfer has got to the intended point before the cancel: either the peer
      // is holding the request with no answer sent, or the head has arrived and the body is
      // stalled.
      auto reached = [&] { return c.wait_for_head ? head->load() : fake.held() == 1; };
      while (!reached() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(reached()) << c.what;
      // Comes from the test thread while the transfer belongs to the io thread, so the cancel has
      // to work across threads.
      stop.request_stop();
    }
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready) << c.what << ": the cancel did not end the transfer";
    auto got = std::move(*fut.get());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), core::http::kRequestCancelledText) << c.what;
    // The log goes from 0 to 0, then to 1, then to 2: only the request cancelled in advance never
    // reaches the peer.
    EXPECT_EQ(fake.requests().size(), before + (c.fault ? 1 : 0)) << c.what;
  }
}

TEST_F(HttpHeaders, AnUntrustedCertificateIsAcceptedOnlyWhenTheOptionsSaySo) {
  for (bool accept : {false, true}) {
    core::http::ClientOptions options;  // the system trust store, which lacks the test CA
    options.resolve = fake.resolve_entries({kHost});
    options.no_proxy = true;
    options.accept_invalid_certificates = accept;
    // Lives on this stack while its coroutine runs on the io thread, so the future has to be ready
    // before the iteration ends.
    core::http::HttpClient own(options);
    core::http::Request req;
    req.url = url("/ten");
    // Set by hand because send_request, which normally does it, uses the fixture's client with the
    // test CA.
    req.timeout = 30s;
    auto fut = asio::co_spawn(io, optional_of(own.send(std::move(req))), asio::use_future);
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
    auto got = std::move(*fut.get());
    if (accept) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->body, "0123456789");
    } else {
      ASSERT_FALSE(got);
      // The error must mention the certificate, or any other connection failure would pass as the
      // expected refusal.
      EXPECT_NE(got.error().find("certificate"), std::string::npos) << got.error();
    }
  }
}
