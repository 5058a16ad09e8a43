// The HTTP client's request headers against a real TLS peer on loopback: a header whose
// name or value would break the request head is refused before anything is sent.

#include "core/http/http_client.h"
#include "peers/cloud_provider/fake_provider.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace asio = boost::asio;
using namespace halvane;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHost = "api.headers.test";

// The future's value must be default-constructible.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

class HttpHeaders : public ::testing::Test {
 protected:
  HttpHeaders() : fake({kHost}) {
    fake.route("GET", kHost, "/echo", [](const peers::SeenRequest&) {
      peers::Reply r;
      r.body = "{}";
      return r;
    });
    core::http::ClientOptions options;
    options.trust_anchors_pem = fake.pki().ca_pem();
    options.resolve = fake.resolve_entries({kHost});
    options.no_proxy = true;
    client = std::make_unique<core::http::HttpClient>(options);
    io_thread = std::thread([this] { io.run(); });
  }
  ~HttpHeaders() override {
    guard.reset();
    io_thread.join();
  }

  core::Result<core::http::Response> send(std::vector<core::http::Header> headers) {
    core::http::Request req;
    req.url = "https://" + std::string(kHost) + ":" + std::to_string(fake.port()) + "/echo";
    req.headers = std::move(headers);
    req.timeout = 30s;
    auto fut = asio::co_spawn(io, optional_of(client->send(std::move(req))), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "request did not finish";
      std::abort();
    }
    return std::move(*fut.get());
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  peers::FakeProvider fake;
  std::unique_ptr<core::http::HttpClient> client;
  std::thread io_thread;
};

}  // namespace

TEST_F(HttpHeaders, LineBreaksAndNulInNamesOrValuesAreRefusedBeforeSending) {
  using std::string_literals::operator""s;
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
  EXPECT_TRUE(fake.requests().empty()) << "a refused request reached the peer";
}

TEST_F(HttpHeaders, OrdinaryHeadersStillReachThePeer) {
  auto got = send({{"X-App-Key", "key-1 with spaces\tand tab"}, {"X-Empty", ""}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].header("x-app-key"));
  EXPECT_EQ(*seen[0].header("x-app-key"), "key-1 with spaces\tand tab");
  EXPECT_FALSE(seen[0].header("injected"));
}
