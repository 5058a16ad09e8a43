/*
 * Checks how api_get_json treats a GET against the fake provider: which failures it retries, how
 * long it waits, what error text it gives and how many requests run at once. A route holds the
 * normal answer and a script of faults sits in front of it, one fault per request, so that a retry
 * past the script's end succeeds. The harness records the pauses instead of waiting them out,
 * except where a test turns that off. Timings have to be set before the request starts, and
 * permits are shared through the harness's limiter.
 */
#include "cloud_harness.h"

#include "cloud/api_request.h"

#include <gtest/gtest.h>

using namespace halvane;
using namespace halvane::cloud;
using namespace halvane::cloud::testing;
using peers::Fault;
using nlohmann::json;

namespace {

const std::string kTarget = "/v2.0/vpcs";

Fault status(int s, std::string body = "", std::optional<std::string> retry_after = std::nullopt) {
  Fault f;
  f.status = s;
  f.body = std::move(body);
  f.retry_after = std::move(retry_after);
  return f;
}
Fault reset() {
  Fault f;
  f.reset = true;
  return f;
}
// Sends the head and then stops in the body: with a short attempt time this ends as a parse
// failure, with a long one it keeps a request in flight.
Fault stall() {
  Fault f;
  f.stall = true;
  return f;
}

class RequestPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    h.fake.route("GET", h.hosts.network, kTarget, [](const peers::SeenRequest&) {
      peers::Reply r;
      r.body = R"({"vpcs":[]})";
      return r;
    });
  }
  std::string url() const { return h.hosts.base(h.hosts.network) + kTarget; }
  CloudHarness h;
};

}  // namespace

// Shows the waiting rule by example: the back-off is 250 ms and then 750 ms, a numeric Retry-After
// replaces it but is cut to 5000 ms (30 s gives 5000, 0 gives 0), and a date or a bare "+" falls
// back to it. There are three attempts at most, so three faults mean two pauses and the third
// error is answered. Of the statuses here 429, 502 and 503 are retried, while 401, 404, 501 and
// 599 end the call at once.
TEST_F(RequestPolicy, RetryCases) {
  struct Case {
    std::string name;
    std::vector<Fault> script;
    std::string error;  // empty: success; "{url}" stands for the URL
    std::vector<long> pauses_ms;
    std::size_t requests;
    // May list fewer texts than were logged: the number of warnings is checked against the pauses,
    // and an empty list leaves only their wording unchecked.
    std::vector<std::string> warnings;  // each with "{url}"
  } cases[] = {
      {"503 with Retry-After 30 waits the 5 s cap",
       {status(503, "busy\n  retry later", "30")},
       "",
       {5000},
       2,
       {"API GET retry 1/3 [503 Service Unavailable] {url}: busy retry later"}},
      {"429 with Retry-After 0 retries at once", {status(429, "", "0")}, "", {0}, 2, {}},
      {"Retry-After as a date uses the back-off",
       {status(503, "", "Wed, 21 Oct 2015 07:28:00 GMT"), status(503, "", "+")},
       "",
       {250, 750},
       3,
       {}},
      {"501 fails at once without the body", {status(501, "nope")}, "API 오류 [501 Not Implemented] {url}", {}, 1, {}},
      {"401 fails at once", {status(401, "denied")}, "API 오류 [401 Unauthorized] {url}", {}, 1, {}},
      {"two 502 then a 404 fails with the 404 body",
       {status(502), status(502), status(404, "{\"itemNotFound\": {\"message\": \"gone\"}}")},
       "API 오류 [404 Not Found] {url} {\"itemNotFound\": {\"message\": \"gone\"}}",
       {250, 750},
       3,
       {"API GET retry 1/3 [502 Bad Gateway] {url}: ", "API GET retry 2/3 [502 Bad Gateway] {url}: "}},
      {"three 503 fail with the last body",
       {status(503, "a"), status(503, "b"), status(503, "c")},
       "API 오류 [503 Service Unavailable] {url} c",
       {250, 750},
       3,
       {}},
      {"an unknown status keeps its code", {status(299 + 300)}, "API 오류 [599 <unknown status code>] {url}", {}, 1, {}},
      {"three resets end as a transport failure",
       {reset(), reset(), reset()},
       "요청 실패 [{url}]: ",
       {250, 750},
       3,
       {"API GET retry 1/3 [408 Request Timeout] {url}: ", "API GET retry 2/3 [408 Request Timeout] {url}: "}},
      {"a reset then success", {reset()}, "", {250}, 2, {"API GET retry 1/3 [408 Request Timeout] {url}: "}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudHarness fresh;
    fresh.fake.route("GET", fresh.hosts.network, kTarget, [](const peers::SeenRequest&) {
      peers::Reply r;
      r.body = R"({"vpcs":[{"id":"v1"}]})";
      return r;
    });
    fresh.fake.script(fresh.hosts.network, kTarget, c.script);
    const std::string u = fresh.hosts.base(fresh.hosts.network) + kTarget;
    // The base URL is known only at run time, so the table writes {url}, five characters, and it
    // is filled in here. Only the first one in a text is replaced.
    auto subst = [&](std::string s) {
      if (auto p = s.find("{url}"); p != std::string::npos) s.replace(p, 5, u);
      return s;
    };
    auto ctx = fresh.context();
    auto got = fresh.run(api_get_json(ctx, u));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ((*got)["vpcs"][0]["id"], "v1");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(subst(c.error))) << got.error();
      // An expected error that ends in a space is only a prefix: after a reset the rest is the
      // transport's own wording. The others must match to the end, which also shows that a 501 or
      // 401 leaves the body out.
      if (c.error.back() != ' ' && c.error.back() != ':') {
        EXPECT_EQ(got.error(), subst(c.error));
      }
    }
    std::vector<long> pauses;
    for (auto d : fresh.recorded_pauses()) pauses.push_back(static_cast<long>(d.count()));
    EXPECT_EQ(pauses, c.pauses_ms);
    EXPECT_EQ(fresh.fake.count(fresh.hosts.network, kTarget), c.requests);
    auto warnings = fresh.logs->matching("API GET retry");
    EXPECT_EQ(warnings.size(), c.pauses_ms.size());
    // The second bound matters because the size check above does not stop the test: with too few
    // warnings the index would run past the end.
    for (std::size_t i = 0; i < c.warnings.size() && i < warnings.size(); ++i) {
      EXPECT_NE(warnings[i].find(" WARN tidewell_lib::collector] " + subst(c.warnings[i])), std::string::npos)
          << warnings[i];
    }
  }
}

