#pragma once
// Text helpers shared by every area. All functions are pure and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvane::core {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD
// (the same substitution rule as the WHATWG decoder), so any byte string becomes
// valid UTF-8 text.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The code point of the UTF-8 sequence that starts at s[i], moving `i` past it. A byte
// that does not begin a well-formed sequence (a stray continuation byte, an overlong
// form, a surrogate, a value above U+10FFFF, a sequence cut short) decodes alone as
// U+FFFD, so a walk over any bytes always moves on and never reads past the end.
// `i` must be below s.size().
char32_t next_code_point(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF; surrogates are the
// caller's to refuse).
void append_utf8(std::string& out, char32_t cp);

// True when `i` does not fall inside a multi-byte UTF-8 sequence of `s`.
bool is_char_boundary(std::string_view s, std::size_t i);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes);

// The first `n` characters (code points) of valid UTF-8 text `s`.
std::string_view first_chars(std::string_view s, std::size_t n);

// Number of code points of valid UTF-8 text.
std::size_t char_count(std::string_view s);

// Escapes CR, LF, TAB, other C0 controls and DEL as \r \n \t \xNN so a text taken
// from outside cannot forge extra lines where it is written line by line.
std::string escape_control_chars(std::string_view s);

// ASCII case: A-Z and a-z only; every other byte, UTF-8 sequences included, is kept.
// For names and tokens that are ASCII by definition (file extensions, header names,
// protocol words), where a locale's rules must not apply.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

// Unicode lower case, character by character: glibc's C.UTF-8 mappings, plus the one
// unconditional expansion of Unicode's special casing, U+0130 to "i" + U+0307 (as
// JavaScript's toLowerCase gives it). Bytes that are not valid UTF-8 are kept as they
// are.
std::string unicode_lower(std::string_view s);

// The same with the one-to-one mappings only (U+0130 becomes "i"), for orderings that
// were fixed with them.
std::string unicode_lower_simple(std::string_view s);

// C's isspace set in the "C" locale: space, TAB, LF, VT, FF and CR.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without the leading and trailing bytes found in `chars`.
std::string_view trim_ascii(std::string_view s, std::string_view chars = kAsciiSpace);
std::string_view trim_ascii_start(std::string_view s, std::string_view chars = kAsciiSpace);
std::string_view trim_ascii_end(std::string_view s, std::string_view chars = kAsciiSpace);

}  // namespace halvane::core
