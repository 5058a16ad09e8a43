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

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator statistics (GCC ships no header for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>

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

// The bytes the process holds on its heap (what the allocator has handed out and not
// had back: under AddressSanitizer its freed-memory quarantine would hide any change
// in the resident size).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The process's resident size in bytes (VmRSS).
std::size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

constexpr std::size_t kMiB = 1u << 20;

// A window that keeps no event: it decodes one session's data as a window would, counts
// it and keeps only its last bytes; and notes the session's exit.
class TailWindow final : public core::EventSink {
 public:
  explicit TailWindow(const std::string& id) : data_(kTerminalDataEvent + id), exit_(kTerminalExitEvent + id) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
    if (name == exit_) {
      exited_ = true;
      return;
    }
    if (name != data_) return;
    auto bytes = core::base64_decode(payload.get<std::string>());
    if (!bytes.ok()) return;
    std::lock_guard g(m_);
    total_ += bytes->size();
    tail_.append(bytes->begin(), bytes->end());
    if (tail_.size() > 2 * kTail) tail_.erase(0, tail_.size() - kTail);
  }
  std::size_t total() {
    std::lock_guard g(m_);
    return total_;
  }
  bool tail_has(const std::string& needle) {
    std::lock_guard g(m_);
    return tail_.find(needle) != std::string::npos;
  }
  bool exited() const { return exited_; }

 private:
  static constexpr std::size_t kTail = 64u << 10;
  const std::string data_, exit_;
  std::mutex m_;
  std::size_t total_ = 0;
  std::string tail_;
  std::atomic<bool> exited_{false};
};

// A loopback port that accepts connections and holds each, sending nothing, until
// `open()`; from then on it relays them to `target_port` (already held ones too).
class GatedRelay {
 public:
  explicit GatedRelay(std::uint16_t target_port) : target_port_(target_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~GatedRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  // Relayed connections that have ended (either side closed).
  int ended() const { return ended_; }
  void open() { open_ = true; }

 private:
  struct Pair {
    int client = -1, server = -1;
  };
  void serve() {
    std::vector<Pair> pairs;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& p : pairs) {
        fds.push_back({p.client, static_cast<short>(open_ ? POLLIN : 0), 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      if (fds[0].revents & POLLIN) {
        Pair p;
        p.client = ::accept(fd_, nullptr, nullptr);
        ++accepted_;
        pairs.push_back(p);
      }
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        Pair& p = pairs[i];
        if (p.client < 0) continue;
        if (open_ && p.server < 0) {
          p.server = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(target_port_);
          ::connect(p.server, reinterpret_cast<sockaddr*>(&a), sizeof a);
          continue;
        }
        if (i + 1 >= fds.size() / 2 + 1) continue;  // accepted this round: not polled yet
        const short from_client = fds[1 + 2 * i].revents, from_server = fds[2 + 2 * i].revents;
        bool done = false;
        char buf[65536];
        if (from_client & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::read(p.client, buf, sizeof buf);
          done = n <= 0 || ::write(p.server, buf, static_cast<std::size_t>(n)) != n;
        }
        if (!done && p.server >= 0 && (from_server & (POLLIN | POLLHUP | POLLERR))) {
          const ssize_t n = ::read(p.server, buf, sizeof buf);
          done = n <= 0 || ::write(p.client, buf, static_cast<std::size_t>(n)) != n;
        }
        if (done) {
          ::close(p.client);
          if (p.server >= 0) ::close(p.server);
          p.client = p.server = -1;
          ++ended_;
        }
      }
      std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    }
    for (auto& p : pairs) {
      ::close(p.client);
      if (p.server >= 0) ::close(p.server);
    }
  }

  std::uint16_t target_port_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, open_{false};
  std::atomic<int> accepted_{0}, ended_{0};
};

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

namespace halvane::remote {
namespace {

// A shell printing as fast as it can, for as long as it takes to show the bound: what
// the process holds stays bounded while the window takes its time, the shell still
// answers, and what the session held goes with its disconnect.
TEST_F(Terminal, AFloodingShellStaysWithinItsMemoryAndStillAnswers) {
  REQUIRE_SSHD();
  SshdPeer server;
  const std::string id = "term-flood";
  TailWindow window(id);
  TerminalRequest request;
  request.session_id = id;
  request.target.host = "127.0.0.1";
  request.target.port = server.port();
  request.target.username = (*users)[0].name;
  request.target.password = (*users)[0].password;
  request.cols = 80;
  request.rows = 24;
  auto connected =
      run(ssh_connect_session(ssh::AppHandle{&harness.runtime, &window}, *ssh_state, *sftp_state, *bridge_state, request));
  ASSERT_TRUE(connected.ok()) << connected.error();

  const std::size_t heap_before = heap_in_use(), rss_before = resident_bytes();
  ASSERT_TRUE(send(id, "yes flood-line\n").ok);
  std::size_t heap_peak = heap_before, rss_peak = rss_before;
  const auto flood_for = 60s;
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < flood_for) {
    std::this_thread::sleep_for(250ms);
    heap_peak = std::max(heap_peak, heap_in_use());
    rss_peak = std::max(rss_peak, resident_bytes());
  }
  const std::size_t flooded = window.total();
  std::printf("[ flood    ] %zu MiB in %lld s; heap %zu -> peak %zu MiB, resident %zu -> peak %zu MiB\n",
              flooded / kMiB, static_cast<long long>(flood_for.count()), heap_before / kMiB, heap_peak / kMiB,
              rss_before / kMiB, rss_peak / kMiB);
  // The flood was real: far more went through than a channel may queue (the rate
  // depends on the machine's load).
  EXPECT_GT(flooded, 32 * kMiB);
  EXPECT_LT(heap_peak - heap_before, 64 * kMiB);
#if !defined(__SANITIZE_ADDRESS__)
  // Without the sanitizer's quarantine the resident set is the figure a user sees.
  EXPECT_LT(rss_peak - rss_before, 64 * kMiB);
#endif

