/*
 * Pins the exact text that the helpers produce for repaired and cut UTF-8, escaped control
 * characters, UTC stamps, durations, UUIDs and event names. Where the result depends on the clock,
 * the time zone or chance, a regular expression checks the shape instead. The last test also
 * drives an EventHub through adding, emitting and removing, in that order, with a second listener
 * that throws.
 */
#include "core/events.h"
#include "core/text.h"
#include "core/time_text.h"
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace halvane::core;
using namespace std::chrono;

// A truncated but so far valid prefix becomes one U+FFFD, so F0 9F 98 gives one. In ED A0 80 the
// A0 cannot follow ED, so no two bytes belong together and each is replaced by itself.
TEST(LossyUtf8, ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C\xEA\xB8\x80"},         // Korean stays
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                                // lone invalid byte
      {"\xE2\x82", "\xEF\xBF\xBD"},                                      // truncated 3-byte: one U+FFFD
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                                  // truncated 4-byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                          // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},          // surrogate: three
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
    // Whatever goes in, the repaired text must pass the validity check.
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

// The text is eight bytes with character boundaries at 0, 1, 2, 5 and 8. A cut at 3 or 4 therefore
// falls back to 2, and one past the end returns the whole text. first_chars counts characters
// instead, so 3 means five bytes.
TEST(CharBoundaries, CutsNeverSplitACharacter) {
  const std::string s = "ab\xED\x95\x9C\xEA\xB8\x80";  // "ab한글"
  EXPECT_EQ(cut_at_char_boundary(s, 2), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 3), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 4), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 5), "ab\xED\x95\x9C");
  EXPECT_EQ(cut_at_char_boundary(s, 100), s);
  EXPECT_EQ(first_chars(s, 3), "ab\xED\x95\x9C");
  EXPECT_EQ(first_chars(s, 8), s);
  EXPECT_EQ(char_count(s), 4u);
}

// A raw line break would let a value start what looks like a new log record. Carriage return, line
// feed and tab get their short names, other control characters \x and two hex digits; bytes of
// UTF-8 characters stay.
TEST(EscapeControlChars, NeutralisesLineBreaks) {
  EXPECT_EQ(escape_control_chars("ok\r\n[2026-01-01 00:00:00.000 ERROR x] forged"),
            "ok\\r\\n[2026-01-01 00:00:00.000 ERROR x] forged");
  EXPECT_EQ(escape_control_chars(std::string("a\0b\x1b\x7f", 5)), "a\\x00b\\x1b\\x7f");
  EXPECT_EQ(escape_control_chars("\xED\x95\x9C tab\t"), "\xED\x95\x9C tab\\t");
}

// Auto writes no fraction, or three, six or nine digits, whichever is the shortest that loses
// nothing. A fixed precision cuts off without rounding: 1234567 ns in Micros gives .001234.
TEST(Rfc3339, WritesUtcWithOffsetAndChosenFraction) {
  auto base = system_clock::time_point(seconds(1765826181));  // 2025-12-15T19:16:21Z
  struct Case {
    nanoseconds extra;
    SecondsFraction f;
    const char* want;
  } cases[] = {
      {0ns, SecondsFraction::Auto, "2025-12-15T19:16:21+00:00"},
      {42ms, SecondsFraction::Auto, "2025-12-15T19:16:21.042+00:00"},
      {42us, SecondsFraction::Auto, "2025-12-15T19:16:21.000042+00:00"},
      {7ns, SecondsFraction::Auto, "2025-12-15T19:16:21.000000007+00:00"},
      {42ms, SecondsFraction::Secs, "2025-12-15T19:16:21+00:00"},
      {0ns, SecondsFraction::Millis, "2025-12-15T19:16:21.000+00:00"},
      {1234567ns, SecondsFraction::Micros, "2025-12-15T19:16:21.001234+00:00"},
      {5ns, SecondsFraction::Nanos, "2025-12-15T19:16:21.000000005+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(c.extra), c.f), c.want);
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(951782400))), "2000-02-29T00:00:00+00:00");
  // One second before the epoch must land on the previous day, so the split into days has to round
  // down, not towards zero.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(-1))), "1969-12-31T23:59:59+00:00");
}

// The unit is the largest that leaves at least 1 before the point: 1500 ns is 1.5 µs, while 800 ns
// stays in ns. Negative durations are written as zero.
TEST(DurationText, LargestUnitWithoutTrailingZeros) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0ns"},          {800ns, "800ns"},      {1000ns, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"}, {2345000ns, "2.345ms"}, {1500ms, "1.5s"},
      {2s, "2s"},            {1000000001ns, "1.000000001s"}, {-5ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.want);
}

TEST(LocalTime, HasMillisecondFormat) {
  std::regex re(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
  EXPECT_TRUE(std::regex_match(local_time_millis(system_clock::now()), re));
}

TEST(Uuid, IsVersionFourAndUnique) {
  // The fixed 4 is the version digit, and the [89ab] after it holds the variant bits.
  std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto u = uuid_v4();
    ASSERT_TRUE(std::regex_match(u, re)) << u;
    seen.insert(u);
  }
  // The set drops duplicates, so it reaches 1000 only if no two values were equal.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(EventNames, OnlyTheAllowedCharacters) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"scan-progress:tenant_01", true}, {"ai-chunk-9b2f", true}, {"a/b:c_d-E9", true},
      {"", false}, {"with space", false}, {"dot.ted", false}, {"\xED\x95\x9C", false},
      {"new\nline", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_event_name(c.name), c.ok) << c.name;

  EventHub hub;
  std::vector<std::string> got;
  int id = hub.add_listener([&](const std::string& n, const nlohmann::json&) { got.push_back(n); });
  // This listener stays registered throughout, so each delivered emit meets its exception; emit
  // must keep it in, or the test would end there.
  hub.add_listener([](const std::string&, const nlohmann::json&) { throw std::runtime_error("window gone"); });
  hub.emit("scan-progress:t1", {{"stage", 1}});
  // A space makes the name invalid, and the event must reach no listener.
  hub.emit("scan progress", nullptr);
  hub.remove_listener(id);
  hub.emit("after-removal", nullptr);
  EXPECT_EQ(got, (std::vector<std::string>{"scan-progress:t1"}));
}
