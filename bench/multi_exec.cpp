// The bridge's POST /multi-exec over open sessions on loopback sshd peers against
// OpenSSH's client fanned out by `xargs -P 8`, in the same run on the same servers.
//
// Ours: one terminal session per host opened beforehand (as the operator's open tabs
// are), then the hosts in batches of 8 jobs (the route's limit), one batch after the
// other, each job `uptime` on its own host. OpenSSH's: `xargs -P 8` starting one
// `ssh host uptime` per host (a fresh connection each time, which is what a shell
// fan-out does). Medians of interleaved rounds; the ratio is ours over OpenSSH's
// (below 1: faster).
//
//   bench_multi_exec [hosts, default 16] [rounds, default 7]

#include "bridge/exec_core.h"
#include "bridge/server.h"
#include "bridge_fixture.h"
#include "core/runtime.h"
#include "peers/sshd/sshd_peer.h"
#include "process_timing.h"
#include "remote/state.h"
#include "run_to_completion.h"
#include "ssh/connect_target.h"
#include "support/temp_home.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace halvane;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 8;

}  // namespace

int main(int argc, char** argv) {
  const std::string why = testing::sshd_unavailable_reason();
  if (!why.empty()) {
    std::fprintf(stderr, "bench_multi_exec: %s\n", why.c_str());
    return 1;
  }
  const std::size_t hosts = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 16;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  testing::TempHome home;
  ::setenv(bridge::kBridgeTokenFileEnv, (home.path() / "auth" / "cred.token").c_str(), 1);
  const auto& user = testing::ensure_test_users()[0];
  std::vector<std::unique_ptr<testing::SshdPeer>> servers;
  for (std::size_t i = 0; i < hosts; ++i) servers.push_back(std::make_unique<testing::SshdPeer>());
  core::Runtime rt(4, 2);

  bridge::BridgeContext context;
  context.state = std::make_shared<bridge::OpenClawBridgeState>();
  context.ssh = std::make_shared<remote::SshState>();
  context.control = std::make_shared<control::AgentControlState>();
  context.runtime = &rt;
  ssh::AppHandle app{&rt, nullptr};
  for (std::size_t i = 0; i < hosts; ++i) {
    const std::string id = "h" + std::to_string(i);
    ssh::SshConnectTarget t;
    t.host = "127.0.0.1";
    t.port = servers[i]->port();
    t.username = user.name;
    t.key_content = user.private_key;
    auto session = bench::run(rt, ssh::connect_recorded_target(app, id, t));
    if (!session.ok()) {
      std::fprintf(stderr, "connect %s: %s\n", id.c_str(), session.error().c_str());
      return 1;
    }
    auto locked = std::make_shared<remote::LockedSession>();
    locked->value = std::move(*session);
    context.ssh->sessions->value[id] = std::move(locked);
    bridge::OpenClawBridgeSessionMeta m;
    m.session_id = id;
    m.instance_name = "vm-" + id;
    m.host = m.connected_host = "127.0.0.1";
    m.connected_port = servers[i]->port();
    m.user = user.name;
    m.protocol = "ssh";
    context.state->sessions->value[id] = m;
    context.state->connect_targets->value[id] = t;
  }
  auto router = bridge::build_bridge_router(context, bridge::RouterOptions{.terminal_routes = true});
  auto listener = bridge::bind_bridge_listener(rt.executor(), 0);
  if (!listener) {
    std::fprintf(stderr, "cannot bind a loopback port\n");
    return 1;
  }
  const std::uint16_t port = listener->local_endpoint().port();
  asio::co_spawn(rt.executor(), bridge::serve_bridge(std::move(*listener), router, context.state->server_started),
                 asio::detached);

  std::vector<std::string> batches;
  for (std::size_t first = 0; first < hosts; first += kBatch) {
    nlohmann::json jobs = nlohmann::json::array();
    for (std::size_t i = first; i < std::min(hosts, first + kBatch); ++i)
      jobs.push_back({{"target", "h" + std::to_string(i)}, {"command", "uptime"}});
    batches.push_back(nlohmann::json{{"jobs", jobs}}.dump());
  }
  auto ours = [&]() -> bool {
    for (const auto& body : batches) {
      bridge::testing::RawRequest q{"POST", "/multi-exec", std::nullopt,
                                    {{"Content-Type", "application/json"}, {"Authorization", bridge::testing::bearer()}},
                                    body};
      auto r = bridge::testing::raw_http(port, q);
      if (r.status != 200 || nlohmann::json::parse(r.body).value("status", "") != "ok") {
        std::fprintf(stderr, "multi-exec answered %d: %s\n", r.status, r.body.substr(0, 300).c_str());
        return false;
      }
    }
    return true;
  };

  const std::string config = (home.path() / "ssh_config").string();
  std::ofstream(config) << "Host *\n  User " << user.name << "\n  IdentityFile " << user.private_key_file.string()
                        << "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  BatchMode yes\n"
                           "  LogLevel ERROR\n";
  const std::string ports = (home.path() / "ports").string();
  {
    std::ofstream out(ports);
    for (const auto& s : servers) out << s->port() << "\n";
  }
  const std::vector<std::string> xargs = {"/usr/bin/xargs", "-P", "8", "-I", "{}", "/usr/bin/ssh", "-F", config,
                                          "-p", "{}", "127.0.0.1", "uptime"};

  // One of each first, unmeasured: both sides' first runs pay for caches.
  if (!ours() || !bench::run(xargs, ports)) {
    std::fprintf(stderr, "a first run failed\n");
    return 1;
  }
  std::vector<double> ours_s, xargs_s;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!ours()) return 1;
    ours_s.push_back(bench::seconds_since(t0));
    auto t1 = Clock::now();
    if (!bench::run(xargs, ports)) {
      std::fprintf(stderr, "xargs ssh failed\n");
      return 1;
    }
    xargs_s.push_back(bench::seconds_since(t1));
  }
  const double a = bench::median(ours_s), b = bench::median(xargs_s);
  std::printf("%zu hosts, `uptime` on each, %zu batch(es) of up to %zu jobs, median of %d rounds\n", hosts,
              batches.size(), kBatch, rounds);
  std::printf("bridge POST /multi-exec   %8.1f ms\n", a * 1000);
  std::printf("xargs -P 8 ssh            %8.1f ms\n", b * 1000);
  std::printf("ratio (bridge / xargs ssh) %.3f\n", a / b);
  std::fflush(stdout);
  // The runtime ends first, while the sessions and servers its work touches are still
  // there; then the sessions, the sshd peers and the home go with their owners. Should
  // a task outlive the grace, nothing it may touch can be destroyed: the peers and the
  // folder are ended by hand and the process leaves the rest.
  if (!rt.shutdown(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the runtime did not end in time\n");
    for (auto& s : servers) s->stop();
    std::error_code ec;
    std::filesystem::remove_all(home.path(), ec);
    std::_Exit(1);
  }
  return 0;
}
