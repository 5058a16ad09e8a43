#pragma once
// What the diagnostics tests share: the terminal area's states on a real dispatcher
// (remote/remote_fixture.h), live SSH sessions on real sshd that the bridge knows, the
// bridge's diagnostics port, and the probe runs made from them.

#include "bridge/exec_core.h"
#include "bridge/preflight.h"
#include "bridge/state.h"
#include "bridge/sudo.h"
#include "diag/commands.h"
#include "diag/probe_execution.h"
#include "remote/remote_fixture.h"
#include "ssh/connect_target.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace halvane::testing {

// A file the servers' test users can read, in a folder of its own under /tmp; both are
// removed when it goes.
struct ReadableFile {
  ReadableFile(const std::string& name, const std::string& content) {
    char tmpl[] = "/tmp/halvane-diag-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755);
    path = dir / name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), 0644);
  }
  ~ReadableFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir, path;
};

class DiagTest : public RemoteTest {
 protected:
  // The bridge's own exec connections go as well: a probe left running at a deadline
  // may still be reading from one, and only a close lets it finish before the runtime.
  void TearDown() override {
    auto body = [](bridge::OpenClawBridgeState& s) -> boost::asio::awaitable<bool> {
      std::vector<std::shared_ptr<bridge::FallbackConnection>> all;
      {
        auto w = co_await s.fallback_connections->lock.write();
        for (auto& [id, c] : s.fallback_connections->value) all.push_back(std::move(c));
        s.fallback_connections->value.clear();
      }
      for (auto& c : all) co_await ssh::disconnect_ssh_handle(c->session);
      co_return true;
    };
    run(body(*bridge_state));
    RemoteTest::TearDown();
  }

  ssh::AppHandle app() { return ssh::AppHandle{&harness.runtime, &harness.events}; }

  // A live session `id` on 127.0.0.1:port as `user`, registered as ssh_connect and the
  // bridge's sync leave it (its login password known to the sudo flow); the
  // target the diagnostics name it by is `name`. With `by_key` the login uses the
  // user's unencrypted key instead (for root, which has no password here).
  diag::SessionTarget open(const std::string& id, const std::string& name, std::uint16_t port,
                           const TestUser& user, bool by_key = false) {
    ssh::SshConnectTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    t.username = user.name;
    if (by_key)
      t.key_content = user.private_key;
    else
      t.password = user.password;
    auto r = run(ssh::connect_recorded_target(app(), id, t));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    auto locked = std::make_shared<remote::LockedSession>();
    if (r.ok()) locked->value = std::move(*r);
    {
      auto held = ssh_state->sessions->lock.try_lock();
      ssh_state->sessions->value[id] = std::move(locked);
    }
    bridge::OpenClawBridgeSessionMeta m;
    m.session_id = id;
    m.tab_id = "tab-" + id;
    m.instance_name = name;
    m.host = "127.0.0.1";
    m.connected_host = "127.0.0.1";
    m.connected_port = port;
    m.user = user.name;
    m.protocol = "ssh";
    auto body = [](bridge::OpenClawBridgeState& s, bridge::OpenClawBridgeSessionMeta m,
                   ssh::SshConnectTarget t) -> boost::asio::awaitable<bool> {
      {
        auto w = co_await s.sessions->lock.write();
        s.sessions->value[m.session_id] = m;
      }
      {
        // As if the operator had typed the login's sudo password before: the bridge's
        // sudo flow then never waits for a prompt nobody answers.
        auto w = co_await s.legacy_sudo_passwords->lock.write();
        s.legacy_sudo_passwords->value[bridge::sudo_host_label(m)] = t.password.value_or("");
      }
      auto held = s.connect_targets->lock.try_lock();
      s.connect_targets->value[m.session_id] = t;
      co_return true;
    };
    run(body(*bridge_state, m, t));
    return diag::SessionTarget{id, name, "127.0.0.1", user.name, std::nullopt};
  }

  // The diagnostics' commands on a dispatcher of their own, given this test's SSH state
  // and bridge as the application gives them.
  std::unique_ptr<CommandHarness> diag_commands() {
    ipc::CommandTable t;
    diag::register_diag_commands(t);
    auto h = std::make_unique<CommandHarness>(std::move(t));
    h->states.add(ssh_state, "SshState");
    h->states.add_base<diag::PreflightBridge>(std::make_shared<bridge::BridgePreflight>(bridge_state),
                                              "PreflightBridge");
    return h;
  }

  diag::ProbeRun probe_run() {
    return diag::ProbeRun{app(), ssh_state, std::make_shared<bridge::BridgePreflight>(bridge_state)};
  }

  std::vector<diag::ProbeResult> execute(std::vector<diag::PlannedProbe> plan, std::vector<diag::SessionTarget> sessions,
                                         std::uint64_t budget_ms, std::string label = "서버 조회 중...") {
    return run(diag::execute_probe_plan(probe_run(), std::move(plan), std::move(sessions), std::move(label),
                                        budget_ms));
  }

  static diag::PlannedProbe adhoc(const std::string& target, const std::string& command,
                                  std::uint64_t timeout_ms = 8000) {
    return diag::PlannedProbe{target, "adhoc:" + command, command, "AdHoc", timeout_ms, 0};
  }

  bool need_shell_users() {
    if (!need_sshd()) return false;
    const std::string why = shell_users_unavailable_reason();
    if (!why.empty()) {
      skip_reason = why;
      return false;
    }
    shells = &ensure_shell_users();
    return true;
  }

  const ShellTestUsers* shells = nullptr;
};

#define REQUIRE_SHELL_USERS()                             \
  do {                                                    \
    if (!need_shell_users()) GTEST_SKIP() << skip_reason; \
  } while (0)

}  // namespace halvane::testing
