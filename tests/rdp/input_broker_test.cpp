/*
 * Drives the input-grant broker through issue, take, check and revoke, on a clock that moves only
 * when a test says so. A grant is issued under a ticket, taken out of the table by that ticket,
 * then checked for age and revocation as a separate second step; the tests pin down which of these
 * steps reports which error. The grants table and the revocation generation are the state behind
 * them. The last test runs the same calls from several threads and balances the counts afterwards.
 */
#include "rdp/input_broker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvane::rdp {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

const std::vector<NativeRdpKey> kKeys = {{0x1E, true, false}, {0x1E, false, false}};

// A broker on a clock the test moves.
class InputBrokerGrants : public ::testing::Test {
 public:
  // The lambda holds its own copy of the shared pointer, not of the time, so a later change to
  // *now is what the broker reads next.
  InputBrokerGrants() { broker.clock = [now = now] { return *now; }; }

  void advance(steady_clock::duration d) { *now += d; }

  // Uses EXPECT because ASSERT cannot return from a function with a result. A failed issue marks
  // the test as failed and hands back an empty ticket.
  std::string issue(std::string request_id = "req-1") {
    auto r = issue_input_grant(broker, std::move(request_id), "native-1", "frame-1", kKeys, false);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::string();
  }

  std::size_t outstanding() {
    std::lock_guard g(broker.grants_m);
    return broker.grants.size();
  }

  // Starting 1000 hours in leaves room for a test to turn the clock back without passing the
  // epoch.
  std::shared_ptr<steady_clock::time_point> now =
      std::make_shared<steady_clock::time_point>(steady_clock::time_point{} + 1000h);
  InputBroker broker{false};
};

// The ASSERT leaves only this helper, so the calling test goes on after a failure here. It also
// keeps error() from being read on a success.
void expect_error(const core::Result<void>& r, std::string_view text) {
  ASSERT_FALSE(r.ok()) << "expected " << text;
  EXPECT_EQ(r.error(), text);
}

TEST_F(InputBrokerGrants, GrantRecordsTheApprovalAndTheForegroundKeyboardOnlyForKeys) {
  // Raises the generation from 0 to 1 first, so the check on grant->generation below cannot pass
  // on a field left at zero.
  revoke_all_input_grants(broker);
  struct Case {
    const char* name;
    GrantInput input;
    bool provider;
    bool foreground_keyboard;
  };
  const Case cases[] = {
      {"keys for the foreground keyboard", kKeys, true, true},
      {"keys for SendKeys", kKeys, false, false},
      {"mouse, whatever the provider", GrantMouse{"left", 10, -4, 0}, true, false},
  };
  // The flag needs both conditions: keys with provider true give true, keys with false give false,
  // and a mouse grant gives false even with true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ticket = issue_input_grant(broker, "req-7", "native-2", "frame-9", c.input, c.provider);
    ASSERT_TRUE(ticket.ok()) << ticket.error();
    EXPECT_EQ(ticket->size(), 36u);
    auto grant = take_input_grant(broker, *ticket);
    ASSERT_TRUE(grant.ok()) << grant.error();
    EXPECT_EQ(grant->request_id, "req-7");
    EXPECT_EQ(grant->session_id, "native-2");
    EXPECT_EQ(grant->frame_id, "frame-9");
    EXPECT_EQ(grant->input.index(), c.input.index());
    EXPECT_EQ(grant->issued_at, *now);
    EXPECT_EQ(grant->generation, 1u);
    EXPECT_EQ(grant->foreground_keyboard, c.foreground_keyboard);
    EXPECT_TRUE(check_input_grant(broker, *grant));
  }
}

