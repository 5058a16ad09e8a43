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

}  // namespace
}  // namespace halvane::core
