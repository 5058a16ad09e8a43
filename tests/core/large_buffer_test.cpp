#include "core/large_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane::core {
namespace {

// The advice on a large reservation must not touch what the string already holds (its
// pages are made present without a write), and the room must be there.
TEST(LargeBuffer, ReservingKeepsTheTextAndGivesTheRoom) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t room;
  } cases[] = {
      {"small stays plain", "abc", 100},
      {"large, empty", "", kLargeBuffer},
      {"large, with text to keep", std::string(3 << 20, 'k') + "tail", kLargeBuffer * 2 + 5},
  };
  for (auto& c : cases) {
    std::string s = c.text;
    reserve_large(s, c.room);
    EXPECT_EQ(s, c.text) << c.name;
    EXPECT_GE(s.capacity(), c.room) << c.name;
    // The room is usable: filling it moves nothing.
    const char* at = s.data();
    s.append(c.room - s.size(), 'x');
    EXPECT_EQ(s.data(), at) << c.name;
    EXPECT_EQ(s.compare(0, c.text.size(), c.text), 0) << c.name;
  }
}

}  // namespace
}  // namespace halvane::core
