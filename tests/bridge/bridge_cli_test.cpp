/*
 * Runs the built executable as a child process with bridge-cli and checks its exit code and the
 * line it prints. The test process plays the other side: it either serves a real bridge on a
 * loopback port and publishes the credential file, or writes that file itself and listens as
 * something that is not the bridge. The child finds port and token through that file, whose path
 * it inherits in the environment, so the listener has to be up before the file is written.
 */
#include "bridge/bridge_cli.h"
#include "bridge/session_registry.h"

#include "bridge/bridge_fixture.h"
#include "core/text.h"
#include "support/process.h"
#include "support/run_on.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace halvane::bridge {
namespace {

using ::halvane::testing::ProcessResult;
using ::halvane::testing::run_process;

ProcessResult cli(std::vector<std::string> args) {
  args.insert(args.begin(), {HALVANE_EXE, "bridge-cli"});
  return run_process(args);
}

// Returns a marked copy of the output instead of throwing when it is not JSON or has no error
// member, so that a failed comparison shows what was printed.
std::string error_of(const ProcessResult& r) {
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("error")) return "<not an error line: " + r.out + ">";
  return doc["error"];
}

class BridgeCli : public ::testing::Test, public testing::BridgeServerFixture {
 protected:
  void SetUp() override { ::unsetenv(kBridgeTokenEnv); }
};

