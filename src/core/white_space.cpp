#include "core/white_space.h"

#include "core/text.h"

namespace halvane::core {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

namespace {

// The length of the white-space character that starts `s`, or 0. A byte that begins
// no valid sequence decodes as U+FFFD, which is not white space, so it is kept.
std::size_t white_at_start(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = 0;
  return is_white_space(next_code_point(s, i)) ? i : 0;
}

// The length of the white-space character that ends `s`, or 0.
std::size_t white_at_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (white_at_start(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view s) {
  while (std::size_t n = white_at_start(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim_white_space_end(std::string_view s) {
  while (std::size_t n = white_at_end(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim_white_space(std::string_view s) { return trim_white_space_end(trim_white_space_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    const bool white = is_white_space(next_code_point(s, i));
    if (white && word_start != std::string_view::npos) {
      words.push_back(s.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!white && word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

}  // namespace halvane::core
