/*
 * Checks how a shell command line is judged before use: a note on its form, a level with a reason,
 * and whether it just reads. The form check is tested alone first, then side by side with the
 * others in one report, then through the command that returns the report as JSON. The three
 * judgements are independent, so a command can be rated "safe" and still get a note on its form.
 * Assessing a command also writes log lines, which a recording sink collects to check masking,
 * escaping and length.
 */
#include "safety/safety_check.h"

#include "ai/commands.h"
#include "app/command_call.h"
#include "core/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety {
namespace {

using nlohmann::json;

// Puts together the full text expected for a problem: fixed prefix, the sentence, then the shared
// advice. The tables can so list the sentence alone.
std::string note(std::string_view problem) {
  return "명령 형식 규칙: " + std::string(problem) + " " + std::string(COMMAND_FORMAT_ADVICE);
}

constexpr std::string_view kSemicolon = "한 줄에 명령 여러 개(;)를 이어 쓸 수 없습니다.";
constexpr std::string_view kAndList = "명령을 &&로 이어 쓸 수 없습니다.";
constexpr std::string_view kOrList = "명령을 ||로 이어 쓸 수 없습니다.";
constexpr std::string_view kBackground = "백그라운드 실행(&)은 쓸 수 없습니다.";
constexpr std::string_view kEchoFixed = "echo/printf로 고정 문구를 출력할 수 없습니다.";
constexpr std::string_view kEchoBanner = "echo/printf로 구분선이나 제목을 출력할 수 없습니다.";
constexpr std::string_view kNestedShell = "bash -c / sh -c처럼 명령 안에 셸을 다시 여는 형태는 쓸 수 없습니다.";
constexpr std::string_view kInlineProgram = "python -c / perl -e처럼 명령 안에 프로그램을 쓰는 형태는 쓸 수 없습니다.";
constexpr std::string_view kControl = "for/while/if 같은 셸 제어문은 쓸 수 없습니다.";
constexpr std::string_view kNoOpComment = "주석처럼 쓰는 :/true 명령은 쓸 수 없습니다.";
constexpr std::string_view kEval = "eval은 쓸 수 없습니다.";
constexpr std::string_view kComment = "주석(#)은 쓸 수 없습니다.";
constexpr std::string_view kUnclosedQuote = "따옴표가 닫히지 않았습니다.";
constexpr std::string_view kTooManyPipes = "파이프(|)는 세 번까지만 쓸 수 있습니다.";
constexpr std::string_view kTooLong = "명령이 너무 깁니다(400자 초과).";
constexpr std::string_view kOneLine = "명령은 한 줄이어야 합니다.";
constexpr std::string_view kDollarSubstitution = "명령 치환($(...))은 쓸 수 없습니다.";
constexpr std::string_view kBackquoteSubstitution = "명령 치환(`...`)은 쓸 수 없습니다.";
constexpr std::string_view kSubshell = "괄호로 묶은 서브셸은 쓸 수 없습니다.";
constexpr std::string_view kProcessSubstitution = "프로세스 치환(<(...))은 쓸 수 없습니다.";
constexpr std::string_view kHeredoc = "here-doc(<<)은 쓸 수 없습니다.";
constexpr std::string_view kAcceptable = "";

// Repeats a string and not a byte, so it can build long runs of multi-byte characters as well.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One note is given even when several problems apply, so the rows also fix their order: the loop
// "for i in 1 2; do echo $i; done" is reported for its semicolon, not as a control statement.
TEST(CommandFormat, NotesTheFirstProblemOfTheForm) {
  struct Case {
    std::string command;
    std::string_view problem;  // kAcceptable: no note
  };
  // Limits are tested on both sides. Three pipes pass and four do not; 400 characters pass and 401
  // do not. "ls " with 150 Hangul syllables is 153 characters but 453 bytes, and passes. One
  // semicolon at the end is tolerated, two are not. Quoted or escaped signs do not count, yet a
  // substitution inside double quotes does.
  const Case cases[] = {
      {"", kAcceptable},
      {"   ", kAcceptable},
      {"df -h", kAcceptable},
      {"ls /tmp; ls /var", kSemicolon},
      {"ls /tmp;", kAcceptable},
      {"ls /tmp  ;", kAcceptable},
      {"ls /tmp;;", kSemicolon},
      {"uptime && df -h", kAndList},
      {"a || b", kOrList},
      {"sleep 5 &", kBackground},
      {"cmd 2>&1", kAcceptable},
      {"cmd &>/dev/null", kAcceptable},
      {"echo done", kEchoFixed},
      {"echo $HOME", kAcceptable},
      {"echo \"$HOME\"", kAcceptable},
      {"echo hi | grep h", kAcceptable},
      {"ls | echo hi", kEchoFixed},
      {"echo === step ===", kEchoBanner},
      {"printf '## x'", kEchoBanner},
      {"sudo -u app bash -c id", kNestedShell},
      {"env X=1 sh -xc id", kNestedShell},
      {"/bin/sh -c id", kNestedShell},
      {"bash script.sh", kAcceptable},
      {"bash --command x", kAcceptable},
      {"python3 -c 1", kInlineProgram},
      {"perl -ne 1", kInlineProgram},
      {"node -e 1", kInlineProgram},
      {"ruby -r x", kInlineProgram},
      {"python3 -V", kAcceptable},
      {"python3 -m json.tool", kAcceptable},
      {"for i in 1 2; do echo $i; done", kSemicolon},
      {"if", kControl},
      {"nohup -x while", kControl},
      {"FOO=1 eval x", kEval},
      {"true x", kNoOpComment},
      {": x", kNoOpComment},
      {"true", kAcceptable},
      {"eval x", kEval},
      {"ls # list", kComment},
      {"ls a#b", kAcceptable},
      {"ls '#'", kAcceptable},
      {"echo 'abc", kUnclosedQuote},
      {"ls \"abc", kUnclosedQuote},
      {"a | b | c | d", kAcceptable},
      {"a | b | c | d | e", kTooManyPipes},
      {"a |& b", kAcceptable},
      {"echo $(id)", kDollarSubstitution},
      {"ls \"$(id)\"", kDollarSubstitution},
      {"ls `id`", kBackquoteSubstitution},
      {"ls \"`id`\"", kBackquoteSubstitution},
      {"(ls)", kSubshell},
      {"diff <(ls a) b", kProcessSubstitution},
      {"tee >(cat) x", kProcessSubstitution},
      {"cat <<EOF", kHeredoc},
      {"sort < in.txt", kAcceptable},
      {"ls \\; x", kAcceptable},
      {"ls x\\", kAcceptable},
      {"a\\\nb", kOneLine},
      {"ls\r", kAcceptable},  // trimmed first
      {"ls\rx", kOneLine},
      {repeat("a", 401), kTooLong},
      {repeat("a", 400), kAcceptable},
      {"ls " + repeat("가", 150), kAcceptable},  // characters, not bytes
      {repeat("a", 399) + "\nb", kTooLong},       // the length comes first
      {"ls; " + repeat("a", 400), kTooLong},
  };
  for (const auto& c : cases) {
    const auto got = check_command_format(c.command);
    // An acceptable command must give no value at all; an empty string in the optional would fail
    // the comparison.
    if (c.problem.empty()) {
      EXPECT_EQ(got, std::nullopt) << "command: " << c.command;
    } else {
      EXPECT_EQ(got, note(c.problem)) << "command: " << c.command;
    }
  }
}

// The last row is both blocked and noted for its semicolon, which shows that one judgement does
// not hide the other. "sudo -i" is the reverse: blocked, with nothing wrong in its form.
TEST(CommandSafety, PutsTheThreeJudgementsSideBySide) {
  struct Case {
    std::string_view command;
    std::string_view level;
    std::string_view reason;
    bool read_only;
    std::optional<std::string> style;
  };
  const Case cases[] = {
      {"sudo -i", "blocked", "Blocked: interactive sudo (-i/-s)", false, std::nullopt},
      {"df -h", "safe", "", true, std::nullopt},
      {"systemctl restart nginx", "confirm", "Requires confirmation: systemctl restart", false, std::nullopt},
      {"ls /tmp; ls /var", "safe", "", true, note(kSemicolon)},
      {"echo reboot; reboot", "blocked", "Blocked command: reboot", false, note(kSemicolon)},
  };
  for (const auto& c : cases) {
    const CommandSafetyReport r = assess_command_safety(c.command);
    EXPECT_EQ(r.level, c.level) << c.command;
    EXPECT_EQ(r.reason, c.reason) << c.command;
    EXPECT_EQ(r.read_only, c.read_only) << c.command;
    EXPECT_EQ(r.style_issue, c.style) << c.command;
  }
}

// Keeps log lines in memory. The mutex guards the vector because a sink may be written to from a
// thread other than the one reading it.
class RecordingSink : public log::Sink {
 public:
  void write_line(const std::string& line) override {
    std::lock_guard g(m_);
    lines_.push_back(line);
  }
  // Returns a copy made under the lock, so the caller can go through it while further lines
  // arrive.
  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

class CommandSafetyLog : public ::testing::Test {
 protected:
  // The setup is here and not in a constructor because ASSERT returns from its function, which a
  // constructor does not allow.
  void SetUp() override {
    log::reset_for_tests();
    ASSERT_TRUE(log::install_sink(sink));
  }
  void TearDown() override { log::reset_for_tests(); }
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// One assessment writes two lines, one with the command and one with the verdict. The password
// must be missing from both, and the "reboot" after the line feed must still decide the verdict.
TEST_F(CommandSafetyLog, LogsTheCommandMaskedAndTheVerdict) {
  (void)assess_command_safety("mysql --password=hunter2 -e 'select 1'\nreboot");
  const auto lines = sink->lines();
  // The count also proves that the line feed did not split the first entry; the lines are indexed
  // below.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  EXPECT_NE(lines[0].find("[safety] checking: mysql --password=[REDACTED] -e"), std::string::npos) << lines[0];
  // The line feed of the command must not start a log line of its own.
  EXPECT_NE(lines[0].find("\\nreboot"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[safety] result: level=blocked read_only=false reason=Blocked command: reboot"),
            std::string::npos)
      << lines[1];
}

// The limit is in characters: "ls " takes three of the 120, leaving 117 syllables. In bytes that
// is 3 + 351 = 354. ends_with makes sure that nothing is added after the cut.
TEST_F(CommandSafetyLog, LogsAtMostTheFirst120Characters) {
  (void)assess_command_safety("ls " + repeat("가", 200));
  const auto lines = sink->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].ends_with("[safety] checking: ls " + repeat("가", 117))) << lines[0];
}

class CheckCommandSafetyCommand : public ::testing::Test {
 protected:
  // Static, because it is called from a member initializer and needs no object.
  static ipc::CommandTable table() {
    ipc::CommandTable t;
    ai::register_ai_commands(t);
    return t;
  }
  halvane::testing::CommandHarness h{table()};
};

TEST_F(CheckCommandSafetyCommand, AnswersTheReportWithItsKeysInOrder) {
  struct Case {
    std::string_view command;
    std::string answer;
  };
  // The row for "sudo -i" uses a raw string with its own delimiter because its text contains a
  // closing parenthesis followed by a quote, which would end the usual form early.
  const Case cases[] = {
      {"df -h", R"({"level":"safe","reason":"","readOnly":true,"styleIssue":null})"},
      {"systemctl restart nginx",
       R"({"level":"confirm","reason":"Requires confirmation: systemctl restart","readOnly":false,"styleIssue":null})"},
      {"sudo -i", R"j({"level":"blocked","reason":"Blocked: interactive sudo (-i/-s)","readOnly":false,"styleIssue":null})j"},
      {"ls /tmp; ls /var",
       R"({"level":"safe","reason":"","readOnly":true,"styleIssue":)" + json(note(kSemicolon)).dump() + "}"},
  };
  for (const auto& c : cases) {
    const auto a = h.call("check_command_safety", {{"command", c.command}});
    ASSERT_TRUE(a.ok) << a.text;
    // The answers are compared as text, so the key order counts, and a missing note must appear as
    // null and not be left out.
    EXPECT_EQ(a.text, c.answer);
  }
}

TEST_F(CheckCommandSafetyCommand, RefusesAMissingOrNonTextCommand) {
  struct Case {
    json args;
    std::string message;
  };
  // A missing command and one of the wrong type get different messages, and the number 5 is not
  // turned into text.
  const Case cases[] = {
      {json::object(),
       "invalid args `command` for command `check_command_safety`: command check_command_safety missing required key "
       "command"},
      {{{"command", 5}},
       "invalid args `command` for command `check_command_safety`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto a = h.call("check_command_safety", c.args);
    EXPECT_FALSE(a.ok) << a.text;
    EXPECT_EQ(a.message(), c.message);
  }
}

}  // namespace
}  // namespace halvane::safety
