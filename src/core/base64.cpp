#include "core/base64.h"

#include <fmt/format.h>

#include <array>

namespace halvane::core {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Base64Alphabet a) { return a == Base64Alphabet::Standard ? kStandard : kUrlSafe; }

std::array<int, 256> reverse_table(Base64Alphabet a) {
  std::array<int, 256> t{};
  t.fill(-1);
  auto s = symbols(a);
  for (std::size_t i = 0; i < s.size(); ++i) t[static_cast<unsigned char>(s[i])] = static_cast<int>(i);
  return t;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad) {
  const char* s = symbols(alphabet).data();
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  // Sized once and written through a pointer: push_back's capacity check on every
  // character made a desktop frame (megabytes) several times slower.
  std::string out(whole * 4 + tail, '\0');
  char* o = out.data();
  const std::uint8_t* in = bytes.data();
  for (std::size_t n = 0; n < whole; ++n, in += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = s[(v >> 18) & 63];
    o[1] = s[(v >> 12) & 63];
    o[2] = s[(v >> 6) & 63];
    o[3] = s[v & 63];
  }
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16;
    o[0] = s[(v >> 18) & 63];
    o[1] = s[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
    o[0] = s[(v >> 18) & 63];
    o[1] = s[(v >> 12) & 63];
    o[2] = s[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  static const auto standard = reverse_table(Base64Alphabet::Standard);
  static const auto url_safe = reverse_table(Base64Alphabet::UrlSafe);
  const auto& table = alphabet == Base64Alphabet::Standard ? standard : url_safe;

  // Symbols first: anything outside the alphabet, or an "=" with data after it.
  std::size_t data_len = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (data_len == text.size()) data_len = i;
      continue;
    }
    // A byte outside the alphabet is the fault; an alphabet symbol after padding makes
    // the padding the fault.
    if (table[c] < 0 || data_len != text.size()) {
      const std::size_t at = table[c] < 0 ? i : data_len;
      return err(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[at]), at));
    }
  }
  if (text.size() % 4 != 0) return err("Invalid input length.");
  const std::size_t padding = text.size() - data_len;
  const std::size_t tail = data_len % 4;
  if (padding > 2 || (padding == 0 && tail != 0) || (padding == 1 && tail != 3) || (padding == 2 && tail != 2))
    return err("Invalid padding");
  if (tail != 0) {
    const std::size_t last = data_len - 1;
    const int v = table[static_cast<unsigned char>(text[last])];
    const int unused_mask = tail == 2 ? 0x0f : 0x03;
    if ((v & unused_mask) != 0)
      return err(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace halvane::core
