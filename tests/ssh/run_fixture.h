#pragma once
// What the exec and shell tests share: connections that stay open until the test ends,
// to a real sshd account or to the stub's password login ("stub" / "pw").

#include "peers/ssh_stub/ssh_stub_peer.h"
#include "ssh/exec.h"
#include "ssh_fixture.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace halvane::testing {

class RunTest : public SshTest {
 protected:
  // Null, with a test failure, when the login fails.
  ssh::ConnectionHandle keep_session(std::uint16_t port, const ssh::Credentials& credentials) {
    auto r = connect(fmt::format("run-{}", port), target(port, credentials));
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return nullptr;
    sessions.push_back(std::move(*r));
    return sessions.back().handle;
  }
  ssh::ConnectionHandle connect_stub(const SshStubPeer& stub) {
    return keep_session(stub.port(), ssh::Credentials{"stub", std::string("pw"), std::nullopt, std::nullopt});
  }
  static SshStubBehaviour stub_behaviour() {
    SshStubBehaviour b;
    b.password = "pw";
    return b;
  }
  static std::string shown(const ssh::ExecResult& r) { return r.ok() ? "ok" : ssh::format_exec_error(r.error()); }
  void TearDown() override {
    for (auto& s : sessions) run_disconnect(runtime, s);
  }
  std::vector<ssh::SshSession> sessions;
};

}  // namespace halvane::testing
