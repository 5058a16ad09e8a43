// The agent-control commands behind a real dispatcher: the gate's switches, the answer
// to a pending request, redaction, and the RDP input policy with its grants.

#include "agent/action_catalog.h"
#include "agent/background_policy.h"
#include "agent/control_commands.h"
#include "agent/redaction.h"
#include "agent_fixture.h"
#include "ipc/catalogue.h"
#include "store/envelope.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

namespace halvane::agent::testing {
namespace {

using namespace std::chrono_literals;

class AgentCommands : public ::testing::Test, public HarnessHolder {
 protected:
  AgentCommands() {
    harness.states.add(control, "AgentControlState");
    harness.states.add(broker, "InputBroker");
    harness.states.add(rdp_state, "AgentRdpState");
    recorder.attach(harness.events);
  }
  halvane::testing::CallAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return harness.call(name, std::move(args));
  }
  // A request as the route queues it, with the channel its answer arrives on.
  std::shared_ptr<control::AgentReplyChannel> pend(const std::string& id, const std::string& action) {
    auto channel = std::make_shared<control::AgentReplyChannel>(harness.runtime.executor(), 1);
    control->pending->value[id] =
        std::make_shared<control::PendingAgentRequest>(control::PendingAgentRequest{action, channel});
    return channel;
  }
  static std::optional<control::AgentReply> taken(control::AgentReplyChannel& channel) {
    std::optional<control::AgentReply> out;
    channel.try_receive([&](boost::system::error_code, control::AgentReply r) { out = std::move(r); });
    return out;
  }
  nlohmann::json keys_input() { return {{"kind", "keys"}, {"keys", {{{"scanCode", 30}, {"pressed", true}, {"extended", false}}}}}; }
  nlohmann::json mouse_input() { return {{"kind", "mouse"}, {"x", 10}, {"y", 20}, {"button", "left"}}; }
  // A session in the table whose operator has granted control.
  std::shared_ptr<rdp::BackgroundRdpSession> ready_session(const std::string& id) {
    auto record = rdp::make_background_session("AB:CD");
    record->connected = true;
    record->agent_ready = true;
    AgentRdpEntry entry;
    entry.session = record;
    rdp_state->sessions.value[id] = entry;
    return record;
  }
  halvane::testing::CallAnswer grant(const std::string& id, nlohmann::json input, bool fg_keyboard = false) {
    return call("grant_rdp_input", {{"requestId", id}, {"sessionId", "s1"}, {"frameId", "f1"}, {"input", std::move(input)},
                                    {"expectedForegroundKeyboard", fg_keyboard}});
  }

  halvane::testing::TempHome home;
  std::shared_ptr<control::AgentControlState> control = std::make_shared<control::AgentControlState>();
};

TEST_F(AgentCommands, SwitchingOffDrainsEveryPendingRequestAndRevokesInput) {
  ASSERT_TRUE(call("set_agent_control_enabled", {{"enabled", true}}).ok);
  ASSERT_TRUE(call("set_rdp_foreground_mouse_enabled", {{"enabled", true}}).ok);
  ASSERT_TRUE(call("set_rdp_foreground_keyboard_enabled", {{"enabled", true}}).ok);
  auto a = pend("a", "rdp.mouse");
  auto b = pend("b", "app.state");
  ASSERT_TRUE(grant("a", mouse_input()).ok);
  auto session = ready_session("rdp-ai-1");

  ASSERT_TRUE(call("set_agent_control_enabled", {{"enabled", false}}).ok);
  EXPECT_TRUE(control->pending->value.empty());
  for (auto* ch : {a.get(), b.get()}) {
    auto r = taken(*ch);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, std::optional<std::string>(kDisabledWhileRunningText));
  }
  EXPECT_EQ(recorder.count("agent-control-revoked"), 1u);
  auto expired = recorder.named("agent-control-expired");
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ((std::set<std::string>{expired[0].payload, expired[1].payload}), (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(broker->foreground_mouse_enabled);
  EXPECT_FALSE(broker->foreground_keyboard_enabled);
  EXPECT_TRUE(broker->grants.empty());
  EXPECT_FALSE(session->agent_ready);

  // Already off: still clears the permissions again.
  broker->foreground_mouse_enabled = true;
  const auto generation = broker->revocation_generation.load();
  ASSERT_TRUE(call("set_agent_control_enabled", {{"enabled", false}}).ok);
  EXPECT_FALSE(broker->foreground_mouse_enabled);
  EXPECT_GT(broker->revocation_generation.load(), generation);
}

TEST_F(AgentCommands, ResolveAnswersOnceWithTheErrorOrTheRedactedResult) {
  auto ch = pend("r1", "load_ssh_defaults");
  ASSERT_TRUE(call("resolve_agent_control_request", {{"requestId", "r1"}, {"result", {{"password", "p"}}}, {"error", ""}}).ok);
  auto r = taken(*ch);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, std::optional<std::string>(""));
  auto again = call("resolve_agent_control_request", {{"requestId", "r1"}});
  EXPECT_EQ(again.message(), kRequestGoneText);

  ch = pend("r2", "get_theme");
  ASSERT_TRUE(call("resolve_agent_control_request", {{"requestId", "r2"}}).ok);
  r = taken(*ch);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->error);
  EXPECT_TRUE(r->value.is_null());
}

