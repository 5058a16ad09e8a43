#pragma once
// Trimming of Unicode white space (the White_Space property: U+0009-000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000) from
// UTF-8 text. Bytes that do not form one of these characters are kept, so invalid
// UTF-8 passes through unchanged. Pure and thread-safe.

#include <string_view>
#include <vector>

namespace halvane::core {

bool is_white_space(char32_t c);

std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// The pieces of `s` between runs of white space, empty pieces left out; views into `s`.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace halvane::core
