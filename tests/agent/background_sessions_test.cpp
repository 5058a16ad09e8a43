// Agent background RDP sessions on the built-in client against our own RDP test server
// (TLS, any account): the gate, the argument checks, the pinned certificate, the
// session table's limits, the list and closing.

#include "agent/background_sessions.h"
#include "agent/control_commands.h"
#include "agent_fixture.h"
#include "peers/rdp_test_server/rdp_test_server.h"
#include "rdp/known_certs.h"
#include "rdp/rdp_client.h"
#include "support/process.h"

#include <gtest/gtest.h>


namespace halvane::agent::testing {
namespace {

class AgentRdpSessions : public ::testing::Test, public HarnessHolder {
 protected:
  AgentRdpSessions() {
    broker = std::make_shared<rdp::InputBroker>(true);
    harness.states.add(control, "AgentControlState");
    harness.states.add(broker, "InputBroker");
    harness.states.add(rdp_state, "AgentRdpState");
    recorder.attach(harness.events);
    control->enabled = true;
  }
  // Every session ends, and its thread is gone, before the harness's hub goes.
  void TearDown() override {
    for (auto& [id, entry] : rdp_state->sessions.value)
      if (entry.connection) rdp::shutdown_rdp_session(*entry.connection);
    rdp_state->sessions.value.clear();
    EXPECT_TRUE(rdp::wait_for_rdp_sessions(std::chrono::seconds(60)));
  }

  void pend(const std::string& id, const std::string& action) {
    auto w = control->pending->lock.try_write();
    ASSERT_TRUE(w);
    control->pending->value[id] = std::make_shared<control::PendingAgentRequest>(control::PendingAgentRequest{action});
  }
  std::string pin() {
    auto fp = rdp::certificate_sha256_hex_pem(server.certificate_pem());
    EXPECT_TRUE(fp);
    return fp ? fp.value() : std::string();
  }
  nlohmann::json connect_args(const std::string& request, const std::string& instance, const std::string& fingerprint) {
    return {{"requestId", request}, {"projectId", "p1"},  {"instanceId", instance},
            {"name", "win-" + instance}, {"host", "127.0.0.1"}, {"port", server.port()},
            {"username", "agent"}, {"password", "secret"}, {"certificateSha256", fingerprint}};
  }
  halvane::testing::CallAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return harness.call(name, std::move(args));
  }

  halvane::testing::RdpTestServer server;
  std::shared_ptr<control::AgentControlState> control = std::make_shared<control::AgentControlState>();
};

TEST_F(AgentRdpSessions, ThePinIsTheCertificatesDerDigest) {
  // The same digest as the operator would compute it by hand.
  auto r = halvane::testing::run_process({"/bin/sh", "-c", "openssl x509 -outform der | sha256sum"},
                                         server.certificate_pem());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string& out = r.out;
  ASSERT_GE(out.size(), 64u);
  EXPECT_EQ(out.substr(0, 64), pin());
}

TEST_F(AgentRdpSessions, TheGateAndTheArgumentsComeFirst) {
  auto r = call("rdp_agent_connect", connect_args("missing", "i1", pin()));
  EXPECT_EQ(r.message(), control::kApprovalExpiredText);
  pend("c1", "rdp.agent.connect");
  broker->background_enabled = false;
  EXPECT_EQ(call("rdp_agent_connect", connect_args("c1", "i1", pin())).message(), kBackgroundModeDisabledText);
  broker->background_enabled = true;

  auto spaces = connect_args("c1", "i1", pin());
  spaces["username"] = "   ";
  auto no_password = connect_args("c1", "i1", pin());
  no_password["password"] = "";
  for (const auto& args : {spaces, no_password, connect_args("c1", "i1", pin().substr(1)),
                           connect_args("c1", "i1", std::string(64, 'g'))})
    EXPECT_EQ(call("rdp_agent_connect", args).message(), kInvalidConnectArgumentsText) << args.dump();
  EXPECT_TRUE(rdp_state->sessions.value.empty());
}

TEST_F(AgentRdpSessions, ConnectListRevokeAndClose) {
  pend("c1", "rdp.agent.connect");
  auto r = call("rdp_agent_connect", connect_args("c1", "i1", pin()));
  ASSERT_TRUE(r.ok) << r.message();
  auto result = r.json();
  const auto session_id = result["sessionId"].get<std::string>();
  EXPECT_EQ(session_id.size(), 43u);
  EXPECT_EQ(session_id, "rdp-ai-" + result["connectionGeneration"].get<std::string>());
  EXPECT_EQ(result["mode"], "ai-background");
  EXPECT_EQ(result["provider"], "rdpProtocol");
  EXPECT_EQ(result["operatorReady"], false);

  // One active session per target.
  EXPECT_EQ(call("rdp_agent_connect", connect_args("c1", "i1", pin())).message(), kSessionExistsText);

  auto list = call("rdp_agent_sessions").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["connectionState"], "connected");
  EXPECT_EQ(list[0]["instanceName"], "win-i1");
  EXPECT_EQ(list[0]["connectedPort"], server.port());
  EXPECT_EQ(list[0]["rdpEngine"].get<std::string>().size(), 13u);
  EXPECT_TRUE(list[0]["error"].is_null());
  EXPECT_EQ(list[0].count("password"), 0u);

