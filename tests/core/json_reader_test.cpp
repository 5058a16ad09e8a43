// The strict JSON reader and the writers under the record machinery: syntax errors and
// their texts, string decoding, integer ranges, nesting, skipping and positions.

#include "core/json/record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace halvane::test_probe {

// A small record that puts a value in a typed place (`s`) or in a skipped one (`x`).
struct Probe {
  // Listed as required, so a text without it fails with "missing field `n`"; that is why the
  // helpers below put `"n":1` into their texts.
  std::int32_t n = 0;
  // JSON `null` and an absent key both leave this empty, while the writers put an empty value out
  // as `null`.
  std::optional<std::string> s;
  // A second integer width: 65535 is the largest element taken, and a negative one is out of
  // range.
  std::vector<std::uint16_t> ports;
  bool operator==(const Probe&) const = default;
};

}  // namespace halvane::test_probe

// Ties the JSON keys to the members. A key that is not listed here, such as `x`, has its value
// checked for syntax and then dropped. The order of the tuple is also the order in which the
// writers put the fields out, and `name` and the number of fields show up in error texts ("struct
// Probe with 3 elements").
template <>
struct halvane::core::json::Record<halvane::test_probe::Probe> {
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields =
      std::tuple{required("n", &test_probe::Probe::n), defaulted("s", &test_probe::Probe::s),
                 defaulted("ports", &test_probe::Probe::ports)};
};

