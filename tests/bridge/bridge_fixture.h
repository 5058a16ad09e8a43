#pragma once
// A bridge served on a free loopback port by the test's own runtime, and a raw HTTP/1.1
// client that sends exactly the bytes a test writes (any Host, any Origin, any body).

#include "bridge/bridge_auth.h"
#include "bridge/server.h"
#include "core/runtime.h"
#include "support/temp_home.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace halvane::bridge::testing {

inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket on a free loopback port; its port through `port`.
inline int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may refuse before it has read everything
    sent += static_cast<std::size_t>(n);
  }
}

// Everything until the peer closes, or `limit` passes without a byte.
inline std::string read_until_close(int fd, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::string out;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A request head as it arrives on an accepted connection: everything up to and with
// the blank line, or what came before the peer stopped or `limit` passed in silence.
inline std::string read_request_head(int fd, std::chrono::milliseconds limit) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, static_cast<int>(limit.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

inline RawReply parse_reply(const std::string& raw) {
  RawReply r;
  auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

struct RawRequest {
  std::string method = "GET";
  std::string path = "/health";
  std::optional<std::string> host;  // default 127.0.0.1:<port>
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
};

inline RawReply raw_http(std::uint16_t port, const RawRequest& q) {
  std::string bytes = q.method + " " + q.path + " HTTP/1.1\r\n";
  bytes += "Host: " + q.host.value_or("127.0.0.1:" + std::to_string(port)) + "\r\n";
  for (const auto& [k, v] : q.headers) bytes += k + ": " + v + "\r\n";
  if (q.body) bytes += "Content-Length: " + std::to_string(q.body->size()) + "\r\n";
  bytes += "Connection: close\r\n\r\n";
  if (q.body) bytes += *q.body;
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, bytes);
  RawReply r = parse_reply(read_until_close(fd));
  ::close(fd);
  return r;
}

inline std::string bearer() { return "Bearer " + bridge_token(); }

template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class BridgeServerFixture {
 public:
  BridgeServerFixture() {
    ::setenv(kBridgeTokenFileEnv, (home.path() / "auth" / "cred.token").c_str(), 1);
    context.state = state;
    context.ssh = std::make_shared<remote::SshState>();
    context.control = control;
    context.runtime = &rt;
  }

  // Serves `router` (default: the terminal routes on) on a fresh port and publishes it,
  // as the application does: connections on the runtime's socket context, the handlers
  // that wait on its main context.
  void serve(std::shared_ptr<const BridgeRouter> router = nullptr, ServeOptions options = {}) {
    if (!router) router = build_bridge_router(context, RouterOptions{.terminal_routes = true});
    asio::any_io_executor socket_ex = rt.socket_io().get_executor();
    auto listener = bind_bridge_listener(socket_ex, 0);
    if (!listener) throw std::runtime_error(listener.error());
    port = listener->local_endpoint().port();
    BRIDGE_BOUND_PORT = port;
    state->server_started->store(true);
    asio::co_spawn(socket_ex, serve_bridge(std::move(*listener), router, state->server_started, options),
                   asio::detached);
  }

  ::halvane::testing::TempHome home;
  core::Runtime rt{4, 2};
  std::shared_ptr<OpenClawBridgeState> state = std::make_shared<OpenClawBridgeState>();
  std::shared_ptr<control::AgentControlState> control = std::make_shared<control::AgentControlState>();
  BridgeContext context;
  std::uint16_t port = 0;
};

}  // namespace halvane::bridge::testing
