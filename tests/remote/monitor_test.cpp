// The resource monitor: how the endless output of the sampling loop is cut into
// samples, and the monitor commands against a real sshd (its shell processes looked up
// on this machine, where the server runs).

#include "remote/monitor.h"
#include "remote_fixture.h"

#include "ssh/exec.h"
#include "ssh/session.h"
#include "ssh/shell.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvane::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::cut_monitor_samples;
using remote::find_monitor_snapshots;
using remote::flush_monitor_buffer;

// ---------------------------------------------------------------------------------
// Cutting the output into samples

// One turn of the loop as a Linux server prints it, numbered so samples can be told
// apart.
std::string turn(int n, bool with_ps = true) {
  // The number goes into the clock and into the first load figure, and further down into the cpu
  // counter and the process row. For n = 2 the uptime line reads 10:00:02 with a load of 0.20, so
  // two turns never compare equal. The tests pass single digits, which keeps the clock well
  // formed.
  std::string t = fmt::format(" 10:00:0{} up 3 days,  2 users,  load average: 0.{}0, 0.20, 0.10\n", n, n);
  t += fmt::format("cpu  {} 0 100 9000 0 0 0 0 0 0\nintr 1\n", 100 + n);
  t += "              total        used        free\nMem:     8000000000  1000000000  7000000000\n";
  t += "Mounted on          1B-blocks      Used     Avail Use%\n/ 100 50 50  50%\n";
  t += "Inter-|   Receive\n    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n";
  // Without the header and its row, the turn still begins with a valid uptime line but never
  // counts as complete.
  if (with_ps) {
    t += "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n";
    t += fmt::format("root           1  0.{}  0.1 100000  9000 ?        Ss   09:00   0:01 /sbin/init\n", n);
  }
  return t;
}

