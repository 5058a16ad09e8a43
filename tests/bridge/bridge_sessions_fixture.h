/*
 * Connects test users to local SSH servers and files the results where bridge code looks for them.
 * open() makes the connection first, then stores the locked session in ssh_state, publishes its
 * metadata through put_session() and, if asked, records the connect target. context() hands out
 * those same state objects, so a run started with it finds the session, and history() reads back
 * what such runs left.
 */
#pragma once
// Bridge sessions on real OpenSSH servers for the bridge tests: a live terminal session
// registered as ssh_connect and the session sync leave it, the context the bridge's
// handlers receive, and the history they leave.

#include "bridge/server.h"
#include "bridge/state.h"
#include "remote/remote_fixture.h"
#include "ssh/connect_target.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace halvane::testing {

class BridgeSessionsTest : public RemoteTest {
 protected:
  using RemoteTest::RemoteTest;
  ssh::AppHandle app() { return ssh::AppHandle{&harness.runtime, &harness.events}; }

  bridge::BridgeContext context() {
    bridge::BridgeContext c;
    c.state = bridge_state;
    c.ssh = ssh_state;
    c.events = &harness.events;
    c.runtime = &harness.runtime;
    return c;
  }

  static ssh::SshConnectTarget target(std::uint16_t port, const TestUser& user) {
    ssh::SshConnectTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    t.username = user.name;
    t.password = user.password;
    return t;
  }

  // A live terminal session the bridge knows, as ssh_connect and the sync leave it.
  bridge::OpenClawBridgeSessionMeta open(const std::string& id, std::uint16_t port, const TestUser& user,
                                 bool gated = false, bool record_target = true) {
    auto t = target(port, user);
    auto r = run(ssh::connect_recorded_target(app(), id, t));
    // A failed connect is reported without stopping: the session is still registered under its id,
    // but its locked value stays unset.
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
    m.instance_name = "vm-" + id;
    m.host = "127.0.0.1";
    m.connected_host = "127.0.0.1";
    m.connected_port = port;
    m.user = user.name;
    m.protocol = "ssh";
    m.access_controlled = gated;
    put_session(m);
    // Without a recorded target the primary session still works, but opening a further connection
    // for it fails, which tests of the fallback path rely on.
    if (record_target) {
      auto held = bridge_state->connect_targets->lock.try_lock();
      bridge_state->connect_targets->value[id] = t;
    }
    return m;
  }

  void put_session(const bridge::OpenClawBridgeSessionMeta& m) {
    // The lambda captures nothing, so the coroutine depends on no closure; the metadata is copied
    // into its frame.
    auto body = [](bridge::OpenClawBridgeState& s, bridge::OpenClawBridgeSessionMeta m) -> boost::asio::awaitable<bool> {
      auto w = co_await s.sessions->lock.write();
      s.sessions->value[m.session_id] = m;
      co_return true;
    };
    run(body(*bridge_state, m));
  }

  std::vector<bridge::BridgeHistoryEntry> history() {
    auto body = [](bridge::OpenClawBridgeState& s) -> boost::asio::awaitable<std::vector<bridge::BridgeHistoryEntry>> {
      auto r = co_await s.history->lock.read();
      // The entries are copied while the read lock is held, so callers can inspect them after it
      // is released.
      co_return std::vector<bridge::BridgeHistoryEntry>(s.history->value.begin(), s.history->value.end());
    };
    return run(body(*bridge_state));
  }

};

}  // namespace halvane::testing
