// The agent-control routes over the real bridge, with a scripted front end answering
// through the real resolve command.

#include "agent/control_commands.h"
#include "agent/routes.h"
#include "agent_fixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace halvane::agent::testing {
namespace {

using namespace std::chrono_literals;

// With control off, the status route still answers 200, while the catalog and a posted action both
// get 403 with the same text. Enabling opens the catalog and flips the `enabled` value that status
// reports.
TEST_F(AgentFixture, StatusAnswersWhileControlIsOffAndTheCatalogDoesNot) {
  auto status = get("/agent/status");
  ASSERT_EQ(status.status, 200) << status.body;
  auto j = nlohmann::json::parse(status.body);
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["version"], "2.5.11");
  EXPECT_EQ(j["authentication"]["legacyFileFallback"], false);
  // The bridge runs inside the test process, so the id it reports has to equal the test's own pid.
  EXPECT_EQ(j["authentication"]["processId"], ::getpid());
  EXPECT_TRUE(j["authentication"]["credentialPath"].is_string());

  auto actions = get("/agent/actions");
  EXPECT_EQ(actions.status, 403);
  EXPECT_EQ(actions.body, kEnableMcpText);
  auto posted = post({{"action", "app.state"}, {"arguments", nlohmann::json::object()}});
  EXPECT_EQ(posted.status, 403);
  EXPECT_EQ(posted.body, kEnableMcpText);

  enable();
  actions = get("/agent/actions");
  ASSERT_EQ(actions.status, 200);
  auto doc = nlohmann::json::parse(actions.body);
  // These two sizes pin the catalog. Adding an action, or moving one between the two lists, makes
  // this test fail until the numbers are updated with it.
  EXPECT_EQ(doc["actions"].size(), 127u);
  EXPECT_EQ(doc["excluded"].size(), 50u);
  EXPECT_EQ(nlohmann::json::parse(get("/agent/status").body)["enabled"], true);
}

