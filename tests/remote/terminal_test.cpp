// Interactive terminals through the front-end commands: keystrokes and window sizes
// reaching a real login shell and its output coming back as events, the end of a
// shell, a same-id reconnect, jump chains, what a connect and a disconnect record and
// clear, and the failures of every step (the stub plays the refusing servers).

#include "core/base64.h"
#include "peers/ssh_stub/ssh_stub_peer.h"
#include "remote/terminal.h"
#include "remote_fixture.h"
#include "ssh/exec.h"
#include "ssh/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>

namespace halvane::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ClosedPort;
using testing::SshdOptions;
using testing::SshdPeer;
using testing::SshStubBehaviour;
using testing::SshStubPeer;
using testing::StubChannelOpen;
using testing::StubReply;

std::string b64(std::string_view text) {
  return core::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class Terminal : public testing::RemoteTest {
 protected:
  // Everything the session's data events carried so far, decoded and joined.
  std::string output(const std::string& id) {
    std::string all;
    for (const auto& e : recorder.named(kTerminalDataEvent + id)) {
      auto bytes = core::base64_decode(e.payload.get<std::string>());
      EXPECT_TRUE(bytes.ok());
      if (bytes.ok()) all.append(bytes->begin(), bytes->end());
    }
    return all;
  }
  bool output_shows(const std::string& id, const std::string& needle) {
    return testing::eventually([&] { return output(id).find(needle) != std::string::npos; });
  }
  testing::CallAnswer send(const std::string& id, const std::string& text) {
    return call("ssh_send", {{"sessionId", id}, {"data", b64(text)}});
  }
  std::vector<nlohmann::json> exits(const std::string& id) {
    std::vector<nlohmann::json> out;
    for (const auto& e : recorder.named(kTerminalExitEvent + id)) out.push_back(e.payload);
    return out;
  }
  bool exited(const std::string& id, std::size_t n = 1) { return recorder.wait_count(kTerminalExitEvent + id, n); }

  void run_void(asio::awaitable<void> a) {
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    run(wrapped(std::move(a)));
  }
  // Runs `f` on a table's value under its lock.
  template <class Table, class F>
  auto locked(Table& table, F f) {
    auto held = run(table.lock.lock());
    return f(table.value);
  }
  std::shared_ptr<LockedSession> session_of(const std::string& id) { return run(find_session(*ssh_state, id)); }
  template <class F>
  auto with_session(LockedSession& s, F f) {
    return locked(s, [&](ssh::SshSession& v) { return f(v); });
  }
  std::optional<ssh::SshConnectTarget> recorded(const std::string& id) {
    return run(sftp::recorded_target(*sftp_state, id));
  }
  bool has_transport(const std::string& id) {
    return locked(sftp_state->shared_transports, [&](auto& m) { return m.count(id) != 0; });
  }
  bool separate_only(const std::string& id) { return run(sftp::is_separate_only_session(*sftp_state, id)); }
  bool exec_blocked(const std::string& id) { return run(sftp::is_exec_blocked_session(*sftp_state, id)); }
  void mark_routes(const std::string& id) {
    locked(sftp_state->separate_only, [&](auto& set) { set.insert(id); });
    locked(sftp_state->exec_blocked, [&](auto& set) { set.insert(id); });
  }
  // A kept-open shell in the bridge's cache under the session's key, on its connection.
  void cache_shell(const std::string& id) {
    auto session = session_of(id);
    ASSERT_TRUE(session);
    auto handle = with_session(*session, [](ssh::SshSession& s) { return s.handle; });
    auto channel = run(ssh::ExecChannel::open(handle));
    ASSERT_TRUE(channel.ok()) << channel.error();
    const std::string key = ssh::terminal_shell_key(id);
    run_void(bridge_state->persistent_shells->insert(key, std::make_unique<ssh::PersistentShell>(std::move(*channel))));
    ASSERT_TRUE(shell_cached(id));
  }
  bool shell_cached(const std::string& id) {
    const std::string key = ssh::terminal_shell_key(id);
    return run(bridge_state->persistent_shells->holds(key));
  }
};

TEST_F(Terminal, TypedKeysRunInTheLoginShell) {
  REQUIRE_SSHD();
  SshdPeer server;
  const std::string id = "term-keys";
  auto connected = call("ssh_connect", connect_args(id, server.port(), (*users)[0]));
  ASSERT_TRUE(connected.ok) << connected.text;
  EXPECT_EQ(connected.json(), true);
  EXPECT_EQ(call("ssh_is_connected", {{"sessionId", id}}).json(), true);

  // Nothing that failed to decode reaches the shell: "aGk" would be "hi" unpadded and
  // turn the next line into "hiecho ...".
  auto bad_symbol = call("ssh_send", {{"sessionId", id}, {"data", "%%%%"}});
  EXPECT_FALSE(bad_symbol.ok);
  EXPECT_EQ(bad_symbol.message(), "Invalid symbol 37, offset 0.");
  EXPECT_FALSE(call("ssh_send", {{"sessionId", id}, {"data", "aGk"}}).ok);
  EXPECT_TRUE(call("ssh_send", {{"sessionId", id}, {"data", ""}}).ok);
  ASSERT_TRUE(send(id, "echo typed-$((6*7))\n").ok);
  // The echo of the line shows the expression; only the shell's answer shows 42.
  EXPECT_TRUE(output_shows(id, "typed-42")) << output(id);
  EXPECT_TRUE(exits(id).empty());

  // The record keeps the request as given: nothing the call left out is filled in.
  auto target = recorded(id);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->host, "127.0.0.1");
  EXPECT_EQ(target->port, server.port());
  EXPECT_EQ(target->username, (*users)[0].name);
  EXPECT_EQ(target->password, (*users)[0].password);
  EXPECT_EQ(target->key_content, std::nullopt);
  EXPECT_EQ(target->passphrase, std::nullopt);
  EXPECT_EQ(target->keepalive_interval, std::nullopt);
  EXPECT_EQ(target->jump_host, std::nullopt);
  EXPECT_EQ(target->jump_port, std::nullopt);
  EXPECT_EQ(target->jump_username, std::nullopt);
  EXPECT_TRUE(target->jump_chain.empty());
  EXPECT_TRUE(has_transport(id));

  EXPECT_TRUE(logs->has("[ssh_connect] start session=term-keys target=127.0.0.1:" + std::to_string(server.port()) +
                        " user=" + (*users)[0].name + " auth=password jump=-"));
  EXPECT_TRUE(logs->has("[ssh_connect] ready session=term-keys"));
  for (const auto& line : logs->all()) EXPECT_THAT(line, ::testing::Not(HasSubstr((*users)[0].password)));
  EXPECT_TRUE(call("ssh_disconnect", {{"sessionId", id}}).ok);
}

