// Probe execution: output cuts, tier order, when a denied probe may be retried with
// sudo, and plans run on real OpenSSH servers (results, progress, the cache, the sudo
// retry on a root-only file, and the deadline with probes that do not finish).

#include "diag/probe_catalog.h"
#include "diag/probe_execution.h"
#include "diag_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace halvane {
namespace {

using diag::PlannedProbe;
using diag::ProbeStatus;
using testing::SshdPeer;
namespace fs = std::filesystem;

// The limit is 1500 bytes. A text of 1501 keeps its first and last 750 and loses the one byte
// between them, and with the 19-byte marker the result is 1519, longer than the input. Callers
// must allow for that and not take 1500 as the largest size.
TEST(ProbeOutputCut, KeepsBothEndsAroundTheMarker) {
  const std::string whole(1500, 'a');
  EXPECT_EQ(diag::truncate_middle(whole), whole);
  const std::string longer = std::string(750, 'h') + "X" + std::string(750, 't');
  const std::string cut = diag::truncate_middle(longer);
  EXPECT_EQ(cut.size(), 1519u);
  EXPECT_EQ(cut, std::string(750, 'h') + "...\n[truncated]\n..." + std::string(750, 't'));
  // Three-byte characters: neither cut falls inside one.
  std::string korean;
  while (korean.size() < 3000) korean += "가";
  const std::string k = diag::truncate_middle(korean);
  const std::string marker = "...\n[truncated]\n...";
  const auto at = k.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Each character takes three bytes, so a head whose length divides by three ends on a whole
  // character. The next check does the same for the tail, taking its length as the total minus
  // head and marker.
  EXPECT_EQ(at % 3, 0u);
  EXPECT_EQ((k.size() - at - marker.size()) % 3, 0u);
  EXPECT_LE(k.size(), 1519u);
}

// Keys outside the catalog are placed in tier 1. "adhoc:uptime" and db.listeners therefore share a
// tier and keep the order of the plan, behind the two tier 0 rows and ahead of the tier 2 package
// row.
TEST(ProbeOrder, StableByCatalogTierWithUnknownKeysAtTierOne) {
  std::vector<PlannedProbe> probes;
  for (const char* key : {"pkg.pending_updates", "adhoc:uptime", "id.whoami", "db.listeners", "disk.usage"})
    probes.push_back(PlannedProbe{"h", key, "", "", 0, 0});
  diag::sort_probes_by_catalog(probes);
  std::vector<std::string> keys;
  for (const auto& p : probes) keys.push_back(p.probe_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id.whoami", "disk.usage", "adhoc:uptime", "db.listeners",
                                            "pkg.pending_updates"}));
}

// A retry as root must pass every gate at once: a known read-only command at the very start, no
// sudo anywhere, no writing pattern or option, and no secret file. Failing one is enough, so `cat`
// is allowed for app.conf and refused for /etc/shadow.
TEST(ProbeSudoRetry, OnlyKnownReadOnlyCommandsThatReadNoSecret) {
  const std::pair<const char*, bool> cases[] = {
      {"cat /root/app.conf", true},
      {"tail -n 20 /var/log/secure", true},
      {"journalctl -u sshd --no-pager", true},
      {"sh -lc 'cat /root/x'", false},             // no read-only prefix
      {"dmesg -T", false},                         // no read-only prefix
      {"sudo cat /root/x", false},                 // already sudo
      {"ls /root && sudo cat /root/x", false},     // runs sudo itself
      {"cat /root/x | sudo tee /y", false},
      {"find /root -name x -delete", false},       // a mutating pattern
      {"cat /root/x > /tmp/y", false},
      {"sort -o /tmp/y /root/x", false},           // writes: the analyser refuses it
      {"find /root -fprint /tmp/y", false},        // writes: the analyser refuses it
      {"cat /etc/shadow", false},                  // reads a secret
      {"grep -r pass /root/.ssh", false},          // reads a secret
  };
  for (auto [command, allowed] : cases) EXPECT_EQ(diag::sudo_retry_allowed(command), allowed) << command;
}

