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

}  // namespace halvane::core