TEST_F(Terminal, ResizeReachesTheTerminalAfterTheDataBeforeIt) {
  REQUIRE_SSHD();
  SshdPeer server;
  const std::string id = "term-size";
  ASSERT_TRUE(call("ssh_connect", connect_args(id, server.port(), (*users)[0], 80, 24)).ok);
  ASSERT_TRUE(send(id, "stty size; echo size-$((1+1))-done\n").ok);
  ASSERT_TRUE(output_shows(id, "size-2-done")) << output(id);
  EXPECT_THAT(output(id), HasSubstr("24 80"));

  // Data and sizes share one queue: the resize lands after the line queued before it
  // has been written, and the line after it sees the new size.
  ASSERT_TRUE(call("ssh_resize", {{"sessionId", id}, {"cols", 132}, {"rows", 50}}).json().is_null());
  ASSERT_TRUE(send(id, "stty size; echo size-$((2+1))-done\n").ok);
  ASSERT_TRUE(output_shows(id, "size-3-done")) << output(id);
  EXPECT_THAT(output(id), HasSubstr("50 132"));
  EXPECT_TRUE(call("ssh_disconnect", {{"sessionId", id}}).ok);
}

TEST_F(Terminal, AnExitedShellEndsTheSessionButStaysRegistered) {
  REQUIRE_SSHD();
  SshdPeer server;
  const std::string id = "term-exit";
  ASSERT_TRUE(call("ssh_connect", connect_args(id, server.port(), (*users)[0])).ok);
  ASSERT_TRUE(send(id, "exit 3\n").ok);
  ASSERT_TRUE(exited(id));
  EXPECT_EQ(exits(id), std::vector<nlohmann::json>{3});
  // `connected` turned false before the event went out.
  EXPECT_EQ(call("ssh_is_connected", {{"sessionId", id}}).json(), false);

  auto sent = send(id, "echo late\n");
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.message(), kChannelNotReadyText);
  auto resized = call("ssh_resize", {{"sessionId", id}, {"cols", 100}, {"rows", 30}});
  EXPECT_FALSE(resized.ok);
  EXPECT_EQ(resized.message(), kChannelNotReadyText);
  EXPECT_TRUE(session_of(id));

  EXPECT_TRUE(call("ssh_disconnect", {{"sessionId", id}}).json().is_null());
  EXPECT_FALSE(session_of(id));
  EXPECT_EQ(exits(id).size(), 1u);
}