TEST_F(InputBrokerGrants, GrantExpiresAtFifteenSecondsAndIsUsedUpEitherWay) {
  struct Case {
    steady_clock::duration age;
    const char* error;
  };
  // The limit itself counts as expired: 14.9 s passes, 15 s does not. Taking succeeds at every age
  // here, since age is judged by the check and not by the take.
  for (const auto& c : {Case{14900ms, nullptr}, Case{15s, kInputGrantExpired}, Case{60s, kInputGrantExpired}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count());
    const std::string ticket = issue();
    advance(c.age);
    auto grant = take_input_grant(broker, ticket);
    ASSERT_TRUE(grant.ok()) << grant.error();
    const auto checked = check_input_grant(broker, *grant);
    if (c.error)
      expect_error(checked, c.error);
    else
      EXPECT_TRUE(checked.ok()) << checked.error();
    // The first take removed the entry, so a second finds nothing, whether or not the grant had
    // expired.
    auto again = take_input_grant(broker, ticket);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), kInputGrantMissing);
  }
}

TEST_F(InputBrokerGrants, TicketIsSingleUse) {
  const std::string ticket = issue();
  const std::string other = issue("req-2");
  ASSERT_TRUE(take_input_grant(broker, ticket).ok());
  // A spent ticket and one that never existed give the same error.
  for (std::string_view t : {std::string_view(ticket), std::string_view("not-a-ticket")}) {
    auto r = take_input_grant(broker, t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kInputGrantMissing);
  }
  auto kept = take_input_grant(broker, other);
  ASSERT_TRUE(kept.ok()) << "a failed take leaves other grants alone";
  EXPECT_EQ(kept->request_id, "req-2");
}

TEST_F(InputBrokerGrants, CapacityCountsOnlyGrantsYoungerThanFifteenSeconds) {
  // Ten grants at 0 s and 22 at 5 s fill the 32 places. At 14.9 s the oldest are still counted, so
  // both tries in the loop are refused and add nothing. At 15 s the first ten are dropped, leaving
  // 22, and the new grant makes 23.
  for (int i = 0; i < 10; ++i) issue();
  advance(5s);
  for (int i = 0; i < 22; ++i) issue();
  for (auto wait : {0ms, 9900ms}) {
    advance(wait);
    auto refused = issue_input_grant(broker, "req-33", "native-1", "frame-1", kKeys, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kInputGrantCapacityExceeded);
    EXPECT_EQ(outstanding(), 32u);
  }
  advance(100ms);  // the first ten are 15 s old now
  EXPECT_TRUE(issue_input_grant(broker, "req-33", "native-1", "frame-1", kKeys, false).ok());
  EXPECT_EQ(outstanding(), 23u);
}

TEST_F(InputBrokerGrants, PruningKeepsGrantsWhoseAgeCannotBeComputed) {
  for (int i = 0; i < 32; ++i) issue();
  // The grants now lie 20 s in the future. They are kept rather than pruned, so the table is still
  // full.
  advance(-20s);
  auto refused = issue_input_grant(broker, "req-33", "native-1", "frame-1", kKeys, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kInputGrantCapacityExceeded);
}

TEST_F(InputBrokerGrants, RevocationVoidsGrantsTakenOrNot) {
  // Between issue and take: the grant is gone.
  const std::string waiting = issue();
  revoke_all_input_grants(broker);
  auto missing = take_input_grant(broker, waiting);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kInputGrantMissing);

  // After take: the second check fails.
  auto taken = take_input_grant(broker, issue());
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(check_input_grant(broker, *taken));
  revoke_all_input_grants(broker);
  // The grant left the table before the revocation, so only the generation it carries, now behind
  // the broker's, gives it away.
  expect_error(check_input_grant(broker, *taken), kInputApprovalRevoked);

  // Old and revoked: expiry is reported.
  advance(15s);
  // Both reasons apply by now; this fixes the order in which the check looks at them.
  expect_error(check_input_grant(broker, *taken), kInputGrantExpired);
}

TEST_F(InputBrokerGrants, TwoRevocationsEmptyTheTableAndBumpTheGenerationTwice) {
  for (int i = 0; i < 5; ++i) issue();
  revoke_all_input_grants(broker);
  // The table is already empty here, yet the generation still has to rise.
  revoke_all_input_grants(broker);
  EXPECT_EQ(outstanding(), 0u);
  EXPECT_EQ(broker.revocation_generation.load(), 2u);
  auto fresh = take_input_grant(broker, issue());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(check_input_grant(broker, *fresh)) << "a grant issued after the revocations is valid";
}

