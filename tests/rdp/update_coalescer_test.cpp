#include "rdp/update_coalescer.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace halvane::rdp {

void PrintTo(const PendingUpdateRect& r, std::ostream* os) {
  *os << "{" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "}";
}

namespace {

using namespace std::chrono_literals;
using Rects = std::vector<PendingUpdateRect>;

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// A w x h rectangle with its top left corner at (x, y).
PendingUpdateRect at(std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  return {x, y, x + w - 1, y + h - 1};
}

TEST(UpdateRectBytes, CountsInvertedEdgesAsOneAndSaturates) {
  const struct {
    PendingUpdateRect rect;
    std::size_t bytes;
  } cases[] = {
      {{0, 0, 0, 0}, 4},
      {{0, 0, 9, 0}, 40},
      {{10, 20, 19, 29}, 400},
      {{5, 0, 2, 0}, 4},     // right < left: one column
      {{0, 5, 9, 2}, 40},    // bottom < top: one row
      {{5, 5, 2, 2}, 4},
      {{0, 0, kMax, 0}, kMax},  // width kMax + 1 would wrap to 0
      {{0, 0, kMax, kMax}, kMax},
      {{0, 0, std::size_t{1} << 32, std::size_t{1} << 32}, kMax},  // the product overflows
  };
  for (const auto& c : cases) EXPECT_EQ(update_rect_bytes(c.rect), c.bytes) << ::testing::PrintToString(c.rect);
}

struct PairCase {
  const char* what;
  PendingUpdateRect first, second;
  Rects expect;
};

TEST(UpdateCoalescer, MergesTwoRectanglesOnlyWhenTheirUnionIsAtMostTwiceTheirSize) {
  const PairCase cases[] = {
      {"opposite corners of 1920 x 1080 stay apart",
       at(0, 0, 10, 10), at(1910, 1070, 10, 10), {at(0, 0, 10, 10), at(1910, 1070, 10, 10)}},
      {"adjacent 100 x 100 merge", at(0, 0, 100, 100), at(100, 0, 100, 100), {at(0, 0, 200, 100)}},
      {"overlapping merge", at(0, 0, 50, 50), at(25, 25, 50, 50), {at(0, 0, 75, 75)}},
      {"a rectangle inside another merges into it", at(0, 0, 50, 50), at(10, 10, 5, 5), {at(0, 0, 50, 50)}},
      // 10 x 10 each (400 bytes); a gap of g columns makes the union 800 + 40 g bytes
      // against twice their sum, 1600: equal still merges, one column more does not.
      {"gap of 20 columns merges", at(0, 0, 10, 10), at(30, 0, 10, 10), {at(0, 0, 40, 10)}},
      {"gap of 21 columns stays apart", at(0, 0, 10, 10), at(31, 0, 10, 10), {at(0, 0, 10, 10), at(31, 0, 10, 10)}},
  };
  for (const auto& c : cases) {
    UpdateCoalescer co;
    EXPECT_FALSE(co.add(c.first)) << c.what;
    EXPECT_FALSE(co.add(c.second)) << c.what;
    EXPECT_EQ(co.take(), c.expect) << c.what;
    EXPECT_TRUE(co.empty()) << c.what;
  }
}

// Far-apart 10 x 10 squares on a diagonal: no two of them merge.
PendingUpdateRect distinct(std::size_t i) { return at(i * 200, i * 100, 10, 10); }

TEST(UpdateCoalescer, TheEighthDistinctRectangleAsksForAFlush) {
  UpdateCoalescer co;
  Rects added;
  for (std::size_t i = 0; i < 7; ++i) {
    added.push_back(distinct(i));
    EXPECT_FALSE(co.add(distinct(i))) << i;
  }
  added.push_back(distinct(7));
  EXPECT_TRUE(co.add(distinct(7)));
  EXPECT_EQ(co.take(), added);
}

TEST(UpdateCoalescer, SixteenMebibytesOfPixelsAskForAFlush) {
  {
    UpdateCoalescer co;
    EXPECT_FALSE(co.add(at(0, 0, 2048, 2047))) << "one row short of 16,777,216 bytes";
  }
  {
    UpdateCoalescer co;
    EXPECT_TRUE(co.add(at(0, 0, 2048, 2048))) << "exactly 16,777,216 bytes";
  }
  {
    UpdateCoalescer co;
    EXPECT_FALSE(co.add(at(0, 0, 2048, 1024)));
    EXPECT_TRUE(co.add(at(100000, 100000, 2048, 1024))) << "two apart that add up to the limit";
    EXPECT_EQ(co.take().size(), 2u);
  }
  {
    UpdateCoalescer co;
    EXPECT_TRUE(co.add({0, 0, kMax, 0})) << "a width that would wrap to nothing";
  }
}

TEST(UpdateCoalescer, AnInvertedRectangleCountsAsOneColumn) {
  UpdateCoalescer co;
  // right - left + 1 taken as it comes would wrap to nearly 2^64 columns and ask for a
  // flush at once.
  EXPECT_FALSE(co.add({50, 0, 10, 0}));
  EXPECT_FALSE(co.add({0, 70, 0, 20}));
  EXPECT_EQ(co.take().size(), 2u);
}

TEST(UpdateCoalescer, AGrownRectangleIsCheckedAgainAgainstTheEntriesItPassed) {
  UpdateCoalescer co;
  const auto a = at(0, 0, 10, 10);   // 400 bytes
  const auto b = at(60, 0, 10, 10);  // 400 bytes; the union with a is 2800 > 1600
  ASSERT_FALSE(co.add(a));
  ASSERT_FALSE(co.add(b));
  // n (15 x 10, 600 bytes) alone stays apart from a (union 2400 > 2000) but merges
  // with its neighbour b into 25 x 10 (1000 bytes), which then does reach a (union
  // 2800 = 2 x 1400).
  ASSERT_FALSE(co.add(at(45, 0, 15, 10)));
  EXPECT_EQ(co.take(), (Rects{at(0, 0, 70, 10)}));
}

TEST(UpdateCoalescer, ABridgeMergesBothRectanglesItJoins) {
  UpdateCoalescer co;
  ASSERT_FALSE(co.add(at(0, 0, 10, 10)));
  ASSERT_FALSE(co.add(at(31, 0, 10, 10)));
  ASSERT_FALSE(co.add(at(10, 0, 21, 10)));
  EXPECT_EQ(co.take(), (Rects{at(0, 0, 41, 10)}));
}

TEST(UpdateCoalescer, AMergedEntryIsReplacedByTheLastOne) {
  UpdateCoalescer co;
  const auto a = distinct(0), b = distinct(1), c = distinct(2);
  ASSERT_FALSE(co.add(a));
  ASSERT_FALSE(co.add(b));
  ASSERT_FALSE(co.add(c));
  ASSERT_FALSE(co.add(at(10, 0, 10, 10)));  // adjacent to a only
  EXPECT_EQ(co.take(), (Rects{c, b, at(0, 0, 20, 10)}));
}

TEST(UpdateCoalescer, ClearDropsThePendingRectangles) {
  UpdateCoalescer co;
  ASSERT_FALSE(co.add(distinct(0)));
  EXPECT_FALSE(co.empty());
  co.clear();
  EXPECT_TRUE(co.empty());
  EXPECT_TRUE(co.take().empty());
  for (std::size_t i = 0; i < 7; ++i) EXPECT_FALSE(co.add(distinct(i))) << "cleared entries still counted";
}

TEST(FlushTicker, TicksOnItsScheduleFromTheStart) {
  const FlushTicker::Clock::time_point t0{1h};
  FlushTicker t(t0);
  EXPECT_EQ(t.next_tick(), t0 + 16ms);
  EXPECT_FALSE(t.take_tick(t0));
  EXPECT_FALSE(t.take_tick(t0 + 15ms));
  EXPECT_EQ(t.next_tick(), t0 + 16ms);
  EXPECT_TRUE(t.take_tick(t0 + 16ms));
  EXPECT_EQ(t.next_tick(), t0 + 32ms);
  EXPECT_FALSE(t.take_tick(t0 + 16ms)) << "one tick is delivered once";
  EXPECT_TRUE(t.take_tick(t0 + 40ms)) << "late, but the schedule stays on multiples of 16 ms";
  EXPECT_EQ(t.next_tick(), t0 + 48ms);
}

TEST(FlushTicker, DeliversOneOfTheMissedTicksAndSkipsTheRest) {
  const FlushTicker::Clock::time_point t0{};
  FlushTicker t(t0);
  EXPECT_TRUE(t.take_tick(t0 + 100ms));
  EXPECT_EQ(t.next_tick(), t0 + 112ms);
  EXPECT_FALSE(t.take_tick(t0 + 101ms));
  EXPECT_FALSE(t.take_tick(t0 + 111ms));
  EXPECT_TRUE(t.take_tick(t0 + 160ms)) << "exactly on a tick";
  EXPECT_EQ(t.next_tick(), t0 + 176ms) << "the next one lies strictly after now";
}

TEST(FlushTicker, TakesItsPeriod) {
  const FlushTicker::Clock::time_point t0{};
  FlushTicker t(t0, 5ms);
  EXPECT_EQ(t.next_tick(), t0 + 5ms);
  EXPECT_TRUE(t.take_tick(t0 + 12ms));
  EXPECT_EQ(t.next_tick(), t0 + 15ms);
}

}  // namespace
}  // namespace halvane::rdp