TEST_F(Terminal, ReconnectingAnIdReplacesTheFirstSession) {
  REQUIRE_SSHD();
  SshdPeer server;
  const std::string id = "term-again";
  ASSERT_TRUE(call("ssh_connect", connect_args(id, server.port(), (*users)[0])).ok);
  auto first = session_of(id);
  ASSERT_TRUE(first);
  cache_shell(id);
  mark_routes(id);

  ASSERT_TRUE(call("ssh_connect", connect_args(id, server.port(), (*users)[1])).ok);
  // The first session's pump ends on its Close, under the same event name.
  ASSERT_TRUE(exited(id));
  EXPECT_EQ(exits(id).size(), 1u);
  EXPECT_FALSE(with_session(*first, [](ssh::SshSession& s) { return s.connected; }));
  EXPECT_TRUE(testing::eventually([&] { return server.log_text().find("User disconnect") != std::string::npos; }))
      << server.log_text();
  EXPECT_FALSE(shell_cached(id));
  EXPECT_FALSE(separate_only(id));
  EXPECT_FALSE(exec_blocked(id));

  auto second = session_of(id);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(call("ssh_is_connected", {{"sessionId", id}}).json(), true);
  EXPECT_EQ(recorded(id)->username, (*users)[1].name);
  ASSERT_TRUE(send(id, "echo second-$((4+4))\n").ok);
  EXPECT_TRUE(output_shows(id, "second-8")) << output(id);
  EXPECT_TRUE(call("ssh_disconnect", {{"sessionId", id}}).ok);
}

TEST_F(Terminal, DisconnectClearsWhatTheSessionLeftBehind) {
  REQUIRE_SSHD();
  SshdPeer server;
  const std::string id = "term-bye";
  ASSERT_TRUE(call("ssh_connect", connect_args(id, server.port(), (*users)[0])).ok);
  cache_shell(id);
  mark_routes(id);
  locked(sftp_state->handles, [&](auto& m) { m[id] = nullptr; });
  auto signal = std::make_shared<StopSignal>();
  run_void(register_ssh_monitor(*monitor_state, id, RunningMonitor{StopSender(signal), make_monitor_token(id)}));

  EXPECT_TRUE(call("ssh_disconnect", {{"sessionId", id}}).json().is_null());
  EXPECT_TRUE(signal->fired());
  EXPECT_EQ(locked(*monitor_state->monitors, [&](auto& m) { return m.count(id); }), 0u);
  EXPECT_FALSE(session_of(id));
  EXPECT_FALSE(recorded(id));
  EXPECT_FALSE(has_transport(id));
  EXPECT_EQ(locked(sftp_state->handles, [&](auto& m) { return m.count(id); }), 0u);
  EXPECT_FALSE(shell_cached(id));
  EXPECT_FALSE(separate_only(id));
  // Left for the next connect of the id to clear.
  EXPECT_TRUE(exec_blocked(id));
  ASSERT_TRUE(exited(id));
  EXPECT_EQ(exits(id), std::vector<nlohmann::json>{0});
}

