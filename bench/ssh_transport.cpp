// SSH connects and a jump chain's throughput against OpenSSH's own client, side by
// side on the same real sshd peers (tests/peers/sshd; needs root and openssh-server).
//
// Connect: ours is connect_via_jump_chain (TCP, handshake, server-key check, login at
// every hop) and the disconnect; OpenSSH's is `ssh -J ... target true`, which also opens
// a session and runs a command, so its figure includes a little more work.
// Throughput: 200 MB into a direct-tcpip channel opened on the target of a two-hop
// chain, to a local sink; OpenSSH's is `ssh -J h1,h2 -W sink target` fed the same
// bytes, less the time the same command takes with nothing to send (its connect).
// Medians of interleaved runs; the ratios are ours over OpenSSH's (below 1:
// faster).

#include "core/runtime.h"
#include "process_timing.h"
#include "peers/sshd/sshd_peer.h"
#include "ssh/host_keys.h"
#include "ssh/jump_chain.h"
#include "support/temp_home.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halvane;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

using bench::median;
using bench::run;
using bench::run_to_end;
using bench::seconds_since;

// Counts what arrives on one connection at a time.
class Sink {
 public:
  // Binds a listener to a loopback port picked by the kernel, then starts the one thread that
  // reads from it. The thread starts last, once the descriptor and port are set and the counters
  // are initialised, because it uses them at once.
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The zeroed address asked for port 0, so the real port is known only by reading it back after
    // the bind.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor's shutdown makes the blocked accept fail, which is how this thread ends.
        if (c < 0) return;
        std::vector<char> buf(1 << 18);
        for (;;) {
          ssize_t n = ::read(c, buf.data(), buf.size());
          // End of stream and a read error both end the connection, so a broken transfer shows up
          // only as a short byte count.
          if (n <= 0) break;
          received_ += static_cast<std::uint64_t>(n);
        }
        ::close(c);
        // Raised after the connection's last bytes are added, so whoever sees this counter change
        // can read a complete received().
        ++closed_;
      }
    });
  }
  // Shuts the listener down to wake the thread and closes it only after the join, so the thread
  // never calls accept on a closed descriptor. A connection still open would hold the join until
  // its peer closes.
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Clears only the byte count, so call it between connections. closed() keeps growing, and
  // callers compare it with a value saved beforehand.
  void reset() { received_ = 0; }
  std::uint64_t received() const { return received_; }
  int closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<int> closed_{0};
};

}  // namespace

