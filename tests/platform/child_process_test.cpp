// Child processes get nothing of the application but their arguments and environment:
// no inherited descriptors (also none without close-on-exec), an empty signal mask,
// a session of their own, and no zombie once they end.

#include "platform/browser.h"
#include "platform/child_process.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace halvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// fd number -> what it points at, as the kernel shows it for `pid`.
std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
  return out;
}

std::string status_field(pid_t pid, const std::string& name) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  auto start = status.find_first_not_of(" \t", at + name.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

// A listening TCP socket on loopback, made without close-on-exec as Asio makes them.
int listening_socket() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 4);
  return s;
}

void stop_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(ChildProcess, InheritsOnlyItsStandardDescriptorsAndNoBlockedSignals) {
  testing::TempHome home;
  int sock = listening_socket();
  ASSERT_GE(sock, 0);
  write_file(home.path() / "open.txt", "x");
  int file = ::open((home.path() / "open.txt").c_str(), O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(file, 0);
  int cloexec_pipe[2];
  ASSERT_EQ(::pipe2(cloexec_pipe, O_CLOEXEC), 0);
  // A signal blocked in this thread stays blocked here only.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);

  // Every way the application starts a program: the helper itself (waited for, or
  // reaped in the background) and the browser start.
  struct Case {
    std::string name;
    std::function<pid_t()> start;
  } cases[] = {
      {"spawn_child",
       [] {
         ChildOptions o;
         o.caller_waits = true;
         auto r = spawn_child({"/bin/sleep", "60"}, o);
         return r ? *r : -1;
       }},
      {"start_detached (browser)",
       [] {
         auto r = start_detached("/bin/sleep", {"60"});
         return r ? *r : -1;
       }},
  };
  for (const auto& c : cases) {
    pid_t pid = c.start();
    ASSERT_GT(pid, 0) << c.name;
    // posix_spawn returns as soon as the exec has replaced the child's memory, which the
    // kernel does before it closes the close-on-exec descriptors: wait for those to go.
    // An inherited descriptor never goes, so the check below still catches it.
    auto fds = open_descriptors(pid);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         fds.size() != 3 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fds = open_descriptors(pid);
    }
    EXPECT_EQ(fds.size(), 3u) << c.name;
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(fds[fd], "/dev/null") << c.name << " fd " << fd;
    for (const auto& [fd, target] : fds) {
      EXPECT_EQ(target.find("socket:"), std::string::npos) << c.name << " inherited the listening socket as " << fd;
      EXPECT_EQ(target.find("open.txt"), std::string::npos) << c.name << " inherited the open file as " << fd;
    }
    EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000") << c.name;
    EXPECT_EQ(::getsid(pid), pid) << c.name << " runs in a session of its own";
    if (c.name == "spawn_child") {
      stop_and_reap(pid);
    } else {
      ::kill(pid, SIGKILL);
      // Reaped by the background thread: the process entry goes away entirely.
      EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << c.name << " left a zombie";
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(sock);
  ::close(file);
  ::close(cloexec_pipe[0]);
  ::close(cloexec_pipe[1]);
}

TEST(ChildProcess, GivenDescriptorsBecomeItsStandardOnes) {
  // Pipes made close-on-exec, as everything here is: the child still gets them as its
  // standard descriptors. Output and errors share one pipe; input comes from another.
  int out[2], in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::write(in[1], "typed\n", 6), 6);
  ::close(in[1]);
  ChildOptions o;
  o.stdin_fd = in[0];
  o.stdout_fd = out[1];
  o.stderr_fd = out[1];
  o.caller_waits = true;
  o.new_session = false;
  auto pid = spawn_child({"/bin/sh", "-c", "read line; echo \"got $line\"; echo oops >&2; ls /proc/self/fd"}, o);
  ASSERT_TRUE(pid.ok()) << pid.error();
  ::close(out[1]);
  ::close(in[0]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // ls itself opens one more descriptor (3) for reading the folder.
  EXPECT_EQ(text, "got typed\noops\n0\n1\n2\n3\n");
}

TEST(ChildProcess, SessionIsItsOwnUnlessAskedOtherwise) {
  for (bool own : {true, false}) {
    ChildOptions o;
    o.new_session = own;
    o.caller_waits = true;
    auto pid = spawn_child({"/bin/sleep", "60"}, o);
    ASSERT_TRUE(pid.ok()) << pid.error();
    EXPECT_EQ(::getsid(*pid), own ? *pid : ::getsid(0)) << own;
    EXPECT_EQ(::getpgid(*pid), own ? *pid : ::getpgid(0)) << own;
    stop_and_reap(*pid);
  }
}

TEST(ChildProcess, ProgramsThatCannotRunAndHowTheyAreFound) {
  testing::TempHome home;
  fs::path bin = home.path() / "bin";
  write_file(bin / "tool", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin / "tool", fs::perms::owner_all);
  write_file(bin / "not-executable", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(bin / "folder");
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", ("relative/bin:" + bin.string() + ":/usr/bin:/bin").c_str(), 1);

  struct Case {
    std::string name;
    std::string found;  // empty: not found
    std::string error;
  } cases[] = {
      {"tool", (bin / "tool").string(), ""},
      {"sh", "/usr/bin/sh", ""},
      {(bin / "tool").string(), (bin / "tool").string(), ""},
      {"no-such-tool", "", "No such file or directory"},
      {"not-executable", "", "Permission denied"},
      {(bin / "not-executable").string(), "", "Permission denied"},
      {"folder", "", "Permission denied"},
      {(home.path() / "missing").string(), "", "No such file or directory"},
      {"", "", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = find_program(c.name);
    if (c.found.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->string(), c.found) << c.name;
    }
  }
  auto browser = find_browser({"", "no-such-browser", (bin / "not-executable").string(), "tool", "sh"});
  ASSERT_TRUE(browser);
  EXPECT_EQ(*browser, bin / "tool");

  auto missing = spawn_child({(home.path() / "missing").string()});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  ChildOptions search;
  search.search_path = true;
  search.caller_waits = true;
  auto by_name = spawn_child({"tool"}, search);
  ASSERT_TRUE(by_name.ok()) << by_name.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*by_name, &status, 0), *by_name);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(spawn_child({}).ok());
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace halvane::platform
