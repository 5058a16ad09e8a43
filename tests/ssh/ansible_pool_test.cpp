// The batch connection pool against real OpenSSH servers: entries by exact id, the
// disconnect messages a removal sends (host before jump host) and the replacement that
// sends none, emptying a pool with broken connections in it, lookups held behind a slow
// close while inserts are not; and the two permit counts with their first-come order.

#include "ssh/ansible_pool.h"

#include "ssh_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halvane::ssh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::run_to_end;
using testing::SshdOptions;
using testing::SshdPeer;
using SteadyClock = std::chrono::steady_clock;

// Polls `done` until it holds or the deadline passes; answers its last value.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 20s) {
  // The monotonic clock is used so that a change of the system time can neither cut the wait short
  // nor stretch it.
  const auto deadline = SteadyClock::now() + limit;
  while (!done() && SteadyClock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The condition is evaluated once more after the loop, so one that turns true during the last
  // sleep still counts. A successful wait therefore calls `done` at least twice, and it has to be
  // repeatable.
  return done();
}

// Lines of the server's log that end with the disconnect message `text` with reason 11.
std::size_t disconnects(const SshdPeer& server, const std::string& text) {
  // This is a snapshot of the log. The server writes it on its own schedule, so a count expected
  // to rise has to be polled through eventually().
  std::istringstream in(server.log_text());
  // Anchoring the text between the reason code and the end of the line keeps the two pool messages
  // apart: a line ending in ":11: Ansible disconnect all" is not counted for "Ansible disconnect".
  const std::string tail = ":11: " + text;
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // The length is compared first because the subtraction is unsigned: a line shorter than the
    // tail would wrap to a huge offset, and compare() would throw.
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) ++n;
  }
  return n;
}

// Reduces a lookup to one comparable string, so a test that expects an error prints "found" when
// the entry is unexpectedly there.
std::string lookup_text(const AnsiblePoolLookup& r) { return r.ok() ? "found" : format_exec_error(r.error()); }

// Fixture for the tests that need live connections. Its helpers run the pool's coroutines on the
// runtime and block until they finish, so test bodies read as plain sequential steps; a test that
// needs overlap spawns the coroutine itself.
class AnsiblePoolSsh : public testing::SshTest {
 protected:
  // Logs in without a jump host. A failed login is recorded but does not stop the test: the caller
  // gets an empty PooledHost and must assert on its handle before using it. The session result
  // dies on return, which leaves the returned handles to the caller.
  PooledHost direct(const SshdPeer& server, const testing::TestUser& user) {
    auto s = connect("pool-direct", target(server.port(), key_of(user)));
    EXPECT_TRUE(s.ok()) << s.error();
    if (!s.ok()) return {};
    return PooledHost{s->handle, s->jump_handle};
  }
  // Same contract as direct(), but the connection to `server` runs through `jump`, and the result
  // carries both handles. Both belong to the pooled entry, because a removal has to close both
  // connections.
  PooledHost through_jump(const SshdPeer& jump, const testing::TestUser& jump_user, const SshdPeer& server,
                          const testing::TestUser& user) {
    auto s = run_to_end(runtime, connect_via_jump_host(app(), "pool-jump", hop(jump.port(), key_of(jump_user)),
                                                       target(server.port(), key_of(user))));
    EXPECT_TRUE(s.ok()) << s.error();
    if (!s.ok()) return {};
    EXPECT_TRUE(s->jump_handle);
    return PooledHost{s->handle, s->jump_handle};
  }

  void insert(const std::string& id, const PooledHost& host) {
    // The coroutine takes what it needs as parameters and captures nothing, since captures would
    // live in the lambda object and not in the coroutine frame. The references stay valid because
    // run_to_end blocks until the body is done.
    auto body = [](AnsiblePool& p, const std::string& i, const PooledHost& h) -> asio::awaitable<bool> {
      co_await ansible_pool_insert(p, i, h);
      co_return true;
    };
    run_to_end(runtime, body(pool(), id, host));
  }
  void remove(const std::string& id) {
    auto body = [](AnsiblePool& p, const std::string& i) -> asio::awaitable<bool> {
      co_await ansible_pool_remove(p, i);
      co_return true;
    };
    run_to_end(runtime, body(pool(), id));
  }
  void disconnect_all() {
    auto body = [](AnsiblePool& p) -> asio::awaitable<bool> {
      co_await ansible_pool_disconnect_all(p);
      co_return true;
    };
    run_to_end(runtime, body(pool()));
  }
  AnsiblePoolLookup get(const std::string& id) { return run_to_end(runtime, ansible_pool_get(pool(), id)); }
  bool contains(const std::string& id) { return run_to_end(runtime, ansible_pool_contains(pool(), id)); }