// Gives the form in which samples are expected: the turn without blanks and line feeds at either
// end. Text of nothing but white space gives an empty string, and this must be decided before
// substr, since b would then be npos.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n");
  const auto e = s.find_last_not_of(" \t\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

TEST(MonitorText, IntervalInWholeSecondsBetweenOneAndThreeHundred) {
  // Milliseconds are divided by 1000 with the remainder dropped, then held between 1 and 300. So
  // 2999 gives 2, 999 gives 0 and is raised to 1, and 3'600'000 gives 3600 and is lowered to 300.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {999, 1}, {1000, 1}, {1500, 1}, {2999, 2}, {300'000, 300}, {300'999, 300}, {3'600'000, 300}};
  for (const auto& [ms, secs] : cases) EXPECT_EQ(remote::monitor_interval_secs(ms), secs) << ms;
}

TEST(MonitorText, TheLoopIsOneLineWithItsInterval) {
  // The text is compared whole because other tests lean on it: the final line feed makes a shell
  // run it once written, and the sleep with its number is what remote_sleeps looks for. The sleep
  // comes last, so a turn's output is complete before the pause begins.
  EXPECT_EQ(remote::monitor_loop_line(7),
            "while :; do uptime; cat /proc/stat; free -b; (df -B1 --output=target,size,used,avail,pcent "
            "2>/dev/null || df -k); cat /proc/net/dev; (ps aux --sort=-%cpu 2>/dev/null | head -16 || ps aux | "
            "head -16); sleep 7; done\n");
}

TEST(MonitorText, UptimeLines) {
  // The match ignores case and takes the singular or the plural, but needs exactly one blank
  // between the words and a colon at the end. The echoed command line must fail, or the echo would
  // be taken for the start of a sample.
  const std::pair<const char*, bool> cases[] = {
      {" 21:24:43 up 9 min,  0 user,  load average: 4.61, 3.60, 1.76", true},
      {"10:00  up 3 days,  2:01, 2 users, load averages: 1.52 1.61 1.70", true},  // BSD, macOS
      {"10:00 UP 3 DAYS, LOAD AVERAGE: 1.00, 1.00, 1.00", true},
      {"Load Averages: 1 2 3", true},
      {"load average 1.00", false},  // no colon
      {"load  average: 1.00", false},
      {"", false},
      {"while :; do uptime; cat /proc/stat; free -b; sleep 1; done", false},  // the echo
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(remote::is_load_average_line(line), expected) << line;
}

TEST(MonitorText, ProcessTableHeaders) {
  // The function gets whole samples as well as single lines, so a header further down the text has
  // to be found too.
  const std::pair<const char*, bool> cases[] = {
      {"USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND", true},
      {"   USER  PID %CPU %MEM", true},                             // leading blanks go
      {"Mem: 1 2 3\nUSER PID %CPU %MEM\ncpu 1 2", true},             // any line of the text
      {"USER  PID %CPU %MEM\r\nroot 1 0.0", true},                   // CR LF ending
      {"USER  PID %CPU", false},                                     // nothing after %CPU
      {"USER\tPID %CPU %MEM", false},                                // "USER " with a blank
      {"user  pid %cpu %mem", false},                                // upper case only
      {"USERS PID %CPU %MEM", false},
      {"root USER PID %CPU %MEM", false},                            // must begin the line
      {"UID          PID    PPID  C STIME TTY          TIME CMD", false},  // ps -ef
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(remote::is_ps_header_line(text), expected) << text;
}

TEST(MonitorText, SampleStartsAreTheOffsetsOfUptimeLines) {
  const std::string a = "echo of the loop\n$ ";
  const std::string b = " 10:00 up 1 day, load average: 1, 1, 1\nstat\n";
  const std::string c = "\t LOAD AVERAGES: 2 2 2\n";
  const std::string d = "10:02 up, load average: 3, 3, 3";  // last line, no LF
  // An offset is where the line begins, not where the words "load average" stand. The text a is 19
  // bytes long and ends in an unfinished "$ ", so the first uptime line shares its line with that
  // prompt and starts at 17, which is a.size() - 2. The last line counts even without a line feed.
  EXPECT_EQ(find_monitor_snapshots(a + b + c + d),
            (std::vector<std::size_t>{a.size() - 2, a.size() + b.size(), a.size() + b.size() + c.size()}));
  EXPECT_TRUE(find_monitor_snapshots("no sample here\n\n").empty());
  EXPECT_TRUE(find_monitor_snapshots("").empty());
}

TEST(MonitorText, DataBecomesLineFeedTextEachMessageByItself) {
  // A CR LF pair becomes one line feed and a lone CR becomes one as well, so "\r\r\n" gives two.
  // Each invalid byte turns into U+FFFD, while a sequence cut short gives a single one. No state
  // is carried over, so a character split between two messages isn't joined again.
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\rc\n", "a\nb\nc\n"},
      {"a\r\r\nb", "a\n\nb"},
      {"\r", "\n"},
      {"ok \xff\xfe end", "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},  // a sequence cut at the message's end
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(remote::normalise_monitor_data(in), out) << in;
}

TEST(MonitorCut, TextBeforeTheFirstUptimeLineIsDiscarded) {
  // The uptime line of turn 2 is 63 bytes long, so 70 bytes hold all of it and a little of the cpu
  // line. That is enough to mark the end of turn 1, but turn 2 itself stays incomplete.
  std::string buffer = "$ " + remote::monitor_loop_line(1) + turn(1) + turn(2).substr(0, 70);
  const auto samples = cut_monitor_samples(buffer);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0], trimmed(turn(1)));
  EXPECT_EQ(buffer, turn(2).substr(0, 70));  // the next sample's beginning waits
  // Only a prompt and an echo so far: nothing is cut and nothing is kept back either.
  std::string early = "$ while :; do uptime; ...\n";
  EXPECT_TRUE(cut_monitor_samples(early).empty());
  EXPECT_EQ(early, "$ while :; do uptime; ...\n");
}

TEST(MonitorCut, ATurnWithoutProcessTableIsDroppedAndTheNextStillCut) {
  // A turn ends where the next uptime line begins. Turns 1 and 3 end that way but have no process
  // header, so they are removed without giving a sample. Turn 4 has nothing after it and stays in
  // the buffer.
  std::string buffer = turn(1, false) + turn(2) + turn(3, false) + turn(4);
  const auto samples = cut_monitor_samples(buffer);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0], trimmed(turn(2)));
  EXPECT_EQ(buffer, turn(4));
}