TEST_F(Terminal, AJumpChainSessionKeepsItsJumpConnection) {
  REQUIRE_SSHD();
  SshdPeer jump;
  SshdPeer server(SshdOptions{.allow_tcp_forwarding = false});
  const auto& hop_user = (*users)[1];
  const auto& user = (*users)[0];
  const std::string id = "term-chain";
  nlohmann::json args = connect_args(id, server.port(), user);
  args.erase("password");
  args["keyContent"] = user.private_key;
  args["keepaliveInterval"] = 15;
  args["jumpChain"] = nlohmann::json::array(
      {{{"host", "127.0.0.1"}, {"port", jump.port()}, {"username", hop_user.name}, {"password", hop_user.password}}});
  auto connected = call("ssh_connect", args);
  ASSERT_TRUE(connected.ok) << connected.text;

  auto session = session_of(id);
  ASSERT_TRUE(session);
  EXPECT_TRUE(with_session(*session, [](ssh::SshSession& s) { return s.jump_handle != nullptr; }));
  ASSERT_TRUE(send(id, "echo chained-$((5*5))\n").ok);
  EXPECT_TRUE(output_shows(id, "chained-25")) << output(id);

  auto target = recorded(id);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->key_content, user.private_key);
  EXPECT_EQ(target->password, std::nullopt);
  EXPECT_EQ(target->keepalive_interval, 15u);
  EXPECT_EQ(target->jump_host, std::nullopt);
  ASSERT_EQ(target->jump_chain.size(), 1u);
  EXPECT_EQ(target->jump_chain[0].port, jump.port());
  EXPECT_EQ(target->jump_chain[0].username, hop_user.name);
  EXPECT_EQ(target->jump_chain[0].key_content, std::nullopt);
  // A chain is not shown in the label.
  EXPECT_TRUE(logs->has("[ssh_connect] start session=term-chain target=127.0.0.1:" +
                        std::to_string(server.port()) + " user=" + user.name + " auth=key jump=-"));
  for (const auto& line : logs->all()) EXPECT_THAT(line, ::testing::Not(HasSubstr(hop_user.password)));
  EXPECT_TRUE(call("ssh_disconnect", {{"sessionId", id}}).ok);
}

// The stub ends its shell at once in OpenSSH's order (data, end-of-file, then the exit
// status or signal, then close), so the pump sees the status only after end-of-file.
TEST_F(Terminal, TheExitEventCarriesTheStatusThatFollowsEndOfFile) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> status;
    std::optional<testing::StubExitSignal> signal;
    int reported;
  };
  const Case cases[] = {
      {"status after end-of-file", 3, std::nullopt, 3},
      {"a signal reports nothing", std::nullopt, testing::StubExitSignal{"TERM", false, "killed"}, 0},
      {"neither", std::nullopt, std::nullopt, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SshStubBehaviour b;
    b.password = "stub-pw";
    b.answer_stdout = "stub-output";
    b.answer_exit_status = c.status;
    b.answer_exit_signal = c.signal;
    SshStubPeer stub(b);
    const std::string id = "term-stub-" + std::to_string(n++);
    auto connected = call("ssh_connect", connect_args(id, stub.port(), testing::TestUser{"stub", "stub-pw"}));
    // The shell may be over before the connect looks: then nothing is registered.
    if (!connected.ok) {
      EXPECT_EQ(connected.message(), kSessionNotConnectedText);
    }
    ASSERT_TRUE(exited(id));
    EXPECT_EQ(exits(id), std::vector<nlohmann::json>{c.reported});
    EXPECT_EQ(output(id), "stub-output");
    EXPECT_EQ(call("ssh_is_connected", {{"sessionId", id}}).json(), false);
    EXPECT_TRUE(call("ssh_disconnect", {{"sessionId", id}}).ok);
  }
}

TEST_F(Terminal, AShellThatCannotOpenLeavesNothingBehind) {
  struct Case {
    const char* name;
    StubChannelOpen session;
    StubReply pty, shell;
    std::string message;  // the whole text, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"channel refused", StubChannelOpen::refuse(testing::OpenFailure::AdministrativelyProhibited, "no sessions"),
       StubReply::Accept, StubReply::Accept,
       "Failed to open channel: ChannelOpenFailure(AdministrativelyProhibited)..."},
      {"pty refused", StubChannelOpen::accept(), StubReply::Refuse, StubReply::Accept,
       "PTY request failed: server rejected PTY request"},
      {"pty unanswered", StubChannelOpen::accept(), StubReply::Silent, StubReply::Accept,
       "PTY request failed: no reply within 3 s"},
      {"shell refused", StubChannelOpen::accept(), StubReply::Accept, StubReply::Refuse,
       "Shell request failed: server rejected shell request"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SshStubBehaviour b;
    b.password = "stub-pw";
    b.session = c.session;
    b.pty_req = c.pty;
    b.shell = c.shell;
    SshStubPeer stub(b);
    const std::string id = "term-noshell-" + std::to_string(n++);
    auto answer = call("ssh_connect", connect_args(id, stub.port(), testing::TestUser{"stub", "stub-pw"}));
    ASSERT_FALSE(answer.ok);
    if (c.message.ends_with("...")) {
      EXPECT_THAT(answer.message(), StartsWith(c.message.substr(0, c.message.size() - 3)));
    } else {
      EXPECT_EQ(answer.message(), c.message);
    }
    EXPECT_FALSE(session_of(id));
    EXPECT_FALSE(recorded(id));
    EXPECT_FALSE(has_transport(id));
    EXPECT_TRUE(logs->has("[ssh_connect] open_shell failed session=" + id));
  }
}