TEST_F(AgentCommands, TheSessionTableLooksUpAndRevokesWithoutClosing) {
  // What a look-up finds: the record's address, or the failure.
  auto find = [&](std::string id) {
    auto task = [&, id]() -> boost::asio::awaitable<std::string> {
      auto r = co_await find_agent_rdp_session(*rdp_state, id);
      co_return r ? std::to_string(reinterpret_cast<std::uintptr_t>(r->get())) : r.error();
    };
    return boost::asio::co_spawn(harness.runtime.executor(), task, boost::asio::use_future).get();
  };
  boost::asio::co_spawn(harness.runtime.executor(), revoke_agent_rdp_readiness(*rdp_state), boost::asio::use_future)
      .get();  // an empty table
  auto record = ready_session("rdp-ai-x");
  EXPECT_EQ(find("rdp-ai-x"), std::to_string(reinterpret_cast<std::uintptr_t>(record.get())));
  EXPECT_EQ(find("rdp-ai-X"), kBackgroundSessionNotFound);
  ASSERT_TRUE(call("set_agent_control_locked", {{"locked", true}}).ok);
  EXPECT_FALSE(record->agent_ready);
  EXPECT_TRUE(record->connected) << "revoking readiness closes nothing";
  EXPECT_EQ(rdp_state->sessions.value.size(), 1u);
}

TEST(AgentReply, TheSizeLimitIsMeasuredBeforeRedaction) {
  // A JSON string dumps with its two quotes.
  auto exact = agent_reply_for("read_text_from_path", std::string(kAgentReplyLimit - 2, 'x'));
  EXPECT_FALSE(exact.error);
  auto over = agent_reply_for("read_text_from_path", std::string(kAgentReplyLimit - 1, 'x'));
  EXPECT_EQ(over.error, std::optional<std::string>(kReplyTooLargeText));

  auto keys = agent_reply_for("load_all_ai_keys", nlohmann::json::parse(R"({"openai":{"key":"sk"},"claude":"x"})"));
  EXPECT_EQ(keys.value, nlohmann::json::parse(R"({"openai":"[REDACTED]","claude":"[REDACTED]"})"));
  EXPECT_TRUE(agent_reply_for("load_all_ai_keys", nlohmann::json::array({1})).value.is_null());
}

TEST(Redaction, SecretLookingNamesAtAnyDepth) {
  for (const char* secret : {"api_key", "Api-Key", "X-Auth-Token", "sessionToken", "PWD", "access_key", "private_key",
                             "token", "password", "DB_PASSWD", "keyContent", "cookie", "client_secret", "Authorization"})
    EXPECT_TRUE(is_secret_key(secret)) << secret;
  for (const char* plain : {"tokens", "pw", "keyId", "tok", "accessKeyId", "user"}) EXPECT_FALSE(is_secret_key(plain)) << plain;
  auto out = redact_secrets(nlohmann::json::parse(R"({"list":[{"password":1},"password"],"ok":{"sessionToken":{"a":1},"n":{"pwd":[1]}}})"));
  EXPECT_EQ(out, nlohmann::json::parse(
                     R"({"list":[{"password":"[REDACTED]"},"password"],"ok":{"sessionToken":"[REDACTED]","n":{"pwd":"[REDACTED]"}}})"));
}

TEST_F(AgentCommands, TheApprovalCheckFollowsTheLock) {
  ASSERT_TRUE(call("set_agent_control_enabled", {{"enabled", true}}).ok);
  pend("k", "rdp.keys");
  EXPECT_TRUE(control::check_agent_request_approval(*control, "k", "rdp.keys").ok());
  ASSERT_TRUE(call("set_agent_control_locked", {{"locked", true}}).ok);
  EXPECT_EQ(control::check_agent_request_approval(*control, "k", "rdp.keys").error(), control::kAgentControlOffText);
  EXPECT_EQ(grant("k", keys_input()).message(), control::kAgentControlOffText);
  EXPECT_EQ(control->pending->value.size(), 1u) << "locking leaves waiting requests alone";
  ASSERT_TRUE(call("set_agent_control_locked", {{"locked", false}}).ok);
  EXPECT_TRUE(control::check_agent_request_approval(*control, "k", "rdp.keys").ok());
}

