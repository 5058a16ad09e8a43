/*
 * Runs the server as a child process and talks to it in lines: commands go down its standard
 * input, reports come back on its standard output. A reader thread splits that output and appends
 * it to lines_, which m_ guards and which keeps the whole history, while waiting callers sleep on
 * cv_ until a match, the time limit or the end of the output. Shutdown depends on order: "quit"
 * and the closed input end the server, its exit closes the output pipe, and then the reader thread
 * can finish and be joined.
 */
#include "peers/rdp_test_server/rdp_test_server.h"

#include "peers/rdp_test_server/line_text.h"
#include "platform/child_process.h"
#include "support/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace halvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Blocks without a time limit until the program exits; death by a signal counts as failure, just
// like a nonzero exit code.
void run_or_throw(const std::vector<std::string>& argv) {
  platform::ChildOptions o;
  o.search_path = true;
  o.caller_waits = true;
  auto pid = platform::spawn_child(argv, o);
  if (!pid) throw std::runtime_error("cannot start " + argv[0] + ": " + pid.error());
  int status = 0;
  ::waitpid(*pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

}  // namespace

RdpTestServer::RdpTestServer(RdpTestServerOptions options) {
  std::random_device rd;
  // The random number keeps the folders of servers that run side by side apart.
  dir_ = std::filesystem::temp_directory_path() / ("halvane-rdp-test-server-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  const auto cert = (dir_ / "server.crt").string(), key = (dir_ / "server.key").string();
  // -nodes leaves the key without a passphrase, so the server can load it unattended. Both files
  // must exist before the server starts, as its command line names them.
  run_or_throw({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=halvane-rdp-test",
                "-days", "2", "-keyout", key, "-out", cert});

  int in[2], out[2];
  // With O_CLOEXEC, other programs the tests start do not inherit these ends. A stray copy of the
  // output's write end would keep read_lines from seeing the end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  port_ = free_tcp_port();
  std::vector<std::string> argv = {HALVANE_RDP_TEST_SERVER, "--port", std::to_string(port_), "--cert", cert, "--key",
                                   key};
  if (options.small_receive_buffer) argv.push_back("--small-receive-buffer");
  if (options.standard_security_only) argv.push_back("--standard-security-only");
  platform::ChildOptions o;
  o.stdin_fd = in[0];
  o.stdout_fd = out[1];
  o.caller_waits = true;
  auto pid = platform::spawn_child(argv, o);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start the RDP test server: " + pid.error());
  }
  pid_ = *pid;
  stdin_fd_ = in[1];
  // The thread gets the descriptor by value and closes it itself. It must run before the wait
  // below, since it alone fills lines_.
  reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  // A server that dies early ends this wait at once through ended_, without using up the 60
  // seconds.
  if (!wait_line("listening ", std::chrono::seconds(60))) throw std::runtime_error("the RDP test server did not start");
}

RdpTestServer::~RdpTestServer() {
  if (stdin_fd_ >= 0) {
    // The size less one leaves out the terminating zero, so five bytes are sent. The result is
    // ignored because the server may already be gone.
    static const char quit[] = "quit\n";
    (void)!::write(stdin_fd_, quit, sizeof quit - 1);
    ::close(stdin_fd_);
  }
  if (pid_ > 0) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (reader_.joinable()) reader_.join();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string RdpTestServer::certificate_pem() const {
  std::ifstream f(dir_ / "server.crt");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void RdpTestServer::send(const std::string& command) {
  // The newline ends the command, so a text with line breaks has to go through escape() first or
  // it would arrive as several commands.
  const std::string line = command + "\n";
  if (::write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the RDP test server is gone");
}

std::string RdpTestServer::escape(const std::string& text) { return rdp_test_server::escape_line_text(text); }

std::string RdpTestServer::unescape(const std::string& text) { return rdp_test_server::unescape_line_text(text); }

void RdpTestServer::read_lines(int fd) {
  // Holds the unfinished line between reads: a chunk "closed\nmou" yields "closed" and leaves
  // "mou" for the next chunk. A tail without a newline at the end of the output is dropped.
  std::string pending;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard g(m_);
        lines_.push_back(pending.substr(0, nl));
      }
      cv_.notify_all();
      pending.erase(0, nl + 1);
    }
  }
  ::close(fd);
  std::lock_guard g(m_);
  // Set under the lock, so that a waiter cannot check the flag, miss the change and then sleep
  // through the notification.
  ended_ = true;
  cv_.notify_all();
}

std::vector<std::string> RdpTestServer::lines() const {
  std::lock_guard g(m_);
  return lines_;
}

// Taken before a command is sent and passed to wait_line as `from`, the count leaves older lines
// with the same prefix out of the search.
std::size_t RdpTestServer::line_count() const {
  std::lock_guard g(m_);
  return lines_.size();
}

std::optional<std::string> RdpTestServer::wait_line(const std::string& prefix, std::chrono::milliseconds limit,
                                                    std::size_t from) const {
  std::unique_lock g(m_);
  std::optional<std::string> found;
  // The search runs with m_ held and starts again at `from` on each wakeup, so the earliest match
  // wins. Lines already there are found without sleeping. An ended server and a timeout both
  // answer an empty optional.
  cv_.wait_for(g, limit, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].rfind(prefix, 0) == 0) {
        found = lines_[i];
        return true;
      }
    return ended_;
  });
  return found;
}

}  // namespace halvane::testing
