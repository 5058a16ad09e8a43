// Direct connections against real OpenSSH servers on loopback: every login path and
// every failure text of the transport step, the stage lines, keep-alives, disconnect.

#include "peers/sshd/named_process.h"
#include "platform/process_snapshot.h"
#include "ssh/gateway_agent.h"
#include "ssh_fixture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <thread>

namespace halvane::ssh {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::SshdPeer;

class Connect : public testing::SshTest {};

// Runs every combination of credentials against one server and checks the result or the start of
// the error text. Cases that log in are disconnected before the next one begins.
TEST_F(Connect, LoginsTakeTheKeyElseThePasswordWithoutFallingBack) {
  SshdPeer server;
  const auto& t1 = (*users)[0];
  const auto& t2 = (*users)[1];
  struct Case {
    const char* name;
    Credentials credentials;
    const char* error;  // nullptr: logs in; else the failure text starts with it
  };
  // The credentials are user name, password, private key and passphrase, in that order. An unset
  // field differs from an empty one: an empty password is a real attempt, and an empty key is
  // parsed and fails, even with a valid password beside it.
  const std::vector<Case> cases = {
      {"password", {t1.name, t1.password, std::nullopt, std::nullopt}, nullptr},
      {"empty password is sent and refused", {t1.name, std::string(), std::nullopt, std::nullopt},
       "Authentication failed"},
      {"ed25519 key", {t1.name, std::nullopt, t1.private_key, std::nullopt}, nullptr},
      {"encrypted key with its passphrase", {t1.name, std::nullopt, t1.encrypted_private_key, t1.passphrase}, nullptr},
      {"RSA PEM key", {t1.name, std::nullopt, t1.rsa_pem_private_key, std::nullopt}, nullptr},
      {"wrong password", {t1.name, std::string("wrong"), std::nullopt, std::nullopt}, "Authentication failed"},
      {"another user's key", {t1.name, std::nullopt, t2.private_key, std::nullopt}, "Authentication failed"},
      // The key is tried alone: the right password next to a refused key is never sent.
      {"refused key beside the right password", {t1.name, t1.password, t2.private_key, std::nullopt},
       "Authentication failed"},
      {"present but empty key text", {t1.name, t1.password, std::string(), std::nullopt},
       "Failed to parse private key: "},
      {"encrypted key without a passphrase", {t1.name, std::nullopt, t1.encrypted_private_key, std::nullopt},
       "Failed to parse private key: The key is encrypted"},
      {"no credentials at all", {t1.name, std::nullopt, std::nullopt, std::nullopt},
       "No authentication method provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = connect("s-login", target(server.port(), c.credentials));
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->connected);
      EXPECT_EQ(r->session_id, "s-login");
      EXPECT_TRUE(r->handle);
      // A direct connection has neither a single jump handle nor a list of them.
      EXPECT_FALSE(r->jump_handle);
      EXPECT_TRUE(r->jump_handles.empty());
      testing::run_disconnect(runtime, *r);
    } else {
      ASSERT_FALSE(r.ok());
      // Only the beginning is compared, because some messages continue with details from the key
      // parser.
      EXPECT_THAT(r.error(), StartsWith(c.error));
    }
  }
  // No password or key text ever reaches the log.
  for (const auto& line : logs->all()) {
    // Checked after the loop, so the log covers the successful logins as well as the failures. The
    // words searched for next stand in the header line of PEM and OpenSSH key files.
    EXPECT_THAT(line, ::testing::Not(HasSubstr(t1.password)));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST_F(Connect, AConnectWithoutCredentialsStillHandshakesFirst) {
  SshdPeer server;
  // Only the user name is given; password, key and passphrase stay unset.
  auto r = connect("s-none", target(server.port(), Credentials{(*users)[0].name}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No authentication method provided");
  const std::string target_field = fmt::format("target=127.0.0.1:{}", server.port());
  // The expected text stops at the agent field because its value depends on what is running on the
  // machine. The elapsed times below are left open for the same reason.
  EXPECT_TRUE(logs->has("[ssh_transport] stage=tcp_start role=target " + target_field + " vyr_gate_agent="));
  EXPECT_TRUE(logs->has("[ssh_transport] stage=tcp_ready role=target elapsed_ms="));
  // This line shows the order: the missing credentials are reported only after the handshake has
  // completed.
  EXPECT_TRUE(logs->has("[ssh_transport] stage=handshake_ready role=target elapsed_ms="));
}

TEST_F(Connect, TcpFailuresNameTheStage) {
  testing::ClosedPort closed;
  auto refused = connect("s-tcp", target(closed.port(), password_of((*users)[0])));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "SSH TCP connection failed (before authentication/PTY): Connection refused");
  EXPECT_TRUE(logs->has("[ssh_transport] stage=tcp_failed role=target elapsed_ms="));
  // 111 is the Linux error number for a refused connection, matching the text above.
  EXPECT_TRUE(logs->has("os_error=Some(111)"));

  // The top-level domain .invalid is reserved and never resolves, so this fails in name lookup
  // before any connection attempt.
  auto unknown = connect("s-tcp", target(22, password_of((*users)[0]), "no-such-host.invalid"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error(), StartsWith("SSH TCP connection failed (before authentication/PTY): "));
  // A resolver without a reachable name server may also outlast the deadline.
  if (unknown.error().find("TCP establishment exceeded") == std::string::npos) {
    // A failed lookup has no operating-system error number, unlike the refusal above.
    EXPECT_TRUE(logs->has("os_error=None"));
  }
}

TEST_F(Connect, TcpDeadlineAndTheRestartHintWhenTheGatewayAgentStartedAfterUs) {
  testing::BlackHole hole;
  // Only the TCP limit is shortened; the others keep their defaults. The same value reappears in
  // the error text.
  const TransportLimits limits{.tcp = std::chrono::milliseconds(800)};
  auto plain = connect("s-hole", target(hole.port(), password_of((*users)[0])), limits);
  ASSERT_FALSE(plain.ok());
  // Compared in full, so a hint appended here would fail the test: without a later-started agent
  // the message ends at the deadline.
  EXPECT_EQ(plain.error(), "SSH TCP connection failed (before authentication/PTY): TCP establishment exceeded 800 ms");
  EXPECT_TRUE(logs->has("[ssh_transport] stage=tcp_timeout role=target elapsed_ms="));

  auto own = platform::own_start_ticks();
  ASSERT_TRUE(own) << own.error();
  // Start times are compared in clock ticks. An agent started in the same tick as this process
  // could not be recognised as the later one.
  testing::wait_past_tick(*own);
  // A process with the agent's executable name, kept alive by this object until the test ends, so
  // it is running during the second connect.
  testing::NamedProcess agent{std::string(kGatewayAgentExecutable)};
  auto hinted = connect("s-hole", target(hole.port(), password_of((*users)[0])), limits);
  ASSERT_FALSE(hinted.ok());
  EXPECT_EQ(hinted.error(), "SSH TCP connection failed (before authentication/PTY): TCP establishment exceeded 800 ms\n" +
                                std::string(kGatewayAgentRestartHint));
  EXPECT_TRUE(logs->has(" vyr_gate_agent=AfterApp"));
}

TEST_F(Connect, AServerThatNeverSpeaksHitsTheHandshakeDeadline) {
  testing::SilentListener silent;
  // Shortens only the handshake limit. The TCP connection succeeds at once, so the 800 ms are
  // spent waiting for the server's first words.
  const TransportLimits limits{.handshake = std::chrono::milliseconds(800)};
  auto r = connect("s-silent", target(silent.port(), password_of((*users)[0])), limits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SSH handshake timed out after 800 ms (TCP established, before authentication/PTY)");
  // Together with the next line this places the failure: the TCP stage was completed and the
  // handshake ran out of time.
  EXPECT_TRUE(logs->has("[ssh_transport] stage=tcp_ready role=target"));
  EXPECT_TRUE(logs->has("[ssh_transport] stage=handshake_timeout role=target elapsed_ms="));
}

TEST_F(Connect, KeepAlivesKeepAnIdleConnectionAndDisconnectTellsTheServer) {
  SshdPeer server;
  const Credentials wrong{(*users)[1].name, std::string("wrong"), std::nullopt, std::nullopt};
  // A first connect brings up the runtime's reactor (its own descriptors), then count.
  EXPECT_FALSE(connect("s-idle", target(server.port(), wrong)).ok());
  // Counted after the failed login, so descriptors the runtime opens once and keeps are part of
  // the baseline and not taken for a leak.
  const std::size_t descriptors = testing::open_descriptors();
  auto t = target(server.port(), key_of((*users)[0]));
  t.keepalive_seconds = 2;
  auto r = connect("s-idle", t);
  ASSERT_TRUE(r.ok()) << r.error();
  // Three and a half intervals with nothing to do: the server answers every
  // keep-alive, so the three-unanswered rule must not close it.
  std::this_thread::sleep_for(std::chrono::milliseconds(7000));
  EXPECT_FALSE(r->handle->core()->closed()) << r->handle->core()->close_reason();

  testing::run_disconnect(runtime, *r);
  EXPECT_FALSE(r->connected);
  // Disconnecting clears the connected flag but leaves the handle in the result, so its core can
  // still be examined.
  EXPECT_TRUE(r->handle->core()->closed());
  // The server logs the message in its own time, so the log is polled; the check after the loop
  // prints the whole log if the message never came.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.log_text().find(":11: User disconnect") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(server.log_text(), HasSubstr(":11: User disconnect"));
  // A second disconnect does nothing.
  testing::run_disconnect(runtime, *r);
  EXPECT_FALSE(r->connected);
  // Nothing of the connection stays open; a failed connect leaves nothing either.
  r = core::err("released");
  // The result was overwritten above, which drops its handle. A further failed login then brings
  // the process to the state in which the baseline was counted.
  EXPECT_FALSE(connect("s-idle", target(server.port(), wrong)).ok());
  EXPECT_TRUE(testing::descriptors_back_to(descriptors)) << testing::open_descriptors() << " open, " << descriptors
                                                          << " before";
}

}  // namespace
}  // namespace halvane::ssh
