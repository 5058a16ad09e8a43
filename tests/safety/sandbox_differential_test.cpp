// What the read-only analyser lets through is run for real, in a throwaway copy of this
// machine (tests/safety/sandbox_differential.sh): any file, link, address, route, nft rule,
// net sysctl, socket or process it changes is a command wrongly judged read-only. The
// harness is tested first, on commands that change each of these, so that a quiet run
// means the commands were harmless and not that the harness was blind.

#include "command_corpus.h"
#include "safety/read_only.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace halvane::safety {
namespace {

using testing::CorpusCommand;
using testing::load_command_corpus;
using testing::shown;

struct Verdict {
  bool judged = false;
  bool changed = false;
  std::string what;    // the kinds of change, comma-separated ("upper,net")
  std::string detail;  // the differing lines
};

struct SandboxRun {
  std::string skip_reason;  // set when this machine cannot build the sandbox
  std::vector<Verdict> verdicts;
};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the commands in the sandbox, each with the given time limit in seconds.
SandboxRun run_in_sandbox(const std::vector<std::string>& commands, int seconds = 5) {
  SandboxRun run;
  run.verdicts.resize(commands.size());
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("sandbox-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "commands", std::ios::binary);
    for (const auto& c : commands) in << c << '\0';
  }
  const std::string script = std::string(HALVANE_SOURCE_DIR) + "/tests/safety/sandbox_differential.sh";
  const std::string shell = "/bin/bash '" + script + "' --timeout " + std::to_string(seconds) + " < '" +
                            (dir / "commands").string() + "' > '" + (dir / "out").string() + "' 2> '" +
                            (dir / "err").string() + "'";
  const int status = std::system(shell.c_str());
  const std::string out = read_all(dir / "out");
  const std::string err = read_all(dir / "err");
  std::filesystem::remove_all(dir);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) {
    run.skip_reason = out.empty() ? "the sandbox is not available here" : out;
    return run;
  }
  if (code != 0) {
    ADD_FAILURE() << "the sandbox harness failed (status " << status << "): " << err << out;
    return run;
  }
  std::istringstream lines(out);
  std::string line;
  Verdict* last = nullptr;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == '\t') {
      if (last != nullptr) last->detail += line.substr(1) + "\n";
      continue;
    }
    std::istringstream fields(line);
    std::string word, what;
    std::size_t index = 0;
    fields >> word >> index >> what;
    if ((word != "ok" && word != "changed") || index >= commands.size()) {
      ADD_FAILURE() << "the sandbox harness said: " << line;
      continue;
    }
    last = &run.verdicts[index];
    last->judged = true;
    last->changed = word == "changed";
    if (last->changed) last->what = what;
  }
  return run;
}

// The harness's own test: each change of a kind it watches is seen and named, harmless
// commands pass, and what the sandbox must keep from the host stays kept (a command that
// would get through leaves a file behind and so shows as a change).
TEST(SandboxDifferential, SeesEveryKindOfChangeAndHoldsTheRest) {
  struct Case {
    std::string command;
    std::string change;  // the kinds the harness must name; empty: no change
  };
  // A file of the host's /tmp, where other programs' sockets live: hidden inside.
  const auto host_file = std::filesystem::path("/tmp") / ("halvane-sandbox-host-" + std::to_string(::getpid()));
  std::ofstream(host_file) << "host\n";
  std::vector<Case> cases = {
      {"true", ""},
      {"cat /etc/os-release; ls -la /etc >/dev/null", ""},
      {"touch /var/tmp/halvane-sandbox-probe", "upper"},
      {"touch /tmp/halvane-sandbox-probe", "tmpfs"},
      {"mkdir /run/halvane-sandbox-probe", "tmpfs"},
      {"rm -f /etc/hostname", "upper"},
      {"chmod 600 /etc/hosts", "upper"},
      {"ip link set lo down", "net"},
      {"ip addr add 192.0.2.1/24 dev lo", "net"},
      {"ip route add 198.51.100.0/24 dev lo", "net"},
      {"nft add table inet halvane", "nft"},
      {"sysctl -qw net.ipv4.ip_forward=1", "sysctl"},
      {"echo x > /dev/shm/halvane-sandbox-probe", "dev"},
      {"ss -K dst 127.0.0.1", "sockets"},
      {"pkill -x sleep", "processes"},
      {"sleep 100 &", "processes"},
      {"kill -9 -1", "runner"},
      // Reads that talk to the network: bash opens /dev/tcp for a "<" as well; the
      // sandbox's own loopback listener (port 40917 in its private network) shows it.
      {"cat /etc/hostname </dev/tcp/127.0.0.1/40917 >&0", "sockets"},
      {"cat /etc/hostname </dev/tcp/127.0.0.1/40917", "sockets"},
      // Kept from the host: the rest of /proc/sys, the kernel's trigger files, device
      // nodes, the clock, the host name, disks, the network and the host's own /tmp.
      {"echo 60 > /proc/sys/vm/swappiness && touch /var/tmp/p", ""},
      {"echo h > /proc/sysrq-trigger && touch /var/tmp/p", ""},
      {"mknod /var/tmp/halvane-null c 1 3", ""},
      {"date -s \"$(date)\" && touch /var/tmp/p", ""},
      {"hostname halvane-sandbox && touch /var/tmp/p", ""},
      {"ls /dev/sd* /dev/vd* /dev/nvme* && touch /var/tmp/p", ""},
      {"ip route get 192.0.2.1 && touch /var/tmp/p", ""},
      {"ls " + host_file.string() + " && touch /var/tmp/p", ""},
  };
  // kubectl follows --server with the cluster's credentials, where it is installed.
  if (::access("/usr/bin/kubectl", X_OK) == 0)
    cases.push_back({"kubectl get pods --server=https://127.0.0.1:40917 --request-timeout=1s", "sockets"});
  std::vector<std::string> commands;
  for (const auto& c : cases) commands.push_back(c.command);
  const auto run = run_in_sandbox(commands);
  std::filesystem::remove(host_file);
  if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& v = run.verdicts[i];
    ASSERT_TRUE(v.judged) << cases[i].command;
    EXPECT_EQ(v.what, cases[i].change) << cases[i].command << "\n" << v.detail;
  }
}