// The class is read from the message text. Two of the messages begin with "sorry" and belong to
// different classes, so the words after it have to decide.
TEST(ProbeSudoRetry, FailureClasses) {
  const std::pair<const char*, const char*> cases[] = {
      {"sudo: a password is required", "SUDO_AUTH_REQUIRED"},
      {"x is not in the sudoers file", "SUDO_NOT_ALLOWED"},
      {"Sorry, user x is not allowed to execute '/bin/cat' as root", "SUDO_NOT_ALLOWED"},
      {"sudo: a terminal is required to read the password", "SUDO_REQUIRES_TTY"},
      {"sorry, you must have a tty to run sudo", "SUDO_REQUIRES_TTY"},
      {"timeout after 3000ms", "SUDO_TIMEOUT"},
      {"exec error: channel closed", "SUDO_EXEC_FAILED"},
  };
  for (auto [text, cls] : cases) EXPECT_EQ(diag::sudo_failure_class(text), cls) << text;
}

class ProbeExecution : public testing::DiagTest {
 protected:
  // A folder only root may enter, holding one file only root may read.
  struct RootOnlyFile {
    fs::path dir, file;
    RootOnlyFile() {
      // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/halvane-diag-XXXXXX";
      // mkdtemp creates the folder with mode 0700. It is widened to 0755 next so that other logins
      // can reach the file and are refused by the file's own mode, 0600.
      dir = ::mkdtemp(tmpl);
      ::chmod(dir.c_str(), 0755);
      file = dir / "app.conf";
      // The stream is a temporary, so the text is flushed and the file closed at the end of this
      // statement, before its mode is narrowed.
      std::ofstream(file) << "listen_port=8443\n";
      ::chmod(file.c_str(), 0600);
    }
    ~RootOnlyFile() {
      std::error_code ec;
      // The error_code form does not throw for file system errors, which matters in a destructor.
      // It also removes anything a probe may have written into the folder.
      fs::remove_all(dir, ec);
    }
  };
};

