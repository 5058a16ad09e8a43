// The agent bridge's HTTP server against a floor: a minimal one-thread epoll server in
// the same process that answers every request head with the very bytes the bridge
// answers GET /health with. wrk (closed loop, --latency, keep-alive) drives GET /health
// (authenticated, so every guard runs) on the bridge and the same load on the floor,
// after a warm-up of each, in interleaved rounds at 16 and at 50 connections. Prints
// the median req/s, p50 and p99 of each side and the bridge's ratios to the floor, and
// GET /sessions on the bridge for scale. The bridge is served as in the application:
// connections on the runtime's socket context (BENCH_SOCKET_THREADS threads, default 2),
// waiting handlers on its main context (BENCH_WORKERS threads, default one per core).
//
//   bench_bridge_http [seconds per run, default 5] [rounds, default 3]
//   bench_bridge_http serve    (both sides only, until standard input ends)

#include "bridge/bridge_auth.h"
#include "bridge/server.h"
#include "core/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace halvane;

namespace {

// One thread, level-triggered epoll, one answer per request head seen (pipelined heads
// included). No parsing beyond the blank line: the least any server must do.
class EpollFloor {
 public:
  explicit EpollFloor(std::string answer) : answer_(std::move(answer)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    ev.data.fd = stop_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &ev);
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "epoll-floor");
      run();
    });
  }
  ~EpollFloor() {
    std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, c] : conns_) ::close(fd);
    ::close(stop_);
    ::close(epoll_);
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Conn {
    std::string in, out;
  };

  void run() {
    std::vector<epoll_event> events(256);
    char buf[65536];
    for (;;) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_) return;
        if (fd == listen_) {
          for (;;) {
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = c;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c, &ev);
            conns_[c];
          }
          continue;
        }
        Conn& c = conns_[fd];
        bool closed = false;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r <= 0) {
            closed = true;
          } else {
            c.in.append(buf, static_cast<std::size_t>(r));
            std::size_t at;
            while ((at = c.in.find("\r\n\r\n")) != std::string::npos) {
              c.in.erase(0, at + 4);
              c.out += answer_;
            }
          }
        }
        if (!closed && !c.out.empty()) {
          ssize_t w = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
          if (w < 0 && errno != EAGAIN) closed = true;
          if (w > 0) c.out.erase(0, static_cast<std::size_t>(w));
          epoll_event ev{};
          ev.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<unsigned>(EPOLLOUT));
          ev.data.fd = fd;
          ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
        }
        if (closed) {
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          conns_.erase(fd);
        }
      }
    }
  }

  std::string answer_;
  int listen_ = -1;
  int epoll_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::map<int, Conn> conns_;
  std::thread thread_;
};

// The bridge's whole answer to one keep-alive GET, head and body, as it is on the wire.
std::string keep_alive_answer(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + bridge::bridge_token() + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (;;) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::smatch m;
      std::string head = got.substr(0, end);
      std::size_t length = 0;
      if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) length = std::stoul(m[1]);
      if (got.size() >= end + 4 + length) {
        got.resize(end + 4 + length);
        break;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

struct Figures {
  double rps = 0, p50_us = 0, p99_us = 0;
};

double to_us(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "ms") return v * 1000;
  if (unit == "s") return v * 1e6;
  return v;
}

Figures run_wrk(std::uint16_t port, const std::string& path, int seconds, int connections) {
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s --latency -H 'Authorization: Bearer " + bridge::bridge_token() + "' http://127.0.0.1:" +
                    std::to_string(port) + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s))"))) f.p50_us = to_us(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))"))) f.p99_us = to_us(m[1], m[2]);
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos)
    std::fprintf(stderr, "warning: errors or non-2xx answers on port %u %s\n", port, path.c_str());
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Figures median_of(const std::vector<Figures>& runs) {
  std::vector<double> rps, p50, p99;
  for (const auto& f : runs) {
    rps.push_back(f.rps);
    p50.push_back(f.p50_us);
    p99.push_back(f.p99_us);
  }
  return {median(rps), median(p50), median(p99)};
}

}  // namespace