namespace halvane::core::json {
namespace {

using test_probe::Probe;

struct Case {
  std::string text;
  std::string error;  // the whole error text, position included; empty: reads
};

// Reads each text as a Probe and compares the whole error. The ASSERT leaves only this function,
// so a malformed text that reads after all ends its table but not the calling test.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = read_text<Probe>(c.text);
    if (c.error.empty()) {
      // The streamed `r.error()` is evaluated only when the expectation fails, so it is not asked
      // of a good result.
      EXPECT_TRUE(r.ok()) << c.text << " -> " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// Wraps a value into the skipped place of a Probe.
std::string skipped(const std::string& v) { return R"({"n":1,"x":)" + v + "}"; }
// The prefix is 11 characters long here and in `skipped`, so the value starts at column 12. The
// columns in the tables follow from that: in `[1 2]` the stray `2` is the fourth character, hence
// column 15.
std::string typed(const std::string& v) { return R"({"n":1,"s":)" + v + "}"; }

TEST(JsonReader, MalformedStructureIsRefusedWithItsMessage) {
  // Two rules fix the positions. A text that ends too early is reported one column past its last
  // character (`{` gives column 2), any other fault at the character that cannot stand there. So
  // `nul` at the end of the text is an EOF at column 15, while `nulL` fails at its `L`, also
  // column 15. A trailing comma is reported at the bracket after it.
  check({
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {R"({"n")", "EOF while parsing an object at line 1 column 5"},
      {R"({"n":1)", "EOF while parsing an object at line 1 column 7"},
      {R"({"n" 1})", "expected `:` at line 1 column 6"},
      {R"({"n":1 "s":null})", "expected `,` or `}` at line 1 column 8"},
      {R"({"n":1,})", "trailing comma at line 1 column 8"},
      {R"({n:1})", "key must be a string at line 1 column 2"},
      {R"({"n":1,2:3})", "key must be a string at line 1 column 8"},
      {skipped("[1 2]"), "expected `,` or `]` at line 1 column 15"},
      {skipped("[1,]"), "trailing comma at line 1 column 15"},
      {R"({"n":1,"x":[1,)", "EOF while parsing a value at line 1 column 15"},
      {R"({"n":1,"x":[)", "EOF while parsing a value at line 1 column 13"},
      {skipped("}"), "expected value at line 1 column 12"},
      {R"({"n":1,"x":nul)", "EOF while parsing a value at line 1 column 15"},
      {skipped("nulL"), "expected ident at line 1 column 15"},
      {skipped("True"), "expected value at line 1 column 12"},
      {skipped("'a'"), "expected value at line 1 column 12"},
      {R"({"n":1} x)", "trailing characters at line 1 column 9"},
      {R"({"n":1}{})", "trailing characters at line 1 column 8"},
      {"{\"n\":1}\n\t\r ", ""},
      {"\xEF\xBB\xBF{\"n\":1}", "expected value at line 1 column 1"},
      {"/*c*/{\"n\":1}", "expected value at line 1 column 1"},
  });
}

TEST(JsonReader, NumbersFollowTheJsonGrammar) {
  // A grammar fault is reported at the first character that breaks the number: in `1.` followed by
  // `}` that is the brace at column 14. The range error for a typed `1e400` is reported at the
  // last digit instead, column 16.
  check({
      {skipped("-0"), ""},
      {skipped("0.5e-3"), ""},
      {skipped("1E+2"), ""},
      {skipped("1e400"), ""},  // skipped values are checked, not converted
      {skipped("01"), "invalid number at line 1 column 13"},
      {R"({"n":1,"x":-)", "EOF while parsing a value at line 1 column 13"},
      {skipped("-x"), "invalid number at line 1 column 13"},
      {skipped("1."), "invalid number at line 1 column 14"},
      {skipped("1.e3"), "invalid number at line 1 column 14"},
      {skipped("1e"), "invalid number at line 1 column 14"},
      {skipped("1e+"), "invalid number at line 1 column 15"},
      {skipped(".5"), "expected value at line 1 column 12"},
      {skipped("+1"), "expected value at line 1 column 12"},
      {typed("1e400"), "number out of range at line 1 column 16"},
      {typed("-1e400"), "number out of range at line 1 column 17"},
  });
}

TEST(JsonReader, IntegersAreRangeCheckedWithoutOverflow) {
  // The value starts at column 6 here, after the five characters `{"n":`.
  auto n = [](const std::string& v) { return R"({"n":)" + v + "}"; };
  auto read_n = [&](const std::string& v) { return read_text<Probe>(n(v)); };
  EXPECT_EQ(read_n("2147483647")->n, 2147483647);
  // 2147483648 does not fit an int, so the smallest value is written as a difference that stays
  // within int.
  EXPECT_EQ(read_n("-2147483648")->n, -2147483647 - 1);
  EXPECT_EQ(read_n("-0")->n, 0);
  // Far more digits than a built-in integer holds, so the message can repeat them only if it takes
  // them from the text.
  std::string huge(4000, '9');
  // Range and type errors on a number point at its last character: `2147483648` covers columns 6
  // to 15. A sequence or map is refused at its opening bracket, column 6. A fraction or an
  // exponent makes a number floating point even when its value is whole, so `1e3` is refused as
  // `1000.0`. Underflow is no range error: `1e-400` is described as `0.0`.
  check({
      {n("2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
      {n("-2147483649"), "invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
      {n("18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected i32 at line 1 column 25"},
      {n("-" + huge), "invalid value: integer `-" + huge + "`, expected i32 at line 1 column 4006"},
      {n("1.0"), "invalid type: floating point `1.0`, expected i32 at line 1 column 8"},
      {n("1e3"), "invalid type: floating point `1000.0`, expected i32 at line 1 column 8"},
      {n("-0.0"), "invalid type: floating point `-0.0`, expected i32 at line 1 column 9"},
      {n("2.5E-3"), "invalid type: floating point `0.0025`, expected i32 at line 1 column 11"},
      {n("1e-400"), "invalid type: floating point `0.0`, expected i32 at line 1 column 11"},
      {n("\"7\""), "invalid type: string \"7\", expected i32 at line 1 column 8"},
      {n("null"), "invalid type: null, expected i32 at line 1 column 9"},
      {n("[7]"), "invalid type: sequence, expected i32 at line 1 column 6"},
      {n("{}"), "invalid type: map, expected i32 at line 1 column 6"},
      {R"({"n":1,"ports":[0,65535]})", ""},
      {R"({"n":1,"ports":[65536]})", "invalid value: integer `65536`, expected u16 at line 1 column 21"},
      {R"({"n":1,"ports":[-1]})", "invalid value: integer `-1`, expected u16 at line 1 column 18"},
  });
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  auto r = read_text<Probe>(typed(R"("\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00 é€😀")"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The NUL is added as a counted string, because a plain literal would end at it.
  EXPECT_EQ(*r->s, std::string("\"\\/\b\f\n\r\t") + std::string(1, '\0') +
                       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Escaped keys compare after decoding.
  auto k = read_text<Probe>(R"({"\u006e":5})");
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k->n, 5);
  // A string of every length around the 16-byte scan width, with the quote last.
  for (std::size_t len = 0; len < 40; ++len) {
    // Lengths 15, 16 and 17 put the closing quote on either side of the first width, 31 to 33 on
    // either side of the second.
    std::string v(len, 'a');
    auto x = read_text<Probe>(typed("\"" + v + "\""));
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(*x->s, v);
  }
}

TEST(JsonReader, MalformedStringsAreRefusedTypedOrSkipped) {
  // Carries the message without a position, since each body is tried in three places with
  // different columns.
  struct StringCase {
    std::string body;  // between the quotes
    std::string message;
  };
  const std::vector<StringCase> cases = {
      {R"(\x)", "invalid escape"},
      {R"(\u12G4)", "invalid escape"},
      {R"(\u12)", "invalid escape"},  // the closing quote is no hex digit
      {R"(\ud800)", "unexpected end of hex escape"},
      {R"(\ud800\n)", "unexpected end of hex escape"},
      {R"(\ud800\u0041)", "lone leading surrogate in hex escape"},
      {R"(\udc00)", "lone leading surrogate in hex escape"},
      {"a\tb", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"a\nb", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\x1f", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "invalid unicode code point"},
      {"\x80", "invalid unicode code point"},
      {"\xC0\x80", "invalid unicode code point"},          // overlong NUL
      {"\xE0\x80\xAF", "invalid unicode code point"},      // overlong "/"
      {"\xED\xA0\x80", "invalid unicode code point"},      // an encoded surrogate
      {"\xF4\x90\x80\x80", "invalid unicode code point"},  // beyond U+10FFFF
      {"abc\xC3", "invalid unicode code point"},           // cut before the quote
  };
  for (const auto& c : cases) {
    // The third form uses the body as a key. Apart from the body each text is valid and holds `n`,
    // so the string is the only thing that can be refused.
    for (const auto& text : {typed("\"" + c.body + "\""), skipped("\"" + c.body + "\""),
                             "{\"" + c.body + "\":1,\"n\":1}"}) {
      auto r = read_text<Probe>(text);
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_EQ(r.error().substr(0, r.error().rfind(" at line ")), c.message) << text;
    }
  }
  // A string cut by the end of the text, also inside a multi-byte character.
  for (std::string cut : {R"({"n":1,"s":"ab)", "{\"n\":1,\"s\":\"\xE2\x82", R"({"n":1,"s":"\)"}) {
    // The second text stops after two of the three bytes of "€" and the third right after a
    // backslash. In both the end of the text is what gets reported, not a bad code point or a bad
    // escape.
    auto r = read_text<Probe>(cut);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().substr(0, r.error().rfind(" at line ")), "EOF while parsing a string");
  }
}

TEST(JsonReader, InvalidTypeDescribesTheValueFound) {
  auto s = [](const std::string& v) { return typed(v); };
  auto msg = [](const std::string& text) {
    auto r = read_text<Probe>(text);
    return r.ok() ? std::string("<ok>") : r.error().substr(0, r.error().rfind(" at line "));
  };
  EXPECT_EQ(msg(s("true")), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(msg(s("-12")), "invalid type: integer `-12`, expected a string");
  EXPECT_EQ(msg(s("1.5")), "invalid type: floating point `1.5`, expected a string");
  EXPECT_EQ(msg(s("[\"a\"]")), "invalid type: sequence, expected a string");
  EXPECT_EQ(msg(s("{\"a\":1}")), "invalid type: map, expected a string");
  // The string is decoded first and escaped again for the message, so the line feed shows as `\n`
  // and the error stays on one line.
  EXPECT_EQ(msg(R"({"n":"a\"b\nc"})"), "invalid type: string \"a\\\"b\\nc\", expected i32");
  EXPECT_EQ(msg(R"({"n":1,"ports":"x"})"), "invalid type: string \"x\", expected a sequence");
  // A record may also be given as an array with its values in field order, which is why an empty
  // one is a wrong length and not a wrong type.
  EXPECT_EQ(msg("[]"), "invalid length 0, expected struct Probe with 3 elements");
  // The first three elements fill `n`, `s` and `ports`; the fourth has no field left.
  EXPECT_EQ(msg("[1,null,[],4]"), "trailing characters");
  EXPECT_EQ(msg("7"), "invalid type: integer `7`, expected struct Probe");
}

TEST(JsonReader, NestingIsLimitedTo128AlsoInSkippedValues) {
  // The Probe object itself is the first level.
  auto nested = [](std::size_t depth) {
    return skipped(std::string(depth, '[') + std::string(depth, ']'));
  };
  // 127 arrays and the Probe around them make exactly 128 levels.
  EXPECT_TRUE(read_text<Probe>(nested(127)).ok());
  auto over = read_text<Probe>(nested(128));
  ASSERT_FALSE(over.ok());
  // The first bracket is at column 12, so the 128th, which would open level 129, is at 12 + 127 =
  // 139.
  EXPECT_EQ(over.error(), "recursion limit exceeded at line 1 column 139");
  std::string objects;
  // The same count with objects, so that both kinds of nesting are held to one limit.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(read_text<Probe>(skipped(objects)).ok());
  // Far beyond the limit, unterminated, and mixed: refused without recursion.
  for (std::string hostile : {std::string(1'000'000, '['), std::string(500'000, '[') + std::string(500'000, ']'),
                              [] { std::string h; for (int i = 0; i < 200'000; ++i) h += "{\"a\":["; return h; }()}) {
    // The depth is checked as a bracket opens, so the limit is reported before the missing or
    // mismatched ends further on are reached.
    auto r = read_text<Probe>(skipped(hostile));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().substr(0, r.error().rfind(" at line ")), "recursion limit exceeded");
  }
}

TEST(JsonReader, PositionsCountLinesAndCharacters) {
  // Columns count characters, not bytes: "é" and "😀" are one column each.
  auto r = read_text<Probe>("{\n  \"s\": \"é😀\",\n  \"n\": x\n}");
  ASSERT_FALSE(r.ok());
  // In `  "n": x` the `x` is the eighth character of the third line.
  EXPECT_EQ(r.error(), "expected value at line 3 column 8");
  auto m = read_text<Probe>("{\n  \"s\": null\n}");
  ASSERT_FALSE(m.ok());
  // That a field is missing is known only once the object closes, so the position is that of the
  // closing brace.
  EXPECT_EQ(m.error(), "missing field `n` at line 3 column 1");
  auto d = read_text<Probe>("{\"n\":1,\n\"n\":2}");
  ASSERT_FALSE(d.ok());
  // Reported when the second key has been read, at its closing quote, before its value is looked
  // at.
  EXPECT_EQ(d.error(), "duplicate field `n` at line 2 column 3");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string all;
  // All of ASCII: the control characters, the quote, the backslash and DEL.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "é€😀";
  std::string out;
  append_string(out, all);
  // nlohmann writes the same escapes (lower-case \u00xx, no escape for "/" or DEL).
  EXPECT_EQ(out, nlohmann::json(all).dump());
  EXPECT_NE(out.find("\\t"), std::string::npos);
  EXPECT_NE(out.find("\\u0001"), std::string::npos);
  EXPECT_NE(out.find("/"), std::string::npos);
  EXPECT_NE(out.find("\x7f"), std::string::npos);
}

TEST(JsonWriter, IntegersAndLayouts) {
  Probe p{-2147483647 - 1, std::nullopt, {0, 65535}};
  // An empty optional is written as `null` and not left out.
  EXPECT_EQ(to_compact(p), R"({"n":-2147483648,"s":null,"ports":[0,65535]})");
  EXPECT_EQ(to_pretty(p), "{\n  \"n\": -2147483648,\n  \"s\": null,\n  \"ports\": [\n    0,\n    65535\n  ]\n}");
  Probe q{1, "x", {}};
  // An empty array stays `[]` in the pretty layout, with no line break inside.
  EXPECT_EQ(to_pretty(q), "{\n  \"n\": 1,\n  \"s\": \"x\",\n  \"ports\": []\n}");
  // Both layouts must read back to an equal record, including the smallest i32, the empty optional
  // and the empty array.
  for (const Probe& v : {p, q}) {
    EXPECT_TRUE(*read_text<Probe>(to_compact(v)) == v);
    EXPECT_TRUE(*read_text<Probe>(to_pretty(v)) == v);
  }
}

}  // namespace
}  // namespace halvane::core::json
