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
    std::string id = parked.park(a, "{}");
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
  std::string id = parked.park(a, std::move(body));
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

TEST(ParkedReplies, ClosingAWindowFreesOnlyItsBodies) {
  ParkedReplies parked;
  std::string a1 = parked.park(a, "[1]"), a2 = parked.park(a, "[2]"), b1 = parked.park(b, "[3]");
  parked.drop_owner(a);
  EXPECT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked.claim(a1, a), nullptr);
  EXPECT_EQ(parked.claim(a2, a), nullptr);
  GBytes* kept = parked.claim(b1, b);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(text_of(kept), "[3]");
}

TEST(ParkedReplies, AnUnclaimedBodyExpiresAndAClaimedOneLeavesNoTimer) {
  ParkedReplies parked(std::chrono::milliseconds(100));
  std::string stale = parked.park(a, "\"stale\"");
  std::string claimed = parked.park(a, "\"claimed\"");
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

TEST(ParkedReplies, DestroyingTheParkingCancelsItsTimers) {
  {
    ParkedReplies parked(std::chrono::milliseconds(50));
    parked.park(a, "\"gone\"");
  }
  // A timer left behind would run on a freed parking.
  EXPECT_FALSE(run_until([] { return false; }, std::chrono::milliseconds(150)));
}