TEST(MonitorCut, ChunkedOutputGivesTheSameSamplesAsWhole) {
  const std::string stream = "$ " + remote::monitor_loop_line(1) + turn(1) + turn(2) + turn(3);
  // One byte at a time splits every line and marker, 7 and 100 split them at odd places, and 4096
  // holds the whole stream at once. An uptime line is only recognised once its colon has arrived,
  // but the cut is made at the line's start, so the bytes that came early aren't lost.
  for (std::size_t chunk : {1u, 7u, 100u, 4096u}) {
    std::string buffer;
    std::vector<std::string> samples;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      buffer += stream.substr(at, chunk);
      for (auto& s : cut_monitor_samples(buffer)) samples.push_back(std::move(s));
    }
    // No uptime line follows turn 3, so cutting alone can't release it. It has its process header,
    // which is what the flush requires.
    if (auto last = flush_monitor_buffer(buffer)) samples.push_back(std::move(*last));
    EXPECT_EQ(samples, (std::vector<std::string>{trimmed(turn(1)), trimmed(turn(2)), trimmed(turn(3))}))
        << "chunk " << chunk;
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(MonitorCut, ABufferWithoutUptimeLineIsEmptiedPastTheLimit) {
  struct Case {
    const char* name;
    std::string buffer;
    bool emptied;
  };
  // The run of x has no line feed, no uptime line and no process header, so only its length can
  // decide what happens to it.
  const std::string at_limit(remote::kMonitorBufferLimit, 'x');
  const Case cases[] = {
      {"at the limit", at_limit, false},
      {"one byte past it", at_limit + "y", true},
      {"past it, with a sample start", turn(1).substr(0, 70) + at_limit, false},
  };
  // The limit itself is still allowed and the buffer is emptied from one byte more. A buffer with
  // a sample start is kept even when it is longer, because it may still become a sample. Cutting
  // and flushing must follow the same rule, so each gets its own copy of the text.
  for (const auto& c : cases) {
    std::string cut = c.buffer;
    EXPECT_TRUE(cut_monitor_samples(cut).empty()) << c.name;
    EXPECT_EQ(cut.empty(), c.emptied) << c.name;
    std::string flushed = c.buffer;
    EXPECT_FALSE(flush_monitor_buffer(flushed)) << c.name;
    EXPECT_EQ(flushed.empty(), c.emptied) << c.name;
  }
}

TEST(MonitorCut, APauseAfterTheProcessHeaderFlushesWhatCameSoFar) {
  const std::string whole = turn(1);
  // The 8 is the length of "COMMAND\n", so header_end lies just behind the header's line feed. The
  // text up to there has the header but not one process row.
  const auto header_end = whole.find("COMMAND\n") + 8;
  const std::string echo = "$ " + remote::monitor_loop_line(1);
  std::string buffer = echo + whole.substr(0, whole.find("USER"));
  // A pause before the header: the turn is not complete, nothing moves.
  const std::string before = buffer;
  EXPECT_FALSE(flush_monitor_buffer(buffer));
  EXPECT_EQ(buffer, before.substr(echo.size()));  // only the echo went
  // Now the header is in the buffer. Cutting still gives nothing, since no second uptime line
  // marks an end, but a flush takes the turn as it stands and empties the buffer.
  buffer += whole.substr(whole.find("USER"), header_end - whole.find("USER"));
  EXPECT_TRUE(cut_monitor_samples(buffer).empty());
  EXPECT_EQ(flush_monitor_buffer(buffer), trimmed(whole.substr(0, header_end)));
  EXPECT_TRUE(buffer.empty());
  // The rest of that turn has no uptime line: it waits, then goes with the next turn.
  buffer += whole.substr(header_end);
  EXPECT_TRUE(cut_monitor_samples(buffer).empty());
  EXPECT_FALSE(flush_monitor_buffer(buffer));
  EXPECT_EQ(buffer, whole.substr(header_end));
  // The leftover process row stands before the first uptime line, so the cut discards it. Turn 2
  // stays behind whole, because nothing after it shows that it has ended.
  buffer += turn(2);
  EXPECT_TRUE(cut_monitor_samples(buffer).empty());
  EXPECT_EQ(buffer, turn(2));
  EXPECT_EQ(flush_monitor_buffer(buffer), trimmed(turn(2)));
  // Only white space after a flush: no empty sample.
  std::string blank = "  \n";
  EXPECT_FALSE(flush_monitor_buffer(blank));
}

// ---------------------------------------------------------------------------------
// The commands against a real sshd

// Processes on this machine: the sshd runs here, so its sessions' shells can be seen.
struct Process {
  // For a sleep found by remote_sleeps, the parent is the shell that runs the loop. The tests use
  // it to see whether that shell lives on.
  pid_t pid = 0;
  pid_t parent = 0;
};

// The text of a /proc file, empty once the process is gone (a read can fail midway).
std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  // Files in /proc don't report a useful size beforehand, so reading goes on until it returns 0.
  // An error throws away what was already read, so callers never parse half a file.
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Gives the process and its parent, or nothing when it is gone or can't be read.
std::optional<Process> read_process(pid_t pid) {
  const std::string stat = read_proc_file(fmt::format("/proc/{}/stat", pid));
  // The command name stands in parentheses and may itself hold blanks or parentheses, so fields
  // are counted from the last one. From "812 (sleep) S 790 ..." the rest is " S 790 ...", which
  // gives state S and parent 790.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  // A zombie keeps its /proc entry until its parent collects it. It no longer runs anything, so it
  // counts as ended, otherwise alive() would stay true for a killed shell.
  if (state == 'Z' || state == 'X') return std::nullopt;
  return Process{pid, parent};
}

bool alive(pid_t pid) { return read_process(pid).has_value(); }

// Climbs from parent to parent, since other processes may stand between the server and the shell.
// A process isn't its own descendant, and one that ends during the climb gives false. The climb
// stops at pid 1 or after 64 steps, so it ends even if pids are reused meanwhile.
bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    auto p = read_process(pid);
    if (!p) return false;
    if (p->parent == ancestor) return true;
    pid = p->parent;
  }
  return false;
}

