#pragma once
// What the terminal-area tests share: a private HOME, the log lines, the states the
// application registers for these commands, the area's commands behind a real
// dispatcher, the events they emit, and the real sshd's test users.

#include "app/command_call.h"
#include "bridge/state.h"
#include "core/events.h"
#include "peers/sshd/sshd_peer.h"
#include "remote/commands.h"
#include "remote/state.h"
#include "sftp/state.h"
#include "ssh/connect_target.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/run_on.h"
#include "support/temp_home.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvane::testing {

class RemoteTest : public ::testing::Test {
 protected:
  RemoteTest() : RemoteTest(remote_table()) {}
  // The same states, with a table of the caller's (more areas' commands).
  explicit RemoteTest(ipc::CommandTable table) : harness(std::move(table)) {
    ssh_state = harness.states.add(std::make_shared<remote::SshState>(), "SshState");
    monitor_state = harness.states.add(std::make_shared<remote::SshMonitorState>(), "SshMonitorState");
    sftp_state = harness.states.add(std::make_shared<sftp::SftpState>(), "SftpState");
    ansible_state = harness.states.add(std::make_shared<remote::AnsibleState>(), "AnsibleState");
    bridge_state = harness.states.add(std::make_shared<bridge::OpenClawBridgeState>(), "OpenClawBridgeState");
    harness.states.add_base<remote::BridgeLink>(bridge_state, "BridgeLink");
    // A loaded test machine can take longer than the usual few seconds to accept a run;
    // an exec that waits that long here would move on to the next method and change what
    // a test sees.
    bridge_state->plain_exec_accept_secs = 30;
    bridge_state->pty_exec_accept_secs = 30;
    recorder.attach(harness.events);
  }

  void SetUp() override {
    static std::shared_ptr<LogLines> sink = [] {
      auto s = std::make_shared<LogLines>();
      log::install_sink(s);
      return s;
    }();
    logs = sink;
  }

  void TearDown() override { disconnect_registered_sessions(); }

  // Sends every session still registered its disconnect, so the servers' session
  // processes end with the test.
  void disconnect_registered_sessions() {
    auto body = [](remote::SshState& state) -> boost::asio::awaitable<bool> {
      std::vector<std::shared_ptr<remote::LockedSession>> all;
      {
        auto held = co_await state.sessions->lock.lock();
        for (auto& [id, s] : state.sessions->value) all.push_back(s);
      }
      for (auto& s : all) {
        auto held = co_await s->lock.lock();
        co_await ssh::disconnect_ssh_handle(s->value);
      }
      co_return true;
    };
    run(body(*ssh_state));
  }

  // For tests that need the real sshd: skips when it cannot run here.
  bool need_sshd() {
    const std::string why = sshd_unavailable_reason();
    if (!why.empty()) {
      skip_reason = why;
      return false;
    }
    users = &ensure_test_users();
    return true;
  }

  static ipc::CommandTable remote_table() {
    ipc::CommandTable t;
    remote::register_remote_commands(t);
    return t;
  }

  // ssh_connect's arguments for a password login of `user` on 127.0.0.1:port.
  static nlohmann::json connect_args(const std::string& session_id, std::uint16_t port, const TestUser& user,
                                     int cols = 80, int rows = 24) {
    return {{"sessionId", session_id}, {"host", "127.0.0.1"}, {"port", port},
            {"username", user.name},   {"password", user.password}, {"cols", cols},
            {"rows", rows}};
  }

  CallAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return harness.call(name, std::move(args));
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return run_on(harness.runtime, std::move(a));
  }

  TempHome home;
  // Before the harness, so that it outlives the runtime: a terminal's pump may still
  // emit its last events while the runtime winds down.
  EventRecorder recorder;
  CommandHarness harness;
  std::shared_ptr<remote::SshState> ssh_state;
  std::shared_ptr<remote::SshMonitorState> monitor_state;
  std::shared_ptr<sftp::SftpState> sftp_state;
  std::shared_ptr<remote::AnsibleState> ansible_state;
  std::shared_ptr<bridge::OpenClawBridgeState> bridge_state;
  std::shared_ptr<LogLines> logs;
  const std::vector<TestUser>* users = nullptr;
  std::string skip_reason;
};

// In a test body: skips when the real sshd cannot run here.
#define REQUIRE_SSHD()                                \
  do {                                                \
    if (!need_sshd()) GTEST_SKIP() << skip_reason;    \
  } while (0)

}  // namespace halvane::testing