  ASSERT_TRUE(call("set_agent_control_locked", {{"locked", true}}).ok);
  list = call("rdp_agent_sessions").json();
  EXPECT_EQ(list[0]["connectionState"], "connected") << "revoking readiness closes nothing";
  EXPECT_EQ(list[0]["operatorReady"], false);
  EXPECT_EQ(list[0]["leaseSecondsRemaining"], 0);

  EXPECT_TRUE(call("rdp_agent_close", {{"sessionId", session_id}}).ok);
  EXPECT_TRUE(call("rdp_agent_sessions").json().empty());
  EXPECT_TRUE(call("rdp_agent_close", {{"sessionId", "rdp-ai-unknown"}}).ok);
}

TEST_F(AgentRdpSessions, AnUpperCasePinSendsNoCredentialsAndLeavesAClosedEntry) {
  pend("c1", "rdp.agent.connect");
  std::string upper = pin();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = call("rdp_agent_connect", connect_args("c1", "i1", upper));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.message().rfind("BACKGROUND_CONNECT_FAILED: CERTIFICATE_CHANGED: no credentials sent; sessionId=rdp-ai-", 0), 0u)
      << r.message();
  auto list = call("rdp_agent_sessions").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["connectionState"], "closed");
  EXPECT_EQ(list[0]["error"], "CERTIFICATE_CHANGED: no credentials sent");
  // The failed entry is not active: the same target may connect again.
  auto again = call("rdp_agent_connect", connect_args("c1", "i1", pin()));
  EXPECT_TRUE(again.ok) << again.message();
}

TEST_F(AgentRdpSessions, TheJournalAndTheActiveLimit) {
  // Closed entries count against the journal only.
  for (int i = 0; i < 16; ++i) {
    AgentRdpEntry e;
    e.project_id = "p";
    e.instance_id = "old" + std::to_string(i);
    e.error = "failed";
    e.session = rdp::make_background_session(pin());
    rdp::mark_background_closed(*e.session);
    rdp_state->sessions.value["rdp-ai-old" + std::to_string(i)] = std::move(e);
  }
  pend("c1", "rdp.agent.connect");
  EXPECT_EQ(call("rdp_agent_connect", connect_args("c1", "i1", pin())).message(), kJournalFullText);
  rdp_state->sessions.value.clear();
  for (int i = 0; i < 4; ++i) {
    AgentRdpEntry e;
    e.instance_id = "busy" + std::to_string(i);
    e.session = rdp::make_background_session(pin());  // still connecting
    rdp_state->sessions.value["rdp-ai-busy" + std::to_string(i)] = std::move(e);
  }
  EXPECT_EQ(call("rdp_agent_connect", connect_args("c1", "i1", pin())).message(), kSessionLimitText);
  EXPECT_EQ(call("rdp_agent_sessions").json()[0]["connectionState"], "connecting");
}

}  // namespace
}  // namespace halvane::agent::testing
