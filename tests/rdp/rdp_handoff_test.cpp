// A server that answers the security negotiation with a failure while another thread
// of the process keeps opening descriptors: the client's retry must not write its
// connection request into any of them.

#include "rdp_fixture.h"

#include "peers/rdp_test_server/rdp_test_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;

// Keeps taking the lowest free descriptor numbers with local socket pairs, holding a
// few at a time, and notes any byte that arrives on one: nothing in this process
// writes to them, so a byte there came from a write meant for another descriptor.
class DescriptorTaker {
 public:
  DescriptorTaker() : thread_([this] { run(); }) {}
  ~DescriptorTaker() {
    stop_ = true;
    thread_.join();
  }
  std::size_t stray_bytes() const { return stray_.load(); }

 private:
  void run() {
    std::deque<std::pair<int, int>> held;
    auto drain = [&](int fd) {
      char buf[512];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) stray_ += std::size_t(n);
    };
    while (!stop_) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) held.emplace_back(pair[0], pair[1]);
      for (const auto& [a, b] : held) {
        drain(a);
        drain(b);
      }
      if (held.size() > 8) {
        ::close(held.front().first);
        ::close(held.front().second);
        held.pop_front();
      }
    }
    for (const auto& [a, b] : held) {
      drain(a);
      drain(b);
      ::close(a);
      ::close(b);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> stray_{0};
  std::thread thread_;
};

TEST_F(RdpTest, ANegotiationFailureNeverSendsTheRetryToAnotherThreadsDescriptor) {
  RdpTestServerOptions options;
  options.standard_security_only = true;
  RdpTestServer server(options);
  std::size_t stray = 0;
  {
    DescriptorTaker taker;
    for (int attempt = 0; attempt < 20; ++attempt) {
      rdp::RdpConnectParams params;
      params.session_id = "n" + std::to_string(attempt);
      params.host = "127.0.0.1";
      params.port = server.port();
      params.username = "tester";
      params.password = core::Wiped<std::string>(std::string("any"));
      params.connect_limit = 20s;
      auto result = run_on(harness.runtime, rdp::connect_rdp_session(app(), params));
      ASSERT_FALSE(result) << "a server without TLS is refused";
      EXPECT_EQ(result.error(),
                "RDP negotiation failed: the server refused TLS and network level authentication "
                "(SSL_NOT_ALLOWED_BY_SERVER)");
    }
    stray = taker.stray_bytes();
  }
  EXPECT_EQ(stray, 0u) << "a connection request went to a descriptor the session did not own";
  EXPECT_TRUE(rdp::wait_for_rdp_sessions(20s));
}

}  // namespace
}  // namespace halvane::testing