// Issuers, takers, a revoker and an observer at once, on a clock that stands still (so
// nothing is pruned): every ticket is taken exactly once or removed by a revocation,
// and the table never holds more than 32.
TEST_F(InputBrokerGrants, ConcurrentIssueTakeAndRevokeLoseNothing) {
  // 1200 tickets pass through a table of 32, so issuers keep running into the limit and depend on
  // the takers to make room.
  constexpr int kIssuers = 4, kPerIssuer = 300, kTakers = 3;
  for (int revocations : {0, 40}) {
    SCOPED_TRACE(revocations);
    InputBroker shared(false);
    shared.clock = [now = now] { return *now; };
    struct Issued {
      std::string ticket, request_id;
    };
    std::mutex queue_m;
    std::deque<Issued> queue;
    std::atomic<int> issuers_left{kIssuers};
    std::atomic<int> taken{0}, missing{0};
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kIssuers; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerIssuer; ++i) {
          const std::string id = std::to_string(t) + ":" + std::to_string(i);
          for (;;) {
            auto r = issue_input_grant(shared, id, "native-1", "frame-1", kKeys, false);
            if (r.ok()) {
              std::lock_guard g(queue_m);
              queue.push_back({*r, id});
              break;
            }
            // Only a full table is worth another try. Any other error gives this id up, so the
            // thread still ends and the takers are not left waiting.
            if (r.error() != kInputGrantCapacityExceeded) {
              ADD_FAILURE() << r.error();
              break;
            }
            std::this_thread::yield();
          }
        }
        // Lowered after the thread's last push, so zero means that nothing more will enter the
        // queue.
        --issuers_left;
      });
    for (int t = 0; t < kTakers; ++t)
      threads.emplace_back([&] {
        for (;;) {
          std::optional<Issued> next;
          {
            // The queue lock ends with this block, so the takers call the broker without holding
            // it and can overlap there.
            std::lock_guard g(queue_m);
            if (!queue.empty()) {
              next = std::move(queue.front());
              queue.pop_front();
            }
          }
          if (!next) {
            if (issuers_left == 0) {
              // The queue was empty before the counter was read, and an issuer may have pushed its
              // last ticket in between. Looking again after seeing zero keeps that ticket from
              // being left behind.
              std::lock_guard g(queue_m);
              if (queue.empty()) return;
            }
            std::this_thread::yield();
            continue;
          }
          auto r = take_input_grant(shared, next->ticket);
          if (r.ok()) {
            EXPECT_EQ(r->request_id, next->request_id);
            ++taken;
          } else {
            EXPECT_EQ(r.error(), kInputGrantMissing);
            ++missing;
          }
        }
      });
    std::thread revoker([&] {
      for (int i = 0; i < revocations; ++i) {
        revoke_all_input_grants(shared);
        for (int y = 0; y < 50; ++y) std::this_thread::yield();
      }
    });
    std::thread observer([&] {
      while (!done) {
        {
          std::lock_guard g(shared.grants_m);
          // Only this thread writes most, so the separate load and store cannot lose a larger
          // value.
          most = std::max(most.load(), shared.grants.size());
        }
        std::this_thread::yield();
      }
    });
    for (auto& th : threads) th.join();
    revoker.join();
    // Set after the workers and the revoker are joined, so the observer samples for as long as the
    // table can change.
    done = true;
    observer.join();

    EXPECT_EQ(taken.load() + missing.load(), kIssuers * kPerIssuer);
    // Without revocations nothing else removes a grant, so a missing ticket would be a lost one.
    if (revocations == 0) {
      EXPECT_EQ(missing.load(), 0);
    }
    EXPECT_EQ(shared.revocation_generation.load(), static_cast<std::uint64_t>(revocations));
    EXPECT_LE(most.load(), kInputGrantCapacity);
    std::lock_guard g(shared.grants_m);
    EXPECT_TRUE(shared.grants.empty());
  }
}

}  // namespace
}  // namespace halvane::rdp
