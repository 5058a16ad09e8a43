/*
 * Fills 16 bytes from OpenSSL's random generator, stamps the version and variant bits over six of
 * the 128 bits, and prints the bytes as hexadecimal.
 */
#include "core/uuid.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace halvane::core {

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("secure random source failed");
  // The upper half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant: AF turns into 4F, and FF into BF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

}  // namespace halvane::core