  // A default-constructed AnsibleState already has its pool, so each test starts with an empty
  // one.
  AnsiblePool& pool() { return *state.pool; }
  AnsibleState state;
};

TEST_F(AnsiblePoolSsh, EntriesAreKeptByExactIdAndARemovalTellsTheServer) {
  SshdPeer server;
  const auto& t1 = (*users)[0];
  // Two separate logins to one server: the handles differ, so the comparisons below show which
  // entry a lookup returned.
  PooledHost lower = direct(server, t1);
  PooledHost upper = direct(server, t1);
  ASSERT_TRUE(lower.handle && upper.handle);
  insert("web", lower);
  insert("Web", upper);

  EXPECT_TRUE(contains("web"));
  EXPECT_TRUE(contains("Web"));
  // This spelling was never inserted; a lookup that folded case would find one of the other two.
  EXPECT_FALSE(contains("WEB"));
  auto a = get("web");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), lower.handle);
  auto b = get("Web");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value(), upper.handle);
  auto missing = get("WEB");
  ASSERT_FALSE(missing.ok());
  // A missing host is reported as a transport error whose text format_exec_error passes on
  // unchanged, hence the same sentence in both checks.
  ASSERT_TRUE(std::holds_alternative<ExecTransport>(missing.error()));
  EXPECT_EQ(std::get<ExecTransport>(missing.error()).text, "Host 'WEB' not found in Ansible pool");
  EXPECT_EQ(format_exec_error(missing.error()), "Host 'WEB' not found in Ansible pool");

  // The core is kept on its own so that closed() can still be read after the handle is given up.
  // It does not stand in for the handle, which the pool alone holds from the next line on.
  const auto removed_core = lower.handle->core();
  lower = {};
  remove("web");
  // No polling here: the removal returns only once this side is closed. The server's log line
  // arrives later and has to be waited for.
  EXPECT_TRUE(removed_core->closed());
  EXPECT_TRUE(eventually([&] { return disconnects(server, "Ansible disconnect") == 1; })) << server.log_text();
  EXPECT_FALSE(contains("web"));
  EXPECT_EQ(lookup_text(get("web")), "Host 'web' not found in Ansible pool");
  // The other case's entry is untouched, and removing an unknown id does nothing.
  remove("web");
  remove("no-such-host");
  EXPECT_TRUE(contains("Web"));
  EXPECT_FALSE(upper.handle->core()->closed());
  // Still one message: neither the repeated removal nor the unknown id added another.
  EXPECT_EQ(disconnects(server, "Ansible disconnect"), 1u);
}

TEST_F(AnsiblePoolSsh, AReplacedEntryIsReleasedWithoutADisconnectMessage) {
  SshdPeer server;
  const auto& t1 = (*users)[0];
  PooledHost first = direct(server, t1);
  PooledHost second = direct(server, t1);
  ASSERT_TRUE(first.handle && second.handle);
  const auto first_core = first.handle->core();
  insert("db", first);
  // The test's own reference has to go before the second insert, or it would keep the first
  // connection open after the pool drops it.
  first = {};
  insert("db", second);
  // The pool held the last reference: the old connection closes as released.
  EXPECT_TRUE(eventually([&] { return first_core->closed(); }));
  auto r = get("db");
  ASSERT_TRUE(r.ok());
  // The handle must be the second one: inserting under an existing id replaces the entry and does
  // not keep the old one.
  EXPECT_EQ(r.value(), second.handle);
  EXPECT_FALSE(second.handle->core()->closed());
  // sshd words the end of a connection in more than one way, so either is accepted. Waiting for it
  // first gives the next check its meaning: once the end is logged, a disconnect message that had
  // arrived would be in the log too.
  EXPECT_TRUE(eventually([&] { return server.log_text().find("Connection closed by") != std::string::npos ||
                                      server.log_text().find("Disconnected from") != std::string::npos; }))
      << server.log_text();
  EXPECT_EQ(server.log_text().find("Received disconnect"), std::string::npos) << server.log_text();
}

