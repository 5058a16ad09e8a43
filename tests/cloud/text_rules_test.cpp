/*
 * Checks the text rules behind cloud requests: excerpts for messages, URL building, retry delays,
 * id encoding, telling codes from names, domain choice, and the reading of integers and dates.
 * Each test passes literal inputs straight to the functions and compares the results, with no
 * server and no shared fixture. Many rows come in pairs that differ by one character or one unit,
 * and such a pair marks the exact limit of a rule. Most loops print the input on failure, which
 * tells the rows apart.
 */
#include "cloud/api_request.h"
#include "cloud/certificate.h"
#include "cloud/identity_login.h"
#include "cloud/json_fields.h"
#include "cloud/provider_config.h"
#include "cloud/text_rules.h"
#include "core/text.h"
#include "core/white_space.h"

#include <gtest/gtest.h>

using namespace halvane::cloud;
using nlohmann::json;

TEST(Excerpts, WordsRejoinedAndCutAtCharacterBoundaries) {
  EXPECT_EQ(body_excerpt("line one\n\tline  two\r\n"), "line one line two");
  // The three dots come on top of the 120 bytes and are added only when something was cut: 121
  // bytes give 123, and 120 stay as they are.
  EXPECT_EQ(body_excerpt(std::string(121, 'a')), std::string(120, 'a') + "...");
  EXPECT_EQ(body_excerpt(std::string(120, 'a')), std::string(120, 'a'));
  EXPECT_EQ(body_excerpt("\u00a0x\u3000y "), "x y");  // Unicode white space splits words too

  // "가" is three bytes: 159 ASCII bytes then one would straddle byte 160.
  std::string over = std::string(159, 'b') + "가" + "tail";
  EXPECT_EQ(message_excerpt(over), std::string(159, 'b'));
  std::string fits = std::string(157, 'b') + "가" + "tail";
  // 157 + 3 is exactly 160, so the character is kept and only the tail goes. This excerpt gets no
  // dots when it is cut.
  EXPECT_EQ(message_excerpt(fits), std::string(157, 'b') + "가");
  std::string km = std::string(119, 'c') + "가";
  // 119 + 3 = 122 is over 120, so the cut moves back to 119 bytes before the dots are added.
  EXPECT_EQ(body_excerpt(km), std::string(119, 'c') + "...");
}

// Despite its name, trim_trailing_slashes returns the last path segment once the slashes at the
// end are gone, which turns a container URL into its id. Text without slashes comes back whole,
// and slashes alone give an empty string.
TEST(UrlHelpers, TrimTrailingSlashesAndComputeBase) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://km/v1/containers/abc-1/", "abc-1"},
      {"https://km/v1/containers/abc-1///", "abc-1"},
      {"abc", "abc"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_trailing_slashes(c.in), c.out) << c.in;

  struct Endpoint {
    std::string endpoint, path, url;
  };
  // An endpoint with a version segment, at its end or before the tenant, is used as it is;
  // otherwise /v2.1 is inserted. Leading slashes of the path collapse into one separator, while a
  // trailing slash is kept.
  const Endpoint compute[] = {
      {"https://compute:8774/v2/t-1", "/servers/detail", "https://compute:8774/v2/t-1/servers/detail"},
      {"https://compute.example", "//servers/detail", "https://compute.example/v2.1/servers/detail"},
      {"https://compute.example/v2.1/t-9", "servers/detail", "https://compute.example/v2.1/t-9/servers/detail"},
      // A version the endpoint already ends with is not repeated.
      {"https://compute.example/v2.1", "servers/detail", "https://compute.example/v2.1/servers/detail"},
      {"https://compute.example/v2", "servers/", "https://compute.example/v2/servers/"},
      // Only a whole last segment counts as a version.
      {"https://compute.example/apiv2", "servers/", "https://compute.example/apiv2/v2.1/servers/"},
  };
  for (const auto& c : compute) {
    RequestContext ctx;
    ctx.session.compute_endpoint = c.endpoint;
    EXPECT_EQ(compute_base_url(ctx, c.path), c.url) << c.endpoint;
  }
  // For images only a final /v2 counts as the version already being there. An endpoint ending in
  // /v2.1 still gets /v2 added.
  const Endpoint image[] = {
      {"https://image.example", "images/", "https://image.example/v2/images/"},
      {"https://image.example//", "images/", "https://image.example/v2/images/"},
      {"https://image.example/v2", "images/", "https://image.example/v2/images/"},
      {"https://image.example/v2/", "/images/i-1", "https://image.example/v2/images/i-1"},
      {"https://image.example/v2.1", "images/", "https://image.example/v2.1/v2/images/"},
  };
  for (const auto& c : image) {
    RequestContext ctx;
    ctx.session.image_endpoint = c.endpoint;
    EXPECT_EQ(image_url(ctx, c.path), c.url) << c.endpoint;
  }
}