TEST_F(BridgeCli, UsageAndArgumentErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, kCliUsageText},
      {{"Sessions"},
       "Unknown command: Sessions. Use sessions, exec, multi-exec, file-discover, file-glob, file-grep, or file-read."},
      {{"exec", "web1"}, "Usage: bridge-cli exec <target> <command>"},
      {{"multi-exec"}, "Usage: bridge-cli multi-exec '<json>'"},
      {{"file-discover"}, "Usage: bridge-cli file-discover <target>"},
      {{"file-glob"}, "Usage: bridge-cli file-glob '<json>'"},
      {{"file-grep"}, "Usage: bridge-cli file-grep '<json>'"},
      {{"file-read"}, "Usage: bridge-cli file-read '<json>'"},
      // Bytes that are not UTF-8 cannot go into a JSON body: an error, not a crash.
      {{"exec", "web1", "echo \xff\xfe"}, "Argument 3 is not valid UTF-8"},
      {{"exec", "w\xc3", "uptime"}, "Argument 2 is not valid UTF-8"},
  };
  // No credential is published here, so a command line that got past the argument checks would
  // report the missing credential file instead. Argument numbers start at the command: after exec
  // and web1, the command text is argument 3.
  for (const auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  auto bad = cli({"multi-exec", "{bad"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(error_of(bad).rfind("Invalid JSON: ", 0), 0u) << bad.out;
}

TEST_F(BridgeCli, WithoutTheAppItSaysSoAndSendsNoToken) {
  auto r = cli({"sessions"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(error_of(r), kAuthFileUnavailableText);
  ::setenv(kBridgeTokenFileEnv, "relative/path", 1);
  EXPECT_EQ(error_of(cli({"sessions"})), kAuthPathUnavailableText);
}

TEST_F(BridgeCli, TalksToTheRunningBridge) {
  // Serving sets the bound port that publishing writes into the file, so the order matters.
  serve();
  ASSERT_TRUE(publish_bridge_credential());
  OpenClawBridgeSessionMeta meta;
  meta.session_id = "s1";
  meta.tab_id = "t1";
  meta.instance_name = "web \"1\"";
  meta.host = "web1.prod";
  meta.connected_host = "10.0.0.5";
  meta.connected_port = 22;
  meta.user = "ops";
  meta.protocol = "ssh";
  state->sessions->value["s1"] = meta;

  auto listed = cli({"sessions", "extra", "words"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  // The child must print exactly what the same function yields in this process; the quotes in the
  // instance name make escaping part of the comparison.
  std::string expected = ::halvane::testing::run_on(rt, bridge_sessions_json(*state));
  EXPECT_EQ(listed.out, expected + "\n");

  auto exec = cli({"exec", "web1", "ls", "-la", "/tmp"});
  EXPECT_EQ(exec.exit_code, 1);
  // The session has no live connection here: the route answers the core's failure.
  EXPECT_EQ(error_of(exec).rfind("Bridge returned 502: all exec methods failed", 0), 0u) << error_of(exec);

  control->locked = true;
  EXPECT_EQ(error_of(cli({"sessions"})), "Bridge returned 423: Halvane is locked");
}

TEST_F(BridgeCli, ShippedRouterAnswers404OnTerminalRoutes) {
  serve(build_bridge_router(context, RouterOptions{.terminal_routes = false}));
  ASSERT_TRUE(publish_bridge_credential());
  auto r = cli({"sessions"});
  EXPECT_EQ(r.exit_code, 1);
  // A failed proof would have given the unverified text, so the listener was accepted first and
  // the route then answered with an empty body.
  EXPECT_EQ(error_of(r), "Bridge returned 404: ");
}

// A listener on the credential file's port that is not the bridge. It records whether
// any request ever carried an Authorization header.
class RogueListener {
 public:
  enum class Mode { NotFound, OtherKey, SlowBody };
  explicit RogueListener(Mode mode) : mode_(mode) {
    // Fills in port, which tests read as soon as the constructor returns; the thread starts last
    // because it uses the descriptor.
    fd_ = testing::listen_loopback(port);
    thread_ = std::thread([this] { run(); });
  }
  ~RogueListener() {
    // The shutdown wakes the poll in the thread. The descriptor is closed only after the join, or
    // its number could be reused while the thread still polls it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port = 0;
  std::atomic<bool> saw_authorization{false};
  std::atomic<int> requests{0};

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head = testing::read_request_head(c, std::chrono::seconds(5));
      ++requests;
      if (core::ascii_lower(head).find("authorization:") != std::string::npos) saw_authorization = true;
      std::string challenge;
      auto at = core::ascii_lower(head).find("x-halvane-challenge:");
      if (at != std::string::npos) {
        auto start = head.find_first_not_of(' ', at + 20);
        // 20 is the length of the header name with its colon. Offsets found in the lowercased copy
        // are applied to head, so that the value keeps its case.
        challenge = head.substr(start, head.find("\r\n", start) - start);
      }
      std::string reply;
      switch (mode_) {
        case Mode::NotFound: reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"; break;
        case Mode::OtherKey: {
          // Port and challenge are right and only the key differs, so nothing but the digest gives
          // this reply away.
          std::string body = "{\"port\":" + std::to_string(port) + ",\"proof\":\"" +
                             compute_bridge_proof("some-other-key", port, challenge) + "\"}";
          reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
          break;
        }
        // Announces 100 bytes and sends 9, which leaves the client waiting for the rest.
        case Mode::SlowBody: reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"proof\":"; break;
      }
      testing::send_all(c, reply);
      if (mode_ == Mode::SlowBody) {
        // Never finishes the body; waits for the client to give up.
        testing::read_until_close(c, std::chrono::seconds(30));
      }
      ::close(c);
    }
  }
  Mode mode_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second Test base
// beside the one from BridgeCli.
class RogueCases : public BridgeCli, public ::testing::WithParamInterface<RogueListener::Mode> {};

TEST_P(RogueCases, TheTokenNeverReachesAListenerThatCannotProveItself) {
  RogueListener rogue(GetParam());
  auto path = *bridge_credential_path().value;
  // Folder and file get private modes so that the reader accepts them and the failure comes from
  // the missing proof.
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  ::halvane::testing::write_file(path, bridge_credential_json("the-users-real-token-0123456789abcdef", rogue.port));
  ::chmod(path.c_str(), 0600);
  auto r = cli({"exec", "web1", "id"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(error_of(r), kBridgeUnverifiedText);
  // One request means that the client stopped after the challenge and neither retried nor sent the
  // command.
  EXPECT_EQ(rogue.requests.load(), 1);
  EXPECT_FALSE(rogue.saw_authorization.load());
}

INSTANTIATE_TEST_SUITE_P(Listeners, RogueCases,
                         ::testing::Values(RogueListener::Mode::NotFound, RogueListener::Mode::OtherKey,
                                           RogueListener::Mode::SlowBody),
                         [](const auto& info) {
                           switch (info.param) {
                             case RogueListener::Mode::NotFound: return std::string("NotFound");
                             case RogueListener::Mode::OtherKey: return std::string("OtherKey");
                             case RogueListener::Mode::SlowBody: return std::string("SlowBody");
                           }
                           return std::string("Unknown");
                         });

TEST_F(BridgeCli, PlantedCredentialFileIsNotBelieved) {
  RogueListener rogue(RogueListener::Mode::OtherKey);
  auto path = *bridge_credential_path().value;
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  ::halvane::testing::write_file(path, bridge_credential_json("x", rogue.port));
  ::chmod(path.c_str(), 0666);  // anyone could have written it
  auto r = cli({"sessions"});
  EXPECT_EQ(error_of(r), kAuthFileUnavailableText);
  // The file is refused for its mode before a connection is made, with the same message as for a
  // missing file.
  EXPECT_EQ(rogue.requests.load(), 0);
}

}  // namespace
}  // namespace halvane::bridge
