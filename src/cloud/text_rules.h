#pragma once
// Text rules of provider answers: Unicode white space, word re-joining and lower
// casing. Inputs must be valid UTF-8 (JSON strings and lossily decoded bodies are).
// Pure and thread-safe.

#include <string>
#include <string_view>

namespace halvane::cloud {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// White space removed from both ends.
std::string_view trim_white(std::string_view s);

// Split at runs of white space, words joined with single spaces.
std::string join_words(std::string_view s);

// Full Unicode lower-casing (the C.UTF-8 simple mappings, plus U+0130's expansion).
std::string unicode_lower(std::string_view s);

// ASCII-only case-insensitive equality.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace halvane::cloud
