// The DevTools clients against a fake endpoint, for the answers a real browser will
// not give on demand: empty and broken page lists, foreign WebSocket addresses, events
// before the reply, replies that never come and connections that end first.

#include "console/console_commands.h"
#include "console/console_session.h"
#include "console/devtools_connection.h"
#include "console/fake_devtools.h"
#include "console/peering_collector.h"

#include "console/console_harness.h"

#include <gtest/gtest.h>

namespace halvane::console::testing {
namespace {

using nlohmann::json;

// Short pauses; the reply limit stays generous, since a reply that does come must never
// miss it on a loaded machine. Cases that wait for the limit itself set a short one.
DevToolsTimings quick() {
  DevToolsTimings t;
  t.retry_pause = 20ms;
  t.reply_timeout = 10s;
  return t;
}

struct PageListCase {
  const char* name;
  std::string list;  // "{ws}" is the fake's page address
  std::string expected_ws;
};
void PrintTo(const PageListCase& c, std::ostream* os) { *os << c.name; }

class PageListTest : public ::testing::TestWithParam<PageListCase> {};

TEST_P(PageListTest, FindsTheConsolePage) {
  ConsoleHarness h;
  FakeDevTools fake;
  fake.set_list(200, GetParam().list);
  auto r = h.run(find_console_page_ws_url(fake.port(), "pub.vyr.test", quick()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, GetParam().expected_ws);
  EXPECT_EQ(fake.list_requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PageListTest,
    ::testing::Values(
        PageListCase{"BlankTabFirst",
                     R"([{"type":"page","url":"about:blank","webSocketDebuggerUrl":"ws://127.0.0.1:1/blank"},
                         {"type":"page","url":"https://console.pub.vyr.test/org/A","webSocketDebuggerUrl":"ws://127.0.0.1:1/console"}])",
                     "ws://127.0.0.1:1/console"},
        PageListCase{"NoConsolePageFallsBackToTheFirstTarget",
                     R"([{"type":"service_worker","url":"https://other.test/sw.js","webSocketDebuggerUrl":"ws://127.0.0.1:1/sw"},
                         {"type":"page","url":"about:blank","webSocketDebuggerUrl":"ws://127.0.0.1:1/blank"}])",
                     "ws://127.0.0.1:1/sw"},
        PageListCase{"DomainOnlyInTheQuery",
                     R"([{"url":"about:blank","webSocketDebuggerUrl":"ws://127.0.0.1:1/blank"}, 7,
                         {"url":"https://login.test/?next=pub.vyr.test","webSocketDebuggerUrl":"ws://127.0.0.1:1/q"}])",
                     "ws://127.0.0.1:1/q"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageListFailures, EmptyListTriesTenTimesWithoutPausing) {
  ConsoleHarness h;
  FakeDevTools fake;
  fake.set_list(200, "[]");
  auto t = quick();
  t.retry_pause = 10s;  // would show if an empty list paused
  auto started = std::chrono::steady_clock::now();
  auto r = h.run(find_console_page_ws_url(fake.port(), "pub.vyr.test", t));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not connect to Edge CDP");
  EXPECT_EQ(fake.list_requests(), 10);
  // Below one pause, with room for ten slow requests on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST(PageListFailures, HtmlNotFoundPageFailsAtOnce) {
  ConsoleHarness h;
  FakeDevTools fake;
  fake.set_list(404, "<html>Not Found</html>", "text/html");
  auto r = h.run(find_console_page_ws_url(fake.port(), "pub.vyr.test", quick()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("error decoding response body: ", 0), 0u) << r.error();
  EXPECT_EQ(fake.list_requests(), 1);
}

TEST(PageListFailures, NobodyListeningGivesUpAfterTenPausedAttempts) {
  ConsoleHarness h;
  auto started = std::chrono::steady_clock::now();
  auto r = h.run(find_console_page_ws_url(free_port(), "pub.vyr.test", quick()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not connect to Edge CDP");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);  // ten 20 ms pauses
}

TEST(DevToolsAddress, OnlyLoopbackAtTheGivenPort) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"ws://127.0.0.1:9333/devtools/page/A", true},
      {"ws://localhost:9333/devtools/page/A", true},
      {"ws://127.0.0.1:9334/devtools/page/A", false},
      {"ws://evil.test:9333/devtools/page/A", false},
      {"ws://127.0.0.1.evil.test:9333/x", false},
      {"ws://user@127.0.0.1:9333/x", false},
      {"wss://127.0.0.1:9333/x", false},
      {"ws://127.0.0.1/x", false},
      {"ws://[::1]:9333/x", false},
      {"ws://127.0.0.1:9333/x y", false},
  };
  for (const auto& c : cases) {
    auto r = check_devtools_address(c.url, 9333);
    EXPECT_EQ(r.ok(), c.ok) << c.url;
  }
  auto refused = check_devtools_address("ws://evil.test:9333/p", 9333);
  EXPECT_EQ(refused.error(), "DevTools address ws://evil.test:9333/p is not on this machine's debugging port 9333");
}