TEST_F(AnsiblePoolSsh, RemovingAHostBehindAJumpHostTellsTheHostFirst) {
  const auto& t1 = (*users)[0];
  const auto& t2 = (*users)[1];
  // Each server admits a different user, so the login succeeds only if each hop reaches the
  // intended server with its own credentials.
  SshdPeer jump(SshdOptions{.extra_config = {"AllowUsers " + t2.name}});
  SshdPeer server(SshdOptions{.extra_config = {"AllowUsers " + t1.name}});
  PooledHost host = through_jump(jump, t2, server, t1);
  ASSERT_TRUE(host.handle && host.jump_handle);
  const auto host_core = host.handle->core();
  const auto jump_core = host.jump_handle->core();
  insert("app-1", host);
  // From here the pool holds the only handles; the two cores above are for observing the close.
  host = {};
  remove("app-1");
  EXPECT_TRUE(host_core->closed());
  EXPECT_TRUE(jump_core->closed());
  // The host's message travels through the jump host's tunnel: it can only have
  // reached the host while the jump connection was still open, that is, before the jump
  // host was told.
  EXPECT_TRUE(eventually([&] { return disconnects(server, "Ansible disconnect") == 1; })) << server.log_text();
  EXPECT_TRUE(eventually([&] { return disconnects(jump, "Ansible disconnect") == 1; })) << jump.log_text();
  EXPECT_FALSE(contains("app-1"));
}

TEST_F(AnsiblePoolSsh, DisconnectAllEmptiesThePoolEvenWithBrokenConnectionsInIt) {
  const auto& t1 = (*users)[0];
  SshdPeer alive;
  // Held by pointer so that this server can be stopped in the middle of the test while the
  // connection to it sits in the pool.
  auto gone = std::make_unique<SshdPeer>();
  PooledHost a = direct(alive, t1);
  PooledHost b = direct(*gone, t1);
  PooledHost c = direct(alive, t1);
  ASSERT_TRUE(a.handle && b.handle && c.handle);
  const auto a_core = a.handle->core();
  const auto b_core = b.handle->core();
  const auto c_core = c.handle->core();
  insert("a", a);
  insert("b", b);
  insert("c", c);
  // Clears all three locals in one chain, leaving the handles to the pool.
  a = b = c = {};
  // One server is gone, and one connection is already closed on this side.
  gone.reset();
  c_core->close_soon();
  // close_soon() only asks for the close, so the test waits for it to take effect; otherwise "c"
  // might still be live when the pool is emptied.
  ASSERT_TRUE(eventually([&] { return c_core->closed(); }));
  // The pool does not watch its connections: broken ones are still handed out.
  EXPECT_TRUE(get("b").ok());
  // A successful lookup therefore says nothing about whether the connection still works.
  EXPECT_TRUE(get("c").ok());

  disconnect_all();
  for (const std::string id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(contains(id));
    EXPECT_EQ(lookup_text(get(id)), "Host '" + id + "' not found in Ansible pool");
  }
  EXPECT_TRUE(a_core->closed());
  EXPECT_TRUE(b_core->closed());
  // Both "a" and "c" were connected to this server, but "c" was closed beforehand and has no
  // connection left to send on: one message, not two.
  EXPECT_TRUE(eventually([&] { return disconnects(alive, "Ansible disconnect all") == 1; })) << alive.log_text();
  // Emptying the pool uses its own text, and the exact line ending keeps it out of this count.
  EXPECT_EQ(disconnects(alive, "Ansible disconnect"), 0u);
  // On an empty pool it does nothing.
  disconnect_all();
  EXPECT_FALSE(contains("a"));
}