// The `sleep {secs}` processes of `user` under the server `sshd_pid`: one per remote
// loop between its turns. The interval tells one monitor's loop from another's.
std::vector<Process> remote_sleeps(const std::string& user, std::uint64_t secs, pid_t sshd_pid) {
  std::vector<Process> out;
  const passwd* pw = ::getpwnam(user.c_str());
  if (!pw) return out;
  // In cmdline a NUL follows each argument, so for 37 seconds this is NUL, "37", NUL. The
  // comparison begins at the NUL behind the program name, so a sleep with another number or with
  // further arguments doesn't match. The first NUL is built by count, because a literal would end
  // at it.
  const std::string args = std::string(1, '\0') + std::to_string(secs) + '\0';
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    pid_t pid = 0;
    // Names such as "self" or "meminfo" aren't processes and fail the conversion.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
    struct stat st {};
    // The owner of a /proc folder is normally the process's effective user. Testing it first skips
    // other users' processes before their files are read. A process may end at any step here, and
    // each failed step just passes over it.
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != pw->pw_uid) continue;
    const std::string cmdline = read_proc_file(e.path() / "cmdline");
    const auto end_of_name = cmdline.find('\0');
    // Only the last part of the path counts, so both "sleep" and "/usr/bin/sleep" are accepted.
    if (end_of_name == std::string::npos || fs::path(cmdline.substr(0, end_of_name)).filename() != "sleep") continue;
    if (cmdline.substr(end_of_name) != args) continue;
    auto p = read_process(pid);
    if (p && descends_from(pid, sshd_pid)) out.push_back(*p);
  }
  return out;
}

// Holds the server, its pid and the ids of the sessions opened. The server is a member and is
// destroyed after TearDown, so it is still there while the monitors are being stopped.
class MonitorTest : public RemoteTest {
 protected:
  void TearDown() override {
    // Every opened id is stopped, whether or not it still has a monitor, since stopping an unknown
    // one is no error. The tasks must have ended both before and after the base class takes its
    // part down.
    for (const auto& id : ids) call("ssh_monitor_stop", {{"sessionId", id}});
    EXPECT_TRUE(tasks_ended());
    RemoteTest::TearDown();
    EXPECT_TRUE(tasks_ended());
  }