TEST(PageConnectionTest, ForeignAddressIsNeverOpened) {
  ConsoleHarness h;
  FakeDevTools fake;
  std::string foreign = "ws://evil.test:" + std::to_string(fake.port()) + "/devtools/page/X";
  auto r = h.run(PageConnection::open(foreign, fake.port(), quick()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("is not on this machine's debugging port"), std::string::npos);
  EXPECT_EQ(fake.ws_connections(), 0);
}

asio::awaitable<core::Result<std::vector<json>>> two_calls(std::uint16_t port, std::string url, DevToolsTimings t) {
  std::vector<json> out;
  for (int i = 0; i < 2; ++i) {
    auto page = co_await PageConnection::open(url, port, t);
    if (!page) co_return core::err(page.error());
    json params = json::object();
    params["expression"] = "1";
    auto r = co_await (*page)->call(std::string("Runtime.evaluate"), std::move(params));
    if (!r) co_return core::err(r.error());
    out.push_back(*r);
  }
  co_return out;
}

TEST(PageConnectionTest, SkipsEventsAndAnswersTheWholeReplyWithProcessWideIds) {
  ConsoleHarness h;
  FakeDevTools fake;
  fake.set_script([](const json& m) {
    return std::vector<WsAction>{
        WsAction::send(json{{"method", "Page.loadEventFired"}, {"params", json::object()}}),
        WsAction::binary(),
        WsAction::send(json{{"id", m["id"].get<std::uint64_t>() + 100}, {"result", json::object()}}),
        WsAction::send(json{{"id", m["id"]}, {"result", {{"result", {{"value", 2}}}}}})};
  });
  auto r = h.run(two_calls(fake.port(), fake.page_ws_url(), quick()));
  ASSERT_TRUE(r.ok()) << r.error();
  auto sent = fake.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dump(), json::parse(R"({"id":)" + sent[0]["id"].dump() +
                                        R"(,"method":"Runtime.evaluate","params":{"expression":"1"}})").dump());
  EXPECT_EQ(sent[1]["id"].get<std::uint64_t>(), sent[0]["id"].get<std::uint64_t>() + 1);
  EXPECT_EQ((*r)[0], (json{{"id", sent[0]["id"]}, {"result", {{"result", {{"value", 2}}}}}}));
}

struct NoReplyCase {
  const char* name;
  std::vector<WsAction> actions;
};
void PrintTo(const NoReplyCase& c, std::ostream* os) { *os << c.name; }

class NoReplyTest : public ::testing::TestWithParam<NoReplyCase> {};

TEST_P(NoReplyTest, EndsWithNoResponse) {
  ConsoleHarness h;
  FakeDevTools fake;
  auto actions = GetParam().actions;
  fake.set_script([actions](const json&) { return actions; });
  auto t = quick();
  t.reply_timeout = 600ms;
  auto r = h.run(two_calls(fake.port(), fake.page_ws_url(), t));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No response from CDP");
}