// One request is repaired step by step to show the order of the checks: body shape gives 422, then
// Origin gives 403, then the missing bearer gives 401. Swapping two checks in the route would
// change one of these codes.
TEST_F(AgentFixture, TheCallerIsCheckedAfterTheBodyShape) {
  enable();
  // A wrong shape is refused before the Origin and bearer tests.
  RawRequest q;
  q.method = "POST";
  q.path = "/agent/control";
  q.headers = {{"Content-Type", "application/json"}, {"Origin", "http://example.test"}};
  // The unknown member `extra` makes the shape wrong. The request also carries an Origin and no
  // Authorization header, so a 422 proves that the shape is judged first.
  q.body = R"({"action":"app.state","arguments":{},"extra":1})";
  auto r = bridge::testing::raw_http(port, q);
  EXPECT_EQ(r.status, 422) << r.body;

  q.body = R"({"action":"app.state","arguments":{}})";
  r = bridge::testing::raw_http(port, q);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Browser-origin access is not allowed");
  // With a good body and no Origin, the missing Authorization header is the one fault left.
  q.headers.erase("Origin");
  r = bridge::testing::raw_http(port, q);
  EXPECT_EQ(r.status, 401);

  // Sent as raw text because a `nlohmann::json` object cannot hold the same key twice.
  r = post_text(R"({"action":"app.state","arguments":{},"action":"app.state"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("duplicate field `action`"), std::string::npos) << r.body;
  // `timeoutMs` must be a non-negative integer, so -5 and 1.5 are refused rather than clamped. A
  // value of 0 is accepted and raised to one second.
  r = post_text(R"({"action":"app.state","arguments":{},"timeoutMs":-5})");
  EXPECT_EQ(r.status, 422);
  r = post_text(R"({"action":"app.state","arguments":{},"timeoutMs":1.5})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(AgentFixture, RefusalsBeforeAnythingIsEmitted) {
  enable();
  // At 128 bytes the name passes the size check and fails at the catalog lookup, so the error
  // changes from the invalid-arguments text to the unknown-action text. One byte more and the
  // lookup is not reached.
  const std::string unknown_128(128, 'a');
  struct Case {
    const char* what;
    nlohmann::json body;
    std::string expected;
  } cases[] = {
      {"arguments a list", {{"action", "app.state"}, {"arguments", nlohmann::json::array()}}, kInvalidArgumentsText},
      {"arguments missing", {{"action", "app.state"}}, kInvalidArgumentsText},
      {"action of 129 bytes", {{"action", std::string(129, 'a')}, {"arguments", nlohmann::json::object()}},
       kInvalidArgumentsText},
      {"action of 128 bytes passes the size check",
       {{"action", unknown_128}, {"arguments", nlohmann::json::object()}},
       unknown_action_text(unknown_128)},
      {"an approver the catalog leaves out",
       {{"action", "ssh_trust_pending_host_key"}, {"arguments", nlohmann::json::object()}},
       unknown_action_text("ssh_trust_pending_host_key")},
      {"an agent-control command",
       {{"action", "set_agent_control_enabled"}, {"arguments", {{"enabled", true}}}},
       unknown_action_text("set_agent_control_enabled")},
      {"the empty action", {{"action", ""}, {"arguments", nlohmann::json::object()}}, unknown_action_text("")},
      {"inside operation.start",
       {{"action", "operation.start"},
        {"arguments", {{"action", "rdp_trust_pending_certificate"}, {"arguments", nlohmann::json::object()}}}},
       unknown_action_text("rdp_trust_pending_certificate")},
      {"two levels inside operation.start",
       {{"action", "operation.start"},
        {"arguments", {{"action", "operation.start"}, {"arguments", {{"action", "grant_rdp_input"}}}}}},
       unknown_action_text("grant_rdp_input")},
  };
  // An action nested in `operation.start` is checked as well, to two levels here, and the error
  // names the inner action rather than the wrapper.
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, c.expected) << c.what;
  }
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(AgentFixture, ALockedApplicationHandsNoWorkToTheFrontEnd) {
  enable();
  // One request already waits when the lock comes on: it is left alone.
  auto waiting = post_async({{"action", "ssh_is_connected"}, {"arguments", {{"sessionId", "s"}}}});
  // Waiting here makes sure the request was handed over before the lock comes on. Otherwise it
  // could meet the lock itself and be refused.
  auto id = wait_request(1);
  ASSERT_TRUE(harness.call("set_agent_control_locked", {{"locked", true}}).ok);
  auto r = post({{"action", "app.state"}, {"arguments", nlohmann::json::object()}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kUnlockFirstText);
  // The count is still the one from before the lock, so the refused call was not emitted.
  EXPECT_EQ(requests().size(), 1u);
  // Resolving works while locked, which lets the earlier request finish with a normal 200.
  EXPECT_TRUE(answer(id, true).ok);
  auto first = waiting.get();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"result":true})");
  ASSERT_TRUE(harness.call("set_agent_control_locked", {{"locked", false}}).ok);
  auto again = post_async({{"action", "app.state"}, {"arguments", nlohmann::json::object()}});
  // The wait is for request 2 because the recorder counts from the start of the test. A null
  // result is a real answer and comes back as `"result":null`.
  EXPECT_TRUE(answer(wait_request(2), nullptr).ok);
  EXPECT_EQ(again.get().body, R"({"result":null})");
}

