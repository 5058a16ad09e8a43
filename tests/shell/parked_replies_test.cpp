// The shell's parking of replies too large for the script-message channel: ids,
// single use, the owner check, and the ways an unclaimed body is freed.

#include "shell/parked_replies.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace halvane::shell;

namespace {

int window_a, window_b;  // stand-ins for two web views
const void* const a = &window_a;
const void* const b = &window_b;

std::string text_of(GBytes* bytes) {
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

// Runs the default main context until `done` holds or `timeout` passes.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace

TEST(ParkedReplies, IdsAreFreshRandomHex) {
  ParkedReplies parked;
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    auto parts = parked.park(a, "{}");
    ASSERT_EQ(parts.size(), 1u);
    const std::string& id = parts[0];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 64u);
}

TEST(ParkedReplies, TheBodyIsHandedOutOnceToItsOwnerOnly) {
  ParkedReplies parked;
  std::string body(3 << 20, 'x');
  body.replace(0, 12, "\"\xed\x95\x9c\xea\xb8\x80 \\\"q\\\"");
  const std::string expected = body;
  const char* buffer = body.data();
  auto parts = parked.park(a, std::move(body));
  ASSERT_EQ(parts.size(), 1u);
  const std::string id = parts[0];
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* what;
    std::string id;
  } refused[] = {
      {"empty", ""},
      {"a prefix", id.substr(0, 31)},
      {"with more after it", id + "0"},
      {"upper-case", upper},
      {"with a path after it", id + "/x"},
      {"a path before it", "../" + id},
      {"not parked", std::string(32, '0')},
  };
  for (const auto& c : refused) EXPECT_EQ(parked.claim(c.id, a), nullptr) << c.what;
  EXPECT_EQ(parked.claim(id, b), nullptr) << "another window's body";
  ASSERT_EQ(parked.size(), 1u) << "a refused claim leaves the body for its owner";

  GBytes* got = parked.claim(id, a);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(g_bytes_get_data(got, nullptr), buffer) << "the reply's own bytes, not a copy";
  EXPECT_EQ(text_of(got), expected);
  EXPECT_EQ(parked.claim(id, a), nullptr) << "a second claim";
  EXPECT_EQ(parked.size(), 0u);
}

TEST(ParkedReplies, ALargeBodyIsCutIntoPartsThatShareItsBytes) {
  struct Case {
    std::size_t size, part;
    std::vector<std::size_t> parts;
  } cases[] = {
      {10, 4, {4, 4, 2}},
      {8, 4, {4, 4}},
      {3, 4, {3}},
      {0, 4, {0}},
      {5, 0, {5}},
  };
  for (const auto& c : cases) {
    ParkedReplies parked;
    std::string body;
    for (std::size_t i = 0; i < c.size; ++i) body.push_back(static_cast<char>('a' + i));
    const std::string expected = body;
    auto ids = parked.park(a, std::move(body), c.part);
    ASSERT_EQ(ids.size(), c.parts.size()) << c.size << " by " << c.part;
    EXPECT_EQ(parked.size(), ids.size());
    std::string joined;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      GBytes* part = parked.claim(ids[i], a);
      ASSERT_NE(part, nullptr) << c.size << " by " << c.part << ", part " << i;
      EXPECT_EQ(g_bytes_get_size(part), c.parts[i]) << c.size << " by " << c.part << ", part " << i;
      joined += text_of(part);
    }
    EXPECT_EQ(joined, expected) << c.size << " by " << c.part;
    EXPECT_EQ(parked.size(), 0u);
  }

  // The parts are views of the reply's own buffer, in order.
  ParkedReplies parked;
  std::string body(20 << 20, 'y');
  const char* buffer = body.data();
  auto ids = parked.park(a, std::move(body));
  ASSERT_EQ(ids.size(), 3u) << "8 + 8 + 4 MiB";
  std::vector<GBytes*> parts;
  for (const auto& id : ids) parts.push_back(parked.claim(id, a));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ASSERT_NE(parts[i], nullptr);
    EXPECT_EQ(g_bytes_get_data(parts[i], nullptr), buffer + i * kParkedReplyPart) << "part " << i;
  }
  for (GBytes* p : parts) g_bytes_unref(p);
}

