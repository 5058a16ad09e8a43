#pragma once
// Large test files written fast: a xorshift sequence of 64-bit words from a seed, so
// no two 8-byte words of one file repeat and a misplaced block shows in a comparison.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace halvane::testing {

inline void write_pattern_file(const std::filesystem::path& p, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace halvane::testing
