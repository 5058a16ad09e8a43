// The depth-bounded parse every outside JSON goes through: the nesting scan must not be
// fooled by brackets in strings, must refuse a hostile depth before a value exists, and
// must leave every text within the bound to nlohmann's own parse.

#include "core/json/bounded.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane::core::json {
namespace {

std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BoundedJson, TheScanCountsOnlyBracketsOutsideStrings) {
  struct Case {
    const char* what;
    std::string text;
    int max_depth;
    std::optional<std::size_t> deep_at;  // offset of the first bracket past the bound
  } cases[] = {
      {"at the bound", arrays(128), 128, std::nullopt},
      {"one past the bound", arrays(129), 128, 128},
      {"objects count as arrays do", R"({"a":{"b":[1]}})", 2, 10},
      {"brackets inside a string", R"(["[[[[{{{{"])", 1, std::nullopt},
      {"an escaped quote does not end the string", R"(["\"[[[["])", 1, std::nullopt},
      {"an escaped backslash does end it", R"(["\\",[[]]])", 2, 7},
      {"closing brackets never go below zero", "]]]][[", 1, 5},
      {"an unterminated string hides the rest", R"(["[[[[)", 1, std::nullopt},
      {"siblings do not add up", "[[],[],[],[]]", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    auto deep = find_too_deep(c.text, c.max_depth);
    ASSERT_EQ(deep.has_value(), c.deep_at.has_value()) << c.what;
    if (deep) {
      EXPECT_EQ(deep->offset, *c.deep_at) << c.what;
    }
  }
}

TEST(BoundedJson, AHostileDepthIsAParseErrorBeforeAnyValueIsBuilt) {
  const std::string hostile = "{\"params\":" + arrays(200'000) + "}";
  try {
    (void)parse_bounded(hostile);
    FAIL() << "a text nested 200,000 deep was parsed";
  } catch (const nlohmann::json::parse_error& e) {
    // The 129th level opens at offset 137 (the object is the first level).
    EXPECT_EQ(e.byte, 138u);
    EXPECT_NE(std::string(e.what()).find("nesting deeper than 128 levels"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("at line 1, column 138"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(parse_bounded_or_discarded(hostile).is_discarded());
  EXPECT_TRUE(parse_bounded_or_discarded<nlohmann::ordered_json>(hostile).is_discarded());
  // The line and column of a refusal count newlines as nlohmann's positions do.
  try {
    (void)parse_bounded("[\n [\n  [[]]]]", 3);
    FAIL();
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("at line 3, column 4"), std::string::npos) << e.what();
  }
}

TEST(BoundedJson, TextsWithinTheBoundParseAsNlohmannParsesThem) {
  for (const std::string& text : {std::string(R"({"a":[1,"x]",{"b":null}],"c":1.5})"), arrays(128),
                                 std::string(R"("just a string")")}) {
    EXPECT_EQ(parse_bounded(text), nlohmann::json::parse(text)) << text;
    EXPECT_EQ(parse_bounded_or_discarded(text), nlohmann::json::parse(text)) << text;
  }
  EXPECT_THROW((void)parse_bounded("{\"a\":"), nlohmann::json::parse_error);
  EXPECT_TRUE(parse_bounded_or_discarded("{\"a\":").is_discarded());
  const std::string bytes = R"({"k":[true]})";
  std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
  EXPECT_EQ(parse_bounded(std::span<const std::uint8_t>(raw)), nlohmann::json::parse(bytes));
}

}  // namespace
}  // namespace halvane::core::json
