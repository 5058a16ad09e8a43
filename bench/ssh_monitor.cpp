// The client-side CPU of 50 resource monitors sampling every second, against 50
// OpenSSH clients running the same sampling loop (`ssh host '<loop>' >/dev/null`) on
// the same real sshd (tests/peers/sshd; needs root and openssh-server).
//
// Ours: 50 sessions, each its own connection as a terminal has it, and on each one
// `ssh_monitor_start` with intervalMs 1000 through a real dispatcher: a shell on a
// pseudo-terminal, the loop typed into it, the output cut into samples and emitted as
// events (counted, to check that they come). OpenSSH's: 50 `ssh` processes with the loop
// as their command and the output thrown away. Both sides run at the same time on the
// same server, so a busy machine slows both loops alike. After a warm-up (every loop
// runs, every monitor has delivered a sample) the CPU time of our process (user +
// system) and of the 50 clients (the scheduler's run time) is taken over the same
// wall-clock window; the ratio is ours over theirs (below 1: cheaper).

#include "bench_failure.h"
#include "core/events.h"
#include "core/runtime.h"
#include "ipc/dispatcher.h"
#include "ipc/state_registry.h"
#include "peers/sshd/sshd_peer.h"
#include "process_timing.h"
#include "remote/commands.h"
#include "remote/monitor.h"
#include "remote/state.h"
#include "sftp/state.h"
#include "ssh/session.h"
#include "support/temp_home.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace halvane;
using json = nlohmann::json;
namespace asio = boost::asio;
using bench::Clock;
using bench::median;
using bench::run_to_end;

constexpr int kMonitors = 50;

// What an interrupted run must not leave behind: the server (its process group holds
// the sessions) and OpenSSH's clients.
pid_t g_sshd = 0;
pid_t g_clients[kMonitors] = {};

extern "C" void on_interrupt(int) {
  for (pid_t p : g_clients)
    if (p > 0) kill(p, SIGTERM);
  if (g_sshd > 0) kill(-g_sshd, SIGTERM);
  _exit(1);
}

using bench::fail;

double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Time a single-threaded process has run on a CPU, in nanoseconds from the scheduler
// (the tick-based user and system times are too coarse for a client that runs a
// millisecond now and then).
double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/schedstat", pid));
  unsigned long long ran_ns = 0;
  if (!(in >> ran_ns)) fail(fmt::format("process {} is gone", pid));
  return static_cast<double>(ran_ns) / 1e9;
}

// The monitor commands behind a real dispatcher, with the states the application
// registers for them, and a count of the samples delivered.
class Monitors {
 public:
  Monitors() {
    ipc::CommandTable table;
    remote::register_monitor_commands(table);
    ssh_state = states_.add(std::make_shared<remote::SshState>(), "SshState");
    states_.add(std::make_shared<sftp::SftpState>(), "SftpState");
    states_.add(std::make_shared<remote::SshMonitorState>(), "SshMonitorState");
    events_.add_listener([this](const std::string& name, const json&) {
      if (name.starts_with("monitor-snapshot-")) ++snapshots;
      if (name.starts_with("monitor-error-")) ++errors;
    });
    dispatcher_ = std::make_unique<ipc::Dispatcher>(std::move(table), ipc::Services{&runtime, &states_, &events_});
  }

  std::pair<bool, std::string> call(const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    ipc::Call c;
    c.name = name;
    c.payload = ipc::Payload::object(std::move(args));
    c.window.label = "main";
    c.reply = ipc::Reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    if (!dispatcher_->dispatch_command(std::move(c))) promise->set_value({false, "unknown command " + name});
    return answer.get();
  }

  // A session registered as the terminal registers it.
  void open_session(const std::string& id, const ssh::ConnectTarget& target) {
    const ssh::AppHandle app{&runtime, &events_};
    auto r = run_to_end(runtime, ssh::connect_ssh_target(app, id, target));
    if (!r) fail("connect failed: " + r.error());
    auto locked = std::make_shared<remote::LockedSession>();
    locked->value = std::move(*r);
    locked->value.connected = true;
    auto insert = [&]() -> asio::awaitable<bool> {
      auto held = co_await ssh_state->sessions->lock.lock();
      ssh_state->sessions->value[id] = locked;
      co_return true;
    };
    run_to_end(runtime, insert());
    sessions.push_back(locked);
  }

  void disconnect_all() {
    for (auto& s : sessions) {
      auto body = [&]() -> asio::awaitable<bool> {
        auto held = co_await s->lock.lock();
        co_await ssh::disconnect_ssh_handle(s->value);
        co_return true;
      };
      run_to_end(runtime, body());
    }
  }

  core::Runtime runtime;
  std::shared_ptr<remote::SshState> ssh_state;
  std::vector<std::shared_ptr<remote::LockedSession>> sessions;
  std::atomic<long> snapshots{0}, errors{0};

 private:
  ipc::StateRegistry states_;
  core::EventHub events_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

pid_t spawn_quiet(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) fail("cannot start ssh");
  return pid;
}

struct Figures {
  double cpu = 0;  // seconds over the window
  long samples = 0;
};

