#include "safety/server_file_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety {
namespace {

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
