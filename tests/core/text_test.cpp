/*
 * Runs the UTF-8 reader, the ASCII and Unicode lowering, the trimming functions and the UTF-16
 * conversion against tables of input and wanted result. The tests share no state, so they can run
 * in any order. Many rows hold bytes that are not UTF-8, because these functions have to replace
 * such bytes or pass them on rather than fail. The white space test also chains the one-sided
 * trims and holds them to the result of the two-sided one.
 */
#include "core/text.h"
#include "core/utf16.h"
#include "core/white_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace halvane::core;

// A bad byte gives U+FFFD and moves on by exactly one byte, so the cut-off pair E2 82 gives two
// replacements here, where lossy_utf8 writes one for the same input.
TEST(NextCodePoint, DecodesValidSequencesAndStepsOverBadBytesOneAtATime) {
  struct Case {
    std::string in;
    std::vector<char32_t> points;
  } cases[] = {
      {"", {}},
      {"A", {U'A'}},
      {"\xC3\xA9", {0xE9}},                        // é
      {"\xED\x95\x9C", {0xD55C}},                  // 한
      {"\xF0\x9F\x98\x80", {0x1F600}},             // four bytes
      {"\xEF\xBF\xBF", {0xFFFF}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},            // the last code point
      {"\x80" "a", {0xFFFD, U'a'}},                // stray continuation byte
      {"\xC0\xA0", {0xFFFD, 0xFFFD}},              // overlong space is no space
      {"\xE0\x80\xA0", {0xFFFD, 0xFFFD, 0xFFFD}},  // overlong three-byte form
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\xE2\x82", {0xFFFD, 0xFFFD}},              // cut short at the end
      {"\xC3" "A", {0xFFFD, U'A'}},                // lead byte without its continuation
      {std::string("\0x", 2), {0, U'x'}},
  };
  for (const auto& c : cases) {
    std::vector<char32_t> got;
    // The loop has no step of its own: next_code_point moves i through its reference. For C3 41
    // the first call gives U+FFFD and leaves i at 1, and the second reads the A there.
    for (std::size_t i = 0; i < c.in.size();) got.push_back(next_code_point(c.in, i));
    EXPECT_EQ(got, c.points) << testing::PrintToString(c.in);
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  struct Case {
    std::string in, lower;
  } cases[] = {
      {"", ""},
      {"Content-Length: 12", "content-length: 12"},
      {"AZaz@[`{", "azaz@[`{"},  // the neighbours of A-Z and a-z stay
      {"ÄÖ İ Σ", "ÄÖ İ Σ"},      // non-ASCII letters are not ASCII's business
      {"\xC3\x28X\xFF", "\xC3\x28x\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.in), c.lower) << c.in;

  // The last pair sets K against U+212A, the Kelvin sign: it lowers to k under unicode_lower, yet
  // must stay unequal here, where only A-Z fold.
  struct Compare {
    std::string a, b;
    bool equal;
  } compares[] = {
      {"", "", true},     {"GOV", "gov", true},    {"gov", "GOV", true},  {"gov", "gov ", false},
      {"Ä", "ä", false},  {"@", "`", false},       {"[", "{", false},     {"K", "\xE2\x84\xAA", false},
  };
  for (const auto& c : compares) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;

  EXPECT_TRUE(ascii_istarts_with("Content-Length: 5", "content-length:"));
  // An empty prefix matches, and a text shorter than the prefix, as two lines below, does not.
  EXPECT_TRUE(ascii_istarts_with("x", ""));
  EXPECT_FALSE(ascii_istarts_with("Content-Type: x", "content-length:"));
  EXPECT_FALSE(ascii_istarts_with("content", "content-length:"));
}

// For U+0130 the full mapping gives i and the combining dot U+0307, the simple one a bare i.
// Lengths can change either way: that letter grows from two bytes to three, while U+1E9E shrinks
// from three to two, so offsets into the input do not carry over. A sigma at the end of a word
// becomes the ordinary σ.
TEST(UnicodeLower, FullAndSimpleMappingsDifferOnlyAtDottedCapitalI) {
  struct Case {
    std::string in, full, simple;
  } cases[] = {
      {"", "", ""},
      {"KR1-Seoul", "kr1-seoul", "kr1-seoul"},
      {"ÄÖÜ-ΣΑΣ", "äöü-σασ", "äöü-σασ"},
      {"İstanbul", "i\u0307stanbul", "istanbul"},
      {"\u212A", "k", "k"},                // KELVIN SIGN
      {"\u1E9E", "\u00DF", "\u00DF"},      // capital sharp s
      {"가나 ẞ", "가나 ß", "가나 ß"},
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3", "a\xFF" "b\xC3"},  // invalid bytes kept as they are
      {"\xC0\x80Z", "\xC0\x80z", "\xC0\x80z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_lower(c.in), c.full) << c.in;
    EXPECT_EQ(unicode_lower_simple(c.in), c.simple) << c.in;
  }
}

// The second argument is a set of single bytes, not a prefix or suffix: "/" takes both slashes off
// each end of "//path//". NUL, U+00A0 and U+3000 are outside the default set and stay.
TEST(TrimAscii, DefaultSetIsCsSpaceAndOtherSetsAreTheCallers) {
  struct Case {
    std::string in, chars, both, start, end;
  } cases[] = {
      {"", std::string(kAsciiSpace), "", "", ""},
      {" \t\n\v\f\r", std::string(kAsciiSpace), "", "", ""},
      {"\v key \f", std::string(kAsciiSpace), "key", "key \f", "\v key"},
      {" a b ", std::string(kAsciiSpace), "a b", "a b ", " a b"},
      {"\u3000x\u00a0", std::string(kAsciiSpace), "\u3000x\u00a0", "\u3000x\u00a0", "\u3000x\u00a0"},
      {std::string("\0x\0", 3), std::string(kAsciiSpace), std::string("\0x\0", 3), std::string("\0x\0", 3),
       std::string("\0x\0", 3)},
      {"\v line\r\n", " \t\r\n", "\v line", "\v line\r\n", "\v line"},
      {"//path//", "/", "path", "path//", "//path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii(c.in, c.chars), c.both) << testing::PrintToString(c.in);
    EXPECT_EQ(trim_ascii_start(c.in, c.chars), c.start) << testing::PrintToString(c.in);
    EXPECT_EQ(trim_ascii_end(c.in, c.chars), c.end) << testing::PrintToString(c.in);
  }
  // When everything is trimmed, the empty view must point at the end of the input, so a caller can
  // still subtract pointers to learn that three bytes went.
  const std::string_view spaces = "   ";
  EXPECT_EQ(trim_ascii_start(spaces).data(), spaces.data() + spaces.size());  // still a view into the input
}

TEST(WhiteSpaceTrim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  tok  ", "tok"},
      {"\t\n\v\f\r tok \r\n", "tok"},
      {"\u3000tok\u3000", "tok"},
      {"\u0085\u00a0\u1680tok\u2000\u2001\u200a", "tok"},
      {"\u2028\u2029\u202f\u205ftok", "tok"},
      {"to k\u3000en", "to k\u3000en"},        // inside stays
      {"\u200btok\u200b", "\u200btok\u200b"},  // zero-width space is not white space
      {"\u180etok", "\u180etok"},
      {"\ufefftok", "\ufefftok"},
      {"가나다", "가나다"},
      {" \u3000\t", ""},
      {"", ""},
      // Bytes that are not UTF-8 are never taken for white space, nor swallowed with it.
      {"\xC2 tok \xC2", "\xC2 tok \xC2"},
      {"\xC2\x09tok", "\xC2\x09tok"},
      {"\xA0tok\x85", "\xA0tok\x85"},
      {"\xC0\xA0tok", "\xC0\xA0tok"},
      {" \xE3\x80 ", "\xE3\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
    // The row with E3 80 matters most for the end trim: those are the first two bytes of U+3000,
    // and a cut-off character must stop the trim.
    EXPECT_EQ(trim_white_space_end(trim_white_space_start(c.in)), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf16le, RoundTripsAndStopsAtTheFirstNul) {
  const std::string text = "a\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80";  // a, e-acute, a Hangul syllable, an emoji
  const auto wide = utf16le_from_utf8(text, true);
  // Twelve bytes are six units: one each for the first three characters, the pair D83D DE00 for
  // U+1F600, and the NUL unit that the true argument appends.
  EXPECT_EQ(wide, std::string("a\0\xE9\0\x5C\xD5\x3D\xD8\x00\xDE\0\0", 12));
  EXPECT_EQ(utf16le_to_utf8(wide), text);
  EXPECT_EQ(utf16le_from_utf8("ab", false), std::string("a\0b\0", 4));
  EXPECT_EQ(utf16le_to_utf8(std::string("a\0\0\0b\0", 6)), "a") << "text ends at the NUL unit";
  EXPECT_EQ(utf16le_to_utf8(std::string("\x00\xD8z\0", 4)), "\xEF\xBF\xBDz") << "a lone surrogate";
  EXPECT_EQ(utf16le_to_utf8(std::string("a\0b", 3)), "a") << "an odd last byte";
}