TEST_F(RequestPolicy, OkBodyThatIsNotJsonIsNotRetried) {
  h.fake.route("GET", h.hosts.network, "/v2.0/ports", [](const peers::SeenRequest&) {
    peers::Reply r;
    r.body = "<html>maintenance</html>";
    r.content_type = "text/html";
    return r;
  });
  auto ctx = h.context();
  const std::string u = h.hosts.base(h.hosts.network) + "/v2.0/ports";
  auto got = h.run(api_get_json(ctx, u));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("JSON 파싱 실패 [" + u + "]: ")) << got.error();
  EXPECT_EQ(h.fake.count(h.hosts.network, "/v2.0/ports"), 1u);
  EXPECT_TRUE(h.recorded_pauses().empty());
}

TEST_F(RequestPolicy, BodyThatStallsAfterTheHeadEndsAsAParseFailure) {
  // The head must arrive within it on a loaded machine, or the attempt would be retried.
  h.access.timings.api_attempt = 4000ms;
  // One stall is enough: a retry would reach the normal route and succeed, so the failure shows
  // that there was none.
  h.fake.script(h.hosts.network, kTarget, {stall()});
  auto ctx = h.context();
  auto got = h.run(api_get_json(ctx, url()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("JSON 파싱 실패 [" + url() + "]: ")) << got.error();
  EXPECT_EQ(h.fake.count(h.hosts.network, kTarget), 1u);
}

TEST_F(RequestPolicy, AttemptThatOutlivesItsTimeoutIsRetried) {
  // Generous against a loaded machine: only the delayed attempt may time out.
  h.access.timings.api_attempt = 1500ms;
  Fault slow;
  // 5 s against an attempt limit of 1.5 s: the first attempt is given up, and the second finds the
  // script used up and gets the normal answer. A timeout is logged as 408, like a reset.
  slow.delay = 5s;
  h.fake.script(h.hosts.network, kTarget, {slow});
  auto ctx = h.context();
  auto got = h.run(api_get_json(ctx, url()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(h.fake.count(h.hosts.network, kTarget), 2u);
  ASSERT_EQ(h.logs->matching("API GET retry 1/3 [408 Request Timeout]").size(), 1u);
}

TEST_F(RequestPolicy, SendsOnlyTheTokenAndFollowsNoRedirect) {
  h.fake.route("GET", h.hosts.network, "/v2.0/moved", [&](const peers::SeenRequest&) {
    peers::Reply r;
    r.status = 302;
    // Points back to the same fake server under another host name, so a followed redirect would be
    // counted there.
    r.headers.emplace_back("Location", "https://kms.internal.test:" + std::to_string(h.fake.port()) + "/steal");
    return r;
  });
  auto ctx = h.context();
  const std::string u = h.hosts.base(h.hosts.network) + "/v2.0/moved";
  auto got = h.run(api_get_json(ctx, u));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "API 오류 [302 Found] " + u);
  EXPECT_EQ(h.fake.count("kms.internal.test", "/steal"), 0u);

  auto ok = h.run(api_get_json(ctx, url()));
  ASSERT_TRUE(ok);
  auto seen = h.fake.requests();
  ASSERT_FALSE(seen.empty());
  const auto& last = seen.back();
  ASSERT_TRUE(last.header("x-auth-token"));
  EXPECT_EQ(*last.header("x-auth-token"), peers::fixture::kToken);
  EXPECT_FALSE(last.header("accept"));
  EXPECT_FALSE(last.header("content-type"));
}

TEST_F(RequestPolicy, DefaultPauseReallyWaits) {
  h.access.timings.pause = nullptr;
  h.fake.script(h.hosts.network, kTarget, {status(503)});
  auto ctx = h.context();
  auto started = std::chrono::steady_clock::now();
  auto got = h.run(api_get_json(ctx, url()));
  ASSERT_TRUE(got);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

TEST_F(RequestPolicy, SeventhRequestWaitsForAPermit) {
  std::vector<Fault> holds(7);
  for (auto& f : holds) f.hold = true;
  h.fake.script(h.hosts.network, kTarget, holds);
  auto ctx = h.context();
  std::vector<std::future<std::optional<core::Result<json>>>> calls;
  for (int i = 0; i < 7; ++i)
    calls.push_back(asio::co_spawn(h.rt.executor(), optional_of(api_get_json(ctx, url())), asio::use_future));

  // Both conditions together show a settled state: six requests hold the permits at the server and
  // the seventh call is queued before it sends anything.
  ASSERT_TRUE(eventually([&] { return h.fake.held() == 6 && h.app.api_limiter->waiting() == 1; }));
  EXPECT_EQ(h.fake.count(h.hosts.network, kTarget), 6u);
  EXPECT_EQ(h.app.api_limiter->available(), 0u);

  h.fake.release_held(1);
  ASSERT_TRUE(eventually([&] { return h.fake.count(h.hosts.network, kTarget) == 7; }));
  h.fake.release_held(6);
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(*f.get());
  }
  auto seen = h.fake.requests();
  ASSERT_EQ(seen.size(), 7u);
  std::optional<std::chrono::steady_clock::time_point> first_answer;
  for (std::size_t i = 0; i < 6; ++i)
    if (seen[i].answered && (!first_answer || *seen[i].answered < *first_answer)) first_answer = seen[i].answered;
  ASSERT_TRUE(first_answer);
  // The seventh may arrive only after some earlier request was answered, because a permit comes
  // free no sooner. Which of the six was first does not matter, hence the minimum above.
  EXPECT_GE(seen[6].arrived, *first_answer);
  EXPECT_LE(h.fake.peak_in_flight(), 6u);
  EXPECT_EQ(h.app.api_limiter->available(), 6u);
}

// Closing the application ends a request in flight; retrying it then would only hold
// up the exit, so the failure is final.
TEST_F(RequestPolicy, NoRetryOnceTheApplicationIsClosing) {
  // Longer than the 30 s wait below, so an end within that wait cannot come from the attempt's own
  // timeout.
  h.access.timings.api_attempt = 60000ms;
  h.fake.script(h.hosts.network, kTarget, {stall(), stall(), stall()});
  auto ctx = h.context();
  auto call = asio::co_spawn(h.rt.executor(), optional_of(api_get_json(ctx, url())), asio::use_future);
  ASSERT_TRUE(eventually([&] { return h.fake.in_flight() > 0; }));
  asio::use_service<core::StopSignal>(h.rt.io()).request_stop();
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  auto got = *call.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "요청 실패 [" + url() + "]: the application is closing");
  EXPECT_TRUE(h.logs->matching("API GET retry").empty());
  EXPECT_TRUE(h.recorded_pauses().empty());
  EXPECT_EQ(h.fake.count(h.hosts.network, kTarget), 1u);
}