TEST_F(ProbeExecution, RunsEveryServersProbesAndReportsProgress) {
  REQUIRE_SSHD();
  SshdPeer server;
  // Both targets are sessions on the same sshd under different logins. The user name in the output
  // then tells which session really ran the probe.
  const auto a = open("s-a", "web", server.port(), (*users)[0]);
  const auto b = open("s-b", "db", server.port(), (*users)[1]);
  std::vector<PlannedProbe> plan{adhoc("web", "id -un"), adhoc("db", "id -un"), adhoc("nobody", "id -un"),
                                 adhoc("web", "cat /nonexistent/file")};
  auto results = execute(plan, {a, b}, 60'000);
  ASSERT_EQ(results.size(), 3u);  // the probe of an unknown target is dropped
  for (const auto& r : results) {
    EXPECT_EQ(r.status, ProbeStatus::Ok) << r.probe_key << " " << r.error.value_or("");
    // This holds for the `cat` of a missing file too: a command that fails on the server still
    // counts as an answered probe with exit code 0, and its complaint is found in the output.
    EXPECT_EQ(r.exit_code, 0);
    if (r.command == "id -un") {
      EXPECT_NE(r.stdout_text.find(r.target == "web" ? (*users)[0].name : (*users)[1].name), std::string::npos);
    }
  }
  auto progress = recorder.named("v3a-preflight-progress");
  ASSERT_EQ(progress.size(), 3u);
  // Probes of two servers may finish in any order, so the counters are collected as a set and not
  // compared in sequence.
  std::set<std::uint64_t> currents;
  for (const auto& e : progress) {
    EXPECT_EQ(e.payload["phase"], "exec");
    EXPECT_EQ(e.payload["total"], 4);  // counts every planned probe
    currents.insert(e.payload["current"].get<std::uint64_t>());
    EXPECT_EQ(e.payload["detail"], fmt::format("서버 조회 중... ({}/4)", e.payload["current"].get<std::uint64_t>()));
  }
  // The dropped probe sends no event but still counts in the total, so progress ends at 3 of 4.
  // Code that waits for current to reach total would wait forever here.
  EXPECT_EQ(currents, (std::set<std::uint64_t>{1, 2, 3}));
}

TEST_F(ProbeExecution, CacheableResultsAreAnsweredFromTheCacheNextTime) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto a = open("s-c", "cache-host", server.port(), (*users)[0]);
  // The probe is taken from the catalog because its row brings a cache lifetime. The timed probes
  // further down set that to 0 and run live.
  auto probe = diag::planned_probe_from_catalog("cache-host", "load.uptime");
  ASSERT_TRUE(probe);
  auto first = execute({*probe}, {a}, 30'000);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].from_cache);
  // Both runs send the same event, so the earlier count is needed to see that the cached answer
  // added exactly one.
  const std::size_t before = recorder.count("v3a-preflight-progress");
  // The last argument replaces the usual progress text. For an answer from the cache the counter
  // also gets a mark, as in "(1/1, 캐시)".
  auto second = execute({*probe}, {a}, 30'000, "추가 확인 중...");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].from_cache);
  EXPECT_EQ(second[0].stdout_text, first[0].stdout_text);
  EXPECT_TRUE(logs->has("[v3b-cache] HIT cache-host:load.uptime age="));
  auto progress = recorder.named("v3a-preflight-progress");
  ASSERT_EQ(progress.size(), before + 1);
  EXPECT_EQ(progress.back().payload["detail"], "추가 확인 중... (1/1, 캐시)");
}

// A root-only file: a read-only command is retried with sudo and answers as root; a
// command that would write is never escalated.
TEST_F(ProbeExecution, PermissionDeniedReadsAreRetriedWithSudoAndWritesAreNot) {
  REQUIRE_SHELL_USERS();
  // The sudo-capable login is one of the shell users, so this server must be told to accept them.
  SshdPeer server(testing::SshdOptions{.authorize_shell_users = true});
  RootOnlyFile secret;
  const auto s = open("s-sudo", "sudo-host", server.port(), shells->sudoer);
  // The output would land in the protected file's folder, which the login may not write to. If the
  // file exists at the end, the command was run with sudo.
  const fs::path out = secret.dir / "sorted.out";
  const std::string read = "cat " + secret.file.string();
  const std::string write = fmt::format("sort -o {} {}", out.string(), secret.file.string());
  auto results = execute({adhoc("sudo-host", read), adhoc("sudo-host", write)}, {s}, 60'000);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    if (r.command == read) {
      EXPECT_EQ(r.status, ProbeStatus::Ok);
      EXPECT_NE(r.stdout_text.find("listen_port=8443"), std::string::npos) << r.stdout_text;
      // After a successful retry the error output is replaced with a fixed note, so a reader can
      // tell that the answer was obtained as root.
      EXPECT_EQ(r.stderr_text, std::string(diag::kSudoRetrySuccessNote));
      EXPECT_EQ(r.command, read);  // the planned command, without the sudo prefix
    } else {
      // The denial appears in the normal output while stderr stays empty, so a check for denied
      // probes has to look at the output text.
      EXPECT_NE(r.stdout_text.find("Permission denied"), std::string::npos) << r.stdout_text;
      EXPECT_FALSE(r.stderr_text);
    }
  }
  EXPECT_TRUE(logs->has(fmt::format("[v3a-sudo-retry] PERMISSION_DENIED for '{}' on sudo-host, retrying: 'sudo -n {}'",
                                    read, read)));
  EXPECT_TRUE(logs->has(fmt::format("[v3a-sudo-retry] SUCCESS for 'sudo -n {}' on sudo-host", read)));
  // For the writing command not even the first retry line may appear, which shows it was ruled out
  // before any sudo call.
  EXPECT_FALSE(logs->has(fmt::format("PERMISSION_DENIED for '{}'", write)));
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ProbeExecution, ARetryThatSudoRefusesKeepsTheFirstResultWithItsClass) {
  REQUIRE_SSHD();
  SshdPeer server;
  RootOnlyFile secret;
  const auto s = open("s-nosudo", "plain-host", server.port(), (*users)[0]);
  const std::string read = "head -n 1 " + secret.file.string();
  auto results = execute({adhoc("plain-host", read)}, {s}, 60'000);
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  EXPECT_TRUE(logs->has(fmt::format("[v3a-sudo-retry] PERMISSION_DENIED for '{}'", read)));
  // Whichever way sudo refuses, the content of the file must not reach the result.
  EXPECT_EQ(r.stdout_text.find("listen_port"), std::string::npos) << r.stdout_text;
  // The login may not use sudo: the bridge's sudo flow either gives up within the
  // retry's limit (a failure class) or hands back sudo's own refusal as output.
  EXPECT_EQ(r.status, ProbeStatus::Ok);  // the denial was seen in the output
  // This has to hold before the branch below reads the text through the optional.
  ASSERT_TRUE(r.stderr_text);
  if (r.stderr_text->find("재시도 실패") != std::string::npos) {
    // The tests match just up to "SUDO_", because the class that follows depends on how the
    // refusal came about. The error field, the error output and the log line must all carry one.
    EXPECT_EQ(r.stderr_text->rfind("[sudo-retry] 원본: Permission denied → sudo 재시도 실패: SUDO_", 0), 0u);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind("Permission denied (sudo 재시도 실패: SUDO_", 0), 0u) << *r.error;
    EXPECT_TRUE(logs->has("[v3a-sudo-retry] FAILED for 'sudo -n " + read + "' on plain-host: SUDO_"));
  } else {
    EXPECT_EQ(*r.stderr_text, diag::kSudoRetrySuccessNote);
  }
}

TEST_F(ProbeExecution, TheDeadlineCancelsWhatHasNotFinished) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto s = open("s-slow", "slow-host", server.port(), (*users)[0]);
  // The slow probes end on their own a little after the deadline, so that nothing the
  // deadline left behind is still running on the server when the test ends.
  const std::string slow = "sleep 6 # deadline-test";
  std::vector<PlannedProbe> plan{adhoc("slow-host", "echo quick"), adhoc("slow-host", slow), adhoc("slow-host", slow),
                                 adhoc("slow-host", slow)};
  const auto start = std::chrono::steady_clock::now();
  // The limit of three seconds lies well after a quick echo and well before the end of a
  // six-second sleep, so the split between finished and cancelled probes does not depend on exact
  // timing.
  auto results = execute(plan, {s}, 3'000);
  const auto took = std::chrono::steady_clock::now() - start;
  // The cancelled probes give no result at all, not even one marked as failed. A caller has to
  // compare with the plan to learn what is missing.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].command, "echo quick");
  // The bound is generous for slow machines, yet three sleeps one after another would take 18
  // seconds and exceed it.
  EXPECT_LT(took, std::chrono::seconds(15));
  // The log counts one task per server session, so three unfinished probes on one host read as 1.
  EXPECT_TRUE(logs->has("[v3a-probes] deadline reached, aborting 1 remaining session tasks (completed probes "
                        "preserved)"));
  // pgrep exits with 0 when it finds a match. The pattern is anchored at the start so that a shell
  // whose command line merely contains "sleep 6" does not match, and -u limits the search to this
  // login.
  const auto slow_left = [&] {
    return std::system(("pgrep -u " + (*users)[0].name + " -f '^sleep 6' > /dev/null").c_str()) == 0;
  };
  // Polls every 100 ms for up to 30 seconds and leaves as soon as the last sleep has gone.
  for (int i = 0; i < 300 && slow_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(slow_left());
  // The server is still usable afterwards.
  auto again = execute({adhoc("slow-host", "echo again")}, {s}, 30'000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].status, ProbeStatus::Ok);
}

TEST_F(ProbeExecution, HeavyProbesOfOneServerRunOneAtATime) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto s = open("s-heavy", "heavy-host", server.port(), (*users)[0]);
  // Each run prints its start and end in nanoseconds around a one-second sleep, so runs that
  // overlapped would show it clearly in the numbers.
  const std::string timed = "date +%s%N; sleep 1; date +%s%N";
  std::vector<PlannedProbe> plan;
  // The keys are those of heavy catalog rows, while the command is swapped for the timed one. The
  // cache lifetime of 0 makes each probe run on the server.
  for (const char* key : {"backup.logs_recent", "storage.io_snapshot", "db.error_logs_recent"})
    plan.push_back(PlannedProbe{"heavy-host", key, timed, "X", 10'000, 0});
  auto results = execute(plan, {s}, 60'000);
  ASSERT_EQ(results.size(), 3u);
  std::vector<std::pair<long long, long long>> spans;
  for (const auto& r : results) {
    std::istringstream in(r.stdout_text);
    // Both start at zero, so output that holds no numbers fails the check below and does not pass
    // as an empty span.
    long long from = 0, to = 0;
    in >> from >> to;
    ASSERT_GT(to, from) << r.stdout_text;
    spans.emplace_back(from, to);
  }
  std::sort(spans.begin(), spans.end());
  // Sorted by start time, each run must begin no earlier than the one before it ended. Spans of 0
  // to 1 and 1.1 to 2.1 seconds pass, while 0 to 1 and 0.5 to 1.5 do not.
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_GE(spans[i].first, spans[i - 1].second);
}

}  // namespace
}  // namespace halvane