TEST_F(AnsiblePoolSsh, ALookupDuringASlowCloseWaitsForItWhileInsertsDoNot) {
  const auto& t1 = (*users)[0];
  const auto& t2 = (*users)[1];
  SshdPeer jump(SshdOptions{.extra_config = {"AllowUsers " + t2.name}});
  SshdPeer server(SshdOptions{.extra_config = {"AllowUsers " + t1.name}});
  PooledHost host = through_jump(jump, t2, server, t1);
  ASSERT_TRUE(host.handle && host.jump_handle);
  // These two connections go straight to the jump server, as the user it admits, so stopping the
  // other server's process does not affect them.
  PooledHost other = direct(jump, t2);
  PooledHost fresh = direct(jump, t2);
  ASSERT_TRUE(other.handle && fresh.handle);
  // The process that speaks for the session on the host (sshd logs it after the login).
  std::smatch m;
  // The matches in `m` point into `log`, so both live outside the lambda and the log must stay
  // unchanged until the process id has been read. Each poll refreshes them together.
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = server.log_text();
    return std::regex_search(log, m, std::regex("User child is on pid ([0-9]+)"));
  })) << log;
  const pid_t child = static_cast<pid_t>(std::stol(m[1]));
  const auto host_core = host.handle->core();
  const auto jump_core = host.jump_handle->core();
  insert("slow", host);
  insert("other", other);
  host = {};

  // A stopped host never closes its end of the tunnel, so the jump host's disconnect
  // waits for the tunnel to drain until its bound runs out.
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  // Lets the stopped process run again on every way out, including a failed ASSERT. It is declared
  // after both servers and so is destroyed before them: they are torn down with the process
  // running.
  struct Continue {
    pid_t pid;
    ~Continue() { ::kill(pid, SIGCONT); }
  } resume{child};
  auto body = [](AnsiblePool& p, const std::string& i) -> asio::awaitable<bool> {
    co_await ansible_pool_remove(p, i);
    co_return true;
  };
  // Named strings, because the spawned coroutines hold references to them after the spawning
  // statement has ended; temporaries would dangle.
  const std::string slow_id = "slow", other_id = "other";
  const auto started = SteadyClock::now();
  // Spawned with a future and not through remove(), which would block until the very close that is
  // to be observed halfway.
  auto removal = asio::co_spawn(runtime.executor(), body(pool(), slow_id), asio::use_future);
  // Host closed and jump host still open is the moment the test needs: the removal is under way
  // and waiting. If the jump host had closed already, the checks below would prove nothing.
  ASSERT_TRUE(eventually([&] { return host_core->closed(); }));
  ASSERT_FALSE(jump_core->closed()) << "the close did not wait for the jump host";

  // What the lookup answers, and whether the close had finished when it did.
  auto look = [](AnsiblePool& p, const std::string& id,
                 const std::shared_ptr<ConnectionCore>& closing) -> asio::awaitable<std::pair<std::string, bool>> {
    auto r = co_await ansible_pool_get(p, id);
    // The closed state is read inside the coroutine, right after the answer. Read later from the
    // test thread, it could be true even if the lookup had not waited.
    co_return std::pair<std::string, bool>(lookup_text(r), closing->closed());
  };
  auto lookup = asio::co_spawn(runtime.executor(), look(pool(), slow_id, jump_core), asio::use_future);
  auto other_lookup = asio::co_spawn(runtime.executor(), ansible_pool_contains(pool(), other_id), asio::use_future);
  // An insert goes through at once.
  insert("fresh", fresh);
  // insert() blocks until the pool has taken the entry, so a jump connection still open at this
  // point shows that the insert did not wait behind the close.
  EXPECT_FALSE(jump_core->closed()) << "the insert waited for the close";

  const auto [text, after_close] = lookup.get();
  EXPECT_TRUE(after_close) << "the lookup did not wait for the close";
  EXPECT_EQ(text, "Host 'slow' not found in Ansible pool");
  // The entry of another host comes through the slow removal unharmed.
  EXPECT_TRUE(other_lookup.get());
  removal.get();
  const auto took = SteadyClock::now() - started;
  // The lower bound, with half a second of tolerance, shows that the wait was used; the upper one
  // shows that it ends although the host never answers.
  EXPECT_GE(took, kDisconnectWait - 500ms);
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(contains("fresh"));
}

// ---- permits ----