TEST_F(AgentFixture, AnswersComeBackRedactedOrAsTheFrontEndsError) {
  enable();
  auto pending = post_async({{"action", "load_ssh_defaults"}, {"arguments", nlohmann::json::object()}});
  auto id = wait_request(1);
  auto event = requests()[0].payload;
  EXPECT_EQ(event["action"], "load_ssh_defaults");
  EXPECT_EQ(event["arguments"], nlohmann::json::object());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(answer(id, {{"username", "centos"}, {"password", "hunter2"}, {"nested", {{"api_key", "k"}}}}).ok);
  auto r = pending.get();
  ASSERT_EQ(r.status, 200);
  // Redaction goes by member name and reaches nested objects: `password` and the inner `api_key`
  // lose their values, while `username` passes unchanged.
  EXPECT_EQ(nlohmann::json::parse(r.body),
            nlohmann::json({{"result", {{"username", "centos"}, {"password", "[REDACTED]"}, {"nested", {{"api_key", "[REDACTED]"}}}}}}));
  EXPECT_NE(r.head.find("application/json"), std::string::npos);

  pending = post_async({{"action", "ui.click"}, {"arguments", {{"selector", "#x"}}}});
  id = wait_request(2);
  // Both a result and an error are given. The error wins: the caller gets it as a 400 in plain
  // text and the result 1 is dropped.
  EXPECT_TRUE(harness.call("resolve_agent_control_request", {{"requestId", id}, {"result", 1}, {"error", "Missing arguments.selector"}}).ok);
  r = pending.get();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Missing arguments.selector");
  EXPECT_NE(r.head.find("text/plain; charset=utf-8"), std::string::npos);
  // Answered once: a second answer finds nothing.
  auto late = answer(id, 2);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.message(), "Agent request expired or was cancelled");
}

// Non-exempt actions share one permit, which is held from the hand-over until the front end
// answers. Exempt actions such as `app.state` go past it.
TEST_F(AgentFixture, NonExemptActionsRunOneAtATimeAndExemptOnesBesideThem) {
  enable();
  auto first = post_async({{"action", "ssh_is_connected"}, {"arguments", {{"sessionId", "a"}}}});
  auto first_id = wait_request(1);
  auto second = post_async({{"action", "ssh_is_connected"}, {"arguments", {{"sessionId", "b"}}}});
  // An exempt read is handed over while the first action still runs.
  auto exempt = post_async({{"action", "app.state"}, {"arguments", nlohmann::json::object()}});
  auto exempt_id = wait_request(2);
  EXPECT_EQ(requests()[1].payload["action"], "app.state");
  EXPECT_TRUE(answer(exempt_id, "state").ok);
  EXPECT_EQ(exempt.get().status, 200);
  EXPECT_EQ(requests().size(), 2u) << "the second non-exempt action must wait for the first";

  EXPECT_TRUE(answer(first_id, "a").ok);
  EXPECT_EQ(first.get().body, R"({"result":"a"})");
  // Answering the first action frees the permit, and the queued one is then emitted. It is request
  // 3 because the exempt read took place 2.
  auto second_id = wait_request(3);
  EXPECT_EQ(requests()[2].payload["arguments"]["sessionId"], "b");
  EXPECT_TRUE(answer(second_id, "b").ok);
  EXPECT_EQ(second.get().body, R"({"result":"b"})");
}

// Two different waits run out here, both with status 408: the second call gives up waiting for the
// permit, and the first gives up waiting for its answer. The texts tell them apart.
TEST_F(AgentFixture, APermitNotObtainedInTimeAndAnAnswerNotGivenInTime) {
  enable();
  auto first = post_async({{"action", "ssh_is_connected"}, {"arguments", {{"sessionId", "a"}}}, {"timeoutMs", 4000}});
  auto first_id = wait_request(1);
  // timeoutMs 0 waits one second, and the first action holds the permit longer.
  auto second = post({{"action", "ssh_is_connected"}, {"arguments", {{"sessionId", "b"}}}, {"timeoutMs", 0}});
  EXPECT_EQ(second.status, 408);
  EXPECT_EQ(second.body, kGateBusyText);
  // The first call has 4000 ms and the second gave up after 1000 ms, so the first is still
  // unanswered at this point and runs into its own limit.
  auto r = first.get();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, kTimedOutText);
  EXPECT_EQ(requests().size(), 1u);
  // Just one expiry is announced, for the request that was emitted. The second call did not get
  // that far, so the front end has nothing of it to drop. The payload is the bare request id.
  auto expired = recorder.named("agent-control-expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload, first_id);
  // An expired request leaves the pending map, which is why the answer below is turned away.
  EXPECT_TRUE(control->pending->value.empty());
  EXPECT_EQ(answer(first_id, 1).message(), "Agent request expired or was cancelled");
}

