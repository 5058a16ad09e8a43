#include "core/white_space.h"

namespace halvane::core {

namespace {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The length of the white-space character that starts `s`, or 0.
std::size_t white_at_start(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return is_white(b0) ? 1 : 0;
  if (b0 == 0xc2 && s.size() >= 2) return is_white(static_cast<unsigned char>(s[1])) ? 2 : 0;
  if ((b0 == 0xe1 || b0 == 0xe2 || b0 == 0xe3) && s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
    if ((b1 & 0xc0) != 0x80 || (b2 & 0xc0) != 0x80) return 0;
    char32_t c = (char32_t(b0 & 0x0f) << 12) | (char32_t(b1 & 0x3f) << 6) | char32_t(b2 & 0x3f);
    return is_white(c) ? 3 : 0;
  }
  return 0;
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

}  // namespace halvane::core
