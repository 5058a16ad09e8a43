#include "bridge/history.h"

#include "core/runtime.h"
#include "support/log_capture.h"
#include "support/run_on.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvane::bridge {
namespace {

TEST(BridgeRedaction, MasksSecretsAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"mysql -u root password=hunter2 -e 'x'", "mysql -u root password='[REDACTED]' -e 'x'"},
      {"PASSWORD = 'a b c' next", "PASSWORD='[REDACTED]' next"},
      {"passwd=\"q w\" pwd=abc", "passwd='[REDACTED]' pwd='[REDACTED]'"},
      {"token=abc api_key=1 api-key=2 apikey=3 __sp=4",
       "token='[REDACTED]' api_key='[REDACTED]' api-key='[REDACTED]' apikey='[REDACTED]' __sp='[REDACTED]'"},
      {"MY_TOKEN=abc", "MY_TOKEN=abc"},
      {"sshpass -p 's3cret' ssh host", "sshpass -p '[REDACTED]' ssh host"},
      {"SSHPASS  -p  plain ssh", "sshpass -p '[REDACTED]' ssh"},
      {"curl -H 'Authorization: Bearer abc.def-123' x", "curl -H 'Authorization: Bearer [REDACTED]' x"},
      {"Authorization: Bearer [REDACTED]", "Authorization: Bearer [REDACTED]"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_bridge_secrets(c.in), c.out) << c.in;
    EXPECT_EQ(redact_bridge_secrets(c.out), c.out) << "masking twice changes nothing: " << c.out;
  }
}

TEST(BridgeRedaction, MasksTheLiveTokenLiterally) {
  const std::string& token = bridge_token();
  EXPECT_EQ(redact_bridge_secrets("echo " + token + "|x" + token), "echo [REDACTED]|x[REDACTED]");
  EXPECT_EQ(log_command_preview("x " + token, 80), "x [REDACTED]");
}

TEST(BridgeRedaction, InvalidUtf8StillMasked) {
  EXPECT_EQ(redact_bridge_secrets("a\xff password=zz"), "a\xEF\xBF\xBD password='[REDACTED]'");
}

TEST(BridgeLogForm, OneLineWithSingleBlanks) {
  EXPECT_EQ(one_line_log_text(" ls\t -la\r\n  /tmp\n"), " ls -la /tmp ");
  EXPECT_EQ(log_command_preview(std::string(300, 'x'), 80), std::string(80, 'x'));
  EXPECT_EQ(log_command_preview("가나다라", 2), "가나");
}

class BridgeHistory : public ::testing::Test {
 protected:
  core::Runtime rt{2, 1};
  OpenClawBridgeState state;

  void append(std::string command, std::string out, std::optional<std::string> error = std::nullopt) {
    BridgeHistoryEntry e;
    e.target = "web1";
    e.session_id = "s1";
    e.command = std::move(command);
    e.stdout_text = std::move(out);
    e.error = std::move(error);
    testing::run_on(rt, [&]() -> asio::awaitable<bool> {
      co_await append_bridge_history(*state.history, *state.seq_counter, e);
      co_return true;
    }());
  }
  nlohmann::json since(std::uint64_t seq) {
    return nlohmann::json::parse(testing::run_on(rt, bridge_history_json(state, seq)));
  }
};

TEST_F(BridgeHistory, NumbersMasksAndReadsSince) {
  append("echo 1", "one");
  state.seq_counter->fetch_add(1);  // a prompt id drawn in between
  append("mysql password=x", "token=abc", std::string("failed: pwd=1"));
  auto all = since(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["seq"], 1);
  EXPECT_EQ(all[1]["seq"], 3);
  EXPECT_EQ(all[0]["error"], nullptr);
  EXPECT_EQ(all[1]["command"], "mysql password='[REDACTED]'");
  EXPECT_EQ(all[1]["stdout"], "token='[REDACTED]'");
  EXPECT_EQ(all[1]["error"], "failed: pwd='[REDACTED]'");
  EXPECT_EQ(since(3).size(), 0u);
  EXPECT_EQ(since(1).size(), 1u);
  // Keys in declaration order.
  std::string text = testing::run_on(rt, bridge_history_json(state, 2));
  EXPECT_EQ(text.find("{\"seq\":3,\"target\":\"web1\",\"sessionId\":\"s1\",\"instanceName\":\"\",\"connectedHost\":\"\","
                      "\"command\":"),
            1u)
      << text;
  EXPECT_NE(text.find(",\"elapsedMs\":0}"), std::string::npos);
}

TEST_F(BridgeHistory, KeepsTheNewestFiveHundred) {
  for (int i = 1; i <= 501; ++i) append("echo " + std::to_string(i), "");
  auto all = since(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all[0]["command"], "echo 2");
  EXPECT_EQ(all[499]["seq"], 501);
}

TEST_F(BridgeHistory, LongOutputIsCapped) {
  std::string big(kHistoryMaxOutputBytes + 1000, 'z');
  append("cat big", big);
  auto all = since(0);
  std::string kept = all[0]["stdout"];
  EXPECT_EQ(kept.substr(0, kHistoryMaxOutputBytes), std::string(kHistoryMaxOutputBytes, 'z'));
  EXPECT_EQ(kept.substr(kHistoryMaxOutputBytes), "\n[history truncated 1000 bytes]");
  // At a character boundary: a 3-byte character straddling the limit goes whole.
  std::string text = std::string(kHistoryMaxOutputBytes - 1, 'a') + "가" + "bb";
  std::string capped = cap_history_output(text);
  EXPECT_EQ(capped, std::string(kHistoryMaxOutputBytes - 1, 'a') + "\n[history truncated 5 bytes]");
}

TEST_F(BridgeHistory, RecordsOnlySessionsTheBridgeKnows) {
  auto sink = std::make_shared<testing::LogLines>();
  log::reset_for_tests();
  log::install_sink(sink);
  std::string id = "s-unknown", cmd = "echo\n password=p", out = "o";
  std::optional<std::string> no_error;
  testing::run_on(rt, [&]() -> asio::awaitable<bool> {
    co_await state.record_bridge_history(id, cmd, out, no_error, 5);
    co_return true;
  }());
  EXPECT_EQ(since(0).size(), 0u);
  EXPECT_TRUE(sink->has("[bridge-history] skip record: session=s-unknown not found cmd=echo password='[REDACTED]'"));

  OpenClawBridgeSessionMeta meta;
  meta.session_id = "s1";
  meta.host = "web1.prod";
  meta.instance_name = "Web 1";
  meta.connected_host = "10.0.0.5";
  state.sessions->value["s1"] = meta;
  id = "s1";
  testing::run_on(rt, [&]() -> asio::awaitable<bool> {
    co_await state.record_bridge_history(id, cmd, out, no_error, 5);
    co_return true;
  }());
  auto all = since(0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["target"], "web1.prod");
  EXPECT_EQ(all[0]["instanceName"], "Web 1");
  EXPECT_EQ(all[0]["connectedHost"], "10.0.0.5");
  EXPECT_EQ(all[0]["elapsedMs"], 5);
}

}  // namespace
}  // namespace halvane::bridge
