// Batch execution over 100 pooled hosts through the batch commands, against OpenSSH's
// client started by `xargs -P 20` for the same 100 runs on the same real sshd
// (tests/peers/sshd; needs root and openssh-server).
//
// Ours: 100 host ids connected once with `ansible_connect` (all calls at once, ten
// connecting at a time), then `ansible_exec_batch` over all 100 with the pool's 20
// exec permits, timed from the call to its answer. OpenSSH's, with 20 runs at a time:
// a fresh `ssh host CMD` per run (connection, key exchange and login each time; the
// reference), and `ssh -S ctl host CMD` through one master connection opened
// beforehand. Each command is run as `true` and as `seq 1 100000` (about 575 KiB of
// output per host, collected by us, thrown away by OpenSSH's runs). Rounds are
// interleaved; ratios are the medians of ours over OpenSSH's (below 1: faster).

#include "bench_failure.h"
#include "core/events.h"
#include "core/runtime.h"
#include "ipc/dispatcher.h"
#include "ipc/state_registry.h"
#include "peers/sshd/sshd_peer.h"
#include "process_timing.h"
#include "remote/commands.h"
#include "remote/state.h"
#include "support/temp_home.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace halvane;
using json = nlohmann::json;
using bench::Clock;
using bench::median;
using bench::seconds_since;

constexpr int kHosts = 100;
constexpr int kParallel = 20;  // OpenSSH's side matches the pool's exec permits

// The batch commands behind a real dispatcher, as the application registers them.
class BatchCommands {
 public:
  BatchCommands() {
    ipc::CommandTable table;
    remote::register_batch_commands(table);
    states_.add(std::make_shared<remote::AnsibleState>(), "AnsibleState");
    dispatcher_ = std::make_unique<ipc::Dispatcher>(std::move(table), ipc::Services{&runtime_, &states_, &events_});
  }

  using Answer = std::pair<bool, std::string>;
  std::future<Answer> start(const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    ipc::Call c;
    c.name = name;
    c.payload = ipc::Payload::object(std::move(args));
    c.window.label = "main";
    c.reply = ipc::Reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    if (!dispatcher_->dispatch_command(std::move(c))) promise->set_value({false, "unknown command " + name});
    return answer;
  }

 private:
  core::Runtime runtime_;
  ipc::StateRegistry states_;
  core::EventHub events_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

using bench::fail;

// One execution batch over every host; checks each host's result.
double ours(BatchCommands& commands, const std::vector<std::string>& ids, const std::string& command,
            std::size_t stdout_size) {
  static int run = 0;
  const auto t0 = Clock::now();
  auto [ok, text] = commands
                        .start("ansible_exec_batch", {{"runId", fmt::format("bench-{}", ++run)},
                                                      {"hostIds", ids},
                                                      {"command", command}})
                        .get();
  const double took = seconds_since(t0);
  if (!ok) fail("ansible_exec_batch failed: " + text);
  const json answer = json::parse(text);
  for (const auto& r : answer["results"]) {
    if (r["status"] != "success" || r["stdout"].get<std::string>().size() != stdout_size)
      fail("a host's run went wrong: " + r.dump().substr(0, 300));
  }
  return took;
}

}  // namespace