TEST_F(AgentCommands, InputPolicyAfterStartAndItsSwitches) {
  auto policy = call("get_rdp_input_policy");
  ASSERT_TRUE(policy.ok);
  EXPECT_EQ(policy.json(), nlohmann::json({{"foregroundMouseEnabled", false},
                                           {"foregroundKeyboardEnabled", false},
                                           {"backgroundEnabled", false},
                                           {"backgroundPersistent", true},
                                           {"persistent", false}}));
  EXPECT_EQ(call("set_rdp_foreground_mouse_enabled", {{"enabled", true}}).message(), "Enable MCP locally first");
  const auto generation = broker->revocation_generation.load();
  EXPECT_TRUE(call("set_rdp_foreground_mouse_enabled", {{"enabled", false}}).ok);
  EXPECT_GT(broker->revocation_generation.load(), generation);
  ASSERT_TRUE(call("set_agent_control_enabled", {{"enabled", true}}).ok);
  EXPECT_TRUE(call("set_rdp_foreground_keyboard_enabled", {{"enabled", true}}).ok);
  EXPECT_EQ(call("get_rdp_input_policy").json()["foregroundKeyboardEnabled"], true);
}

TEST_F(AgentCommands, BackgroundModeFollowsTheStoredFile) {
  ASSERT_TRUE(call("set_agent_control_enabled", {{"enabled", true}}).ok);
  ASSERT_TRUE(call("set_agent_control_locked", {{"locked", true}}).ok);
  EXPECT_EQ(call("set_rdp_background_enabled", {{"enabled", true}}).message(),
            "Enable MCP and unlock the app locally first");
  auto session = ready_session("rdp-ai-1");
  ASSERT_TRUE(call("set_rdp_background_enabled", {{"enabled", false}}).ok);
  EXPECT_FALSE(session->agent_ready);
  auto stored = [&] {
    auto path = rdp_background_policy_path();
    std::ifstream in(*path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plain = store::decrypt_store_data(bytes);
    EXPECT_TRUE(plain) << plain.error();
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
  };
  EXPECT_EQ(stored(), R"({"version":1,"backgroundEnabled":false})");
  ASSERT_TRUE(call("set_agent_control_locked", {{"locked", false}}).ok);
  ASSERT_TRUE(call("set_rdp_background_enabled", {{"enabled", true}}).ok);
  EXPECT_EQ(stored(), R"({"version":1,"backgroundEnabled":true})");
  EXPECT_TRUE(broker->background_enabled);
  EXPECT_TRUE(read_background_enabled([](std::span<const std::uint8_t> b) { return store::decrypt_store_data(b); }));
}

TEST_F(AgentCommands, BackgroundModeStaysWhenTheFileCannotBeWritten) {
  ASSERT_TRUE(call("set_agent_control_enabled", {{"enabled", true}}).ok);
  // A folder standing where the file goes.
  std::filesystem::create_directories(*rdp_background_policy_path() / "x");
  EXPECT_FALSE(call("set_rdp_background_enabled", {{"enabled", true}}).ok);
  EXPECT_FALSE(broker->background_enabled);
}

TEST_F(AgentCommands, GrantsCheckTheRequestAndThePermissions) {
  ASSERT_TRUE(call("set_agent_control_enabled", {{"enabled", true}}).ok);
  pend("m", "rdp.mouse");
  pend("k", "rdp.keys");
  EXPECT_EQ(grant("m", mouse_input()).message(),
            "INPUT_MODE_NOT_ALLOWED: enable foreground mouse locally; local cursor will be used");
  EXPECT_EQ(grant("m", keys_input()).message(), control::kApprovalExpiredText) << "keys for a mouse request";
  EXPECT_EQ(grant("gone", keys_input()).message(), control::kApprovalExpiredText);
  EXPECT_EQ(grant("k", keys_input(), true).message(), "INPUT_MODE_CHANGED: approve the selected provider again");
  auto keys = grant("k", keys_input(), false);
  ASSERT_TRUE(keys.ok) << keys.message();
  auto ticket = keys.json().get<std::string>();
  EXPECT_EQ(ticket.size(), 36u);
  ASSERT_EQ(broker->grants.count(ticket), 1u);
  EXPECT_FALSE(broker->grants[ticket]->foreground_keyboard);
  EXPECT_EQ(broker->grants[ticket]->request_id, "k");

  ASSERT_TRUE(call("set_rdp_foreground_mouse_enabled", {{"enabled", true}}).ok);
  EXPECT_TRUE(broker->grants.empty()) << "a permission change voids every grant";
  auto mouse = grant("m", mouse_input());
  ASSERT_TRUE(mouse.ok) << mouse.message();
  auto taken = rdp::take_input_grant(*broker, mouse.json().get<std::string>());
  ASSERT_TRUE(taken);
  ASSERT_TRUE(call("set_rdp_foreground_keyboard_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(rdp::check_input_grant(*broker, *taken).error(), rdp::kInputApprovalRevoked);

  for (const char* bad : {R"({"kind":"pen"})", R"({"kind":"mouse","x":1,"button":"left"})", R"({"kind":"keys"})",
                          R"({"x":1})", R"("keys")"}) {
    auto r = grant("m", nlohmann::json::parse(bad));
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_NE(r.message().find("invalid args `input` for command `grant_rdp_input`"), std::string::npos) << r.message();
  }
}

TEST_F(AgentCommands, GrantCapacityFreesAfterFifteenSeconds) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  broker->clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(*now)); };
  ASSERT_TRUE(call("set_agent_control_enabled", {{"enabled", true}}).ok);
  pend("k", "rdp.keys");
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(grant("k", keys_input()).ok) << i;
  EXPECT_EQ(grant("k", keys_input()).message(), "Input grant capacity exceeded");
  now->store(15);
  EXPECT_TRUE(grant("k", keys_input()).ok);
}