  void start_server() {
    server = std::make_unique<SshdPeer>();
    // The pid is the root that descends_from looks for, so that sleeps belonging to other servers
    // on this machine aren't counted.
    std::ifstream in(server->folder() / "sshd.pid");
    in >> sshd_pid;
  }

  // A session logged in as `user`, registered as the terminal would register it.
  std::shared_ptr<remote::LockedSession> open_session(const std::string& id, const TestUser& user,
                                                      bool connected = true) {
    // Noted before the login is tried, so TearDown covers the id even when the rest fails.
    ids.push_back(id);
    auto locked = std::make_shared<remote::LockedSession>();
    // Without a connection the entry only carries its id and a false flag, which is enough to test
    // how a start is refused.
    if (connected) {
      const ssh::ConnectTarget target{"127.0.0.1", server->port(), {user.name, user.password, {}, {}}, 0};
      const ssh::AppHandle app{&harness.runtime, &harness.events};
      auto r = run(ssh::connect_ssh_target(app, id, target));
      EXPECT_TRUE(r.ok()) << r.error();
      if (!r.ok()) return nullptr;
      locked->value = std::move(*r);
    }
    locked->value.session_id = id;
    locked->value.connected = connected;
    // The closure has a name because a coroutine made from a lambda uses the captures stored in
    // the closure itself, which must live until the coroutine ends. The lock is held until
    // co_return, so no command sees the table while it changes.
    auto insert = [&]() -> asio::awaitable<bool> {
      auto held = co_await ssh_state->sessions->lock.lock();
      ssh_state->sessions->value[id] = locked;
      co_return true;
    };
    run(insert());
    return locked;
  }

  void disconnect(remote::LockedSession& s) {
    // The session's own lock is held while its handle is closed. The monitor isn't told, so it has
    // to notice the loss on its channel.
    auto body = [&]() -> asio::awaitable<bool> {
      auto held = co_await s.lock.lock();
      co_await ssh::disconnect_ssh_handle(s.value);
      co_return true;
    };
    run(body());
  }

  // Runs a registry operation to its end.
  void finish(asio::awaitable<void> a) {
    // The wrapper gives the void operation a bool result, so it can go through run() like the
    // others.
    auto body = [&]() -> asio::awaitable<bool> {
      co_await std::move(a);
      co_return true;
    };
    run(body());
  }

  CallAnswer start(const std::string& id, std::uint64_t interval_ms) {
    return call("ssh_monitor_start", {{"sessionId", id}, {"intervalMs", interval_ms}});
  }

  // Counts entries in the registry, under its lock. Tasks are counted apart from this by
  // tasks_ended(), so tests can check that both are gone.
  std::size_t monitors() {
    auto body = [&]() -> asio::awaitable<std::size_t> {
      auto held = co_await monitor_state->monitors->lock.lock();
      co_return monitor_state->monitors->value.size();
    };
    return run(body());
  }

  // Every monitor task (and command task) has ended.
  bool tasks_ended() {
    return eventually([&] { return harness.runtime.running_tasks() == 0; });
  }

  // The remote loop of `user` sleeping `secs` between turns, once it is there.
  std::optional<Process> remote_loop(const TestUser& user, std::uint64_t secs) {
    // The sleep exists only between turns, so it is looked for repeatedly until it shows up. The
    // tests that use this choose intervals of 37 seconds and more, so the process stays long
    // enough to be found. When time runs out the result is empty.
    std::optional<Process> found;
    eventually([&] {
      auto sleeps = remote_sleeps(user.name, secs, sshd_pid);
      if (!sleeps.empty()) found = sleeps.front();
      return found.has_value();
    });
    return found;
  }
  bool loop_gone(const TestUser& user, std::uint64_t secs) {
    return eventually([&] { return remote_sleeps(user.name, secs, sshd_pid).empty(); });
  }

  std::unique_ptr<SshdPeer> server;
  pid_t sshd_pid = -1;
  std::vector<std::string> ids;
};