int main(int argc, char** argv) {
  const std::string why = testing::sshd_unavailable_reason();
  if (!why.empty()) {
    std::fprintf(stderr, "bench_ssh_transport: %s\n", why.c_str());
    return 1;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  const std::uint64_t bulk_bytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200) * 1000 * 1000;
  testing::TempHome home;
  const auto& user = testing::ensure_test_users()[0];
  std::vector<std::unique_ptr<testing::SshdPeer>> servers;
  // Servers 0 to 2 serve as the jump hosts and server 3 is the target of every connection,
  // whatever the number of hops.
  for (int i = 0; i < 4; ++i) servers.push_back(std::make_unique<testing::SshdPeer>());
  core::Runtime rt(2, 2);
  ssh::AppHandle app{&rt, nullptr};

  // OpenSSH's client reads the same settings for every hop from its own file.
  const std::string config = (home.path() / "ssh_config").string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before an ssh process reads it.
  std::ofstream(config) << "Host *\n  User " << user.name << "\n  IdentityFile " << user.private_key_file.string()
                        << "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  BatchMode yes\n"
                           "  LogLevel ERROR\n";
  auto openssh = [&](int hops, std::vector<std::string> tail) {
    std::vector<std::string> a = {"/usr/bin/ssh", "-F", config};
    if (hops > 0) {
      std::string j;
      for (int i = 0; i < hops; ++i) j += fmt::format("{}127.0.0.1:{}", i ? "," : "", servers[i]->port());
      a.push_back("-J");
      a.push_back(j);
    }
    a.push_back("-p");
    a.push_back(std::to_string(servers[3]->port()));
    a.push_back("127.0.0.1");
    for (auto& t : tail) a.push_back(t);
    return a;
  };
  const ssh::Credentials creds{user.name, std::nullopt, user.private_key, std::nullopt};
  // Takes the servers in the same order as the -J list above, so both clients cross the same hops.
  auto chain_of = [&](int hops) {
    std::vector<ssh::SshJumpHop> chain;
    for (int i = 0; i < hops; ++i)
      chain.push_back({"127.0.0.1", servers[i]->port(), user.name, std::nullopt, user.private_key, std::nullopt});
    return chain;
  };
  const ssh::ConnectTarget target{"127.0.0.1", servers[3]->port(), creds, 0};

  std::printf("connect (median of %d, ours / ssh -J ... true):\n", runs);
  for (int hops = 0; hops <= 3; ++hops) {
    std::vector<double> ours, theirs;
    const auto chain = chain_of(hops);
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      auto s = run_to_end(rt, ssh::connect_via_jump_chain(app, "bench", chain, target));
      if (!s) {
        std::fprintf(stderr, "connect failed: %s\n", s.error().c_str());
        return 1;
      }
      // The session is a parameter and not a capture: a coroutine lambda's captures live in the
      // closure object, not in the coroutine's frame.
      auto body = [](ssh::SshSession& session) -> asio::awaitable<bool> {
        co_await ssh::disconnect_ssh_handle(session);
        co_return true;
      };
      run_to_end(rt, body(*s));
      ours.push_back(seconds_since(t0));
      t0 = Clock::now();
      if (!run(openssh(hops, {"true"}))) {
        std::fprintf(stderr, "ssh failed\n");
        return 1;
      }
      theirs.push_back(seconds_since(t0));
    }
    std::printf("  %d hop%s: %.2fx  (ours %.0f ms, OpenSSH %.0f ms)\n", hops, hops == 1 ? " " : "s",
                median(ours) / median(theirs), median(ours) * 1000, median(theirs) * 1000);
  }

  // Throughput through two hops.
  Sink sink;
  const std::string payload_file = (home.path() / "payload").string();
  {
    std::ofstream f(payload_file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // A fixed start gives the same bytes on every run. It must not be zero, since these shifts and
    // xors would then yield only zeros.
    std::uint64_t x = 88172645463325252ull;
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    // Repeats the block and cuts the last write short: 200,000,000 bytes are 190 full blocks of
    // 1,048,576 and a tail of 770,560.
    for (std::uint64_t left = bulk_bytes; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, block.size());
      f.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  // Read back from the file so that both sides send the same bytes. A file shorter than a block
  // leaves the end as 'x', but the send loop stops before reaching it.
  std::string block(1 << 20, 'x');
  {
    std::ifstream f(payload_file, std::ios::binary);
    f.read(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // Half the connect runs but at least three: 7 gives 3, 21 gives 10.
  const int bulk_runs = std::max(3, runs / 2);
  std::vector<double> ours, theirs, their_setup;
  // OpenSSH's run includes its connect; measured alone, with nothing to send, it is
  // taken off (ours is timed from an open channel).
  for (int r = 0; r < bulk_runs; ++r) {
    // Saved before the client starts; a value read later could already include this connection,
    // and the wait below would never end.
    const int closed_before = sink.closed();
    const auto t0 = Clock::now();
    if (!run(openssh(2, {"-W", fmt::format("127.0.0.1:{}", sink.port())}))) return 1;
    while (sink.closed() == closed_before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    their_setup.push_back(seconds_since(t0));
  }
  const double setup = median(their_setup);
  const auto chain = chain_of(2);
  for (int r = 0; r < bulk_runs; ++r) {
    auto s = run_to_end(rt, ssh::connect_via_jump_chain(app, "bench", chain, target));
    if (!s) return 1;
    const std::string host = "127.0.0.1";
    auto fd = run_to_end(rt, ssh::open_forwarded_stream(s->handle, host, sink.port(), host, servers[3]->port(),
                                                        std::chrono::seconds(10)));
    if (!fd) {
      std::fprintf(stderr, "forward failed: %s\n", fd.error().c_str());
      return 1;
    }
    sink.reset();
    const int closed_before = sink.closed();
    auto t0 = Clock::now();
    std::uint64_t sent = 0;
    while (sent < bulk_bytes) {
      pollfd p{*fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      // Resumes where the last send stopped, within the repeating block. After a first send of
      // 65,536 bytes the offset is 65,536 and at most 983,040 are offered, so a send never runs
      // past the block or the total.
      const std::size_t off = sent % block.size();
      const std::size_t n = std::min<std::uint64_t>(bulk_bytes - sent, block.size() - off);
      // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end
      // the process.
      ssize_t w = ::send(*fd, block.data() + off, n, MSG_NOSIGNAL);
      // A partial send just advances the count, and EAGAIN goes back to the poll.
      if (w > 0) sent += static_cast<std::uint64_t>(w);
      else if (w < 0 && errno != EAGAIN) return 1;
    }
    ::shutdown(*fd, SHUT_WR);
    while (sink.closed() == closed_before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock stops once the sink has read to the end of the stream, so bytes still buffered
    // along the chain are paid for.
    ours.push_back(seconds_since(t0));
    ::close(*fd);
    // A wrong count is only reported; the run's time stays in the median.
    if (sink.received() != bulk_bytes) std::fprintf(stderr, "ours delivered %llu bytes\n", (unsigned long long)sink.received());
    auto body = [](ssh::SshSession& session) -> asio::awaitable<bool> {
      co_await ssh::disconnect_ssh_handle(session);
      co_return true;
    };
    run_to_end(rt, body(*s));

    sink.reset();
    const int closed_mid = sink.closed();
    t0 = Clock::now();
    if (!run(openssh(2, {"-W", fmt::format("127.0.0.1:{}", sink.port())}), payload_file)) {
      std::fprintf(stderr, "ssh -W failed\n");
      return 1;
    }
    while (sink.closed() == closed_mid) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One median setup time is taken off every run: 2.4 s in all with a setup of 0.4 s counts as
    // 2.0 s.
    theirs.push_back(seconds_since(t0) - setup);
    if (sink.received() != bulk_bytes) std::fprintf(stderr, "OpenSSH delivered %llu bytes\n", (unsigned long long)sink.received());
  }
  const double mb = static_cast<double>(bulk_bytes) / 1e6;
  std::printf("%.0f MB through two jump hosts (median of %d, ours / ssh -J -W): %.2fx  (ours %.0f MB/s, OpenSSH %.0f MB/s)\n",
              mb, bulk_runs, median(ours) / median(theirs), mb / median(ours), mb / median(theirs));
  return 0;
}