TEST(ActionCatalog, TheDocumentIsWhatTheCatalogueOffers) {
  const std::string& text = action_catalog_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["actions"].size(), 127u);
  ASSERT_EQ(doc["excluded"].size(), 50u);
  std::set<std::string> offered, excluded;
  int confirmation = 0, neither = 0, read_only = 0;
  for (const auto& a : doc["actions"]) {
    const auto name = a["name"].get<std::string>();
    EXPECT_TRUE(offered.insert(name).second) << name;
    EXPECT_NE(ipc::find_command(name), nullptr) << name;
    std::string words = name;
    std::replace(words.begin(), words.end(), '_', ' ');
    EXPECT_EQ(a["description"], a["category"].get<std::string>() + ": " + words);
    EXPECT_FALSE(a["confirmation"] && a["readOnly"]) << name;
    confirmation += a["confirmation"].get<bool>();
    read_only += a["readOnly"].get<bool>();
    neither += !a["confirmation"].get<bool>() && !a["readOnly"].get<bool>();
    const auto& schema = a["inputSchema"];
    EXPECT_EQ(schema["additionalProperties"], false);
    std::vector<std::string> props, types;
    for (auto& [k, v] : schema["properties"].items()) props.push_back(k);
    for (auto& [k, v] : a["argumentTypes"].items()) types.push_back(k);
    EXPECT_EQ(props, types) << name;
    for (const auto& r : schema["required"]) EXPECT_TRUE(schema["properties"].contains(r.get<std::string>())) << name;
    EXPECT_TRUE(is_catalog_action(name));
  }
  EXPECT_EQ(confirmation, 34);
  EXPECT_EQ(neither, 20);
  EXPECT_EQ(read_only, 73);
  for (const auto& e : doc["excluded"]) {
    const auto name = e["name"].get<std::string>();
    EXPECT_TRUE(excluded.insert(name).second) << name;
    EXPECT_EQ(offered.count(name), 0u) << name;
    EXPECT_FALSE(is_known_action(name)) << name;
  }
  const auto& keys = *std::find_if(doc["actions"].begin(), doc["actions"].end(),
                                   [](const auto& a) { return a["name"] == "load_all_ai_keys"; });
  EXPECT_TRUE(keys["readOnly"]);
  EXPECT_TRUE(keys["inputSchema"]["properties"].empty());
  const auto& upload = *std::find_if(doc["actions"].begin(), doc["actions"].end(),
                                     [](const auto& a) { return a["name"] == "sftp_upload"; });
  EXPECT_EQ(upload["description"], "sftp: sftp upload");
  EXPECT_FALSE(is_known_action("set_agent_control_enabled"));
  EXPECT_TRUE(is_known_action("rdp.agent.screenshot"));
}

}  // namespace
}  // namespace halvane::agent::testing
