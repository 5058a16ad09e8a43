/*
 * Turns address and network texts into fixed-width integers, so that a containment test is only a
 * mask and a compare. A colon anywhere selects the IPv6 parser, which calls the IPv4 one for a
 * dotted tail. parse_network splits at the first slash, parses the address part the same way and
 * derives mask and base from the prefix length. A text that breaks the grammar gives an empty
 * optional, never a partial value.
 */
#include "analyzer/address.h"

namespace halvane::analyzer {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The -1 for other characters is what ends the digit loop in parse_v6.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> parse_v4(std::string_view s) {
  std::uint32_t value = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    // At most three digits are taken, so this stays below 1000; a fourth digit fails the next dot
    // check or the end check.
    std::uint32_t octet = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) octet = octet * 10 + static_cast<std::uint32_t>(s[i++] - '0');
    std::size_t len = i - start;
    if (len == 0 || octet > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    value = (value << 8) | octet;
  }
  if (i != s.size()) return std::nullopt;
  return value;
}

std::optional<IpAddress> parse_v6(std::string_view s) {
  std::uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // index in `groups` where "::" stands
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
    if (i == s.size()) return IpAddress{true, 0, 0};
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  for (;;) {
    // One group, or the dotted IPv4 tail.
    std::size_t start = i;
    // Up to five digits are read, one more than allowed, so that an overlong group shows as length
    // 5 and is refused below.
    unsigned value = 0;
    while (i < s.size() && hex_value(s[i]) >= 0 && i - start < 5) value = value * 16 + static_cast<unsigned>(hex_value(s[i++]));
    if (i < s.size() && s[i] == '.') {
      // The dotted tail fills two groups, so at most six may stand before it.
      if (count > 6) return std::nullopt;
      // Parsing restarts at `start`, because the digits just read as hex are the decimal first
      // octet.
      auto v4 = parse_v4(s.substr(start));
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(*v4 >> 16);
      groups[count++] = static_cast<std::uint16_t>(*v4 & 0xFFFF);
      i = s.size();
      break;
    }
    std::size_t len = i - start;
    // The count check also guards the array write that follows.
    if (len == 0 || len > 4 || count == 8) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = count;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (gap >= 0) {
    if (count == 8) return std::nullopt;  // "::" must stand for at least one group
    // Moves the groups after "::" to the end, last one first so none is overwritten before it is
    // read. "1::2:3" has count 3, gap 1 and tail 2: groups 6 and 7 become 2 and 3, and groups 1 to
    // 5 are zeroed.
    int tail = count - gap;
    for (int k = 0; k < tail; ++k) groups[7 - k] = groups[count - 1 - k];
    for (int k = gap; k < 8 - tail; ++k) groups[k] = 0;
  } else if (count != 8) {
    return std::nullopt;
  }
  IpAddress a{true, 0, 0};
  for (int k = 0; k < 4; ++k) a.hi = (a.hi << 16) | groups[k];
  for (int k = 4; k < 8; ++k) a.lo = (a.lo << 16) | groups[k];
  return a;
}

}  // namespace

std::optional<IpAddress> parse_address(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parse_v6(text);
  auto v4 = parse_v4(text);
  if (!v4) return std::nullopt;
  return IpAddress{false, 0, *v4};
}

std::optional<IpNetwork> parse_network(std::string_view text) {
  std::size_t slash = text.find('/');
  auto addr = parse_address(text.substr(0, slash));
  if (!addr) return std::nullopt;
  unsigned bits = addr->v6 ? 128 : 32;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    if (p.find('.') != std::string_view::npos) {
      if (addr->v6) return std::nullopt;
      auto mask = parse_v4(p);
      if (!mask) return std::nullopt;
      std::uint32_t inverted = ~*mask;
      if ((inverted & (inverted + 1)) != 0) return std::nullopt;  // ones must come first
      prefix = 32 - static_cast<unsigned>(__builtin_popcount(inverted));
    } else {
      if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
      prefix = 0;
      for (char c : p) {
        if (!is_digit(c)) return std::nullopt;
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
      }
      if (prefix > bits) return std::nullopt;
    }
  }
  IpNetwork n;
  n.prefix = static_cast<std::uint8_t>(prefix);
  if (addr->v6) {
    // Shifting a 64-bit value by 64 is undefined, so the edge prefixes are chosen without a shift.
    // A /72 fills the high half and shifts the low one by 56.
    n.mask_hi = prefix == 0 ? 0 : prefix >= 64 ? ~0ull : ~0ull << (64 - prefix);
    n.mask_lo = prefix <= 64 ? 0 : prefix == 128 ? ~0ull : ~0ull << (128 - prefix);
  } else {
    n.mask_lo = prefix == 0 ? 0 : (0xFFFFFFFFull << (32 - prefix)) & 0xFFFFFFFFull;
  }
  // IpNetwork::contains compares a masked address with this base, so the host bits must be cleared
  // here.
  n.base = IpAddress{addr->v6, addr->hi & n.mask_hi, addr->lo & n.mask_lo};
  return n;
}

}  // namespace halvane::analyzer
