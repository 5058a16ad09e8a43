// The connector against gateways that misbehave on purpose: frames nested deep enough
// to exhaust the stack of whoever copies them, frames past the message limit, a peer
// that takes the TCP connection and never upgrades it, and a job route that answers the
// long poll at once.

#include "connector_fixture.h"
#include "core/log.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace halvane::connector {
namespace {

using nlohmann::json;
using peers::FakeGateway;
using peers::GatewayHttpAnswer;

class HostileGateway : public ConnectorFixture {
 protected:
  std::shared_ptr<halvane::testing::LogLines> lines = std::make_shared<halvane::testing::LogLines>();
  HostileGateway() {
    log::reset_for_tests();
    log::install_sink(lines);
  }
  ~HostileGateway() override {
    commands.call("connector_stop");
    log::reset_for_tests();
  }
  std::optional<json> reply_to(const FakeGateway& gw, const std::string& id) {
    return received(gw, [&](const json& f) { return f.value("type", "") == "res" && f.value("id", "") == id; });
  }
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Copying or printing a value nested 200,000 deep overflows the stack; the frame is
// refused before anything is built, and the node keeps serving the gateway.
TEST_F(HostileGateway, DeeplyNestedFramesAreRefusedAndTheNodeGoesOn) {
  FakeGateway gw;
  ASSERT_TRUE(commands.call("connector_start", {{"config", config_for(gw)}}).ok);
  ASSERT_TRUE(wait_status("connected"));
  const std::string deep = nested(200'000);
  struct Case {
    const char* where;
    std::string frame;
  } cases[] = {
      {"params", R"({"type":"req","id":"d1","method":"ping","params":)" + deep + "}"},
      {"payload", R"({"type":"event","event":"node.invoke.request","payload":)" + deep + "}"},
      {"error", R"({"type":"res","id":"d3","ok":false,"error":)" + deep + "}"},
      {"id", R"({"type":"req","id":)" + deep + R"(,"method":"ping"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    gw.send_text_to_nodes(c.frame);
    const std::string ping = "after-" + std::to_string(++n);
    gw.send_to_nodes({{"type", "req"}, {"id", ping}, {"method", "ping"}});
    auto answer = reply_to(gw, ping);
    ASSERT_TRUE(answer) << "the node stopped answering";
    EXPECT_EQ((*answer)["ok"], true);
  }
  std::size_t refused = 0;
  for (const auto& l : lines->all())
    if (l.find("[connector] invalid frame:") != std::string::npos && l.find("nesting deeper than 128") != std::string::npos)
      ++refused;
  EXPECT_EQ(refused, std::size(cases));
  EXPECT_EQ(status()["status"], "connected");
  EXPECT_EQ(gw.connection_count(), 1u);
}

// A frame past the message limit ends that connection (the reader never holds it) and
// the connector connects again.
TEST_F(HostileGateway, AFramePastTheMessageLimitEndsOnlyThatConnection) {
  FakeGateway gw;
  timings->lifecycle.loop.time_divisor = 50;
  ASSERT_TRUE(commands.call("connector_start", {{"config", config_for(gw)}}).ok);
  ASSERT_TRUE(wait_status("connected"));
  gw.send_text_to_nodes(R"({"type":"event","event":"x","payload":")" + std::string(kWsMessageMax, 'a') + "\"}");
  ASSERT_TRUE(halvane::testing::eventually([&] { return gw.connection_count() >= 2; }));
  EXPECT_TRUE(wait_status("connected"));
  bool reported = false;
  for (const auto& e : events.named("connector-status"))
    reported = reported || e.payload["message"].get<std::string>().find("WebSocket error") != std::string::npos;
  EXPECT_TRUE(reported);
}

// A TCP peer that accepts connections and never answers the upgrade; it counts the
// connections the client has closed.
class SilentTcpPeer {
 public:
  SilentTcpPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentTcpPeer() {
    done_ = true;
    thread_.join();
    ::close(listen_fd_);
    for (int fd : accepted_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const {
    std::lock_guard g(m_);
    return accepted_.size();
  }
  std::size_t closed_by_client() const {
    std::lock_guard g(m_);
    return closed_;
  }

 private:
  void run() {
    char scratch[4096];
    std::vector<bool> ended;
    while (!done_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      {
        std::lock_guard g(m_);
        for (int fd : accepted_) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::lock_guard g(m_);
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          accepted_.push_back(fd);
          ended.push_back(false);
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (ended[i - 1] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // The upgrade request is read and ignored; an end of stream is the client's close.
        if (::recv(fds[i].fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
          ended[i - 1] = true;
          ++closed_;
          ::shutdown(fds[i].fd, SHUT_RDWR);
        }
      }
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  mutable std::mutex m_;
  std::vector<int> accepted_;
  std::size_t closed_ = 0;
  std::thread thread_;
};

TEST_F(HostileGateway, AGatewayThatNeverUpgradesFailsTheOpenWithinItsDeadline) {
  SilentTcpPeer peer;
  timings->lifecycle.loop.session.open_timeout = std::chrono::milliseconds(1'500);
  json config = {{"gatewayUrl", "ws://127.0.0.1:" + std::to_string(peer.port())},
                 {"authToken", "t"},
                 {"deviceId", "d"},
                 {"selfExePath", ""}};
  ASSERT_TRUE(commands.call("connector_start", {{"config", config}}).ok);
  ASSERT_TRUE(halvane::testing::eventually([&] { return peer.accepted() == 1; }));
  const auto accepted_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(halvane::testing::eventually([&] {
    for (const auto& e : events.named("connector-status"))
      if (e.payload["status"] == "reconnecting" &&
          e.payload["message"].get<std::string>().find("WebSocket connect failed: connection timed out") !=
              std::string::npos)
        return true;
    return false;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - accepted_at, std::chrono::seconds(15));
  ASSERT_TRUE(commands.call("connector_stop").ok);

  // Each stop abandons an open that is still waiting; none of them stays open.
  for (int i = 0; i < 3; ++i) {
    const std::size_t before = peer.accepted();
    ASSERT_TRUE(commands.call("connector_start", {{"config", config}}).ok);
    ASSERT_TRUE(halvane::testing::eventually([&] { return peer.accepted() > before; }));
    ASSERT_TRUE(commands.call("connector_stop").ok);
  }
  EXPECT_TRUE(halvane::testing::eventually([&] { return peer.closed_by_client() == peer.accepted(); }))
      << peer.closed_by_client() << " of " << peer.accepted() << " connections closed";
}

// A gateway that answers every long poll at once with no job gets polls at a bounded
// rate, not a busy loop.
TEST_F(HostileGateway, InstantEmptyPollsArePaced) {
  FakeGateway gw;
  gw.set_http_answer("/vyr-ssh-bridge/pull", GatewayHttpAnswer{200, R"({"job":null})"});
  const auto interval = std::chrono::milliseconds(200);
  timings->lifecycle.loop.session.worker.empty_pull_interval = interval;
  ASSERT_TRUE(commands.call("connector_start", {{"config", config_for(gw)}}).ok);
  ASSERT_TRUE(halvane::testing::eventually([&] { return !gw.http_requests("/vyr-ssh-bridge/pull").empty(); }));
  const auto started = std::chrono::steady_clock::now();
  const std::size_t first = gw.http_requests("/vyr-ssh-bridge/pull").size();
  // The rate is what is measured, so the window is a fixed time.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::size_t polls = gw.http_requests("/vyr-ssh-bridge/pull").size() - first;
  const auto window = std::chrono::steady_clock::now() - started;
  const auto most = static_cast<std::size_t>(window / interval) + 1;
  EXPECT_LE(polls, most) << polls << " polls in " << std::chrono::duration_cast<std::chrono::milliseconds>(window).count()
                         << " ms";
  EXPECT_GE(polls, 1u) << "the worker stopped polling";
  EXPECT_EQ(status()["status"], "connected");
}

}  // namespace
}  // namespace halvane::connector
