/*
 * Works on UTF-8 as raw bytes: one validator, sequence_at, decides where a well-formed sequence
 * begins and how long it is, and the decoding, repairing, checking and lower-casing functions walk
 * a string by its answers. append_utf8 is the matching encoder, used by the lower-casing and by
 * the conversion from UTF-16. Boundary, cutting and counting helpers look only at the bit pattern
 * of single bytes, so they are cheaper but trust the text to be valid. The trimming and cutting
 * functions return views into their argument, which must outlive them.
 */
#include "core/text.h"
#include "core/utf16.h"
#include "core/valid_utf8.h"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <cwctype>

namespace halvane::core {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there do
// not begin one; `maximal` receives the length of the maximal invalid prefix (>= 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& maximal) {
  auto b = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  maximal = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte only. The narrower ones below refuse overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4): ED A0 80 would be U+D800, and fails
  // because A0 is above 9F.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // `maximal` grows with each accepted byte, so a failure reports how much was good so far: E2 82
  // 41 accepts 82, stops at 41 and leaves 2, while a bad second byte leaves 1.
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned x = b(i + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    maximal = k + 1;
  }
  return need + 1;
}

// Created once, on the first call, and kept for the life of the process. It is null when the
// system cannot supply the locale; lower_each then leaves non-ASCII characters as they are.
locale_t utf8_locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

std::string lower_each(std::string_view s, bool expand_dotted_capital_i) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t maximal;
    const std::size_t n = sequence_at(s, i, maximal);
    if (n == 0) {
      // An invalid byte is copied alone and the walk retries at the next one, so nothing is lost
      // or replaced.
      out.push_back(s[i++]);
      continue;
    }
    // next_code_point moves the index it is given, so it gets a copy, and `i` advances by the
    // length already found.
    std::size_t at = i;
    const char32_t c = next_code_point(s, at);
    i += n;
    if (c < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(c)));
    } else if (c == 0x130 && expand_dotted_capital_i) {
      // The bytes CC 87 are U+0307, the combining dot above.
      out.append("i\xCC\x87");
    } else {
      append_utf8(out, loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc)) : c);
    }
  }
  return out;
}

}  // namespace

// On failure this moves one byte, where lossy_utf8 skips the whole maximal prefix: E2 82 41 gives
// two U+FFFD here but one there.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t maximal;
  const std::size_t n = sequence_at(s, i, maximal);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  auto b = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  const auto lead = static_cast<unsigned char>(s[i]);
  char32_t cp;
  switch (n) {
    case 1: cp = lead; break;
    case 2: cp = (char32_t(lead & 0x1F) << 6) | b(1); break;
    case 3: cp = (char32_t(lead & 0x0F) << 12) | (b(1) << 6) | b(2); break;
    default: cp = (char32_t(lead & 0x07) << 18) | (b(1) << 12) | (b(2) << 6) | b(3); break;
  }
  i += n;
  return cp;
}

std::string utf16le_from_utf8(std::string_view utf8, bool nul_terminated) {
  std::string out;
  // An upper bound: an input byte yields at most one two-byte unit, and a four-byte sequence
  // yields a pair of units, also four bytes. The extra 2 is for the NUL.
  out.reserve(utf8.size() * 2 + 2);
  auto unit = [&](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = next_code_point(utf8, i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper ten bits give D83D and its lower ten DE00, written
      // as 3D D8 00 DE.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  if (nul_terminated) unit(0);
  return out;
}

std::string utf16le_to_utf8(std::string_view utf16le) {
  std::string out;
  auto unit_at = [&](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(utf16le[i]) | (char32_t(static_cast<unsigned char>(utf16le[i + 1])) << 8);
  };
  for (std::size_t i = 0; i + 1 < utf16le.size(); i += 2) {
    char32_t u = unit_at(i);
    if (u == 0) break;
    // A pair needs four bytes from `i`. When the second unit is not a low surrogate it is not
    // consumed, so it is decoded by itself in the next round.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < utf16le.size()) {
      const char32_t lo = unit_at(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    append_utf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The sizes are compared first because std::equal reads as many bytes of `b` as `a` has.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string unicode_lower(std::string_view s) { return lower_each(s, true); }
std::string unicode_lower_simple(std::string_view s) { return lower_each(s, false); }

std::string_view trim_ascii_start(std::string_view s, std::string_view chars) {
  // npos means that only bytes from `chars` were found, or that `s` is empty; the result is then
  // an empty view.
  const std::size_t begin = s.find_first_not_of(chars);
  return s.substr(begin == std::string_view::npos ? s.size() : begin);
}

std::string_view trim_ascii_end(std::string_view s, std::string_view chars) {
  const std::size_t last = s.find_last_not_of(chars);
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view trim_ascii(std::string_view s, std::string_view chars) {
  return trim_ascii_end(trim_ascii_start(s, chars), chars);
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t maximal;
    std::size_t n = sequence_at(s, i, maximal);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += maximal;
    }
  }
  return out;
}

// `storage` is written only when `bytes` is invalid. The result may view either argument, so both
// must stay alive and unchanged while it is used.
std::string_view valid_utf8_view(std::string_view bytes, std::string& storage) {
  if (is_valid_utf8(bytes)) return bytes;
  storage = lossy_utf8(bytes);
  return storage;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t maximal;
    std::size_t n = sequence_at(s, i, maximal);
    if (!n) return false;
    i += n;
  }
  return true;
}

// Continuation bytes have the form 10xxxxxx. The start and the end count as boundaries, and an
// index past the end does not.
bool is_char_boundary(std::string_view s, std::size_t i) {
  if (i == 0 || i >= s.size()) return i <= s.size();
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Steps back off continuation bytes: "a" followed by C3 A9, cut at 2, lands inside the pair and
  // backs up to 1.
  std::size_t n = max_bytes;
  while (n > 0 && !is_char_boundary(s, n)) --n;
  return s.substr(0, n);
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && !is_char_boundary(s, i)) ++i;
    --n;
  }
  return s.substr(0, i);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Bytes from 0x80 up pass through, which keeps multi-byte characters whole. A backslash is not
// doubled, so the result cannot be reliably turned back.
std::string escape_control_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\x{:02x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace halvane::core
