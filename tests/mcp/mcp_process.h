#pragma once
// The real `halvane mcp` as an outside AI client starts it: a child with its standard
// input, output and error on pipes, driven line by line like a JSON-RPC client.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halvane::mcp::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// A sanitizer build on a loaded machine can take long to start and to answer.
inline constexpr std::chrono::milliseconds kAnswerLimit = 120s;

class McpProcess {
 public:
  McpProcess() {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string exe = HALVANE_EXE;
    char* argv[] = {exe.data(), const_cast<char*>("mcp"), nullptr};
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~McpProcess() {
    close_stdin();
    close_stdout();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  void send_raw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  void send(const json& message) { send_raw(message.dump() + "\n"); }
  void request(const json& id, const std::string& method, const std::optional<json>& params = std::nullopt) {
    json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (params) m["params"] = *params;
    send(m);
  }
  void notify(const std::string& method, const std::optional<json>& params = std::nullopt) {
    json m = {{"jsonrpc", "2.0"}, {"method", method}};
    if (params) m["params"] = *params;
    send(m);
  }
  void initialize() {
    request(0, "initialize", json{{"protocolVersion", "2025-06-18"}});
    auto r = next_message();
    if (!r || !r->contains("result")) throw std::runtime_error("initialize was not answered");
  }

  // The next line of standard output (without its "\n"), or nothing when none comes
  // within `limit` or the output ended.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = kAnswerLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (out_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The next line parsed; a line that is not JSON fails the test through the throw.
  std::optional<json> next_message(std::chrono::milliseconds limit = kAnswerLimit) {
    auto line = next_line(limit);
    if (!line) return std::nullopt;
    auto doc = json::parse(*line, nullptr, false);
    if (doc.is_discarded()) throw std::runtime_error("not one JSON line: " + *line);
    return doc;
  }
  // Every remaining line until the output ends (the process exits).
  std::vector<json> rest() {
    std::vector<json> lines;
    while (auto m = next_message()) lines.push_back(*m);
    return lines;
  }

  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void close_stdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // The exit code once the process ended within `limit`, else -1.
  int wait_exit(std::chrono::milliseconds limit = kAnswerLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t w = ::waitpid(pid_, &status, WNOHANG);
      if (w == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Everything written to standard error; call after the process ended.
  std::string stderr_text() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

}  // namespace halvane::mcp::testing
