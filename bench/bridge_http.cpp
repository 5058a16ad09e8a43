// The agent bridge's HTTP server against a bare Beast server in the same process and
// run: wrk (closed loop, --latency) drives /health and /sessions (both authenticated)
// on the bridge, and the same load a server that answers 200 at once. Prints req/s,
// p50 and p99 of each and the bridge's ratios to the reference.
//
//   bench_bridge_http [seconds per run, default 5] [connections, default 16]

#include "bridge/bridge_auth.h"
#include "bridge/server.h"
#include "core/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace halvane;

namespace {

asio::awaitable<void> bare_connection(asio::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"ok":true,"sessionCount":0})";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> bare_server(asio::ip::tcp::acceptor acceptor) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto strand = asio::make_strand(ex);
    boost::system::error_code ec;
    asio::ip::tcp::socket s = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(s.get_executor(), bare_connection(std::move(s)), asio::detached);
  }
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
  if (out.find("Non-2xx") != std::string::npos) std::fprintf(stderr, "warning: non-2xx answers on %s\n", path.c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 16;
  core::Runtime rt;

  bridge::BridgeContext context;
  context.state = std::make_shared<bridge::OpenClawBridgeState>();
  context.ssh = std::make_shared<remote::SshState>();
  context.control = std::make_shared<control::AgentControlState>();
  context.runtime = &rt;
  for (int i = 0; i < 20; ++i) {
    bridge::OpenClawBridgeSessionMeta m;
    m.session_id = "s" + std::to_string(i);
    m.instance_name = "web" + std::to_string(i);
    m.host = m.connected_host = "10.0.0." + std::to_string(i);
    m.connected_port = 22;
    context.state->sessions->value[m.session_id] = m;
  }
  auto router = bridge::build_bridge_router(context, bridge::RouterOptions{.terminal_routes = true});
  auto listener = bridge::bind_bridge_listener(rt.executor(), 0);
  auto reference = bridge::bind_bridge_listener(rt.executor(), 0);
  if (!listener || !reference) {
    std::fprintf(stderr, "cannot bind loopback ports\n");
    return 1;
  }
  std::uint16_t bridge_port = listener->local_endpoint().port();
  std::uint16_t bare_port = reference->local_endpoint().port();
  bridge::BRIDGE_BOUND_PORT = bridge_port;
  asio::co_spawn(rt.executor(), bridge::serve_bridge(std::move(*listener), router, context.state->server_started),
                 asio::detached);
  asio::co_spawn(rt.executor(), bare_server(std::move(*reference)), asio::detached);

  Figures bare = run_wrk(bare_port, "/health", seconds, connections);
  Figures health = run_wrk(bridge_port, "/health", seconds, connections);
  Figures sessions = run_wrk(bridge_port, "/sessions", seconds, connections);
  auto line = [&](const char* name, const Figures& f) {
    std::printf("%-22s %10.0f req/s  p50 %8.1f us  p99 %8.1f us", name, f.rps, f.p50_us, f.p99_us);
    if (&f != &bare)
      std::printf("   ratio: req/s %.2f  p50 %.2f  p99 %.2f", f.rps / bare.rps, f.p50_us / bare.p50_us,
                  f.p99_us / bare.p99_us);
    std::printf("\n");
  };
  std::printf("wrk -t2 -c%d -d%ds --latency, closed loop; ratios are bridge / bare Beast\n", connections, seconds);
  line("bare Beast 200", bare);
  line("bridge GET /health", health);
  line("bridge GET /sessions", sessions);
  std::fflush(stdout);
  // The runtime ends before the states its servers use; a task that outlives the grace
  // leaves the rest to the process's end.
  if (!rt.shutdown(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the runtime did not end in time\n");
    std::_Exit(1);
  }
  return 0;
}
