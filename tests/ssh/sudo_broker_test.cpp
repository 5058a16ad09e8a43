// The sudo password broker: the wrong-password breaker and its lifetime on a clock of
// the test's own, stored passwords and invalidated sources, the fingerprints, and the
// log lines each step writes.

#include "ssh/sudo_broker.h"

#include "core/log.h"
#include "core/runtime.h"
#include "ssh_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace halvane::ssh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_to_end;
using Src = SudoPasswordSource;

// A monotonic clock that moves only when the test moves it.
struct FakeClock {
  // Atomic, since the broker reads the clock from coroutines on the runtime while the test body
  // sets it. It starts at 1000 s, which the tests take as their t0.
  std::atomic<SudoClock::rep> ticks{SudoClock::duration(1000s).count()};
  SudoClock::time_point now() const { return SudoClock::time_point(SudoClock::duration(ticks.load())); }
  void set(SudoClock::time_point t) { ticks = t.time_since_epoch().count(); }
};

// Each test gets its own broker, runtime and clock. The broker's functions are coroutines, so the
// helpers below drive them through run_to_end and hand plain values back to the test body.
class SudoBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    // A fatal failure in SetUp makes gtest skip the test body, so no test counts lines in a sink
    // that was never installed.
    ASSERT_TRUE(log::install_sink(lines));
  }
  void TearDown() override { log::reset_for_tests(); }

  // The lines of the broker's target at `level` whose message is exactly `message`.
  std::size_t logged(std::string_view level, const std::string& message) {
    // Comparing the end of the line leaves whatever the logger writes before the level out of the
    // match. It also makes the message exact: a search for "count=2" does not match a line ending
    // in "count=23".
    const std::string tail = std::string(level) + " " + kSudoBrokerLog + "] " + message;
    std::size_t n = 0;
    // The size test must come first: for a line shorter than the tail, the unsigned subtraction
    // would wrap to a huge offset and compare would throw.
    for (const auto& l : lines->all())
      if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
    return n;
  }

  void publish(const std::string& scope, const std::string& password, Src source) {
    // The lambda captures nothing, so the coroutine does not depend on the closure object. Its
    // reference parameters stay valid because run_to_end returns only once the coroutine is done;
    // the true exists just to give it a result.
    auto body = [](SudoBroker& b, const std::string& s, const std::string& p, Src src) -> asio::awaitable<bool> {
      co_await publish_verified_sudo_password(b, s, p, src);
      co_return true;
    };
    run_to_end(runtime, body(broker, scope, password, source));
  }
  void success(const std::string& scope, const std::string& password, Src source) {
    auto body = [](SudoBroker& b, const std::string& s, const std::string& p, Src src) -> asio::awaitable<bool> {
      co_await record_sudo_success(b, s, p, src);
      co_return true;
    };
    run_to_end(runtime, body(broker, scope, password, source));
  }
  void invalidate(const std::string& scope, Src source) {
    auto body = [](SudoBroker& b, const std::string& s, Src src) -> asio::awaitable<bool> {
      co_await invalidate_auto_sudo_source(b, s, src);
      co_return true;
    };
    run_to_end(runtime, body(broker, scope, source));
  }
  // The result tells whether the breaker is tripped after counting this failure: false for the
  // first wrong password, true from the second on.
  bool bad_password(const std::string& scope) { return run_to_end(runtime, record_sudo_bad_password(broker, scope)); }
  bool breaker(const std::string& scope) { return run_to_end(runtime, sudo_breaker_active(broker, scope)); }
  bool invalidated(const std::string& scope, Src source) {
    return run_to_end(runtime, is_sudo_source_invalidated(broker, scope, source));
  }
  // The stored password and source as text ("" when none), for comparing.
  std::string stored(const std::string& scope) {
    // A stored empty password would still read as "/user-entered", so "" can only mean that
    // nothing is stored.
    auto copy = run_to_end(runtime, verified_sudo_password(broker, scope));
    if (!copy) return "";
    return copy->password.get() + "/" + std::string(sudo_password_source_text(copy->source));
  }
  // Looks into the broker's map directly. Asking through breaker() would disturb the answer, since
  // that check itself drops an expired record.
  bool failure_record_kept(const std::string& scope) {
    auto g = broker.failures.lock.try_lock();
    return broker.failures.value.count(scope) > 0;
  }

  std::shared_ptr<testing::LogLines> lines = std::make_shared<testing::LogLines>();
  core::Runtime runtime{2, 1};
  FakeClock clock;
  // Declared after the clock because the callback reads it through this. Members are destroyed in
  // reverse order, so the clock outlives the broker.
  SudoBroker broker{[this] { return clock.now(); }};
  const std::string scope = sudo_host_scope("10.0.0.5", 22, "ops");
};