  // Ctrl-C stops it, and the shell runs the next line.
  ASSERT_TRUE(send(id, "\x03").ok);
  ASSERT_TRUE(send(id, "echo still-$((6*7))-here\n").ok);
  EXPECT_TRUE(testing::eventually([&] { return window.tail_has("still-42-here"); }, 60s));

  ASSERT_TRUE(call("ssh_disconnect", {{"sessionId", id}}).ok);
  EXPECT_TRUE(testing::eventually([&] { return window.exited(); }, 30s));
  EXPECT_TRUE(testing::eventually([&] { return heap_in_use() < heap_before + 8 * kMiB; }, 30s))
      << "heap " << heap_in_use() / kMiB << " MiB after the disconnect, " << heap_before / kMiB << " before";
}

// A disconnect while the connect of the same id still waits for its server: the connect
// answers that it was cancelled at once, and when the server answers later, nothing of
// the session is kept and its connection is closed.
TEST_F(Terminal, ADisconnectCancelsAConnectStillUnderWay) {
  REQUIRE_SSHD();
  SshdPeer server;
  GatedRelay slow(server.port());
  const std::string id = "term-cancelled";
  auto pending = harness.start("ssh_connect", connect_args(id, slow.port(), (*users)[0]));
  ASSERT_TRUE(testing::eventually([&] { return slow.accepted() == 1; }, 30s));

  ASSERT_TRUE(call("ssh_disconnect", {{"sessionId", id}}).ok);
  ASSERT_TRUE(testing::eventually([&] { return pending.answered(); }, 10s));
  auto answer = pending.wait();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.message(), kConnectCancelledText);

  // The server answers now; the connect that nobody waits for any more ends there.
  slow.open();
  EXPECT_TRUE(testing::eventually([&] { return slow.ended() == 1; }, 60s));
  EXPECT_FALSE(session_of(id));
  EXPECT_EQ(call("ssh_is_connected", {{"sessionId", id}}).json(), false);
  EXPECT_FALSE(has_transport(id));
  EXPECT_FALSE(recorded(id));

  // The id connects as usual afterwards.
  auto again = call("ssh_connect", connect_args(id, server.port(), (*users)[0]));
  ASSERT_TRUE(again.ok) << again.text;
  ASSERT_TRUE(send(id, "echo back-$((6*7))\n").ok);
  EXPECT_TRUE(output_shows(id, "back-42")) << output(id);
}

}  // namespace
}  // namespace halvane::remote
