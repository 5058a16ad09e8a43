/*
 * Checks the bridge's table of SSH sessions: how it is filled from the front end's tab list, how
 * pinning holds entries during an AI flow, and how a typed target finds its session. The fixture
 * runs each coroutine to its end on its own runtime, so a test reads the shared state between
 * calls with nothing in flight. A list passes through read_session_list first and reaches the
 * table only if it could be read whole.
 */
#include "bridge/session_registry.h"

#include "core/runtime.h"
#include "ipc/args.h"
#include "support/log_capture.h"
#include "support/run_on.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvane::bridge {
namespace {

using nlohmann::json;

// Builds a complete entry that tests then damage or extend. It sends no instanceId, and host and
// connectedHost are equal.
json tab(std::string id, std::string name, std::string host, std::string protocol = "ssh") {
  return json{{"sessionId", id},        {"tabId", "tab-" + id},   {"instanceName", name},
              {"host", host},           {"connectedHost", host}, {"connectedPort", 22},
              {"user", "ops"},          {"protocol", protocol}};
}

// The runtime is declared first and so destroyed last, after the states its coroutines work on.
class Registry : public ::testing::Test {
 protected:
  core::Runtime rt{2, 1};
  OpenClawBridgeState state;
  sftp::SftpState sftp;

  // Reading happens before the coroutine starts, so a bad list throws with the state untouched.
  // The lambda captures by reference, which holds because run_on returns after the coroutine has
  // finished and the lambda object lives until then.
  void sync(const json& list) {
    auto sessions = read_session_list(list);
    testing::run_on(rt, [&]() -> asio::awaitable<bool> {
      co_await sync_bridge_sessions(state, sftp, sessions);
      co_return true;
    }());
  }
  void pin() {
    testing::run_on(rt, [&]() -> asio::awaitable<bool> {
      co_await pin_bridge_sessions(state);
      co_return true;
    }());
  }
  void unpin() {
    testing::run_on(rt, [&]() -> asio::awaitable<bool> {
      co_await unpin_bridge_sessions(state);
      co_return true;
    }());
  }
  // Gives the ids in the map's own order. The tests count on it: " padded " comes before "B" and
  // "B" before "a", which is byte order.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& [id, _] : state.sessions->value) out.push_back(id);
    return out;
  }
  std::variant<OpenClawBridgeSessionMeta, TargetFailure> resolve(const std::string& target) {
    return testing::run_on(rt, resolve_bridge_target(state, target));
  }
  json listed() { return json::parse(testing::run_on(rt, bridge_sessions_json(state))); }
};

// Six tabs go in and three stay. The rdp tab and the blank id are dropped, "SSH" counts as ssh, an
// id keeps its surrounding blanks, and of two entries with id "a" the later wins.
TEST_F(Registry, SyncKeepsSshTabsExactlyAsSent) {
  json list = json::array({tab("a", "A", "h1"), tab("r", "R", "h2", "rdp"), tab("B", "Bee", "h3", "SSH"),
                           tab("   ", "blank", "h4"), tab(" padded ", "P", "h5"), tab("a", "A-later", "h6")});
  sync(list);
  EXPECT_EQ(ids(), (std::vector<std::string>{" padded ", "B", "a"}));
  EXPECT_EQ(state.sessions->value["a"].instance_name, "A-later");
  EXPECT_FALSE(state.sessions->value["a"].instance_id);
  EXPECT_FALSE(state.sessions->value["a"].access_controlled);
}

TEST_F(Registry, UnreadableListChangesNothing) {
  sync(json::array({tab("a", "A", "h1")}));
  json bad = json::array({tab("b", "B", "h2")});
  bad[0].erase("user");
  EXPECT_THROW(read_session_list(bad), ipc::ValueError);
  try {
    read_session_list(bad);
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("missing field `user`"), std::string::npos) << e.what();
  }
  json port = json::array({tab("b", "B", "h2")});
  // Above 65535, the largest port, so the value must be refused and not cut down to 16 bits.
  port[0]["connectedPort"] = 70000;
  EXPECT_THROW(read_session_list(port), ipc::ValueError);
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
}

TEST_F(Registry, PinKeepsSessionsAndTheirShellsUntilUnpin) {
  auto sink = std::make_shared<testing::LogLines>();
  log::reset_for_tests();
  log::install_sink(sink);
  sync(json::array({tab("a", "A", "h1"), tab("b", "B", "h2")}));
  // A null connection is enough, since the test asks only whether the key is still there.
  state.fallback_connections->value["a"] = nullptr;
  state.fallback_connections->value["b"] = nullptr;
  pin();
  EXPECT_TRUE(sink->has("[openclaw-bridge] pinned 2 sessions for running AI flow"));
  // The front end drops both; the pinned copies stay with their connections.
  sync(json::array({tab("c", "C", "h3")}));
  // The new list names just "c"; "a" and "b" are there because they are pinned.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(state.fallback_connections->value.count("a"), 1u);
  // Pinning again covers what the table holds now, the two kept sessions and the new one, hence 3.
  pin();
  EXPECT_TRUE(sink->has("[openclaw-bridge] pinned 3 sessions for running AI flow"));
  unpin();
  EXPECT_TRUE(sink->has("[openclaw-bridge] unpinned 3 sessions (AI flow ended)"));
  // The same list as before the unpin now removes "a" and "b", and their connections go with them.
  sync(json::array({tab("c", "C", "h3")}));
  EXPECT_EQ(ids(), std::vector<std::string>{"c"});
  EXPECT_EQ(state.fallback_connections->value.count("a"), 0u);
  EXPECT_EQ(state.fallback_connections->value.count("b"), 0u);
  unpin();
  EXPECT_TRUE(sink->has("[openclaw-bridge] unpinned 0 sessions (AI flow ended)"));
}