TEST_F(AnsiblePoolSsh, TwentyFiveHostsRunSleepTwentyAtATime) {
  SshdOptions options;
  // Raises the server's own limits above 25, so that only the pool's permits can hold a run back.
  options.extra_config = {"MaxStartups 100", "MaxSessions 100"};
  SshdPeer server(options);
  for (int i = 0; i < 25; ++i) insert(fmt::format("host-{}", i), direct(server, (*users)[0]));
  struct Counters {
    std::atomic<int> holding{0}, most{0};
  } c;
  // The permit is a local of the coroutine, and the count drops before the frame gives it back. A
  // successor can thus count itself only after its predecessor has left, and the count never
  // exceeds the permits in use.
  auto run = [](AnsiblePool& p, Counters& c, int i) -> asio::awaitable<std::optional<ExecResult>> {
    auto permit = co_await ansible_pool_acquire_exec(p);
    const int now = ++c.holding;
    int seen = c.most.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 7 and seen =
    // 5, if another run stores 8 first, seen becomes 8 and the loop ends with 8 kept.
    while (now > seen && !c.most.compare_exchange_weak(seen, now)) {
    }
    auto handle = co_await ansible_pool_get(p, fmt::format("host-{}", i));
    if (!handle.ok()) co_return ExecResult(handle.error());
    const std::string command = "sleep 1; echo done";
    auto r = co_await exec_with_pty(handle.value(), command, 10, 30, false);
    --c.holding;
    co_return r;
  };
  const auto started = SteadyClock::now();
  std::vector<std::future<std::optional<ExecResult>>> runs;
  for (int i = 0; i < 25; ++i) runs.push_back(asio::co_spawn(runtime.executor(), run(pool(), c, i), asio::use_future));
  for (auto& f : runs) {
    auto r = *f.get();
    ASSERT_TRUE(r.ok()) << format_exec_error(r.error());
    EXPECT_EQ(r->stdout_text, "done\n");
  }
  // Exactly 20: more would mean a broken limit, fewer that some permits were never used at once.
  EXPECT_EQ(c.most, 20);
  // Five had to wait for a first run's permit: two rounds of sleep at the least.
  EXPECT_GE(SteadyClock::now() - started, 2s);
  disconnect_all();
}

// The permit tests need only a pool and a runtime to run coroutines on; no server is started and
// no connection is made.
class AnsiblePoolPermits : public ::testing::Test {
 protected:
  core::Runtime runtime{2, 1};
  AnsibleState state;
};

TEST_F(AnsiblePoolPermits, AtMostTwentyRunsHoldAnExecPermitAndTheOthersFollow) {
  struct Counters {
    std::atomic<int> holding{0}, most{0}, done{0};
    // Starting at zero makes every holder stop here, so the test can look at a full pool without
    // relying on timing.
    core::AsyncSemaphore go{0};  // passed from holder to holder once the test opens it
  } c;
  auto run = [](AnsiblePool& p, Counters& c) -> asio::awaitable<bool> {
    auto permit = co_await ansible_pool_acquire_exec(p);
    const int now = ++c.holding;
    int seen = c.most.load();
    while (now > seen && !c.most.compare_exchange_weak(seen, now)) {
    }
    { auto baton = co_await c.go.acquire(); }
    // A short hold after the baton has moved on, so that several runs are finishing while waiters
    // come in.
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    --c.holding;
    ++c.done;
    co_return true;
  };
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 25; ++i) runs.push_back(asio::co_spawn(runtime.executor(), run(*state.pool, c), asio::use_future));
  // 20 holding and 5 waiting account for all 25 runs, so the state is settled and cannot change
  // until the test opens the gate.
  ASSERT_TRUE(eventually([&] { return c.holding == 20 && state.pool->exec_permits_waiting() == 5; }))
      << c.holding << " holding, " << state.pool->exec_permits_waiting() << " waiting";
  EXPECT_EQ(state.pool->exec_permits_available(), 0u);
  // One release is enough for all 25: each run gives the baton back at the end of its inner block,
  // which lets the next one through.
  c.go.release();
  for (auto& r : runs) EXPECT_TRUE(r.get());
  EXPECT_EQ(c.done, 25);
  EXPECT_EQ(c.most, 20);
  // A finished future means that the coroutine's locals are gone, so every permit must be back by
  // now.
  EXPECT_EQ(state.pool->exec_permits_available(), kAnsibleExecPermits);
}