// The texts are spelled out here because the log lines checked in the other tests are built from
// them.
TEST_F(SudoBrokerTest, ScopesAndSourceTexts) {
  EXPECT_EQ(sudo_instance_scope("i-0abc", "ec2-user"), "iid:i-0abc:ec2-user");
  EXPECT_EQ(sudo_host_scope("10.0.0.5", 2222, "root"), "host:10.0.0.5:2222:root");
  EXPECT_EQ(sudo_password_source_text(Src::VerifiedCollector), "verified-collector");
  EXPECT_EQ(sudo_password_source_text(Src::CandidateSsh), "candidate-ssh");
  EXPECT_EQ(sudo_password_source_text(Src::UserEntered), "user-entered");
}

TEST_F(SudoBrokerTest, TheSecondWrongPasswordTripsTheBreakerPerScope) {
  const std::string other = sudo_instance_scope("i-1", "ops");
  EXPECT_FALSE(breaker(scope));
  EXPECT_FALSE(bad_password(scope));
  EXPECT_EQ(logged("INFO", "[sudo-broker] user bad-password 1/2 for scope=host:10.0.0.5:22:ops"), 1u);
  EXPECT_FALSE(breaker(scope));
  EXPECT_TRUE(bad_password(scope));
  EXPECT_EQ(logged("WARN", "[sudo-broker] BREAKER TRIPPED: scope=host:10.0.0.5:22:ops count=2"), 1u);
  EXPECT_TRUE(breaker(scope));
  // Failures keep counting after the trip, and each one logs its own warning with the new count
  // instead of only the one that tripped it.
  EXPECT_TRUE(bad_password(scope));
  EXPECT_EQ(logged("WARN", "[sudo-broker] BREAKER TRIPPED: scope=host:10.0.0.5:22:ops count=3"), 1u);
  // Another login on another server counts on its own.
  EXPECT_FALSE(breaker(other));
  EXPECT_FALSE(bad_password(other));
  EXPECT_EQ(logged("INFO", "[sudo-broker] user bad-password 1/2 for scope=iid:i-1:ops"), 1u);
}

// With t0 at 1000 s the failures fall at 1000 s and 1100 s. The 300 s run from the second, so the
// breaker holds through 1400 s; counted from the first, it would already end at 1300 s.
TEST_F(SudoBrokerTest, TheBreakerExpiresOnlyAfterItsLifetimeSinceTheLastWrongPassword) {
  const auto t0 = clock.now();
  EXPECT_FALSE(bad_password(scope));
  clock.set(t0 + 100s);
  EXPECT_TRUE(bad_password(scope));
  const auto last = clock.now();

  clock.set(last + kSudoBreakerLifetime);
  EXPECT_TRUE(breaker(scope)) << "still within the lifetime at exactly 300 s";
  EXPECT_EQ(logged("INFO", "[sudo-broker] breaker TTL expired for scope=" + scope), 0u);

  // One tick past the limit pins the comparison as strictly greater. The sum converts to the
  // clock's time point only if that clock counts in nanoseconds or finer.
  clock.set(last + kSudoBreakerLifetime + 1ns);
  // This check does the expiry itself: it logs the line and erases the record, which the next two
  // expectations confirm.
  EXPECT_FALSE(breaker(scope));
  EXPECT_EQ(logged("INFO", "[sudo-broker] breaker TTL expired for scope=" + scope), 1u);
  EXPECT_FALSE(failure_record_kept(scope));
  // The count starts again.
  EXPECT_FALSE(bad_password(scope));
  // Two lines, because the one from the failure at t0 is still in the capture.
  EXPECT_EQ(logged("INFO", "[sudo-broker] user bad-password 1/2 for scope=" + scope), 2u);
}

