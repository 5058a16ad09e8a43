/*
 * Exercises the Pattern wrapper from compiling to searching, walking and replacing. Compiling
 * gives a pattern or an error text; a search fills a Match with byte offsets and answers one of
 * three statuses, so that a search that was given up is not taken for one that found nothing.
 */
#include "core/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvane::core {
namespace {

TEST(Pattern, SearchGivesGroupsAndUnsetGroups) {
  auto p = Pattern::compile(R"((a)|(b)(c)?)");
  ASSERT_TRUE(p);
  Match m;
  // The `b` at offset 2 is matched by the second alternative, so group 1 took no part, and neither
  // did the optional group 3.
  ASSERT_EQ(p->search("xxbz", m), MatchStatus::Matched);
  EXPECT_EQ(m.begin(), 2u);
  EXPECT_FALSE(m.has(1));
  // The searched text is handed in again to cut the group out of it.
  EXPECT_EQ(m.group("xxbz", 2), "b");
  EXPECT_FALSE(m.has(3));
  EXPECT_EQ(m.group("xxbz", 3), "");
  EXPECT_EQ(p->search("zzz", m), MatchStatus::NoMatch);
}

TEST(Pattern, UnicodeClassesAndOptions) {
  // \s and \w are Unicode classes; "$" with dollar_endonly does not match before a final LF.
  EXPECT_TRUE(Pattern::compile(R"(^\w+\s\w+$)").value().matches("한국\u00A0어"));
  // By default "$" also matches just before a line feed that ends the text.
  EXPECT_TRUE(Pattern::compile("^ab$").value().matches("ab\n"));
  EXPECT_FALSE(Pattern::compile("^ab$", {.dollar_endonly = true}).value().matches("ab\n"));
  EXPECT_TRUE(Pattern::compile("^B", {.caseless = true, .multiline = true}).value().matches("a\nb"));
}

TEST(Pattern, CompileErrorNamesTheOffset) {
  auto p = Pattern::compile("a(b");
  ASSERT_FALSE(p);
  // The missing parenthesis is noticed at the end of the pattern, after its three characters.
  EXPECT_NE(p.error().find("at offset 3"), std::string::npos) << p.error();
}

TEST(Pattern, EachWalksWithoutOverlapAndStepsOverEmptyMatchesByCharacter) {
  auto p = Pattern::compile("x*").value();
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  const std::string s = "한x";
  // Offsets are bytes, so the `x` behind the three-byte 한 starts at 3.
  EXPECT_EQ(p.each(s, [&](const Match& m) {
    seen.emplace_back(m.begin(), m.end());
    return true;
  }), MatchStatus::Matched);
  // empty at 0, "x" at 3..4, empty at the end; never inside the three bytes of 한
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {3, 4}, {4, 4}}));
  EXPECT_EQ(Pattern::compile(R"(\s+)").value().replace_all("a  b\tc", " "), "a b c");
}

TEST(Pattern, ALimitIsReportedNotReadAsNoMatch) {
  // Catastrophic backtracking under a small match limit, and text that is not UTF-8.
  auto p = Pattern::compile("^(a+)+$", {.match_limit = 1000}).value();
  Match m;
  // The `b` makes every way of splitting the 40 letters fail, far more than 1000 attempts.
  EXPECT_EQ(p.search(std::string(40, 'a') + "b", m), MatchStatus::LimitHit);
  // A bool cannot tell a limit from no match; callers who need the difference use `search`.
  EXPECT_FALSE(p.matches(std::string(40, 'a') + "b"));
  // The literal is split because `\xffa` would be read as a single hex escape.
  EXPECT_EQ(Pattern::compile("a").value().search("\xff" "a", m), MatchStatus::LimitHit);
  EXPECT_EQ(p.each(std::string(40, 'a') + "b", [](const Match&) { return true; }), MatchStatus::LimitHit);
}

TEST(Pattern, EscapedTextMatchesItself) {
  // Unescaped, characters such as `.`, `+`, `(`, `|` and `[` would act as operators.
  const std::string word = R"(a.b+c*d?(e)|[f]{g}^$#&-~\ h)";
  auto p = Pattern::compile("^" + escape_pattern(word) + "$");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->matches(word));
  EXPECT_FALSE(p->matches("aXb+c"));
}

}  // namespace
}  // namespace halvane::core
