#include "safety/server_file_tools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::safety {
namespace {

using std::nullopt;
constexpr std::uint64_t kU64Max = 18446744073709551615u;

// The words after the fixed script ("' sh" then the quoted values).
std::string values_of(const std::string& command) {
  const std::size_t at = command.rfind("' sh ");
  return at == std::string::npos ? std::string() : command.substr(at + 5);
}

TEST(ShellQuoting, WrapsInSingleQuotesAndEscapesThem) {
  struct Case {
    std::string_view value;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", R"('it'\''s')"},
      {"''", R"(''\'''\''')"},
      {"a b $HOME `id` \\", "'a b $HOME `id` \\'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_single_quote(c.value), c.quoted) << c.value;
  EXPECT_EQ(shell_single_quote(std::uint64_t{0}), "'0'");
  EXPECT_EQ(shell_single_quote(kU64Max), "'18446744073709551615'");
}

TEST(GlobChars, AreTheFourFindWildcards) {
  for (std::string_view s : {"*.log", "a?", "[ab]", "x]", "/srv/*"}) EXPECT_TRUE(has_glob_chars(s)) << s;
  for (std::string_view s : {"", "/var/log/syslog", "a{b}", "~x", "!x"}) EXPECT_FALSE(has_glob_chars(s)) << s;
}

TEST(RemotePath, TrimsThenChecksEmptyControlAndLength) {
  const std::string at_limit = "/" + std::string(511, 'a');
  struct Case {
    std::string path;
    std::string result;  // the trimmed path, or the failure
    bool ok;
  };
  const Case cases[] = {
      {"  /var/log/syslog\t", "/var/log/syslog", true},
      {"\xe3\x80\x80/srv/x\xc2\xa0", "/srv/x", true},  // IDEOGRAPHIC SPACE and NO-BREAK SPACE
      {"", "Path is empty", false},
      {" \n\r\t ", "Path is empty", false},
      {"/a\nb", "Path contains invalid control characters", false},
      {"/a\rb", "Path contains invalid control characters", false},
      {std::string("/a\0b", 4), "Path contains invalid control characters", false},
      // Control characters are found before the length is looked at.
      {std::string(600, 'a') + "\nb", "Path contains invalid control characters", false},
      {at_limit, at_limit, true},
      {" " + at_limit + " ", at_limit, true},
      {at_limit + "a", "Path is too long", false},
  };
  for (const auto& c : cases) {
    auto r = validate_remote_path(c.path);
    ASSERT_EQ(r.ok(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *r : r.error(), c.result) << c.path;
  }
}

TEST(RemotePath, CollapsesRepeatedSlashesAndDotsAndRefusesParent) {
  struct Case {
    std::string_view path;
    std::optional<std::string> collapsed;
  };
  const Case cases[] = {
      {"/etc//shadow", "/etc/shadow"},
      {"/etc/./shadow", "/etc/shadow"},
      {"//proc///1/./status", "/proc/1/status"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/srv/app/", "/srv/app/"},
      {"/srv/app//", "/srv/app/"},
      {"/srv/app/.", "/srv/app/"},
      {"logs/./a", "logs/a"},
      {"./a", "a"},
      {".", "."},
      {"/srv/...", "/srv/..."},
      {"/srv/..x/y", "/srv/..x/y"},
      {"/srv/..", nullopt},
      {"/home/u/l/../../proc/x", nullopt},
      {"../x", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_remote_path(c.path), c.collapsed) << c.path;
}

TEST(ReadCommand, RefusesRootSystemLocationsSecretsParentsAndGlobs) {
  const std::string kNotAllowed = "File path is not allowed for reading: ";
  const std::string kGlob = "File path must be an exact path, not a glob";
  struct Case {
    std::string_view path;
    std::string error;
  };
  const Case cases[] = {
      {"/", kNotAllowed + "/"},
      {"/proc/cpuinfo", kNotAllowed + "/proc/cpuinfo"},
      {"/root/.bashrc", kNotAllowed + "/root/.bashrc"},
      {"/tmp", kNotAllowed + "/tmp"},
      {" /var/tmp/x ", kNotAllowed + "/var/tmp/x"},  // the trimmed path in the message
      {"//", kNotAllowed + "//"},
      {"//proc/1/environ", kNotAllowed + "//proc/1/environ"},
      {"/etc//shadow", kNotAllowed + "/etc//shadow"},
      {"/etc/./shadow", kNotAllowed + "/etc/./shadow"},
      {"/home/u/../../proc/self/environ", kNotAllowed + "/home/u/../../proc/self/environ"},
      {"/srv/app/../x", kNotAllowed + "/srv/app/../x"},
      {"/ETC/SHADOW", kNotAllowed + "/ETC/SHADOW"},
      {"/etc/gshadow-", kNotAllowed + "/etc/gshadow-"},
      {"/home/u/.SSH/config", kNotAllowed + "/home/u/.SSH/config"},
      {"/home/u/cert.pem.bak", kNotAllowed + "/home/u/cert.pem.bak"},
      {"/srv/app/id_rsa.pub", kNotAllowed + "/srv/app/id_rsa.pub"},
      {"/srv/id_ed25519", kNotAllowed + "/srv/id_ed25519"},
      {"/opt/store.p12x", kNotAllowed + "/opt/store.p12x"},
      {"/opt/STORE.PFX", kNotAllowed + "/opt/STORE.PFX"},
      {"/var/log/*.log", kGlob},
      {"/data/file[1]", kGlob},
      {"/data/file?", kGlob},
      {"", "Path is empty"},
      {"/a\nb", "Path contains invalid control characters"},
  };
  for (const auto& c : cases) {
    auto r = build_read_command(c.path, nullopt, nullopt, nullopt);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  for (std::string_view ok : {"/procfs/x", "/tmpdata/x", "/etc/passwd", "/home/u/ssh/config", "/srv/pem", "rel/x"})
    EXPECT_TRUE(build_read_command(ok, nullopt, nullopt, nullopt).ok()) << ok;
}

TEST(ReadCommand, ResolvesTheWindowAndThreshold) {
  struct Case {
    std::optional<std::uint64_t> offset, limit, max_bytes;
    std::uint64_t resolved_offset, resolved_limit;
    std::string_view values;  // start, end and threshold as sent
  };
  const Case cases[] = {
      {nullopt, nullopt, nullopt, 0, 120, "'1' '120' '5242880'"},
      {10, 5, nullopt, 10, 5, "'11' '15' '5242880'"},
      {0, 0, nullopt, 0, 1, "'1' '1' '5242880'"},
      {0, 1000, nullopt, 0, 400, "'1' '400' '5242880'"},
      {0, 400, 10, 0, 400, "'1' '400' '1024'"},
      {0, 1, 1024, 0, 1, "'1' '1' '1024'"},
      {0, 1, 100'000'000, 0, 1, "'1' '1' '20971520'"},
      {0, 1, 0, 0, 1, "'1' '1' '1024'"},
      {kU64Max, 5, nullopt, kU64Max, 5, "'18446744073709551615' '18446744073709551615' '5242880'"},
      {kU64Max - 2, 5, nullopt, kU64Max - 2, 5, "'18446744073709551614' '18446744073709551615' '5242880'"},
  };
  for (const auto& c : cases) {
    auto r = build_read_command(" /srv/it's here ", c.offset, c.limit, c.max_bytes);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->offset, c.resolved_offset);
    EXPECT_EQ(r->limit, c.resolved_limit);
    EXPECT_EQ(values_of(r->script), std::string(R"('/srv/it'\''s here' )") + std::string(c.values));
  }
}

TEST(ReadCommand, SendsTheCollapsedPath) {
  auto r = build_read_command("/srv//app/./conf.yml", nullopt, nullopt, nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(values_of(r->script), "'/srv/app/conf.yml' '1' '120' '5242880'");
}

TEST(ReadOutput, KeepsContentLinesAndDropsErrorLines) {
  struct Case {
    std::string_view output;
    std::uint64_t limit;
    std::string_view content;
    bool truncated;
  };
  const Case cases[] = {
      {"a\r\nb\r\n", 120, "a\nb", false},
      {"a\nb", 2, "a\nb", true},
      {"a\n__VYR_ERROR__: late\nb\n", 3, "a\nb", false},
      {" __VYR_ERROR__: kept\n", 1, " __VYR_ERROR__: kept", true},
      {"__vyr_error__: kept\n", 1, "__vyr_error__: kept", true},
      {"__VYR_ERROR__: file not found: /x\n", 1, "", false},
      {"", 1, "", false},
      {"__VYR_META__: large file 9000000B; returning requested line window only\n"
       "__VYR_ERROR__: binary-like file omitted\n",
       120, "__VYR_META__: large file 9000000B; returning requested line window only", false},
      // Inner empty lines count; a last empty line is only the final line feed.
      {"\n\nx\n", 3, "\n\nx", true},
      {"x\n\n", 2, "x\n", false},
      // The window cut at the byte threshold says so on its last line.
      {"xxxx\n__VYR_META__: line window cut at 1024 bytes\n", 120,
       "xxxx\n__VYR_META__: line window cut at 1024 bytes", true},
      {"__VYR_META__: line window cut at 1024 bytes\nmore\n", 120,
       "__VYR_META__: line window cut at 1024 bytes\nmore", false},
      // Secrets are masked in what is returned.
      {"token=abc123 and more\n", 120, "token=[REDACTED] and more", false},
      {"Secret : \"two words\"\n", 120, "Secret=[REDACTED]", false},
      {"DB_PASSWORD=hunter2\n", 120, "DB_PASSWORD=hunter2", false},
      {"db password = hunter2\n", 120, "db password=[REDACTED]", false},
  };
  for (const auto& c : cases) {
    auto r = clean_file_tool_output(" /srv/f ", 7, c.limit, c.output);
    EXPECT_EQ(r.path, " /srv/f ");
    EXPECT_EQ(r.offset, 7u);
    EXPECT_EQ(r.limit, c.limit);
    EXPECT_EQ(r.content, c.content) << c.output;
    EXPECT_EQ(r.truncated, c.truncated) << c.output;
  }
}

TEST(ReadOutput, AFullDefaultWindowIsTruncated) {
  std::string out;
  for (int i = 1; i <= 120; ++i) out += "line " + std::to_string(i) + "\n";
  auto r = clean_file_tool_output("/srv/f", 0, 120, out);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.content, out.substr(0, out.size() - 1));
  EXPECT_FALSE(clean_file_tool_output("/srv/f", 0, 121, out).truncated);
}

TEST(RecursiveBase, RefusesRootSystemLocationsParentsAndGlobs) {
  const std::string kNotAllowed = "Path is not allowed for recursive inspection: ";
  struct Case {
    std::string_view path;
    std::string result;
    bool ok;
  };
  const Case cases[] = {
      {"/", kNotAllowed + "/", false},
      {"//", kNotAllowed + "//", false},
      {"/.", kNotAllowed + "/.", false},
      {"/proc", kNotAllowed + "/proc", false},
      {"/var/tmp/x", kNotAllowed + "/var/tmp/x", false},
      {"/var//tmp", kNotAllowed + "/var//tmp", false},
      {"/root", kNotAllowed + "/root", false},
      {"/srv/../proc", kNotAllowed + "/srv/../proc", false},
      {"/srv/*", "Base path must not contain glob characters.", false},
      {"/srv/a[1]", "Base path must not contain glob characters.", false},
      {"  ", "Path is empty", false},
      {" /srv/app ", "/srv/app", true},
      {"/srv//app/./", "/srv/app/", true},
      {"/procfs", "/procfs", true},
      {"/etc", "/etc", true},
  };
  for (const auto& c : cases) {
    auto r = check_recursive_base_path(c.path);
    ASSERT_EQ(r.ok(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *r : r.error(), c.result) << c.path;
  }
}

TEST(NamePattern, IsATrimmedFileNameGlob) {
  struct Case {
    std::string pattern;
    std::string result;
    bool ok;
  };
  const Case cases[] = {
      {" *.log ", "*.log", true},
      {"[a-z]?.conf", "[a-z]?.conf", true},
      {std::string(120, 'p'), std::string(120, 'p'), true},
      {"", "Pattern is empty", false},
      {"\t \n", "Pattern is empty", false},
      {"a\nb", "Pattern contains invalid control characters", false},
      {"a/\rb", "Pattern contains invalid control characters", false},  // before the slash test
      {"conf/app.yml", "Pattern must be a file-name glob, not a path", false},
      {std::string(121, 'p'), "Pattern is too long", false},
      {std::string(121, '/'), "Pattern must be a file-name glob, not a path", false},
  };
  for (const auto& c : cases) {
    auto r = validate_name_pattern(c.pattern);
    ASSERT_EQ(r.ok(), c.ok) << c.pattern;
    EXPECT_EQ(c.ok ? *r : r.error(), c.result) << c.pattern;
  }
}

TEST(GrepCommand, RefusesInTheOrderBasePatternIncludes) {
  using Globs = std::optional<std::vector<std::string>>;
  std::vector<std::string> twenty(20, "*.c");
  twenty[16] = "bad/one";
  std::vector<std::string> sixteenth_bad(17, "*.c");
  sixteenth_bad[15] = "bad/one";
  struct Case {
    std::string_view base;
    std::string pattern;
    Globs include;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"/proc", "", Globs{{"a/b"}}, "Path is not allowed for recursive inspection: /proc"},
      {"/srv", "", Globs{{"a/b"}}, "Search pattern is empty"},
      {"/srv", " \t", nullopt, "Search pattern is empty"},
      {"/srv", "a\nb", nullopt, "Search pattern contains invalid control characters"},
      {"/srv", std::string(501, 'x'), nullopt, "Search pattern is too long"},
      {"/srv", std::string(500, 'x'), nullopt, ""},
      {"/srv", "x", Globs{{"*.log", "conf/app.yml"}}, "Pattern must be a file-name glob, not a path"},
      {"/srv", "x", Globs{{"*.log", ""}}, "Pattern is empty"},
      {"/srv", "x", Globs{twenty}, ""},  // entries after the sixteenth are not looked at
      {"/srv", "x", Globs{sixteenth_bad}, "Pattern must be a file-name glob, not a path"},
      {"/srv", "x", Globs{std::vector<std::string>{}}, ""},
  };
  for (const auto& c : cases) {
    auto r = build_grep_command(c.base, c.pattern, c.include, nullopt, 120, nullopt, nullopt);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << c.pattern.substr(0, 20);
  }
}

TEST(GrepCommand, ResolvesLimitsAndPassesEveryValueAsAWord) {
  using Globs = std::optional<std::vector<std::string>>;
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("g" + std::to_string(i));
  std::string first_sixteen;
  for (int i = 0; i < 16; ++i) first_sixteen += " 'g" + std::to_string(i) + "'";
  struct Case {
    Globs include;
    std::optional<std::uint64_t> depth;
    std::uint64_t max_matches;
    std::optional<std::uint64_t> max_bytes;
    std::optional<bool> case_sensitive;
    std::string values;
    bool ignore_case;
  };
  const Case cases[] = {
      {nullopt, nullopt, 120, nullopt, nullopt, "'/srv/app' 'a b' '4' '120' '5242880'", true},
      {nullopt, 0, 0, 10, false, "'/srv/app' 'a b' '1' '1' '1024'", true},
      {nullopt, 20, 500, 100'000'000, true, "'/srv/app' 'a b' '8' '500' '20971520'", false},
      {Globs{{" *.log ", "x;id", "it's"}}, 8, 1, 1024, true,
       R"('/srv/app' 'a b' '8' '1' '1024' '*.log' 'x;id' 'it'\''s')", false},
      {Globs{twenty}, nullopt, 120, nullopt, nullopt, "'/srv/app' 'a b' '4' '120' '5242880'" + first_sixteen, true},
  };
  for (const auto& c : cases) {
    auto r = build_grep_command(" /srv//app ", " a b ", c.include, c.depth, c.max_matches, c.max_bytes,
                                c.case_sensitive);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(values_of(*r), c.values);
    const std::string flag = c.ignore_case ? " -i" : "";
    EXPECT_NE(r->find("--color=never" + flag + " -- \"$pattern\""), std::string::npos) << c.values;
  }
}

TEST(GlobCommand, ResolvesDepthAndLimitAndChecksBaseFirst) {
  struct Case {
    std::string_view base, pattern;
    std::optional<std::uint64_t> depth;
    std::uint64_t limit;
    std::string result;  // the values, or the failure
    bool ok;
  };
  const Case cases[] = {
      {"/srv", " *.log ", nullopt, 100, "'/srv' '*.log' '4' '100'", true},
      {"/srv/", "a'b", 0, 0, R"('/srv/' 'a'\''b' '1' '1')", true},
      {"/srv", "*", 9, 500, "'/srv' '*' '8' '500'", true},
      {"/srv", "*", 8, 1000, "'/srv' '*' '8' '1000'", true},
      {"/", "a/b", nullopt, 1, "Path is not allowed for recursive inspection: /", false},
      {"/srv/*", "a/b", nullopt, 1, "Base path must not contain glob characters.", false},
      {"/srv", "a/b", nullopt, 1, "Pattern must be a file-name glob, not a path", false},
      {"/srv", "", nullopt, 1, "Pattern is empty", false},
  };
  for (const auto& c : cases) {
    auto r = build_glob_command(c.base, c.pattern, c.depth, c.limit);
    ASSERT_EQ(r.ok(), c.ok) << c.base << " " << c.pattern;
    EXPECT_EQ(c.ok ? values_of(*r) : r.error(), c.result);
  }
}

TEST(GlobOutput, ReadsPathSizeAndModified) {
  struct Case {
    std::string_view line;
    std::string_view path;
    std::optional<std::uint64_t> size;
    std::optional<std::string> modified;
  };
  const Case cases[] = {
      {"/srv/a.log\t1024\t2024-05-01 10:22", "/srv/a.log", 1024, "2024-05-01 10:22"},
      {"/srv/b c.log\t0\t2024-05-01 10:22\r", "/srv/b c.log", 0, "2024-05-01 10:22"},
      {"  /srv/pad \t +7 \t x \t y ", "/srv/pad", 7, "x \t y"},
      {"/srv/nosize\tabc\t2024-05-01 10:22", "/srv/nosize", nullopt, "2024-05-01 10:22"},
      {"/srv/neg\t-1", "/srv/neg", nullopt, nullopt},
      {"/srv/huge\t18446744073709551616\t", "/srv/huge", nullopt, nullopt},
      {"/srv/only-path", "/srv/only-path", nullopt, nullopt},
      {"/srv/empty-fields\t\t", "/srv/empty-fields", nullopt, nullopt},
      // The line is trimmed before it is split: a leading tab does not leave an empty path.
      {"\t12\t2024-01-01 00:00", "12", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_glob_output(c.line, 10);
    ASSERT_EQ(r.matches.size(), 1u) << c.line;
    EXPECT_EQ(r.matches[0].path, c.path) << c.line;
    EXPECT_EQ(r.matches[0].size, c.size) << c.line;
    EXPECT_EQ(r.matches[0].modified, c.modified) << c.line;
  }
  for (std::string_view skipped : {"", " \t ", "__VYR_ERROR__: base path not found: /x", " \t__VYR_ERROR__: x"})
    EXPECT_TRUE(parse_glob_output(skipped, 10).matches.empty()) << skipped;
}

TEST(GlobOutput, CountsEveryLineAndFlagsTheLimit) {
  const std::string out = "/a\t1\tm\n__VYR_ERROR__: x\n/b\n\n/c\t3\n";
  for (auto [limit, truncated] : {std::pair{3u, true}, std::pair{2u, true}, std::pair{4u, false}}) {
    auto r = parse_glob_output(out, limit);
    ASSERT_EQ(r.matches.size(), 3u);
    EXPECT_EQ(r.total, 3u);
    EXPECT_EQ(r.truncated, truncated) << limit;
  }
}

TEST(ResultJson, KeepsTheKeyOrderAndNullsAbsentFields) {
  EXPECT_EQ(to_json(FileReadResult{" /p", 1, 2, "c", true}).dump(),
            R"({"path":" /p","offset":1,"limit":2,"content":"c","truncated":true})");
  EXPECT_EQ(to_json(parse_grep_output("/a:3:x\n", 1)).dump(),
            R"({"matches":[{"path":"/a","line":3,"text":"x"}],"total":1,"truncated":true})");
  EXPECT_EQ(to_json(parse_glob_output("/a\t5\tm\n/b\n", 100)).dump(),
            R"({"matches":[{"path":"/a","size":5,"modified":"m"},{"path":"/b","size":null,"modified":null}],)"
            R"("total":2,"truncated":false})");
  EXPECT_EQ(to_json(ServiceDiscoveryResult{"r", {"/etc/x"}}).dump(), R"({"raw":"r","pathHints":["/etc/x"]})");
}

TEST(ServiceSurvey, TakesHintsBeforeMaskingAndMasksTheReport) {
  const std::string out =
      "===PROCESSES===\n1 0 app app /opt/app/bin/server --password=/etc/app/secret.pw\n"
      "===PATH_HINTS===\n/opt/app/bin/server\n";
  auto r = read_service_survey(out);
  EXPECT_EQ(r.path_hints, (std::vector<std::string>{"/opt/app/bin/server", "/etc/app/secret.pw"}));
  EXPECT_EQ(r.raw,
            "===PROCESSES===\n1 0 app app /opt/app/bin/server --password=[REDACTED]\n"
            "===PATH_HINTS===\n/opt/app/bin/server\n");
}

TEST(RestrictedSystemPath, ComparesThePathExactlyAsGiven) {
  struct Case {
    std::string_view path;
    bool restricted;
  };
  const Case cases[] = {
      {"/proc", true},          {"/proc/cpuinfo", true}, {"/var/tmp/x", true},  {"/root/", true},
      {"/proc/../etc/passwd", true},
      {"/process", false},      {"/var/tmpfiles", false}, {"/var/log", false},  {"//proc", false},
      {"/Proc", false},         {"proc", false},          {"", false},          {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_restricted_system_path(c.path), c.restricted) << c.path;
}

TEST(GrepOutput, ReadsPathLineAndMaskedText) {
  struct Case {
    std::string_view line;
    std::string_view path;
    std::uint64_t number;
    std::string_view text;
  };
  const Case cases[] = {
      {"src/app.conf:12:password=hunter2", "src/app.conf", 12, "password=[REDACTED]"},
      {"a.env:3:token: abc and more", "a.env", 3, "token=[REDACTED] and more"},
      // Colons after the line number belong to the text.
      {"/etc/hosts:7:127.0.0.1 localhost:8080 web", "/etc/hosts", 7, "127.0.0.1 localhost:8080 web"},
      {"f:+7:x", "f", 7, "x"},
      // The path may be empty; leading white space of the text is kept, trailing goes.
      {":1:  indented \t ", "", 1, "  indented"},
      {"f:18446744073709551615:max", "f", 18446744073709551615u, "max"},
      {"f:2:", "f", 2, ""},
      // A carriage return before the line feed goes with the line ending.
      {"win.txt:4:crlf\r", "win.txt", 4, "crlf"},
  };
  for (const auto& c : cases) {
    auto r = parse_grep_output(std::string(c.line) + "\n", 100);
    ASSERT_EQ(r.matches.size(), 1u) << c.line;
    EXPECT_EQ(r.matches[0].path, c.path) << c.line;
    EXPECT_EQ(r.matches[0].line, c.number) << c.line;
    EXPECT_EQ(r.matches[0].text, c.text) << c.line;
  }
}

TEST(GrepOutput, SkipsLinesThatAreNoMatch) {
  const std::string_view skipped[] = {
      "__VYR_ERROR__: permission denied",
      "",
      "   \t",
      "Binary file x matches",
      "only:one colon",
      "f:0:x",
      "f:-3:x",
      "f:abc:x",
      "f::x",
      "f:+:x",
      "f:1 :x",
      "f:\xd9\xa3:x",  // ARABIC-INDIC DIGIT THREE is a digit, but not an ASCII one
      "f:18446744073709551616:too big",
  };
  for (std::string_view line : skipped) {
    auto r = parse_grep_output(line, 10);
    EXPECT_TRUE(r.matches.empty()) << line;
    EXPECT_EQ(r.total, 0u) << line;
  }
}

TEST(GrepOutput, CountsEveryMatchAndFlagsTheMaximum) {
  const std::string out = "a:1:x\n__VYR_ERROR__: later\nb:2:y\n\nc:3:z\n";
  struct Case {
    std::uint64_t max;
    bool truncated;
  };
  for (auto c : {Case{3, true}, Case{4, false}, Case{2, true}, Case{0, true}}) {
    auto r = parse_grep_output(out, c.max);
    ASSERT_EQ(r.matches.size(), 3u);  // no early stop at the maximum
    EXPECT_EQ(r.total, 3u);
    EXPECT_EQ(r.truncated, c.truncated) << c.max;
  }
  auto r = parse_grep_output(out, 3);
  EXPECT_EQ(r.matches[0].path, "a");
  EXPECT_EQ(r.matches[1].path, "b");
  EXPECT_EQ(r.matches[2].path, "c");
  EXPECT_FALSE(parse_grep_output("", 1).truncated);
}

TEST(PathHints, PicksCleanedDistinctNonSystemPaths) {
  struct Case {
    std::string_view report;
    std::vector<std::string> hints;
  };
  const Case cases[] = {
      {"conf /etc/nginx/nginx.conf, and (/opt/app/)", {"/etc/nginx/nginx.conf", "/opt/app"}},
      {"tmp /var/tmp/cache then /var/log/app", {"/var/log/app"}},
      {"/etc", {"/etc"}},
      {"/etc/// and /etc", {"/etc"}},
      // Not tied to a folder boundary, and found inside longer paths.
      {"/etcd/conf /srv/etc/x /usr/etc/x", {"/etcd/conf", "/srv/etc/x", "/etc/x"}},
      {"ExecStart=/usr/local/bin/app --config=/data/app.yml;next", {"/usr/local/bin/app", "/data/app.yml"}},
      // Stops at quotes, parentheses, angle brackets, bars and closing brackets.
      {R"(x="/home/u/a"|/logs/b>/apps/c]/vyr/d<)", {"/home/u/a", "/logs/b", "/apps/c", "/vyr/d"}},
      {"/var/", {"/var"}},  // four bytes once the slash goes: long enough
      {"/usr/lib /bin/sh /Etc/x", {}},
      {"", {}},
      {"/opt/app/bin/server x /etc/app/conf.yaml /opt/app/bin/server /home/u/ /var/tmp/cache /usr/bin/top",
       {"/opt/app/bin/server", "/etc/app/conf.yaml", "/home/u"}},
      // Judged as the server would open them: collapsed, and no guessing across "..".
      {"/var//tmp/x /var/./tmp/y /home/u/../../root/x /opt//app", {"/opt//app"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_path_hints(c.report), c.hints) << c.report;
}

TEST(PathHints, KeepsTheFirstEighty) {
  std::string report;
  std::vector<std::string> first;
  for (int i = 0; i < 200; ++i) {
    std::string p = "/srv/app" + std::to_string(i);
    report += p + " " + p + "\n";  // each twice: duplicates do not count towards the cap
    if (i < 80) first.push_back(p);
  }
  EXPECT_EQ(extract_path_hints(report), first);
}

TEST(PathHints, SurvivesBytesThatAreNotUtf8) {
  EXPECT_EQ(extract_path_hints("\xff /etc/app \xc3"), (std::vector<std::string>{"/etc/app"}));
}

}  // namespace
}  // namespace halvane::safety