TEST_F(Terminal, AFailedConnectHasClearedTheIdFirst) {
  ClosedPort closed;
  const std::string id = "term-refused";
  mark_routes(id);
  locked(sftp_state->targets, [&](auto& m) { m[id] = ssh::SshConnectTarget{}; });
  const testing::TestUser user{"someone", "pw-never-logged"};
  auto answer = call("ssh_connect", connect_args(id, closed.port(), user));
  ASSERT_FALSE(answer.ok);
  EXPECT_THAT(answer.message(), StartsWith("SSH TCP connection failed (before authentication/PTY): "));
  EXPECT_FALSE(separate_only(id));
  EXPECT_FALSE(exec_blocked(id));
  EXPECT_FALSE(recorded(id));
  EXPECT_FALSE(session_of(id));
  EXPECT_TRUE(logs->has("[ssh_connect] connect failed session=term-refused target=127.0.0.1:" +
                        std::to_string(closed.port()) + " user=someone auth=password jump=- error=SSH TCP"));
  for (const auto& line : logs->all()) EXPECT_THAT(line, ::testing::Not(HasSubstr("pw-never-logged")));
}

TEST_F(Terminal, BadArgumentsAreRefusedBeforeAnyStep) {
  const std::string id = "term-args";
  mark_routes(id);
  const testing::TestUser user{"someone", "pw"};
  auto with = [&](auto change) {
    nlohmann::json args = connect_args(id, 22, user);
    change(args);
    return args;
  };
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string message;  // the whole text, or its end when it starts with "..."
  };
  const Case cases[] = {
      {"hop without port", with([](auto& a) {
         a["jumpChain"] = nlohmann::json::array({nlohmann::json{{"host", "h"}, {"username", "u"}}});
       }),
       "...missing field `port`"},
      {"hop given as a text", with([](auto& a) { a["jumpChain"] = nlohmann::json::array({"h:22"}); }),
       "invalid args `jumpChain` for command `ssh_connect`: invalid type: string \"h:22\", expected struct SshJumpHop"},
      {"no cols", with([](auto& a) { a.erase("cols"); }),
       "invalid args `cols` for command `ssh_connect`: command ssh_connect missing required key cols"},
      {"port out of range", with([](auto& a) { a["port"] = 70000; }),
       "invalid args `port` for command `ssh_connect`: invalid value: integer `70000`, expected u16"},
      // rows comes before keepaliveInterval among the parameters.
      {"first bad key wins", with([](auto& a) {
         a["rows"] = -1;
         a["keepaliveInterval"] = "30";
       }),
       "invalid args `rows` for command `ssh_connect`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call("ssh_connect", c.args);
    ASSERT_FALSE(answer.ok);
    if (c.message.starts_with("...")) {
      EXPECT_THAT(answer.message(), EndsWith(c.message.substr(3)));
    } else {
      EXPECT_EQ(answer.message(), c.message);
    }
  }
  EXPECT_TRUE(separate_only(id));
  EXPECT_TRUE(exec_blocked(id));
  EXPECT_FALSE(logs->has("[ssh_connect] start session=term-args"));
}

TEST_F(Terminal, UnknownSessionIds) {
  const std::string id = "term-nobody";
  auto sent = send(id, "ls\n");
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.message(), kSessionNotFoundText);
  // The lookup comes first: bad data on an unknown id is still "not found".
  EXPECT_EQ(call("ssh_send", {{"sessionId", id}, {"data", "%"}}).message(), kSessionNotFoundText);
  EXPECT_TRUE(call("ssh_resize", {{"sessionId", id}, {"cols", 1}, {"rows", 1}}).json().is_null());
  EXPECT_EQ(call("ssh_is_connected", {{"sessionId", id}}).json(), false);
  EXPECT_TRUE(call("ssh_disconnect", {{"sessionId", id}}).json().is_null());
}

}  // namespace
}  // namespace halvane::remote
