#pragma once
// IP addresses and CIDR networks as the connectivity analysis reads them.
//
// An address text is a standard IPv4 dotted quad or a standard IPv6 text and nothing
// else: no blanks, no prefix, no zone id ("fe80::1%eth0"), no leading zeros in an IPv4
// part ("010.0.0.1"; also inside an IPv6 text's embedded IPv4 tail). IPv6 groups hold
// one to four hex digits in either case, "::" may stand once for one or more zero
// groups, and the last 32 bits may be written as a dotted quad.
//
// A network text is an address, optionally followed by one "/" and a prefix length:
// decimal digits without sign or leading zeros, 0-32 for IPv4 and 0-128 for IPv6. An
// IPv4 prefix may also be a contiguous dotted netmask ("255.255.0.0"). Without a "/"
// the network is the single host. Host bits set in the address are ignored.
//
// Pure functions and plain values; safe from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvane::analyzer {

struct IpAddress {
  bool v6 = false;
  // IPv4 in the low 32 bits of `lo` (hi zero); IPv6 as two big-endian halves.
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  bool operator==(const IpAddress&) const = default;
};

struct IpNetwork {
  // The network's address with its host bits cleared, and the mask that clears them.
  IpAddress base;
  std::uint64_t mask_hi = 0;
  std::uint64_t mask_lo = 0;
  std::uint8_t prefix = 0;

  // Same family and equal in the first `prefix` bits.
  bool contains(const IpAddress& a) const {
    return a.v6 == base.v6 && (a.hi & mask_hi) == base.hi && (a.lo & mask_lo) == base.lo;
  }
};

std::optional<IpAddress> parse_address(std::string_view text);
std::optional<IpNetwork> parse_network(std::string_view text);

}  // namespace halvane::analyzer