// Whole seconds, with an optional plus sign, are turned into milliseconds and capped at 5000, so
// both 5 and 30 give 5000. The largest 64-bit value still parses and is capped, while one more
// overflows and gives no delay. Dates, fractions, signs alone and trailing blanks give none
// either.
TEST(RetryAfter, OnlyPlainSecondsCount) {
  std::string v;
  struct Case {
    const char* value;
    // No value means that the header is unusable, which is different from 0, a valid request to
    // retry at once.
    std::optional<long> ms;
  } cases[] = {
      {"30", 5000}, {"0", 0}, {"+3", 3000}, {"5", 5000}, {"2", 2000},
      {"18446744073709551615", 5000},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"1.5", std::nullopt}, {"1 ", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    v = c.value;
    auto d = retry_after_delay(&v);
    if (c.ms)
      EXPECT_EQ(d, std::chrono::milliseconds(*c.ms)) << c.value;
    else
      EXPECT_FALSE(d) << c.value;
  }
  // A null pointer stands for a missing header.
  EXPECT_FALSE(retry_after_delay(nullptr));
}

TEST(Retryable, OnlyTheTransientStatuses) {
  for (int s : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(is_retryable_status(s)) << s;
  // 501 and 505 show that the rule is a fixed list and not the whole 5xx range.
  for (int s : {400, 401, 403, 404, 409, 501, 505, 200}) EXPECT_FALSE(is_retryable_status(s)) << s;
}

TEST(IdSegments, RealisticIdsPassAndDotSegmentsAreRefused) {
  EXPECT_EQ(encode_id("5a000003-7e1a-4c2b-9d3e-000000000001"), "5a000003-7e1a-4c2b-9d3e-000000000001");
  EXPECT_EQ(encode_id("rt_01.x~y"), "rt_01.x~y");
  EXPECT_EQ(encode_id(""), "");
  // With the slashes encoded the dots no longer form a segment of their own, so this id passes.
  EXPECT_EQ(encode_id("a/../b"), "a%2F..%2Fb");
  EXPECT_EQ(encode_id("x?y#z&w=1"), "x%3Fy%23z%26w%3D1");
  // One character of three UTF-8 bytes, each escaped separately.
  EXPECT_EQ(encode_id("한"), "%ED%95%9C");
  // Dots are not changed by percent-encoding, so a lone "." or ".." would still be read as a path
  // step. They give no value, unlike the empty id, which succeeds as an empty string.
  EXPECT_FALSE(encode_id("."));
  EXPECT_FALSE(encode_id(".."));
}

// Blank text, the tenant id in either case, "c_" followed by letters, digits or hyphens, and runs
// of at least 12 hex digits count as codes. Twelve hex digits pass and eleven do not;
// "abcdefg12345" has twelve characters, but g is not a hex digit.
TEST(LooksLikeCode, Rules) {
  const std::string tenant = "4f1c8e2a9b7d4e6f8a0b1c2d3e4f5a6b";
  struct Case {
    std::string candidate;
    bool code;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"4F1C8E2A9B7D4E6F8A0B1C2D3E4F5A6B", true},
      {" web-prod ", false},
      {"x", false},
      {"가", false},
      {"c_a1-b2", true},
      {"c_", false},
      {"c_x y", false},
      {"abcdef012345", true},
      {"abcdef01234", false},
      {"ABCDEF0123456789", true},
      {"abcdefg12345", false},
      {"Shop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_code(c.candidate, tenant), c.code) << c.candidate;
}

// An unknown cloud type falls back to the public domain for identity, yet gets no regional bases
// at all, so the two lookups must not be assumed to agree.
TEST(EndpointTables, KeysAreExactAndDomainsFollowCloudType) {
  ProviderConfig cfg;
  cfg.public_domain = "pub.example";
  cfg.gov_domain = "g.example";
  EXPECT_EQ(identity_token_url(cfg, "public"), "https://api-identity.pub.example/v2.0/tokens");
  EXPECT_EQ(identity_token_url(cfg, "gov"), "https://api-identity.g.example/v2.0/tokens");
  EXPECT_EQ(identity_token_url(cfg, "GOV"), "https://api-identity.pub.example/v2.0/tokens");
  EXPECT_EQ(identity_token_url(cfg, ""), "https://api-identity.pub.example/v2.0/tokens");

  auto gov2 = regional_bases(cfg, "gov", "kr2");
  ASSERT_TRUE(gov2);
  EXPECT_EQ(gov2->network, "https://kr2-api-network.g.example");
  EXPECT_EQ(gov2->compute, "https://kr2-api-compute.g.example");
  for (auto [type, region] : {std::pair{"gov", "kr3"}, {"GOV", "kr1"}, {"public", "KR1"}, {"private", "kr1"}})
    EXPECT_FALSE(regional_bases(cfg, type, region)) << type << " " << region;
  for (const char* region : {"kr1", "kr2", "kr3", "jp1", "us1"}) EXPECT_TRUE(regional_bases(cfg, "public", region));
  EXPECT_EQ(domain_for(cfg, "GOV"), "pub.example");
  EXPECT_EQ(domain_for(cfg, "gov"), "g.example");
}

// A value must fit a signed 64-bit integer and is then cut to 32 bits. The largest has all low
// bits set and gives -1; the smallest has them all clear and gives 0; one above the largest is
// refused. 6.0 and 1e3 are refused too, since the parser stores them as floating point.
TEST(Integers, OnlyIntegralNumbersInTheSignedRangeKeepTheirLow32Bits) {
  struct Case {
    std::string json_text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"22", 22},
      {"-1", -1},
      {"4294967377", 81},  // 2^32 + 81
      {"9223372036854775807", -1},
      {"-9223372036854775808", 0},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"22.5", std::nullopt},
      {"6.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"22\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fields::low32(json::parse(c.json_text)), c.value) << c.json_text;
}

// Blanks around the date and anything from the T on are dropped, full English month names in any
// case become numbers, and parts are padded, so "+25-may-+7" gives 0025-05-07. Short month names,
// a negative year, another order or a fourth part leave the text as it was.
TEST(CertDates, Normalisation) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  2025-03-07  ", "2025-03-07"},
      {"2026-03-27T09:00:00+00:00", "2026-03-27"},
      {"2025-July-4", "2025-07-04"},
      {"2025-DECEMBER-31", "2025-12-31"},
      {"+25-may-+7", "0025-05-07"},
      {"-5-june-1", "-5-june-1"},
      {"27-Mar-2026", "27-Mar-2026"},
      {"2025-Jul-4", "2025-Jul-4"},
      {"20250304", "20250304"},
      {"2025-July-4-x", "2025-July-4-x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_cert_date(c.in), c.out) << c.in;
}

TEST(UnicodeText, LowerCaseAndTrim) {
  EXPECT_EQ(halvane::core::unicode_lower("KR1"), "kr1");
  EXPECT_EQ(halvane::core::unicode_lower("ÄÖ-Σ"), "äö-σ");
  // One character becomes two here, so the lowered text can be longer than its source and offsets
  // do not carry over.
  EXPECT_EQ(halvane::core::unicode_lower("İ"), "i\u0307");
  EXPECT_EQ(halvane::core::trim_white_space("\u3000 가나 \n"), "가나");
  EXPECT_EQ(join_words("a\u2003b"), "a b");
}