TEST_F(MonitorTest, TwoSessionsEachGetSamplesEverySecond) {
  REQUIRE_SSHD();
  start_server();
  ASSERT_TRUE(open_session("mon-a", (*users)[0]));
  ASSERT_TRUE(open_session("mon-b", (*users)[1]));
  for (const char* id : {"mon-a", "mon-b"}) {
    const auto answer = start(id, 1000);
    ASSERT_TRUE(answer.ok) << answer.message();
    // The command returns no value, which arrives as the JSON text "null".
    EXPECT_EQ(answer.text, "null");
  }
  EXPECT_EQ(monitors(), 2u);
  for (const char* id : {"mon-a", "mon-b"}) {
    const std::string name = fmt::format("monitor-snapshot-{}", id);
    // One sample would only show that the loop started. The second shows that it repeats.
    ASSERT_TRUE(recorder.wait_count(name, 2)) << name;
    for (const auto& e : recorder.named(name)) {
      ASSERT_TRUE(e.payload.is_string());
      const std::string sample = e.payload.get<std::string>();
      // One whole turn: it begins at its uptime line and holds the process table.
      EXPECT_TRUE(remote::is_load_average_line(sample.substr(0, sample.find('\n')))) << sample;
      EXPECT_NE(sample.find("load average"), std::string::npos);
      EXPECT_TRUE(remote::is_ps_header_line(sample)) << sample;
      EXPECT_NE(sample.find("cpu "), std::string::npos);
      // More than one uptime line would mean that two turns had been joined into one sample.
      EXPECT_EQ(find_monitor_snapshots(sample).size(), 1u);
      EXPECT_EQ(sample.find('\r'), std::string::npos);
      EXPECT_EQ(sample, trimmed(sample));
    }
  }
  EXPECT_EQ(recorder.count("monitor-error-mon-a") + recorder.count("monitor-error-mon-b"), 0u);
}