int run_bench(int argc, char** argv) {
  const std::string why = testing::sshd_unavailable_reason();
  if (!why.empty()) fail(why);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  testing::TempHome home;
  const auto& user = testing::ensure_test_users()[0];
  testing::SshdOptions options;
  // 100 logins in flight at once (ours ten at a time, a fresh ssh per run twenty) and
  // twenty sessions on the master connection.
  options.extra_config = {"MaxStartups 200", "MaxSessions 50"};
  testing::SshdPeer server(options);
  BatchCommands commands;

  const std::string config = (home.path() / "ssh_config").string();
  const std::string control = (home.path() / "ctl").string();
  const std::string lines = (home.path() / "runs").string();
  std::ofstream(config) << "Host *\n  User " << user.name << "\n  IdentityFile " << user.private_key_file.string()
                        << "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  BatchMode yes\n"
                           "  LogLevel ERROR\n";
  {
    std::ofstream out(lines);
    for (int i = 0; i < kHosts; ++i) out << i << "\n";
  }
  const std::string port = std::to_string(server.port());
  if (!bench::run({"/usr/bin/ssh", "-F", config, "-M", "-S", control, "-f", "-N", "-p", port, "127.0.0.1"}))
    fail("could not start the OpenSSH master connection");

  std::vector<std::string> ids;
  for (int i = 0; i < kHosts; ++i) ids.push_back(fmt::format("bench-host-{:03}", i));
  const auto connect_start = Clock::now();
  {
    std::vector<std::future<BatchCommands::Answer>> pending;
    for (const auto& id : ids)
      pending.push_back(commands.start("ansible_connect", {{"hostId", id},
                                                           {"host", "127.0.0.1"},
                                                           {"port", server.port()},
                                                           {"username", user.name},
                                                           {"keyContent", user.private_key}}));
    for (auto& p : pending) {
      auto [ok, text] = p.get();
      if (!ok) fail("ansible_connect failed: " + text);
    }
  }
  const double connect_took = seconds_since(connect_start);

  // seq 1 100000: 9 one-digit lines, 90 two-digit, ... 1 six-digit, each with its newline.
  const std::size_t seq_size = 9 * 2 + 90 * 3 + 900 * 4 + 9000 * 5 + 90000 * 6 + 1 * 7;
  struct Workload {
    std::string command;
    std::size_t stdout_size;
    std::vector<double> ours, fresh, muxed;
  };
  std::vector<Workload> workloads = {{"true", 0, {}, {}, {}}, {"seq 1 100000", seq_size, {}, {}, {}}};
  const std::string parallel = std::to_string(kParallel);
  for (int round = 0; round < rounds; ++round) {
    for (auto& w : workloads) {
      w.ours.push_back(ours(commands, ids, w.command, w.stdout_size));
      auto t0 = Clock::now();
      if (!bench::run({"/usr/bin/xargs", "-P", parallel, "-I{}", "/usr/bin/ssh", "-F", config, "-p", port,
                       "127.0.0.1", w.command},
                      lines))
        fail("a fresh ssh run failed");
      w.fresh.push_back(seconds_since(t0));
      t0 = Clock::now();
      if (!bench::run({"/usr/bin/xargs", "-P", parallel, "-I{}", "/usr/bin/ssh", "-F", config, "-S", control, "-p",
                       port, "127.0.0.1", w.command},
                      lines))
        fail("a multiplexed ssh run failed");
      w.muxed.push_back(seconds_since(t0));
    }
  }
  bench::run({"/usr/bin/ssh", "-F", config, "-S", control, "-O", "exit", "-p", port, "127.0.0.1"});

  std::printf("%d hosts connected through ansible_connect in %.2f s (ten at a time)\n", kHosts, connect_took);
  std::printf("one batch over %d hosts, %d at a time (median of %d; ratios ours / fresh ssh per run, ours / ssh -S ctl)\n",
              kHosts, kParallel, rounds);
  for (const auto& w : workloads) {
    const double o = median(w.ours), f = median(w.fresh), m = median(w.muxed);
    std::printf("  %-14s ours %7.1f ms  fresh ssh %7.1f ms  ssh -S ctl %7.1f ms  %.2fx  %.2fx\n", w.command.c_str(),
                o * 1000, f * 1000, m * 1000, o / f, o / m);
  }
  commands.start("ansible_disconnect_all", json::object()).get();
  return 0;
}

int main(int argc, char** argv) {
  return halvane::bench::run_guarded("bench_ansible_batch", [&] { return run_bench(argc, argv); });
}