// Switching off reaches calls in three states: one holding the permit, an exempt one beside it,
// and one queued for the permit. Those already handed over end with 400, the queued one with 403
// and a different text.
TEST_F(AgentFixture, SwitchingOffDuringEachWait) {
  enable();
  auto running = post_async({{"action", "ssh_is_connected"}, {"arguments", {{"sessionId", "a"}}}});
  wait_request(1);
  auto exempt = post_async({{"action", "app.state"}, {"arguments", nlohmann::json::object()}});
  wait_request(2);
  auto queued = post_async({{"action", "ssh_is_connected"}, {"arguments", {{"sessionId", "b"}}}});
  // The queued call is waiting for the permit once its connection is idle in the handler.
  ASSERT_TRUE(halvane::testing::eventually([&] { return control->action_permit->waiting() == 1; }));
  enable(false);
  auto a = running.get();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, kDisabledWhileRunningText);
  EXPECT_EQ(exempt.get().body, kDisabledWhileRunningText);
  auto q = queued.get();
  EXPECT_EQ(q.status, 403);
  EXPECT_EQ(q.body, kDisabledText);
  EXPECT_EQ(recorder.count("agent-control-revoked"), 1u);
  // Two expiries, one for each emitted request, against a single revoke event for the switch
  // itself.
  EXPECT_EQ(recorder.count("agent-control-expired"), 2u);
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_TRUE(control->pending->value.empty());
}

TEST_F(AgentFixture, AClientThatLeavesExpiresItsRequestButKeepsThePermit) {
  enable();
  // A raw socket lets the test hang up in the middle of a request, with no answer read.
  int fd = bridge::testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string body = R"({"action":"ssh_is_connected","arguments":{"sessionId":"gone"}})";
  bridge::testing::send_all(fd, "POST /agent/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nAuthorization: " + bridge::testing::bearer() +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  // The request has to be emitted before the socket closes, or there would be no pending id to
  // expire.
  auto gone_id = wait_request(1);
  ::close(fd);
  ASSERT_TRUE(recorder.wait_count("agent-control-expired", 1));
  EXPECT_EQ(recorder.named("agent-control-expired")[0].payload, gone_id);

  // The action the front end may still be running holds the permit: the next one waits.
  auto next = post_async({{"action", "ssh_is_connected"}, {"arguments", {{"sessionId", "next"}}}});
  ASSERT_TRUE(halvane::testing::eventually([&] { return control->action_permit->waiting() == 1; }));
  EXPECT_EQ(requests().size(), 1u);
  // The late answer is accepted, unlike after a timeout, because the request still holds the
  // permit. Accepting it releases the permit and lets the next call through.
  EXPECT_TRUE(answer(gone_id, "late").ok);
  auto next_id = wait_request(2);
  EXPECT_TRUE(answer(next_id, "ok").ok);
  EXPECT_EQ(next.get().body, R"({"result":"ok"})");
  // The late answer adds no second expiry for the same request.
  EXPECT_EQ(recorder.count("agent-control-expired"), 1u);
}

// A missing value gives 120 seconds. Given values are clamped: 0 rises to 1,000 ms, 10,000,000
// falls to 300,000 ms, and 4,321 lies inside the range and stays as it is.
TEST(AgentRequestTimeout, ClampsToOneToThreeHundredSeconds) {
  EXPECT_EQ(request_timeout(std::nullopt), 120'000ms);
  EXPECT_EQ(request_timeout(0), 1'000ms);
  EXPECT_EQ(request_timeout(10'000'000), 300'000ms);
  EXPECT_EQ(request_timeout(4'321), 4'321ms);
}

}  // namespace
}  // namespace halvane::agent::testing