int main(int argc, char** argv) {
  // `serve`: only serve both sides and print their ports, for a profiler and a client
  // run by hand; ends when its standard input does.
  const bool serve_only = argc > 1 && std::string_view(argv[1]) == "serve";
  const int seconds = argc > 1 && !serve_only ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto env_count = [](const char* name) {
    const char* v = std::getenv(name);
    return static_cast<unsigned>(v ? std::atoi(v) : 0);
  };
  core::Runtime rt{env_count("BENCH_WORKERS"), 0, env_count("BENCH_SOCKET_THREADS")};

  bridge::BridgeContext context;
  context.state = std::make_shared<bridge::OpenClawBridgeState>();
  context.ssh = std::make_shared<remote::SshState>();
  context.control = std::make_shared<control::AgentControlState>();
  context.runtime = &rt;
  for (int i = 0; i < 20; ++i) {
    bridge::OpenClawBridgeSessionMeta m;
    m.session_id = fmt::format("s{}", i);
    m.instance_name = fmt::format("web{}", i);
    m.host = m.connected_host = fmt::format("10.0.0.{}", i);
    m.connected_port = 22;
    context.state->sessions->value[m.session_id] = m;
  }
  auto router = bridge::build_bridge_router(context, bridge::RouterOptions{.terminal_routes = true});
  // Served as the application serves it: connections on the runtime's socket context.
  asio::any_io_executor socket_ex = rt.socket_io().get_executor();
  auto listener = bridge::bind_bridge_listener(socket_ex, 0);
  if (!listener) {
    std::fprintf(stderr, "cannot bind a loopback port\n");
    return 1;
  }
  const std::uint16_t bridge_port = listener->local_endpoint().port();
  bridge::BRIDGE_BOUND_PORT = bridge_port;
  asio::co_spawn(socket_ex, bridge::serve_bridge(std::move(*listener), router, context.state->server_started),
                 asio::detached);

  const std::string answer = keep_alive_answer(bridge_port, "/health");
  if (answer.empty() || answer.rfind("HTTP/1.1 200", 0) != 0) {
    std::fprintf(stderr, "the bridge did not answer GET /health\n");
    return 1;
  }
  EpollFloor floor(answer);
  if (serve_only) {
    std::printf("bridge %u floor %u token %s\n", bridge_port, floor.port(), bridge::bridge_token().c_str());
    std::fflush(stdout);
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    std::_Exit(0);
  }

  std::printf("wrk -t2 -d%ds --latency, keep-alive, closed loop; %d interleaved rounds after a warm-up, medians;\n"
              "floor: one-thread epoll server answering the bridge's own %zu bytes of GET /health\n",
              seconds, rounds, answer.size());
  for (int connections : {16, 50}) {
    (void)run_wrk(floor.port(), "/health", 1, connections);
    (void)run_wrk(bridge_port, "/health", 1, connections);
    std::vector<Figures> floor_runs, bridge_runs;
    for (int r = 0; r < rounds; ++r) {
      floor_runs.push_back(run_wrk(floor.port(), "/health", seconds, connections));
      bridge_runs.push_back(run_wrk(bridge_port, "/health", seconds, connections));
    }
    const Figures base = median_of(floor_runs);
    const Figures health = median_of(bridge_runs);
    const Figures sessions = run_wrk(bridge_port, "/sessions", seconds, connections);
    auto line = [&](const char* name, const Figures& f, bool ratio) {
      std::printf("  %-22s %10.0f req/s  p50 %8.1f us  p99 %8.1f us", name, f.rps, f.p50_us, f.p99_us);
      if (ratio)
        std::printf("   ratio: req/s %.2f  p50 %.2f  p99 %.2f", f.rps / base.rps, f.p50_us / base.p50_us,
                    f.p99_us / base.p99_us);
      std::printf("\n");
    };
    std::printf("%d connections:\n", connections);
    line("epoll floor", base, false);
    line("bridge GET /health", health, true);
    line("bridge GET /sessions", sessions, false);
    std::fflush(stdout);
  }
  // The runtime ends before the states its servers use; a task that outlives the grace
  // leaves the rest to the process's end.
  if (!rt.shutdown(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the runtime did not end in time\n");
    std::_Exit(1);
  }
  return 0;
}
