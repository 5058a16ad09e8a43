#pragma once
// What the SFTP tests share: a private HOME, the log lines, the states the application
// registers, the SFTP and terminal commands behind a real dispatcher, the events they
// emit, the real sshd's test users, and a private folder in the test user's home that
// plays the remote side (the server runs on this machine, so the test reads what it
// wrote directly on disk).

#include "app/command_call.h"
#include "bridge/state.h"
#include "core/events.h"
#include "peers/sshd/sshd_peer.h"
#include "remote/commands.h"
#include "remote/state.h"
#include "sftp/commands.h"
#include "sftp/state.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvane::testing {

class Events {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void attach(core::EventHub& hub) {
    hub.add_listener([this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard g(m_);
      events_.push_back({name, payload});
    });
  }
  std::vector<nlohmann::json> progress() { return payloads("sftp-transfer-progress"); }
  std::vector<nlohmann::json> progress_of(const std::string& transfer_id) {
    std::vector<nlohmann::json> out;
    for (auto& p : progress())
      if (p["transferId"] == transfer_id) out.push_back(p);
    return out;
  }
  std::vector<nlohmann::json> payloads(const std::string& name) {
    std::lock_guard g(m_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<Event> events_;
};

template <class T>
T run_on(core::Runtime& rt, boost::asio::awaitable<T> a) {
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return boost::asio::co_spawn(rt.executor(), wrapped(std::move(a)), boost::asio::use_future).get().value();
}

// A folder owned by `user` in the user's home, removed at the end.
class RemoteFolder {
 public:
  explicit RemoteFolder(const std::string& user) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) throw std::runtime_error("no such user " + user);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    static std::atomic<int> n{0};
    path_ = std::filesystem::path(pw->pw_dir) /
            ("sftp-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path_);
    own(path_);
  }
  ~RemoteFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Hands a path made by the test to the user, so the server may change it.
  void own(const std::filesystem::path& p) const {
    if (::lchown(p.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown failed: " + p.string());
  }
  void write(const std::string& rel, const std::string& content) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    own(p);
  }
  void mkdir(const std::string& rel) const {
    std::filesystem::create_directories(path_ / rel);
    own(path_ / rel);
  }

 private:
  std::filesystem::path path_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SftpTest : public ::testing::Test {
 protected:
  SftpTest() : harness(table()) {
    ssh_state = harness.states.add(std::make_shared<remote::SshState>(), "SshState");
    monitor_state = harness.states.add(std::make_shared<remote::SshMonitorState>(), "SshMonitorState");
    sftp_state = harness.states.add(std::make_shared<sftp::SftpState>(), "SftpState");
    ansible_state = harness.states.add(std::make_shared<remote::AnsibleState>(), "AnsibleState");
    bridge_state = harness.states.add(std::make_shared<bridge::OpenClawBridgeState>(), "OpenClawBridgeState");
    harness.states.add_base<remote::BridgeLink>(bridge_state, "BridgeLink");
    events.attach(harness.events);
  }

  void SetUp() override {
    static std::shared_ptr<LogLines> sink = [] {
      auto s = std::make_shared<LogLines>();
      log::install_sink(s);
      return s;
    }();
    logs = sink;
  }

  void TearDown() override {
    // Every session this test connected, and the SFTP handles, go before the servers.
    for (const auto& id : connected_) call("ssh_disconnect", {{"sessionId", id}});
    for (const auto& id : retargeted_) call("sftp_reset", {{"sessionId", id}});
  }

  static ipc::CommandTable table() {
    ipc::CommandTable t;
    remote::register_remote_commands(t);
    sftp::register_sftp_commands(t);
    return t;
  }

  bool need_sshd() {
    const std::string why = sshd_unavailable_reason();
    if (!why.empty()) {
      skip_reason = why;
      return false;
    }
    users = &ensure_test_users();
    return true;
  }
  const TestUser& user() const { return users->at(0); }

  // The terminal's connect: the session's own connection carries the SFTP channel.
  CallAnswer connect(const std::string& session_id, std::uint16_t port) {
    connected_.push_back(session_id);
    return call("ssh_connect", {{"sessionId", session_id}, {"host", "127.0.0.1"}, {"port", port},
                                {"username", user().name}, {"password", user().password}, {"cols", 80},
                                {"rows", 24}});
  }
  // A recorded target without a terminal: every handle is a dedicated connection.
  CallAnswer retarget(const std::string& session_id, std::uint16_t port, nlohmann::json extra = {}) {
    retargeted_.push_back(session_id);
    nlohmann::json args = {{"sessionId", session_id}, {"host", "127.0.0.1"}, {"port", port},
                           {"username", user().name}, {"password", user().password}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return call("sftp_retarget", args);
  }

  CallAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return harness.call(name, std::move(args));
  }
  PendingCall start(const std::string& name, nlohmann::json args) { return harness.start(name, std::move(args)); }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return run_on(harness.runtime, std::move(a));
  }

  TempHome home;
  CommandHarness harness;
  Events events;
  std::shared_ptr<remote::SshState> ssh_state;
  std::shared_ptr<remote::SshMonitorState> monitor_state;
  std::shared_ptr<sftp::SftpState> sftp_state;
  std::shared_ptr<remote::AnsibleState> ansible_state;
  std::shared_ptr<bridge::OpenClawBridgeState> bridge_state;
  std::shared_ptr<LogLines> logs;
  const std::vector<TestUser>* users = nullptr;
  std::string skip_reason;

 private:
  std::vector<std::string> connected_;
  std::vector<std::string> retargeted_;
};

#define REQUIRE_SSHD()                             \
  do {                                             \
    if (!need_sshd()) GTEST_SKIP() << skip_reason; \
  } while (0)

}  // namespace halvane::testing
