#include "safety/secret_redaction.h"

#include "core/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvane::safety {
namespace {

TEST(SecretRedaction, MasksEveryAssignmentAndKeepsTheRest) {
  struct Case {
    std::string_view text;
    std::string_view redacted;
  };
  const Case cases[] = {
      {"password=hunter2", "password=[REDACTED]"},
      {"token: abc123 more words", "token=[REDACTED] more words"},
      // The keyword keeps its case; the separator becomes "=" and the spaces around it go.
      {"PassWord  =  s3cret tail", "PassWord=[REDACTED] tail"},
      // Quoted values go whole, spaces inside the quotes included.
      {R"(secret = "a b c" next)", "secret=[REDACTED] next"},
      {"pwd:'x y' z", "pwd=[REDACTED] z"},
      // An unclosed quote is no quoted value: the unspaced run is masked.
      {R"(passwd="a b)", "passwd=[REDACTED] b"},
      {"api_key=1 api-key=2 apikey=3 APIKEY:4",
       "api_key=[REDACTED] api-key=[REDACTED] apikey=[REDACTED] APIKEY=[REDACTED]"},
      {"credential=c; secret=s", "credential=[REDACTED] secret=[REDACTED]"},
      // Glued to a longer name (the underscore is a word character): not a keyword.
      {"DB_PASSWORD=x mypassword=y", "DB_PASSWORD=x mypassword=y"},
      // Another separator before the keyword is a word boundary.
      {"db-password=x db.token=y", "db-password=[REDACTED] db.token=[REDACTED]"},
      // The keyword may be the head of a longer word only when the separator follows it.
      {"passwords=x tokens: y", "passwords=x tokens: y"},
      // A separator with no value after it masks nothing.
      {"password=", "password="},
      {"password:   ", "password:   "},
      // White space is Unicode white space, line feeds included.
      {"token:\u00a0abc", "token=[REDACTED]"},
      {"password:\nhunter2\nnext", "password=[REDACTED]\nnext"},
      // Word boundaries are Unicode: a Hangul letter before the keyword is a word character.
      {"\uc554\ud638password=x", "\uc554\ud638password=x"},
      {"\uc554\ud638 password=x", "\uc554\ud638 password=[REDACTED]"},
      {"no secrets here", "no secrets here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret_assignments(c.text), c.redacted) << c.text;
}

// The matcher refuses invalid UTF-8 outright; the secret after the bad byte must still go.
TEST(SecretRedaction, InvalidUtf8StillMasks) {
  EXPECT_EQ(redact_secret_assignments("\xff password=abc \xc3"), "\xef\xbf\xbd password=[REDACTED] \xef\xbf\xbd");
}

// When the matcher gives up, what it could not search is masked, never handed back.
TEST(SecretRedaction, LimitHitMasksTheUnsearchedRest) {
  core::PatternOptions options;
  options.match_limit = 1;
  auto tight = core::Pattern::compile(
      R"((?i)\b(password|passwd|pwd|token|api[_-]?key|secret|credential)\s*[:=]\s*("[^"]*"|'[^']*'|[^\s]+))", options);
  ASSERT_TRUE(tight);
  EXPECT_EQ(redact_assignments_with(*tight, "user=bob password=abc"), "[REDACTED]");
  EXPECT_EQ(redact_assignments_with(*tight, ""), "");
}

}  // namespace
}  // namespace halvane::safety

namespace halvane::safety {
namespace {

// Log lines mask more than tool output: a secret keyword inside an environment name has
// no word boundary before it, which the shared pattern needs.
TEST(SecretRedaction, CommandsForTheLogAlsoMaskSecretsInsideNames) {
  struct Case {
    std::string_view command;
    std::string_view logged;
  };
  const Case cases[] = {
      {"PGPASSWORD=s3cret psql -h db", "PGPASSWORD=[REDACTED] psql -h db"},
      {"MYSQL_PWD='a b' mysql", "MYSQL_PWD=[REDACTED] mysql"},
      {"env AWS_SECRET_ACCESS_KEY=abc aws s3 ls", "env AWS_SECRET_ACCESS_KEY=[REDACTED] aws s3 ls"},
      {"deploy --db-token=xyz --verbose", "deploy --db-token=[REDACTED] --verbose"},
      {"curl -u admin --password=hunter2 x", "curl -u admin --password=[REDACTED] x"},
      {"df -h /var", "df -h /var"},
      {"PATH=/usr/bin ls", "PATH=/usr/bin ls"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_command_for_log(c.command), c.logged) << c.command;
  // Tool output keeps the shared pattern's reading.
  EXPECT_EQ(redact_secret_assignments("PGPASSWORD=s3cret"), "PGPASSWORD=s3cret");
}

}  // namespace
}  // namespace halvane::safety