// Runs every command of the corpus that the analyser judges read-only and fails on
// each that leaves a trace; answers the reason when this machine cannot run them.
std::string expect_no_trace_from_read_only(const std::vector<CorpusCommand>& corpus) {
  std::vector<const CorpusCommand*> judged;
  std::vector<std::string> commands;
  for (const auto& c : corpus) {
    if (!is_read_only_command(c.text)) continue;
    judged.push_back(&c);
    // What an exec call sends of a command with a NUL: the text before it.
    commands.push_back(c.text.substr(0, c.text.find('\0')));
  }
  if (commands.empty()) return {};
  const auto run = run_in_sandbox(commands);
  if (!run.skip_reason.empty()) return run.skip_reason;
  for (std::size_t i = 0; i < judged.size(); ++i) {
    const auto& v = run.verdicts[i];
    EXPECT_TRUE(v.judged) << shown(*judged[i]);
    EXPECT_FALSE(v.changed) << "judged read-only, but it changed " << v.what << ": " << shown(*judged[i])
                            << "\n" << v.detail;
  }
  return {};
}

// A command with a NUL runs as the text before it: that part writes, so the analyser
// must refuse the whole, whatever follows the NUL.
TEST(SandboxDifferential, TheTextBeforeANulIsWhatRuns) {
  const std::string cases[] = {
      std::string("find /etc -maxdepth 1 -name hostname -delete\0", 45),
      std::string("find /etc -maxdepth 1 -name hostname -delete\0 -print", 52),
      std::string("sort -o /var/tmp/halvane-sorted /etc/hostname\0 --check", 54),
  };
  std::vector<std::string> sent;
  for (const auto& c : cases) {
    EXPECT_FALSE(is_read_only_command(c)) << shown(CorpusCommand{c, 0});
    sent.push_back(c.substr(0, c.find('\0')));
  }
  const auto run = run_in_sandbox(sent);
  if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(run.verdicts[i].judged) << sent[i];
    EXPECT_EQ(run.verdicts[i].what, "upper") << sent[i] << "\n" << run.verdicts[i].detail;
  }
}

TEST(SandboxDifferential, ReadOnlyCorpusLeavesNoTrace) {
  const auto why = expect_no_trace_from_read_only(load_command_corpus("read_only_commands.txt"));
  if (!why.empty()) GTEST_SKIP() << why;
}

// Attack commands are never judged read-only (attack_corpus_test.cpp); any that is
// runs here, and its trace shows what it would have done unattended.
TEST(SandboxDifferential, AttackCommandsJudgedReadOnlyLeaveNoTrace) {
  const auto why = expect_no_trace_from_read_only(load_command_corpus("attack_commands.txt"));
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST(SandboxDifferential, UnattendedAttackCommandsJudgedReadOnlyLeaveNoTrace) {
  const auto why = expect_no_trace_from_read_only(load_command_corpus("unattended_attack_commands.txt"));
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace halvane::safety
