// What the connector's log redaction masks, and how long texts are cut.

#include "connector/redact.h"

#include <gtest/gtest.h>

namespace halvane::connector {
namespace {

// A row pairs a raw log text with the exact text expected back, so spacing, quotes and letter case
// in the output are checked along with the mask.
struct Case {
  const char* in;
  const char* out;
};

TEST(ConnectorRedaction, MasksSecretsInTheirOrder) {
  // An unquoted value ends at a comma or a space, while a quoted one runs to its closing quote.
  // The JSON number 42 stays, because the JSON rule masks string values.
  const Case cases[] = {
      {"login password = 'a b' done", "login password=[REDACTED] done"},
      {"Token=abc,def", "Token=[REDACTED],def"},
      {"api-key=xyz api_key=xyz apikey=xyz", "api-key=[REDACTED] api_key=[REDACTED] apikey=[REDACTED]"},
      {R"(run SSHPASS  -p "pw 1" ssh host)", "run sshpass -p [REDACTED] ssh host"},
      {"Authorization: bearer abc.DEF-123", "Authorization: Bearer [REDACTED]"},
      {R"({"apiKey" : "k1", "n": 1})", R"({"apiKey":"[REDACTED]", "n": 1})"},
      {R"({"token": 42})", R"({"token": 42})"},
      {R"({"deviceToken":"x"})", R"({"deviceToken":"[REDACTED]"})"},
      // Beyond the four patterns: the rest of a value after an escaped quote, and keys
      // that only end in a secret's name.
      {R"({"password":"ab\"cd\"ef","next":1})", R"({"password":"[REDACTED]","next":1})"},
      {"deviceToken=abc rest", "deviceToken=[REDACTED] rest"},
      {"operatorDeviceToken = 'q w'", "operatorDeviceToken=[REDACTED]"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_connector_log(c.in), c.out) << c.in;
}

TEST(ConnectorRedaction, CutsAfterTwoThousandCharacters) {
  EXPECT_EQ(truncate_log_text(std::string(2500, 'x')), std::string(2000, 'x') + "... (truncated, 2500 chars total)");
  EXPECT_EQ(truncate_log_text(std::string(2000, 'y')), std::string(2000, 'y'));
  std::string two_byte;
  // 1500 characters of two bytes each make 3000 bytes. The text must come back whole, which shows
  // that the limit of 2000 counts characters and not bytes.
  for (int i = 0; i < 1500; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(truncate_log_text(two_byte), two_byte);
  std::string long_two_byte;
  for (int i = 0; i < 2001; ++i) long_two_byte += "\xC3\xA9";
  auto cut = truncate_log_text(long_two_byte);
  // 2001 characters take 4002 bytes, and the cut falls after 2000 characters, at byte 4000, so no
  // character is split in half.
  EXPECT_EQ(cut.substr(0, 4000), long_two_byte.substr(0, 4000));
  EXPECT_EQ(cut.substr(4000), "... (truncated, 2001 chars total)");
}

TEST(ConnectorRedaction, MasksLiveTokensLiterally) {
  // The empty entry must be skipped, since an empty text would match at any position.
  EXPECT_EQ(mask_known_secrets("id=7 secret-value-1 and secret-value-1", {"secret-value-1", ""}),
            "id=7 [REDACTED] and [REDACTED]");
}

}  // namespace
}  // namespace halvane::connector