TEST_F(MonitorTest, StartingAgainReplacesTheRunningMonitorAndBreaksItsLoop) {
  REQUIRE_SSHD();
  start_server();
  const TestUser& user = (*users)[2];
  ASSERT_TRUE(open_session("mon-twice", user));
  // The interval doubles as a label: 37 seconds here and 41 for the second monitor let the two
  // loops be told apart on the server.
  ASSERT_TRUE(start("mon-twice", 37'000).ok);
  // The first loop must have reached its sleep before it is replaced, because the pid of its shell
  // is learnt from that sleep.
  const auto first = remote_loop(user, 37);
  ASSERT_TRUE(first) << "the first loop never slept";
  const pid_t first_shell = first->parent;

  // 41'500 ms is cut to whole seconds, so the new loop sleeps 41.
  const auto again = start("mon-twice", 41'500);
  ASSERT_TRUE(again.ok) << again.message();
  ASSERT_TRUE(remote_loop(user, 41)) << "the second loop never slept";
  EXPECT_TRUE(loop_gone(user, 37));
  EXPECT_TRUE(eventually([&] { return !alive(first_shell); })) << "the first monitor's shell lives on";
  // The new monitor takes the old one's place under the same id. The old task's end must not
  // remove the new entry, nor report an error.
  EXPECT_EQ(monitors(), 1u);
  EXPECT_EQ(recorder.count("monitor-error-mon-twice"), 0u);
}

TEST_F(MonitorTest, StopEndsTheRemoteLoopWithoutAnError) {
  REQUIRE_SSHD();
  start_server();
  const TestUser& user = (*users)[0];
  ASSERT_TRUE(open_session("mon-stop", user));
  ASSERT_TRUE(start("mon-stop", 43'000).ok);
  const auto loop = remote_loop(user, 43);
  ASSERT_TRUE(loop);
  ASSERT_TRUE(recorder.wait_count("monitor-snapshot-mon-stop", 1));  // flushed after the pause

  const auto stopped = call("ssh_monitor_stop", {{"sessionId", "mon-stop"}});
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.text, "null");
  EXPECT_EQ(monitors(), 0u);
  EXPECT_TRUE(loop_gone(user, 43));
  // The shell has to go as well as the sleep, since it was opened for this monitor alone.
  EXPECT_TRUE(eventually([&] { return !alive(loop->parent); }));
  EXPECT_TRUE(tasks_ended());
  EXPECT_EQ(recorder.count("monitor-error-mon-stop"), 0u);
  // Stopping what no longer runs is no error.
  EXPECT_EQ(call("ssh_monitor_stop", {{"sessionId", "mon-stop"}}).text, "null");
  EXPECT_EQ(call("ssh_monitor_stop", {{"sessionId", "never-started"}}).text, "null");
}

// The task on a shell the test keeps open: the interrupt alone must break the loop, and
// the shell is back at its prompt.
TEST_F(MonitorTest, TheStopInterruptBreaksTheLoopAndLeavesTheShell) {
  REQUIRE_SSHD();
  start_server();
  const TestUser& user = (*users)[1];
  auto session = open_session("mon-intr", user);
  ASSERT_TRUE(session);
  auto opened = run(ssh::persistent_shell(session->value.handle, false));
  ASSERT_TRUE(opened.ok()) << ssh::format_exec_error(opened.error());
  // Shared, because the test goes on reading from the shell after each monitor task has finished
  // with it.
  std::shared_ptr<ssh::PersistentShell> shell = std::move(opened.value());
  const std::string line = remote::monitor_loop_line(47);
  // The loop is typed once, before both cases. The first case interrupts it, so the second finds
  // the shell already at its prompt.
  ASSERT_TRUE(run(shell->channel().write(line)).ok());

  struct Case {
    const char* name;
    bool stop_before_start;
  };
  const std::string id = "mon-intr";
  for (const Case c : {Case{"stopped while running", false}, Case{"stopped before the task waits", true}}) {
    SCOPED_TRACE(c.name);
    auto stop = std::make_shared<remote::StopSignal>();
    const std::string token = remote::make_monitor_token(id);
    // The registry holds the sending side of the same signal that the task waits on. Registering
    // comes before the spawn, so the stop command finds an entry to fire.
    finish(remote::register_ssh_monitor(*monitor_state, id, {remote::StopSender(stop), token}));
    // Fired before anyone waits, the signal must still be seen by the task that starts later. No
    // stop command runs in this case, so it is the task that has to take its own entry out of the
    // registry.
    if (c.stop_before_start) stop->fire();
    harness.runtime.spawn(remote::ssh_monitor_loop(ssh::AppHandle{&harness.runtime, &harness.events}, id, shell,
                                                   "monitor-snapshot-mon-intr", "monitor-error-mon-intr", token,
                                                   stop, monitor_state));
    if (!c.stop_before_start) {
      const auto loop = remote_loop(user, 47);
      ASSERT_TRUE(loop);
      EXPECT_EQ(call("ssh_monitor_stop", {{"sessionId", id}}).text, "null");
      EXPECT_TRUE(loop_gone(user, 47));
      EXPECT_TRUE(alive(loop->parent)) << "the shell itself must survive the interrupt";
    }
    EXPECT_TRUE(tasks_ended());
    EXPECT_EQ(monitors(), 0u);
  }
  EXPECT_EQ(recorder.count("monitor-error-mon-intr"), 0u);

  // The shell answers at its prompt again. Typed before the second interrupt has been
  // handled, a line would be flushed with it: wait for the prompt after both.
  std::string seen;
  // One deadline for all reads below, so the two waits together take no longer than 30 seconds.
  const auto deadline = ssh::Clock::now() + 30s;
  // Collects output in seen until the condition holds. Anything other than a message from the
  // channel, such as the deadline passing, gives false.
  auto read_until = [&](auto done) {
    while (!done()) {
      auto next = run(shell->channel().next(deadline));
      auto* m = std::get_if<ssh::ChannelMessage>(&next);
      if (!m) return false;
      seen += m->bytes;
    }
    return true;
  };
  // The first and the last "^C" must differ, which proves two interrupts, one from each case. The
  // "$ " must come after the last of them, as an earlier prompt says nothing about the second
  // interrupt.
  auto prompt_after_interrupts = [&] {
    const auto last = seen.rfind("^C");
    return last != std::string::npos && seen.find("^C") != last && seen.find("$ ", last) != std::string::npos;
  };
  ASSERT_TRUE(read_until(prompt_after_interrupts)) << "so far: " << seen;
  // The terminal echoes the line as typed, with the sum unsolved. Only a shell that runs it prints
  // "back-at-42", so the echo can't be mistaken for the answer.
  const std::string echo = "echo back-at-$((40+2))\n";
  ASSERT_TRUE(run(shell->channel().write(echo)).ok());
  EXPECT_TRUE(read_until([&] { return seen.find("back-at-42") != std::string::npos; })) << "so far: " << seen;
}

TEST_F(MonitorTest, AChannelThatEndsGivesOneErrorAndEndsTheMonitor) {
  REQUIRE_SSHD();
  start_server();
  struct Case {
    const char* name;
    std::string id;
    std::uint64_t secs;
    bool kill_connection;  // else the server-side shell is killed
  };
  // Both cases use the same user, so their different intervals keep one case from finding the
  // other's loop.
  const Case cases[] = {{"server-side shell killed", "mon-kill", 53, false},
                        {"connection closed underneath", "mon-drop", 59, true}};
  const TestUser& user = (*users)[2];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = open_session(c.id, user);
    ASSERT_TRUE(session);
    ASSERT_TRUE(start(c.id, c.secs * 1000).ok);
    const auto loop = remote_loop(user, c.secs);
    ASSERT_TRUE(loop);
    if (c.kill_connection) {
      disconnect(*session);
    } else {
      // SIGKILL on the shell doesn't reach its child, so the sleep is killed separately. That
      // second result isn't checked, because the sleep may have ended already.
      ASSERT_EQ(::kill(loop->parent, SIGKILL), 0);
      ::kill(loop->pid, SIGKILL);
    }
    const std::string error = "monitor-error-" + c.id;
    ASSERT_TRUE(recorder.wait_count(error, 1));
    // The errors are counted only after the task has ended, so a second one sent late would be
    // noticed.
    EXPECT_TRUE(tasks_ended());
    const auto errors = recorder.named(error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, "remote closed channel without reply");
    // No stop was called, so the task has removed its own entry.
    EXPECT_EQ(monitors(), 0u);
  }
}

TEST_F(MonitorTest, StartFailuresRegisterNothingAndStillStopTheOldMonitor) {
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string message;  // empty: the argument error, before anything happens
  };
  // A session in the table that is not connected needs no server.
  open_session("mon-offline", TestUser{}, false);
  // The first two cases have valid arguments and fail on the session. The others fail while the
  // arguments are read: the interval must be there and be a whole number that isn't negative, and
  // the text "1000" isn't converted.
  const Case cases[] = {
      {"unknown id", {{"sessionId", "mon-ghost"}, {"intervalMs", 1000}}, "Session not found"},
      {"not connected", {{"sessionId", "mon-offline"}, {"intervalMs", 1000}}, "SSH session is not connected"},
      {"interval missing", {{"sessionId", "mon-ghost"}}, ""},
      {"interval negative", {{"sessionId", "mon-ghost"}, {"intervalMs", -1}}, ""},
      {"interval fractional", {{"sessionId", "mon-ghost"}, {"intervalMs", 1.5}}, ""},
      {"interval a text", {{"sessionId", "mon-ghost"}, {"intervalMs", "1000"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.args["sessionId"].get<std::string>();
    // An older monitor for the id, standing in for a running one.
    auto stop = std::make_shared<remote::StopSignal>();
    finish(remote::register_ssh_monitor(*monitor_state, id, {remote::StopSender(stop), "old"}));

    const auto answer = call("ssh_monitor_start", c.args);
    ASSERT_FALSE(answer.ok);
    if (!c.message.empty()) {
      // The old monitor is stopped before the session is looked up, so a failed start leaves none
      // running for that id.
      EXPECT_EQ(answer.message(), c.message);
      EXPECT_TRUE(stop->fired());
      EXPECT_EQ(monitors(), 0u);
    } else {
      // Bad arguments are refused before the registry is touched, so the old monitor goes on. It
      // must then be stopped by hand, or it would still be registered when the next case begins.
      EXPECT_NE(answer.message().find("intervalMs"), std::string::npos) << answer.message();
      EXPECT_FALSE(stop->fired());
      EXPECT_EQ(monitors(), 1u);
      finish(remote::stop_ssh_monitor(*monitor_state, id));
    }
  }
}

}  // namespace
}  // namespace halvane::testing