pid_t parent_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The shells whose `sleep 1` is running now: one per remote loop between its turns.
std::set<pid_t> sleeping_loops(uid_t uid, pid_t sshd) {
  std::set<pid_t> shells;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    struct stat st {};
    if (pid <= 0 || ::stat(e.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmdline;
    std::getline(in, cmdline);
    if (cmdline != std::string("sleep\0" "1\0", 8)) continue;
    const pid_t shell = parent_of(pid);
    for (pid_t p = shell; p > 1; p = parent_of(p)) {
      if (p == sshd) {
        shells.insert(shell);
        break;
      }
    }
  }
  return shells;
}

struct Round {
  Figures ours, theirs;
};

// Both sides at once, so that they see the same machine and the same server: measured
// once every loop runs (ours and OpenSSH's clients), so the logins and the key
// exchanges stay outside the window.
Round run_round(Monitors& m, const std::vector<std::string>& ids, const std::vector<std::string>& argv, uid_t uid,
                pid_t sshd, std::chrono::seconds warmup, std::chrono::seconds window) {
  const long before_start = m.snapshots.load();
  for (const auto& id : ids) {
    auto [ok, text] = m.call("ssh_monitor_start", {{"sessionId", id}, {"intervalMs", 1000}});
    if (!ok) fail("ssh_monitor_start failed: " + text);
  }
  std::vector<pid_t> clients;
  for (int i = 0; i < kMonitors; ++i) clients.push_back(g_clients[i] = spawn_quiet(argv));
  const auto warm_until = Clock::now() + warmup;
  std::set<pid_t> running;
  while (running.size() < static_cast<std::size_t>(2 * kMonitors) || m.snapshots.load() - before_start < kMonitors ||
         Clock::now() < warm_until) {
    for (pid_t s : sleeping_loops(uid, sshd)) running.insert(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto theirs = [&] {
    double sum = 0;
    for (pid_t p : clients) sum += process_cpu_seconds(p);
    return sum;
  };
  const double ours0 = own_cpu_seconds(), theirs0 = theirs();
  const long samples0 = m.snapshots.load();
  std::this_thread::sleep_for(window);
  Round r{{own_cpu_seconds() - ours0, m.snapshots.load() - samples0}, {theirs() - theirs0, 0}};

  for (pid_t p : clients) kill(p, SIGTERM);
  for (pid_t p : clients) waitpid(p, nullptr, 0);
  for (pid_t& p : g_clients) p = 0;
  for (const auto& id : ids) m.call("ssh_monitor_stop", {{"sessionId", id}});
  while (m.runtime.running_tasks() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // OpenSSH's loops run without a terminal, so nothing hangs them up when their client
  // goes: left alone they would go on for ever, each turn's `ps aux` slower with every
  // loop left behind.
  for (pid_t shell : running) kill(shell, SIGTERM);
  if (m.errors.load() != 0) fail("a monitor reported an error");
  return r;
}

}  // namespace

int run_bench(int argc, char** argv) {
  const std::string why = testing::sshd_unavailable_reason();
  if (!why.empty()) fail(why);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const auto window = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 10);
  const auto warmup = std::chrono::seconds(3);
  testing::TempHome home;
  const auto& user = testing::ensure_test_users()[0];
  testing::SshdOptions options;
  options.extra_config = {"MaxStartups 200"};
  testing::SshdPeer server(options);

  const std::string config = (home.path() / "ssh_config").string();
  std::ofstream(config) << "Host *\n  User " << user.name << "\n  IdentityFile " << user.private_key_file.string()
                        << "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  BatchMode yes\n"
                           "  LogLevel ERROR\n";
  std::string loop = remote::monitor_loop_line(1);
  loop.pop_back();
  const std::vector<std::string> client = {"/usr/bin/ssh", "-F", config, "-p", std::to_string(server.port()),
                                           "127.0.0.1", loop};

  pid_t sshd = 0;
  std::ifstream(server.folder() / "sshd.pid") >> sshd;
  g_sshd = sshd;
  signal(SIGTERM, on_interrupt);
  signal(SIGINT, on_interrupt);
  const passwd* pw = getpwnam(user.name.c_str());
  if (!pw) fail("no such user " + user.name);
  const uid_t uid = pw->pw_uid;

  Monitors monitors;
  std::vector<std::string> ids;
  const ssh::ConnectTarget target{"127.0.0.1", server.port(), {user.name, std::nullopt, user.private_key, {}}, 0};
  for (int i = 0; i < kMonitors; ++i) {
    ids.push_back(fmt::format("bench-mon-{:02}", i));
    monitors.open_session(ids.back(), target);
  }

  std::vector<double> ours_cpu, theirs_cpu, ratios;
  long samples = 0;
  for (int r = 0; r < rounds; ++r) {
    const Round round = run_round(monitors, ids, client, uid, sshd, warmup, window);
    const Figures& o = round.ours;
    const Figures& t = round.theirs;
    ours_cpu.push_back(o.cpu);
    theirs_cpu.push_back(t.cpu);
    ratios.push_back(o.cpu / t.cpu);
    samples += o.samples;
    std::printf("round %d: ours %.3f s CPU (%ld samples), 50 ssh clients %.3f s CPU, %.2fx\n", r + 1, o.cpu,
                o.samples, t.cpu, o.cpu / t.cpu);
  }
  monitors.disconnect_all();
  const double secs = static_cast<double>(window.count());
  std::printf("%d monitors at 1 s, client CPU over %lld s windows (median of %d rounds)\n", kMonitors,
              static_cast<long long>(window.count()), rounds);
  std::printf("  ours %.1f ms CPU per second (%.0f samples per second), 50 x ssh %.1f ms CPU per second: %.2fx\n",
              median(ours_cpu) / secs * 1000, static_cast<double>(samples) / (secs * rounds),
              median(theirs_cpu) / secs * 1000, median(ratios));
  return 0;
}

int main(int argc, char** argv) {
  return halvane::bench::run_guarded("bench_ssh_monitor", [&] { return run_bench(argc, argv); });
}