TEST_F(Registry, SyncMirrorsTheSftpTargets) {
  ssh::SshConnectTarget t;
  t.host = "h1";
  sftp.targets.value["a"] = t;
  // A leftover that sftp does not know. It must vanish, so the sync replaces the targets instead
  // of adding to them.
  state.connect_targets->value["old"] = t;
  sync(json::array({tab("a", "A", "h1")}));
  EXPECT_EQ(state.connect_targets->value.size(), 1u);
  EXPECT_EQ(state.connect_targets->value.count("a"), 1u);
}

TEST(SessionAliases, FromEveryNameOfTheSession) {
  OpenClawBridgeSessionMeta m;
  m.session_id = " S-1 ";
  m.tab_id = "Tab";
  m.instance_id = "I-9";
  m.instance_name = "Web Server";
  m.host = "db1.prod";
  m.connected_host = "10.0.0.5";
  EXPECT_EQ(session_aliases(m),
            (std::set<std::string>{"s-1", "tab", "i-9", "web server", "db1.prod", "10.0.0.5", "db1", "10"}));
}

TEST_F(Registry, ResolvesByIdThenAlias) {
  // A target that does resolve comes back as status 0 with an empty message, which no expectation
  // matches.
  auto failure = [&](const std::string& target) {
    auto r = resolve(target);
    return std::holds_alternative<TargetFailure>(r) ? std::get<TargetFailure>(r) : TargetFailure{0, ""};
  };
  EXPECT_EQ(failure("  ").status, 400);
  EXPECT_EQ(failure("  ").message, "Target is required");
  EXPECT_EQ(failure("web1").message, "Unknown SSH target: web1");
  json list = json::array({tab("s1", "web", "db1.prod"), tab("s2", "web", "10.0.0.5"), tab("s3", "solo", "x.y")});
  sync(list);
  // " s1 " and "S3" show that blanks and case do not matter. "db1" and "10" match the short host
  // names, and "web" is the name of both s1 and s2, so it is refused with 409 instead of picking
  // one.
  struct Case {
    std::string target;
    std::string session;  // empty: failure
    int status;
  } cases[] = {
      {" s1 ", "s1", 0},   {"S3", "s3", 0},    {"db1", "s1", 0},     {"10", "s2", 0},
      {"web", "", 409},    {" Solo ", "s3", 0}, {"nope", "", 404},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.target);
    if (c.session.empty()) {
      ASSERT_TRUE(std::holds_alternative<TargetFailure>(r)) << c.target;
      EXPECT_EQ(std::get<TargetFailure>(r).status, c.status) << c.target;
    } else {
      ASSERT_TRUE(std::holds_alternative<OpenClawBridgeSessionMeta>(r)) << c.target;
      EXPECT_EQ(std::get<OpenClawBridgeSessionMeta>(r).session_id, c.session) << c.target;
    }
  }
  EXPECT_EQ(failure("web").message, "Ambiguous SSH target: web");
  // The message repeats the target as typed, leading blank included, hence two blanks after the
  // colon.
  EXPECT_EQ(failure(" nope").message, "Unknown SSH target:  nope");
}

TEST_F(Registry, ListIsSortedAndShaped) {
  EXPECT_EQ(listed(), json::array());
  auto b = tab("s1", "b", "h1");
  auto a = tab("s2", "a", "h2");
  a["instanceId"] = "i-2";
  // "b" is sent first and has the lower id, s1. Finding s2 in front shows that the list is sorted
  // by name.
  sync(json::array({b, a}));
  auto l = listed();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["sessionId"], "s2");
  EXPECT_EQ(l[0]["instanceId"], "i-2");
  // A missing instance id is written as null. operator[] on this non-const value would also give
  // null for an absent key, so the raw text below is what pins the shape.
  EXPECT_EQ(l[1]["instanceId"], nullptr);
  std::string text = testing::run_on(rt, bridge_sessions_json(state));
  // Compared as text, since parsing would lose the order of the keys.
  EXPECT_EQ(text.find("[{\"sessionId\":\"s2\",\"tabId\":\"tab-s2\",\"instanceId\":\"i-2\",\"instanceName\":\"a\","
                      "\"connectedHost\":\"h2\",\"connectedPort\":22,\"aliases\":["),
            0u)
      << text;
}

}  // namespace
}  // namespace halvane::bridge
