#include "safety/command_text.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace halvane::safety {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Sorted and disjoint: looked up by binary search.
constexpr std::array<Range, 48> kRefused = {{
    {0x0080, 0x00A0},    // C1 controls (NEL among them), no-break space
    {0x00AD, 0x00AD},    // soft hyphen
    {0x01C0, 0x01C0},    // dental click, a vertical bar
    {0x01C3, 0x01C3},    // retroflex click, an exclamation mark
    {0x02B9, 0x02BC},    // modifier primes and apostrophes
    {0x02C2, 0x02C3},    // modifier angle brackets
    {0x02CB, 0x02CB},    // modifier grave accent, a backquote
    {0x02D7, 0x02D7},    // modifier minus
    {0x02DC, 0x02DC},    // small tilde
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x037E, 0x037E},    // Greek question mark, a semicolon
    {0x05C0, 0x05C0},    // Hebrew paseq, a vertical bar
    {0x061C, 0x061C},    // Arabic letter mark
    {0x115F, 0x1160},    // Hangul fillers
    {0x1680, 0x1680},    // Ogham space
    {0x17B4, 0x17B5},    // Khmer invisible vowels
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x2000, 0x2016},    // spaces, zero-width and direction marks, hyphens and dashes, double bar
    {0x2018, 0x201F},    // quotation marks
    {0x2024, 0x2025},    // dot leaders
    {0x2028, 0x202F},    // line and paragraph separators, direction embeddings, narrow space
    {0x2032, 0x2037},    // primes
    {0x2039, 0x203A},    // single angle quotes
    {0x2043, 0x2044},    // hyphen bullet, fraction slash
    {0x204E, 0x204F},    // low asterisk, reversed semicolon
    {0x205F, 0x206F},    // medium space, word joiner, invisible operators, direction isolates
    {0x2212, 0x2212},    // minus sign
    {0x2215, 0x2217},    // division slash, set minus, asterisk operator
    {0x2223, 0x2223},    // divides, a vertical bar
    {0x223C, 0x223C},    // tilde operator
    {0x2502, 0x2502},    // box drawing vertical
    {0x276E, 0x276F},    // heavy angle quotes
    {0x2796, 0x2796},    // heavy minus
    {0x2E3A, 0x2E3B},    // two- and three-em dashes
    {0x3000, 0x3000},    // ideographic space
    {0x3164, 0x3164},    // Hangul filler
    {0xE000, 0xF8FF},    // private use: any glyph at all
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFE31, 0xFE32},    // vertical dashes
    {0xFE50, 0xFE6B},    // small forms of ASCII punctuation
    {0xFEFF, 0xFEFF},    // byte order mark, zero-width no-break space
    {0xFF01, 0xFF5E},    // fullwidth forms of ASCII
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF9, 0xFFFB},    // interlinear annotation controls
    {0x1D173, 0x1D17A},  // musical formatting characters
    {0xE0000, 0xE007F},  // tag characters
    {0xE0100, 0xE01EF},  // variation selectors supplement
    {0xF0000, 0x10FFFF}, // private use planes
}};

bool refused_code_point(char32_t cp) {
  auto it = std::upper_bound(kRefused.begin(), kRefused.end(), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  return it != kRefused.begin() && cp <= std::prev(it)->last;
}

}  // namespace

std::optional<std::string_view> unreadable_command_text(std::string_view command) {
  // Plain ASCII, the usual case, is one pass over the bytes; UTF-8 is checked only
  // when a byte beyond ASCII is met.
  bool ascii = true;
  for (char ch : command) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return "NUL byte";
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return "control character";
    if (c >= 0x80) ascii = false;
  }
  if (ascii) return std::nullopt;
  if (!core::is_valid_utf8(command)) return "not UTF-8";
  for (std::size_t i = 0; i < command.size();) {
    if (static_cast<unsigned char>(command[i]) < 0x80) {
      ++i;
      continue;
    }
    if (refused_code_point(core::next_code_point(command, i))) return "look-alike, invisible or control character";
  }
  return std::nullopt;
}

}  // namespace halvane::safety
