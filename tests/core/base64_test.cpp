/*
 * Checks the base64 encoders and the decoder in two ways: against fixed vectors, and against each
 * other on generated bytes. base64_encode returns a new string and is tried with both alphabets,
 * with and without padding, then its padded text is fed back through base64_decode.
 * base64_encode_into writes into a buffer the caller has sized and returns the end of what it
 * wrote, which lets one output be continued over several calls. The generators have fixed seeds,
 * so a failing length fails again on the next run.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace halvane::core {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64, EncodesTheStandardVectorsWithAndWithoutPadding) {
  struct Case {
    std::string_view in, padded, bare;
  };
  for (const auto& c : std::vector<Case>{{"", "", ""},
                                         {"f", "Zg==", "Zg"},
                                         {"fo", "Zm8=", "Zm8"},
                                         {"foo", "Zm9v", "Zm9v"},
                                         {"foob", "Zm9vYg==", "Zm9vYg"},
                                         {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                                         {"foobar", "Zm9vYmFy", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64_encode(bytes_of(c.in), Base64Alphabet::Standard, true), c.padded) << c.in;
    EXPECT_EQ(base64_encode(bytes_of(c.in), Base64Alphabet::Standard, false), c.bare) << c.in;
  }
  // The bits of fb ff fe split into the six-bit values 62, 63, 63, 62, so this one group uses just
  // the two symbols in which the alphabets differ.
  const std::string high = "\xfb\xff\xfe";
  EXPECT_EQ(base64_encode(bytes_of(high), Base64Alphabet::Standard, true), "+//+");
  EXPECT_EQ(base64_encode(bytes_of(high), Base64Alphabet::UrlSafe, true), "-__-");
}

TEST(Base64, EveryLengthRoundTrips) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      const auto text = base64_encode(data, alphabet, true);
      EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
      auto back = base64_decode(text, alphabet);
      ASSERT_TRUE(back) << n;
      EXPECT_EQ(back.value(), data) << n;
    }
  }
}

// The vectorised encoder against the plain one (the URL-safe alphabet, symbols mapped
// back): every length around its 24-byte steps and 28-byte stop, every byte value in
// every position of a group, and a stream continued over several calls.
TEST(Base64, FastEncoderMatchesThePlainOne) {
  auto plain = [](std::span<const std::uint8_t> in) {
    std::string t = base64_encode(in, Base64Alphabet::UrlSafe, true);
    for (char& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
    return t;
  };
  auto fast = [](std::span<const std::uint8_t> in) {
    // '?' is in neither alphabet, so a position the encoder skips shows up in the comparison.
    std::string t(base64_encoded_size(in.size()), '?');
    char* end = base64_encode_into(in, t.data());
    EXPECT_EQ(end, t.data() + t.size());
    return t;
  };
  std::mt19937 rng(11);
  for (std::size_t n = 0; n < 300; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(fast(data), plain(data)) << n;
  }
  std::vector<std::uint8_t> all(256 * 3);
  // 7 and 13 are odd, so multiplying by them modulo 256 only reorders the values and each run of
  // 256 holds every value once.
  for (std::size_t i = 0; i < 256; ++i) all[i] = all[256 + ((i * 7) & 255)] = all[512 + ((i * 13) & 255)] = std::uint8_t(i);
  for (std::size_t shift = 0; shift < 3; ++shift) {
    std::span<const std::uint8_t> s(all.data() + shift, all.size() - shift);
    ASSERT_EQ(fast(s), plain(s)) << shift;
  }
  std::vector<std::uint8_t> big(3 * 1000 + 2);
  for (auto& b : big) b = static_cast<std::uint8_t>(rng());
  std::string joined(base64_encoded_size(big.size()), '?');
  char* o = joined.data();
  // 999 is a multiple of 3, so only the last call may pad: 3002 bytes go as 999, 999, 999 and 5,
  // giving 3 * 1332 + 8 = 4004 characters.
  for (std::size_t at = 0; at < big.size(); at += 999)
    o = base64_encode_into(std::span(big).subspan(at, std::min<std::size_t>(999, big.size() - at)), o);
  EXPECT_EQ(joined, plain(big));
}

}  // namespace
}  // namespace halvane::core