TEST_F(SudoBrokerTest, AFailureAfterTheLifetimeButBeforeAnyCheckAddsToTheOldCount) {
  const auto t0 = clock.now();
  EXPECT_FALSE(bad_password(scope));
  // 1000 s is far past the 300 s lifetime, but expiry is applied by the breaker check and none has
  // run since the first failure. The old record therefore still stands and the count goes from 1
  // to 2.
  clock.set(t0 + 1000s);
  EXPECT_TRUE(bad_password(scope));
  EXPECT_EQ(logged("WARN", "[sudo-broker] BREAKER TRIPPED: scope=" + scope + " count=2"), 1u);
  // The lifetime is measured from the failure just recorded, so the age of the first one does not
  // matter here.
  EXPECT_TRUE(breaker(scope));
  // A clock that stands behind the last failure cannot tell the time passed: none did.
  clock.set(t0);
  EXPECT_TRUE(breaker(scope));
  EXPECT_TRUE(failure_record_kept(scope));
}

TEST_F(SudoBrokerTest, SuccessForgetsTheWrongPasswordsAndStoresThePassword) {
  EXPECT_FALSE(bad_password(scope));
  // Recorded beforehand so that the success has an invalidation to clear, and of a different
  // source than the one it publishes.
  invalidate(scope, Src::CandidateSsh);
  const std::string pw = "s3cret-typed";
  success(scope, pw, Src::UserEntered);
  EXPECT_FALSE(failure_record_kept(scope));
  EXPECT_EQ(stored(scope), "s3cret-typed/user-entered");
  EXPECT_FALSE(invalidated(scope, Src::CandidateSsh));
  // The expected fingerprint is computed by the same function instead of written as a literal, as
  // the tests rely on it being stable only within one run.
  EXPECT_EQ(logged("INFO", "[sudo-broker] publish verified: scope=" + scope + " source=user-entered fp=" +
                               sudo_password_fingerprint(pw)),
            1u);
  // A later wrong password starts at one again.
  EXPECT_FALSE(bad_password(scope));
  // Had the success kept the earlier failure, this one would have been the second and logged a
  // trip instead of another 1/2 line.
  EXPECT_EQ(logged("INFO", "[sudo-broker] user bad-password 1/2 for scope=" + scope), 2u);
  EXPECT_FALSE(breaker(scope));
}

// Two pieces of state are followed per scope: the one stored password with its source, and the set
// of invalidated sources. Invalidating adds to the set and removes the password only if the
// sources match; publishing replaces the password and empties the set.
TEST_F(SudoBrokerTest, InvalidatingASourceDropsOnlyItsOwnPasswordUntilTheNextPublish) {
  const std::string typed = "typed-pw", candidate = "ssh-login-pw", collected = "collector-pw";
  publish(scope, typed, Src::UserEntered);
  invalidate(scope, Src::CandidateSsh);
  EXPECT_EQ(logged("INFO", "[sudo-broker] invalidate auto source: scope=" + scope + " source=candidate-ssh"), 1u);
  EXPECT_EQ(stored(scope), "typed-pw/user-entered");
  EXPECT_TRUE(invalidated(scope, Src::CandidateSsh));
  EXPECT_FALSE(invalidated(scope, Src::UserEntered));

  // Its own source's invalidation removes it; the set keeps growing.
  invalidate(scope, Src::UserEntered);
  EXPECT_EQ(stored(scope), "");
  EXPECT_TRUE(invalidated(scope, Src::CandidateSsh));
  EXPECT_TRUE(invalidated(scope, Src::UserEntered));
  EXPECT_FALSE(invalidated(scope, Src::VerifiedCollector));

  // Any publish clears the scope's set, whatever its source.
  publish(scope, collected, Src::VerifiedCollector);
  EXPECT_FALSE(invalidated(scope, Src::CandidateSsh));
  EXPECT_FALSE(invalidated(scope, Src::UserEntered));
  EXPECT_EQ(stored(scope), "collector-pw/verified-collector");

  // Publishing again keeps only the newer password and source.
  publish(scope, candidate, Src::CandidateSsh);
  EXPECT_EQ(stored(scope), "ssh-login-pw/candidate-ssh");
  // Invalidating a source other than the stored one's leaves it; scopes stay apart.
  invalidate(scope, Src::VerifiedCollector);
  EXPECT_EQ(stored(scope), "ssh-login-pw/candidate-ssh");
  // Same host and port but another user makes a different scope, so neither the password nor the
  // invalidation shows up there.
  EXPECT_EQ(stored(sudo_host_scope("10.0.0.5", 22, "root")), "");
  EXPECT_FALSE(invalidated(sudo_host_scope("10.0.0.5", 22, "root"), Src::VerifiedCollector));
}