TEST(ParkedReplies, ClosingAWindowFreesOnlyItsBodies) {
  ParkedReplies parked;
  auto a1 = parked.park(a, "[1,2,3]", 2), a2 = parked.park(a, "[4]"), b1 = parked.park(b, "[5]");
  parked.drop_owner(a);
  EXPECT_EQ(parked.size(), 1u);
  for (const auto& id : a1) EXPECT_EQ(parked.claim(id, a), nullptr);
  EXPECT_EQ(parked.claim(a2[0], a), nullptr);
  GBytes* kept = parked.claim(b1[0], b);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(text_of(kept), "[5]");
}

TEST(ParkedReplies, AnUnclaimedBodyExpiresAndAClaimedOneLeavesNoTimer) {
  ParkedReplies parked(std::chrono::milliseconds(100));
  std::string stale = parked.park(a, "\"stale\"")[0];
  std::string claimed = parked.park(a, "\"claimed\"")[0];
  GBytes* got = parked.claim(claimed, a);
  ASSERT_NE(got, nullptr);
  ASSERT_TRUE(run_until([&] { return parked.size() == 0; }, std::chrono::seconds(30)))
      << "the unclaimed body is still kept";
  EXPECT_EQ(parked.claim(stale, a), nullptr);
  // The claimed body's timer went with the claim: running the loop past its time
  // touches nothing, and the claimed bytes are intact.
  run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(text_of(got), "\"claimed\"");
  // A body parked after an expiry runs its own timer.
  parked.park(b, "\"late\"");
  EXPECT_TRUE(run_until([&] { return parked.size() == 0; }, std::chrono::seconds(30)));
}

TEST(ParkedReplies, ThePartsBeingReadHoldTheRestAndTheLifetimeCountsFromTheirRelease) {
  // A reply read slowly outlives the lifetime as a whole, and a part that takes longer
  // than the lifetime to read keeps the rest; only a pause with nothing being read
  // lets the rest go.
  const auto lifetime = std::chrono::seconds(3);
  const auto hold = lifetime + std::chrono::seconds(1);
  const auto step = std::chrono::seconds(1);
  ParkedReplies parked(lifetime);
  auto ids = parked.park(a, "abcd", 1);
  ASSERT_EQ(ids.size(), 4u);
  GBytes* first = parked.claim(ids[0], a);
  ASSERT_NE(first, nullptr);
  // Held well past the lifetime, as a part streamed slowly is.
  run_until([] { return false; }, hold);
  EXPECT_EQ(parked.size(), 3u) << "the rest went while a part was still being read";
  EXPECT_EQ(text_of(first), "a");
  run_until([] { return false; }, step);
  GBytes* second = parked.claim(ids[1], a);
  ASSERT_NE(second, nullptr) << "taken within the lifetime after the part before it was read";
  GBytes* third = parked.claim(ids[2], a);
  ASSERT_NE(third, nullptr);
  // Two parts read at once: the lifetime waits for both.
  EXPECT_EQ(text_of(second), "b");
  run_until([] { return false; }, hold);
  EXPECT_EQ(parked.size(), 1u) << "the last part went while the third was still being read";
  // Let go of on another thread, as WebKit may.
  std::thread([&] { EXPECT_EQ(text_of(third), "c"); }).join();
  EXPECT_TRUE(run_until([&] { return parked.size() == 0; }, std::chrono::seconds(30))) << "the last part expires";
  EXPECT_EQ(parked.claim(ids[3], a), nullptr);
}

TEST(ParkedReplies, APartLetGoOfAfterTheParkingWentTouchesNothing) {
  GBytes* held = nullptr;
  {
    ParkedReplies parked(std::chrono::milliseconds(50));
    auto ids = parked.park(a, "xy", 1);
    held = parked.claim(ids[0], a);
    ASSERT_NE(held, nullptr);
  }
  EXPECT_EQ(text_of(held), "x");
  EXPECT_FALSE(run_until([] { return false; }, std::chrono::milliseconds(150)));
}

TEST(ParkedReplies, DestroyingTheParkingCancelsItsTimers) {
  {
    ParkedReplies parked(std::chrono::milliseconds(50));
    parked.park(a, "\"gone\"");
  }
  // A timer left behind would run on a freed parking.
  EXPECT_FALSE(run_until([] { return false; }, std::chrono::milliseconds(150)));
}
