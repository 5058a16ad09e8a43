// One command's latency on an open connection, per way of running it, against
// OpenSSH's client side by side on the same real sshd (tests/peers/sshd; needs root
// and openssh-server).
//
// Ours, each on one connection opened beforehand: an exec channel (`exec_with_pty`
// without a terminal), a one-shot shell with sentinel markers
// (`exec_bridge_shell_sentinel`) and a marked run on a kept-open shell
// (`persistent_shell_exec`). OpenSSH's: `ssh -S ctl host true` through a master
// connection opened beforehand (a new session on an open connection, plus starting the
// client process), and a fresh `ssh host true`. Medians of interleaved runs; ratios are
// ours over OpenSSH's (below 1: faster).

#include "bench_failure.h"
#include "core/runtime.h"
#include "process_timing.h"
#include "peers/sshd/sshd_peer.h"
#include "ssh/exec.h"
#include "ssh/session.h"
#include "ssh/shell.h"
#include "support/temp_home.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace halvane;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

using bench::median;
using bench::run;
using bench::run_to_end;
using bench::seconds_since;

}  // namespace

int run_bench(int argc, char** argv) {
  const std::string why = testing::sshd_unavailable_reason();
  if (!why.empty()) {
    std::fprintf(stderr, "bench_ssh_exec: %s\n", why.c_str());
    return 1;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  testing::TempHome home;
  const auto& user = testing::ensure_test_users()[0];
  testing::SshdPeer server;
  core::Runtime rt(2, 2);
  ssh::AppHandle app{&rt, nullptr};

  const std::string config = (home.path() / "ssh_config").string();
  const std::string control = (home.path() / "ctl").string();
  std::ofstream(config) << "Host *\n  User " << user.name << "\n  IdentityFile " << user.private_key_file.string()
                        << "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  BatchMode yes\n"
                           "  LogLevel ERROR\n";
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> fresh = {"/usr/bin/ssh", "-F", config, "-p", port, "127.0.0.1", "true"};
  const std::vector<std::string> muxed = {"/usr/bin/ssh", "-F", config, "-S", control, "-p", port, "127.0.0.1", "true"};
  if (!run({"/usr/bin/ssh", "-F", config, "-M", "-S", control, "-f", "-N", "-p", port, "127.0.0.1"})) {
    std::fprintf(stderr, "could not start the OpenSSH master connection\n");
    return 1;
  }

  const ssh::ConnectTarget target{"127.0.0.1", server.port(), {user.name, std::nullopt, user.private_key, std::nullopt}, 0};
  auto session = run_to_end(rt, ssh::connect_ssh_target(app, "bench", target));
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n", session.error().c_str());
    return 1;
  }
  const auto handle = session->handle;
  auto kept = run_to_end(rt, ssh::persistent_shell(handle, true));
  if (!kept) {
    std::fprintf(stderr, "shell failed: %s\n", ssh::format_exec_error(kept.error()).c_str());
    return 1;
  }
  auto& shell = *kept.value();
  const std::string command = "true";

  std::vector<double> exec, sentinel, marked, theirs_muxed, theirs_fresh;
  auto check = [](const ssh::ExecResult& r, const char* what) {
    if (!r.ok() || r->exit_status != 0u)
      bench::fail(std::string(what) + " failed: " + (r.ok() ? "no exit status" : ssh::format_exec_error(r.error())));
  };
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    check(run_to_end(rt, ssh::exec_with_pty(handle, command, 10, 10, false)), "exec");
    exec.push_back(seconds_since(t0));
    t0 = Clock::now();
    check(run_to_end(rt, ssh::exec_bridge_shell_sentinel(handle, command, 10)), "sentinel shell");
    sentinel.push_back(seconds_since(t0));
    t0 = Clock::now();
    check(run_to_end(rt, ssh::persistent_shell_exec(shell, command, 10)), "marked shell");
    marked.push_back(seconds_since(t0));
    t0 = Clock::now();
    if (!run(muxed)) return 1;
    theirs_muxed.push_back(seconds_since(t0));
    t0 = Clock::now();
    if (!run(fresh)) return 1;
    theirs_fresh.push_back(seconds_since(t0));
  }
  run({"/usr/bin/ssh", "-F", config, "-S", control, "-O", "exit", "-p", port, "127.0.0.1"});
  const double mux = median(theirs_muxed), fr = median(theirs_fresh);
  std::printf("one command on an open connection (median of %d; ratios over ssh -S ctl host true / fresh ssh host true)\n",
              runs);
  std::printf("  OpenSSH ssh -S ctl: %.1f ms; fresh ssh: %.1f ms\n", mux * 1000, fr * 1000);
  for (auto [name, v] : {std::pair{"exec channel", &exec}, std::pair{"sentinel shell", &sentinel},
                         std::pair{"marked kept shell", &marked}}) {
    const double m = median(*v);
    std::printf("  %-18s %7.1f ms  %.2fx  %.2fx\n", name, m * 1000, m / mux, m / fr);
  }
  auto body = [](ssh::SshSession& s) -> asio::awaitable<bool> {
    co_await ssh::disconnect_ssh_handle(s);
    co_return true;
  };
  kept.value().reset();
  run_to_end(rt, body(*session));
  return 0;
}

int main(int argc, char** argv) {
  return halvane::bench::run_guarded("bench_ssh_exec", [&] { return run_bench(argc, argv); });
}