INSTANTIATE_TEST_SUITE_P(Ends, NoReplyTest,
                         ::testing::Values(NoReplyCase{"ClosedBeforeTheReply", {WsAction::close()}},
                                           NoReplyCase{"Silent", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the collector's request layer ---------------------------------------------------

asio::awaitable<core::Result<std::vector<json>>> session_requests(std::uint16_t port, std::string url,
                                                                  std::chrono::milliseconds timeout, int count) {
  auto address = check_devtools_address(url, port);
  auto socket = co_await DevToolsSocket::connect(*address, 2s);
  if (!socket) co_return core::err(socket.error());
  CdpPageSession s;
  s.socket = std::move(socket).value();
  s.reply_timeout = timeout;
  std::vector<json> out;
  for (int i = 0; i < count; ++i) {
    std::optional<json> params;
    std::string method = "Network.getCookies";
    if (i > 0) {
      method = "Runtime.evaluate";
      params = json::object();
      (*params)["expression"] = "1";
    }
    auto r = co_await cdp_request(s, std::move(method), std::move(params));
    if (!r) co_return core::err(r.error());
    out.push_back(*r);
  }
  co_return out;
}

TEST(CdpRequestTest, IdsCountFromOneAndParamsAreLeftOutWhenNone) {
  ConsoleHarness h;
  FakeDevTools fake;
  fake.set_script([](const json& m) {
    return std::vector<WsAction>{WsAction::send("not json"), WsAction::send(json{{"id", m["id"]}})};
  });
  auto r = h.run(session_requests(fake.port(), fake.page_ws_url(), 2s, 2));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE((*r)[0].is_null());  // a reply without "result"
  auto sent = fake.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dump(), R"({"id":1,"method":"Network.getCookies"})");
  EXPECT_EQ(sent[1].dump(), R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1"}})");
}

struct RequestFailureCase {
  const char* name;
  std::vector<WsAction> actions;  // "{id}" in a text becomes the request's id
  std::string expected;
  std::chrono::milliseconds reply_timeout = 10s;  // short only where the limit must end it
};
void PrintTo(const RequestFailureCase& c, std::ostream* os) { *os << c.name; }

class CdpRequestFailureTest : public ::testing::TestWithParam<RequestFailureCase> {};

TEST_P(CdpRequestFailureTest, FailsWithItsText) {
  ConsoleHarness h;
  FakeDevTools fake;
  auto actions = GetParam().actions;
  fake.set_script([actions](const json& m) {
    auto out = actions;
    for (auto& a : out)
      for (std::size_t p; (p = a.text.find("{id}")) != std::string::npos;) a.text.replace(p, 4, m["id"].dump());
    return out;
  });
  auto started = std::chrono::steady_clock::now();
  auto r = h.run(session_requests(fake.port(), fake.page_ws_url(), GetParam().reply_timeout, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().expected);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

std::vector<WsAction> events_for(std::chrono::milliseconds total) {
  const WsAction data = WsAction::send(R"({"method":"Network.dataReceived","params":{}})");
  const WsAction gap = WsAction::pause(100ms);
  std::vector<WsAction> out;
  for (auto t = 0ms; t < total; t += 100ms) {
    out.push_back(data);
    out.push_back(gap);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CdpRequestFailureTest,
    ::testing::Values(
        RequestFailureCase{"ErrorReply",
                           {WsAction::send(R"({"id":{id},"error":{"code":-32000,"message":"No target"}})")},
                           R"(CDP 오류: {"code":-32000,"message":"No target"})"},
        RequestFailureCase{"TimeOutWhileEventsKeepComing", events_for(1500ms),
                           "CDP 응답 시간 초과: Network.getCookies", 700ms},
        RequestFailureCase{"Closed", {WsAction::close()}, "WebSocket 연결 종료됨"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CookieMapTest, LaterCookieOfTheSameNameWinsAndOddEntriesAreSkipped) {
  auto map = cookie_map_from_result(json::parse(R"({"cookies":[
      {"name":"a","value":"1"},{"name":"b","value":2},"x",{"name":"a","value":"3"},{"value":"v"}]})"));
  EXPECT_EQ(map, (CookieMap{{"a", "3"}}));
  EXPECT_EQ(build_cookie_header(CookieMap{{"a", "1"}, {"b", "2"}}), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(cookie_map_from_result(json::parse(R"({"other":1})")).empty());
}

// --- the Edge console commands against the fake endpoint ------------------------------

std::string console_list() {
  return R"([{"type":"page","url":"https://console.pub.vyr.test/","webSocketDebuggerUrl":"{ws}"}])";
}

TEST(ConsoleCommandsOnFake, CookiesKeepOnlyStringPairsOfConsoleHosts) {
  ConsoleHarness h;
  FakeDevTools fake;
  fake.set_list(200, console_list());
  fake.set_script([](const json& m) {
    json cookies = json::parse(R"([
        {"name":"QIAMSID","value":"s1","domain":"console.pub.vyr.test"},
        {"name":"pref","value":"p","domain":".pub.vyr.test"},
        {"name":"track","value":"t","domain":".ads.example"},
        {"name":"lookalike","value":"l","domain":"evilpub.vyr.test"},
        {"name":"num","value":5,"domain":"console.pub.vyr.test"},
        {"name":"gov","value":"g","domain":"console.gov.vyr.test"}])");
    return std::vector<WsAction>{WsAction::send(json{{"id", m["id"]}, {"result", {{"cookies", cookies}}}})};
  });
  h.settings.devtools = quick();
  auto r = h.run(get_cookies(h.settings, fake.port()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (CookiePairs{{"QIAMSID", "s1"}, {"pref", "p"}, {"gov", "g"}}));
  EXPECT_EQ(fake.received().at(0)["params"], json::object());
}

TEST(ConsoleCommandsOnFake, ReplyWithoutCookiesGivesAnEmptyList) {
  ConsoleHarness h;
  FakeDevTools fake;
  fake.set_list(200, console_list());
  fake.set_script([](const json& m) {
    return std::vector<WsAction>{WsAction::send(json{{"id", m["id"]}, {"result", json::object()}})};
  });
  h.settings.devtools = quick();
  auto r = h.run(get_cookies(h.settings, fake.port()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
}

TEST(ConsoleCommandsOnFake, LoginWaitCountsErrorRepliesAsPollsAndEndsOnAProjectAddress) {
  ConsoleHarness h;
  FakeDevTools fake;
  fake.set_list(200, console_list());
  auto n = std::make_shared<std::atomic<int>>(0);
  fake.set_script([n](const json& m) {
    int k = (*n)++;
    json reply = {{"id", m["id"]}};
    if (k == 0) reply["error"] = {{"message", "Execution context was destroyed."}};
    else if (k == 1) reply["result"] = {{"result", {{"value", "https://console.pub.vyr.test/login"}}}};
    else reply["result"] = {{"result", {{"value", "https://console.pub.vyr.test/project/P1/home"}}}};
    return std::vector<WsAction>{WsAction::send(reply)};
  });
  h.settings.devtools = quick();
  h.settings.timings.login_poll = 10ms;
  auto r = h.run(wait_for_login(h.settings, fake.port()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "https://console.pub.vyr.test/project/P1/home");
  EXPECT_EQ(n->load(), 3);
}

TEST(ConsoleCommandsOnFake, LoginWaitTimesOutAfterItsPolls) {
  ConsoleHarness h;
  FakeDevTools fake;
  fake.set_list(200, console_list());
  fake.set_script([](const json& m) {
    return std::vector<WsAction>{
        WsAction::send(json{{"id", m["id"]}, {"result", {{"result", {{"value", "https://console.pub.vyr.test/"}}}}}})};
  });
  h.settings.devtools = quick();
  h.settings.timings.login_poll = 10ms;
  h.settings.timings.login_polls = 4;
  auto r = h.run(wait_for_login(h.settings, fake.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Login timeout");
  EXPECT_EQ(fake.received().size(), 4u);
}

// --- the collector's page lookup ----------------------------------------------------

struct CollectorStartCase {
  const char* name;
  std::string list;
  std::string expected_prefix;
};
void PrintTo(const CollectorStartCase& c, std::ostream* os) { *os << c.name; }

class CollectorStartTest : public ::testing::TestWithParam<CollectorStartCase> {};

TEST_P(CollectorStartTest, EndsBeforeTheSignInWait) {
  ConsoleHarness h;
  FakeDevTools fake;
  fake.set_list(200, GetParam().list);
  h.settings.sync_port = fake.port();
  auto r = h.run(collect_console_peerings(h.settings, h.console_base(), h.events, "scan-progress:T"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind(GetParam().expected_prefix, 0), 0u) << r.error();
  EXPECT_EQ(fake.ws_connections(), 0);
  EXPECT_EQ(h.texts("scan-progress:T"), std::vector<std::string>{"콘솔 로그인 대기 중..."});
}

INSTANTIATE_TEST_SUITE_P(
    Starts, CollectorStartTest,
    ::testing::Values(
        CollectorStartCase{"FirstPageWithoutAddress",
                           R"([{"type":"other","webSocketDebuggerUrl":"{ws}"},{"type":"page"},
                               {"type":"page","webSocketDebuggerUrl":"{ws}"}])",
                           "활성 페이지를 찾을 수 없습니다."},
        CollectorStartCase{"NoPage", R"([{"type":"service_worker","webSocketDebuggerUrl":"{ws}"}])",
                           "활성 페이지를 찾을 수 없습니다."},
        CollectorStartCase{"NotAnArray", R"({"targets":[]})", "CDP 응답 파싱 실패: "},
        CollectorStartCase{"ForeignPageAddress",
                           R"([{"type":"page","webSocketDebuggerUrl":"ws://evil.test:1/devtools/page/X"}])",
                           "WebSocket 연결 실패: DevTools address ws://evil.test:1/devtools/page/X"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CollectorStart, NothingListeningIsAConnectionFailure) {
  ConsoleHarness h;
  h.settings.sync_port = free_port();
  auto r = h.run(collect_console_peerings(h.settings, h.console_base(), h.events, "scan-progress:T"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("CDP 연결 실패: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace halvane::console::testing