TEST_F(AnsiblePoolPermits, TheEleventhConnectWaitsUntilOneOfTheTenHasFinishedEvenByFailing) {
  struct Shared {
    std::mutex m;
    std::vector<std::string> events;
    std::atomic<int> holding{0};
    core::AsyncSemaphore go{0};
    // The runs can be on different runtime threads, so the list is written under the lock.
    void note(std::string e) {
      std::lock_guard g(m);
      events.push_back(std::move(e));
    }
  } s;
  // Ends by throwing in every case. "finished" is noted first and the permit goes back during
  // unwinding, so the event stands in the list before any "acquired" that this permit makes
  // possible.
  auto connect = [](AnsiblePool& p, Shared& s) -> asio::awaitable<bool> {
    auto permit = co_await ansible_pool_acquire_connect(p);
    s.note("acquired");
    ++s.holding;
    { auto baton = co_await s.go.acquire(); }
    --s.holding;
    s.note("finished");
    // Failing returns the permit as well as succeeding does.
    throw std::runtime_error("connect failed");
  };
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 11; ++i)
    calls.push_back(asio::co_spawn(runtime.executor(), connect(*state.pool, s), asio::use_future));
  // The note precedes the increment, so when `holding` reads 10 all ten "acquired" events are
  // already in the list.
  ASSERT_TRUE(eventually([&] { return s.holding == 10 && state.pool->connect_permits_waiting() == 1; }));
  {
    std::lock_guard g(s.m);
    EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "acquired"), 10);
  }
  s.go.release();
  for (auto& f : calls) EXPECT_THROW(f.get(), std::runtime_error);
  std::lock_guard g(s.m);
  // 11 calls with two events each. The size is asserted because the iterators below step ten
  // places in.
  ASSERT_EQ(s.events.size(), 22u);
  // The eleventh permit was granted only after a holder had finished.
  const auto eleventh = std::find(s.events.begin() + 10, s.events.end(), "acquired");
  ASSERT_NE(eleventh, s.events.end());
  // The search stops at the eleventh "acquired" and returns that position when nothing was found,
  // so a different result means a "finished" came before it.
  EXPECT_NE(std::find(s.events.begin(), eleventh, "finished"), eleventh);
  EXPECT_EQ(std::count(s.events.begin(), s.events.begin() + 10, "acquired"), 10);
  // All ten are available again although every call threw.
  EXPECT_EQ(state.pool->connect_permits_available(), kAnsibleConnectPermits);
}

TEST_F(AnsiblePoolPermits, PermitsGoToWaitersInArrivalOrder) {
  // Describes one permit type by its count, its acquire function and its waiting counter, so one
  // body checks both.
  struct Kind {
    const char* name;
    std::size_t permits;
    asio::awaitable<core::AsyncSemaphore::Permit> (*acquire)(AnsiblePool&);
    std::size_t (AnsiblePool::*waiting)() const;
  };
  for (const Kind k : {Kind{"connect", kAnsibleConnectPermits, &ansible_pool_acquire_connect,
                            &AnsiblePool::connect_permits_waiting},
                       Kind{"exec", kAnsibleExecPermits, &ansible_pool_acquire_exec, &AnsiblePool::exec_permits_waiting}}) {
    SCOPED_TRACE(k.name);
    AnsiblePool& pool = *state.pool;
    std::vector<core::AsyncSemaphore::Permit> held;
    // Takes every permit first, so that each waiter started below has to queue.
    for (std::size_t i = 0; i < k.permits; ++i) held.push_back(run_to_end(runtime, k.acquire(pool)));
    std::mutex m;
    std::vector<int> order;
    auto wait_then_pass = [](AnsiblePool& p, asio::awaitable<core::AsyncSemaphore::Permit> (*acquire)(AnsiblePool&),
                             int id, std::mutex& m, std::vector<int>& order) -> asio::awaitable<bool> {
      auto permit = co_await acquire(p);
      // The id is recorded while the permit is held. The lock is declared after the permit and
      // released before it, so the next waiter never finds the mutex still taken by this one.
      std::lock_guard g(m);
      order.push_back(id);
      co_return true;
    };
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 6; ++i) {
      waiters.push_back(asio::co_spawn(runtime.executor(), wait_then_pass(pool, k.acquire, i, m, order), asio::use_future));
      // The next waiter starts only when this one is counted in the queue; without that, the
      // runtime could start them in another order than 0 to 5.
      ASSERT_TRUE(eventually([&] { return (pool.*k.waiting)() == static_cast<std::size_t>(i + 1); }));
    }
    // One permit back: it passes from each waiter to the next in the order they came.
    held.pop_back();
    // The other permits stay in `held`, so a single one circulates and the recorded order is the
    // order of the queue.
    for (auto& w : waiters) EXPECT_TRUE(w.get());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
}

}  // namespace
}  // namespace halvane::ssh
