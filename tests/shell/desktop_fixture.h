#pragma once
// Real peers for the desktop tests: an Xvfb server on a display of its own (picked by
// -displayfd, so tests run in parallel), the real halvane binary with a temporary HOME,
// and WebKitWebDriver driving its windows over the WebDriver protocol on loopback.
// Every process started here is stopped by its own pid.

#include "support/temp_home.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halvane::testing {

using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or `timeout` passes.
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides,
        const std::string& output_file = "/dev/null", int keep_fd = -1) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env_overrides) env[k] = v;
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, keep_fd, keep_fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so stopping it also stops what it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(status_, o.status_);
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ < 0 || status_) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = st;
    return r == 0;
  }
  // Exit code once the process has ended (128 + signal when killed).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    poll_until([&] { return !running(); }, timeout);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  void signal(int sig) {
    if (pid_ > 0 && running()) ::kill(pid_, sig);
  }
  void stop() {
    if (pid_ <= 0) return;
    if (running()) {
      ::kill(-pid_, SIGTERM);
      if (!wait(std::chrono::seconds(10))) {
        ::kill(-pid_, SIGKILL);
        wait(std::chrono::seconds(10));
      }
    }
    // Whatever the process left in its group (WebKit's helper processes).
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Live processes of process group `group` other than its leader.
inline std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pgrp == group && pid != group && state != 'Z') out.push_back(pid);
  }
  return out;
}

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    server_ = Child({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24",
                     "-nolisten", "tcp", "-noreset"},
                    {}, "/dev/null", fds[1]);
    close(fds[1]);
    // Xvfb writes the display number it took, then a line feed.
    std::string number;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (char c = 0; c != '\n';) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fds[0], POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0 || read(fds[0], &c, 1) != 1) break;
      if (c != '\n') number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not report its display");
    display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  Child server_;
  std::string display_;
};

// The environment of every program under test: the temporary HOME, the display, and
// no session bus (WebKit's accessibility code would otherwise leave daemons behind).
inline std::map<std::string, std::string> desktop_env(const TempHome& home, const Xvfb& x) {
  return {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home.path() / ".local/share").string()},
          {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
          {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
          {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
          {"DISPLAY", x.display()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
          {"NO_AT_BRIDGE", "1"},
          {"GTK_A11Y", "none"},
          {"no_proxy", "127.0.0.1,localhost"}};
}

// Output of a command line run to its end.
inline std::string command_output(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  char tmpl[] = "/tmp/halvane-cmd-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  {
    Child c(argv, env, tmpl);
    c.wait(std::chrono::seconds(20));
  }
  std::string out = read_file(tmpl);
  unlink(tmpl);
  return out;
}

// The ids of the mapped windows whose name matches the regular expression `name`.
// xdotool reports the X errors of a window that goes away during the search on the
// same stream as the ids, so only the numeric lines are taken: an error's first word
// passed on as an id would make xwininfo wait for a click that never comes.
inline std::vector<std::string> visible_window_ids(const std::map<std::string, std::string>& env,
                                                   const std::string& name) {
  std::istringstream out(command_output({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", name}, env));
  std::vector<std::string> ids;
  for (std::string line; std::getline(out, line);)
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ids.push_back(line);
  return ids;
}

inline int free_loopback_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A loopback HTTP server that counts the requests it receives and answers each with
// a small script; for checking that the pages never reach it.
class CountingServer {
 public:
  CountingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++requests_;
        char buf[4096];
        (void)!read(c, buf, sizeof buf);
        const char reply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nAccess-Control-Allow-Origin: *\r\n"
            "Content-Length: 24\r\nConnection: close\r\n\r\nwindow.__reached = true;";
        (void)!write(c, reply, sizeof reply - 1);
        close(c);
      }
    });
  }
  ~CountingServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A WebDriver session on the real halvane window (or on `binary`, a program that runs
// it).
class WebDriver {
 public:
  // `env_overrides` go on top of desktop_env() for the driver and the program.
  WebDriver(const TempHome& home, const Xvfb& x, const std::string& log_file,
            const std::map<std::string, std::string>& env_overrides = {},
            const std::string& binary = HALVANE_EXE) {
    env_ = desktop_env(home, x);
    for (const auto& [k, v] : env_overrides) env_[k] = v;
    for (int attempt = 0; attempt < 5 && session_.empty(); ++attempt) {
      port_ = free_loopback_port();
      driver_ = Child({"/usr/bin/WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port_)}, env_,
                      log_file);
      poll_until([&] { return request("GET", "/status", nullptr).contains("value"); }, std::chrono::seconds(20));
      nlohmann::json caps = {
          {"capabilities",
           {{"alwaysMatch",
             {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}},
              // Generous: under sanitizers on a loaded machine a script that moves several
              // MiB through the page can take far longer than it does alone.
              {"timeouts", {{"pageLoad", 30000}, {"script", 120000}}}}}}}};
      auto r = request("POST", "/session", caps);
      if (r.contains("value") && r["value"].contains("sessionId")) session_ = r["value"]["sessionId"];
    }
    if (session_.empty()) throw std::runtime_error("WebDriver session could not be created");
  }
  ~WebDriver() { quit(); }

  // Ends the session, then lets the browser's WebKit helpers end on their own before
  // the driver goes: the network process writes the pages' local storage to disk on
  // its way out, and stopping the driver would kill it with the driver's group.
  void quit() {
    if (!session_.empty()) request("DELETE", "/session/" + session_, nullptr);
    session_.clear();
    if (driver_.pid() > 0)
      poll_until([&] { return group_members(driver_.pid()).empty(); });
    driver_.stop();
  }

  nlohmann::json cmd(const std::string& method, const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
    auto r = request(method, "/session/" + session_ + path, method == "GET" ? nlohmann::json(nullptr) : body);
    return r.contains("value") ? r["value"] : r;
  }

  // Runs `script` in the current window; it gets `args` as arguments and calls the
  // last argument with its result.
  nlohmann::json run_async(const std::string& script, nlohmann::json args = nlohmann::json::array()) {
    return cmd("POST", "/execute/async", {{"script", script}, {"args", args}});
  }
  nlohmann::json run(const std::string& script, nlohmann::json args = nlohmann::json::array()) {
    return cmd("POST", "/execute/sync", {{"script", script}, {"args", args}});
  }
  // window.__HALVANE__.invoke(name, args) as {"ok": value} or {"error": text}.
  nlohmann::json invoke(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__HALVANE__.invoke(arguments[0], arguments[1]).then("
        "  (v) => done({ok: v === undefined ? null : v}), (e) => done({error: String(e)}));",
        {name, args});
  }
  // The driver's process group, which holds the program and its WebKit processes.
  pid_t process_group() const { return driver_.pid(); }
  std::string url() { return cmd("GET", "/url").get<std::string>(); }
  std::vector<std::string> handles() { return cmd("GET", "/window/handles").get<std::vector<std::string>>(); }
  void switch_to(const std::string& handle) { cmd("POST", "/window", {{"handle", handle}}); }
  nlohmann::json navigate(const std::string& url) { return cmd("POST", "/url", {{"url", url}}); }

 private:
  static size_t collect(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  }
  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body) {
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path, out, text = body.is_null() ? "" : body.dump();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 180L);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (method != "GET") curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return nlohmann::json::parse(out, nullptr, false);
  }

  std::map<std::string, std::string> env_;
  Child driver_;
  int port_ = 0;
  std::string session_;
};

}  // namespace halvane::testing