TEST_F(SudoBrokerTest, FingerprintsAreStableWithinARunAndNoLineCarriesAPassword) {
  // Covers the empty text, a single byte, spaces, a long input and non-ASCII bytes; each must
  // still give exactly eight lowercase hex digits.
  const std::vector<std::string> passwords = {"", "a", "correct horse battery staple", std::string(300, 'x'),
                                              "pässwörd"};
  const std::regex hex8("[0-9a-f]{8}");
  std::vector<std::string> seen;
  for (const auto& p : passwords) {
    const std::string fp = sudo_password_fingerprint(p);
    EXPECT_TRUE(std::regex_match(fp, hex8)) << fp;
    EXPECT_EQ(sudo_password_fingerprint(p), fp);
    seen.push_back(fp);
  }
  // Compares each pair once, ten pairs for five passwords, so two inputs sharing a fingerprint
  // would be caught wherever they stand in the list.
  for (std::size_t i = 0; i < seen.size(); ++i)
    for (std::size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]);

  const std::string pw = "correct horse battery staple";
  publish(scope, pw, Src::VerifiedCollector);
  // The same password under another scope and source must log the same fingerprint, which shows
  // that it depends on the password alone.
  publish(sudo_instance_scope("i-9", "ops"), pw, Src::CandidateSsh);
  const std::string fp = sudo_password_fingerprint(pw);
  EXPECT_EQ(logged("INFO", "[sudo-broker] publish verified: scope=" + scope + " source=verified-collector fp=" + fp),
            1u);
  EXPECT_EQ(logged("INFO", "[sudo-broker] publish verified: scope=iid:i-9:ops source=candidate-ssh fp=" + fp), 1u);
  // Searching for one word from the middle of the password also catches a line that carries just a
  // part of it.
  for (const auto& l : lines->all()) EXPECT_EQ(l.find("horse"), std::string::npos) << l;
}

TEST_F(SudoBrokerTest, ConcurrentWrongPasswordsAreAllCounted) {
  constexpr int kTasks = 40;
  auto body = [](SudoBroker& b, const std::string& s) -> asio::awaitable<bool> {
    co_return co_await record_sudo_bad_password(b, s);
  };
  // All tasks are spawned before any result is awaited, so they can overlap. The broker and scope
  // they refer to are fixture members, and each future is collected before the test ends.
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kTasks; ++i)
    done.push_back(asio::co_spawn(runtime.executor(), body(broker, scope), asio::use_future));
  int tripped = 0;
  for (auto& f : done) tripped += f.get() ? 1 : 0;
  // Exactly one task may see the count at 1 and return false; the other 39 see 2 to 40. A lost
  // update would give a second false or leave the count=40 line below missing.
  EXPECT_EQ(tripped, kTasks - 1);
  EXPECT_EQ(logged("INFO", "[sudo-broker] user bad-password 1/2 for scope=" + scope), 1u);
  EXPECT_EQ(logged("WARN", "[sudo-broker] BREAKER TRIPPED: scope=" + scope + " count=" + std::to_string(kTasks)), 1u);
}

TEST_F(SudoBrokerTest, EveryPasswordHeldIsMaskedByValue) {
  publish(scope, "Hunter-pw-1", Src::UserEntered);
  // If the shorter password were replaced first, this one would come out as "[REDACTED]2" and leak
  // its last character.
  publish(sudo_instance_scope("i-2", "ops"), "Hunter-pw-12", Src::VerifiedCollector);  // holds the first
  publish(sudo_instance_scope("i-3", "ops"), "abc", Src::CandidateSsh);
  auto mask = [&](const std::string& text) { return run_to_end(runtime, mask_known_sudo_passwords(broker, text)); };
  // Each row runs against the same three held passwords. "abc" is too short to mask inside other
  // text, so "abcdef" stays as it is and only the line that is exactly "abc" is replaced.
  struct Case {
    const char* what;
    std::string text;
    std::string masked;
  } cases[] = {
      {"piped into sudo", "echo Hunter-pw-1 | sudo -S id", "echo [REDACTED] | sudo -S id"},
      {"the longer one whole", "echo 'Hunter-pw-12' | sudo -S -p '' true", "echo '[REDACTED]' | sudo -S -p '' true"},
      {"every occurrence", "Hunter-pw-1;Hunter-pw-1", "[REDACTED];[REDACTED]"},
      {"a short one only alone on its line", "abcdef\nabc\n", "abcdef\n[REDACTED]\n"},
      {"nothing held", "sudo -n id", "sudo -n id"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask(c.text), c.masked) << c.what;
}

}  // namespace
}  // namespace halvane::ssh
