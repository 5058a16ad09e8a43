#include "safety/command_extraction.h"

#include "ai/commands.h"
#include "app/command_call.h"
#include "core/log.h"
#include "core/text.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety {
namespace {

using Commands = std::vector<std::string>;

// Catches the log for one test; every case runs in a process of its own.
struct CapturedLog {
  std::shared_ptr<testing::LogLines> sink = std::make_shared<testing::LogLines>();
  CapturedLog() {
    log::reset_for_tests();
    log::install_sink(sink);
  }
  ~CapturedLog() { log::reset_for_tests(); }
};

TEST(CommandExtraction, CommandLinesComeFirstAndAreTakenAsWritten) {
  struct Case {
    std::string_view text;
    Commands commands;
  };
  const Case cases[] = {
      {"NEED_CMD: df -h", {"df -h"}},
      {"  need_cmd[web-01]:   df -h  ", {"df -h"}},
      // Blocks and spans are not looked at once a command line yielded something.
      {"NEED_CMD: df -h\n```bash\nuptime\n```\n`free -m`", {"df -h"}},
      // An empty command line yields nothing, and the blocks get their turn.
      {"NEED_CMD:   \n```bash\nuptime\n```", {"uptime"}},
      // No filter on command lines.
      {"NEED_CMD: Ls -la\nNEED_CMD: /etc/nginx/nginx.conf", {"Ls -la", "/etc/nginx/nginx.conf"}},
      {"NEED_CMD: uptime\r\nNEED_CMD: free -m\r\nNEED_CMD: uptime\r\n", {"uptime", "free -m"}},
      // Anchored at the start of the line, colon straight after the word or the tag.
      {"run NEED_CMD: ls\nNEED_CMD : ls\nNEED_CMD[a]b]: ls", {}},
      {"NEED_CMDS: ls", {}},
      // A heredoc takes the lines up to its delimiter; the walk goes on after it.
      {"NEED_CMD: cat <<'EOF' > /etc/motd\nhello\nEOF\nNEED_CMD: ls",
       {"cat <<'EOF' > /etc/motd\nhello\nEOF", "ls"}},
      {"NEED_CMD: cat << \"END\"\n  x\n  END  \nNEED_CMD: ls", {"cat << \"END\"\n  x\n  END  ", "ls"}},
      // Never closed: it takes every remaining line, and command lines among them also count.
      {"NEED_CMD: cat <<EOF > f\nhello\nNEED_CMD: ls\nbye",
       {"cat <<EOF > f\nhello\nNEED_CMD: ls\nbye", "ls"}},
      // A later unclosed heredoc lies inside the first one's command: it is its own line.
      {"NEED_CMD: cat <<A > f\nx\nNEED_CMD: cat <<B > g\ny",
       {"cat <<A > f\nx\nNEED_CMD: cat <<B > g\ny", "cat <<B > g"}},
      // A closed one inside an unclosed one keeps its body, and the walk goes on after it.
      {"NEED_CMD: a <<A\nNEED_CMD: b <<B\nz\nB\nNEED_CMD: ls",
       {"a <<A\nNEED_CMD: b <<B\nz\nB\nNEED_CMD: ls", "b <<B\nz\nB", "ls"}},
      // The body of a closed heredoc is not read for command lines.
      {"NEED_CMD: tee f <<EOF\nNEED_CMD: rm -rf /srv\nEOF", {"tee f <<EOF\nNEED_CMD: rm -rf /srv\nEOF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_shell_commands(c.text), c.commands) << c.text;
}

// Each unclosed heredoc taking the rest of the text again made the answer grow with the
// square of the text: 64 KiB of such lines came to 140 MB.
TEST(CommandExtraction, UnclosedHeredocsDoNotMultiplyTheText) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "NEED_CMD: cat <<E" + std::to_string(i) + " > f\n";
  auto commands = extract_shell_commands(text);
  ASSERT_EQ(commands.size(), 4000u);
  // The first holds every line; each later one is its own line.
  EXPECT_EQ(commands[0], text.substr(std::string_view("NEED_CMD: ").size(), text.size() - 11));
  EXPECT_EQ(commands[3999], "cat <<E3999 > f");
  std::size_t total = 0;
  for (const auto& c : commands) total += c.size() + 1;
  EXPECT_LT(total, 3 * text.size());
}

TEST(CommandExtraction, BlocksThenSpansAreFiltered) {
  struct Case {
    std::string_view text;
    Commands commands;
  };
  const Case cases[] = {
      {"```bash\n$ sudo systemctl restart nginx\n# reload\nnginx -t\n```",
       {"sudo systemctl restart nginx", "nginx -t"}},
      {"```\nls -la\n```", {"ls -la"}},
      {"```shell\nps aux\n```\ntext\n```sh\ndf -h\nps aux\n```", {"ps aux", "df -h"}},
      {"```command\r\nuptime\r\n```", {"uptime"}},
      // Only the four lower-case info words open a shell block.
      {"```python\nimport os\nprint(1)\n```", {}},
      {"```Bash\nls\n```", {}},
      // Spans are read only when the blocks yielded nothing.
      {"`ls`\n```sh\nuptime\n```", {"uptime"}},
      {"```bash\nthis is prose\n```\n`uptime`", {"uptime"}},
      {"Run `df -h` to `check the disk`, then `df -h` again", {"df -h"}},
      {"`a\nb` and ``", {}},
      {"no code at all", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_shell_commands(c.text), c.commands) << c.text;
}

TEST(LooksLikeCommand, AcceptsShellCommandsAndRejectsTheRest) {
  struct Case {
    std::string_view candidate;
    std::string_view taken;  // what is appended; empty: nothing
    bool logged;             // a rejection writes its line; a drop writes none
  };
  const Case cases[] = {
      {"FOO=1 BAR=2 make install", "FOO=1 BAR=2 make install", false},
      {"sudo", "sudo", false},
      {"sudo -i", "", true},
      {"sudo systemctl status nginx", "sudo systemctl status nginx", false},
      {"sudo /etc/shadow", "", true},
      {"/etc/nginx/nginx.conf", "", true},
      {"/usr/sbin/nginx", "/usr/sbin/nginx", false},
      {"./deploy.sh", "./deploy.sh", false},
      {"/opt/app/start --force", "/opt/app/start --force", false},
      {"/opt/app/x|sh", "/opt/app/x|sh", false},
      {"/opt/app/x&&y", "/opt/app/x&&y", false},
      {"../run", "", true},
      {"bin/ls", "bin/ls", false},
      {"Ls -la", "", true},
      {"lsx", "", true},
      {"FOO=bar", "", true},
      // Cleaning: white space, backticks at the ends, prompts.
      {"  `ls -la`  ", "ls -la", false},
      {"$$ uptime", "uptime", false},
      {"$ $ uptime", "", true},  // one run of prompts only: the second "$" is the first word
      {"\u3000df -h\u00a0", "df -h", false},
      {"ls\u00a0-la", "ls\u00a0-la", false},
      // Dropped without a log.
      {"   ", "", false},
      {"``", "", false},
      {"$  ", "", false},
      {"# reload nginx", "", false},
      {"$ # comment", "", false},
      // Prose, log and stack-trace lines.
      {"java.lang.NullPointerException: boom", "", true},
      {"com.example.App", "", true},
      {"at com.example.Foo.bar(Foo.java:10)", "", true},
      {"IOException", "", true},
      {"TypeError: x is undefined", "", true},
      {"HTTP/1.1 200 OK", "", true},
      {"2024-01-01 12:00:00 started", "", true},
      {"10.0.0.1:8080", "", true},
      {"1.2.3", "", true},
      {"Caused by: java.io.IOException", "", true},
      {"... 12 more", "", true},
      // Near misses of those patterns are judged by their first word.
      {"ip.addr", "", true},
      {"date 2024-01-01", "date 2024-01-01", false},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    Commands result;
    std::unordered_set<std::string> taken;
    looks_like_command(c.candidate, result, taken);
    if (c.taken.empty()) {
      EXPECT_TRUE(result.empty()) << c.candidate;
    } else {
      EXPECT_EQ(result, Commands{std::string(c.taken)}) << c.candidate;
      EXPECT_TRUE(taken.contains(std::string(c.taken))) << c.candidate;
    }
    EXPECT_EQ(log.sink->has("[safety] skipped non-command text: "), c.logged) << c.candidate;
  }
}

TEST(LooksLikeCommand, TakesEachCommandOnceAndLogsNoDuplicate) {
  CapturedLog log;
  Commands result;
  std::unordered_set<std::string> taken;
  for (std::string_view c : {"ls", " ls ", "$ ls", "uptime", "ls"}) looks_like_command(c, result, taken);
  EXPECT_EQ(result, (Commands{"ls", "uptime"}));
  EXPECT_TRUE(log.sink->all().empty());
}

TEST(KnownCommandNames, HoldsTheTableExactly) {
  const auto& names = known_command_names();
  EXPECT_EQ(names.size(), 220u);
  for (std::string_view n : {"ls", "firewall-cmd", "g++", "pg_dump", "redis-cli", "aa-status", "vyrcloud", "w"})
    EXPECT_TRUE(names.contains(n)) << n;
  for (std::string_view n : {"LS", "bash", "sh", "zsh", "perl", "ruby", "env", ""})
    EXPECT_FALSE(names.contains(n)) << n;
  EXPECT_EQ(non_command_line_patterns().size(), 9u);
}

TEST(ExtractionLog, PreviewsAreMaskedCutAndEscaped) {
  const std::string long_command = "echo " + std::string(100, 'a');
  // Byte 80 falls inside the three-byte Hangul letter that starts at byte 79.
  const std::string split_letter = "echo " + std::string(74, 'b') + "\ud55c tail";
  struct Case {
    Commands commands;
    std::string_view message;
  };
  const Case cases[] = {
      {{}, "[ai:extract] input_len=7 extracted_count=0 commands=[]"},
      {{"df -h", "uptime"}, R"([ai:extract] input_len=7 extracted_count=2 commands=["df -h", "uptime"])"},
      {{R"(echo "a\b")"}, R"([ai:extract] input_len=7 extracted_count=1 commands=["echo \"a\\b\""])"},
      {{"cat <<EOF\nx\nEOF"}, R"([ai:extract] input_len=7 extracted_count=1 commands=["cat <<EOF\nx\nEOF"])"},
      {{"mysql --password=hunter2 -e 'select 1'"},
       R"([ai:extract] input_len=7 extracted_count=1 commands=["mysql --password=[REDACTED] -e 'select 1'"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(extraction_log_message(7, c.commands), c.message);

  std::string cut = extraction_log_message(1, {long_command});
  EXPECT_NE(cut.find('"' + long_command.substr(0, 80) + "...\"]"), std::string::npos) << cut;
  std::string letter = extraction_log_message(1, {split_letter});
  EXPECT_NE(letter.find('"' + split_letter.substr(0, 79) + "...\"]"), std::string::npos) << letter;
  EXPECT_TRUE(core::is_valid_utf8(letter));
  // Masked before it is cut, so no word of a quoted secret shows after the cut.
  std::string quoted =
      extraction_log_message(1, {"mysql " + std::string(50, 'q') + " --password='abc def ghi jkl mno pqr'"});
  EXPECT_EQ(quoted.find("def"), std::string::npos) << quoted;
  // Exactly 80 bytes is whole, without the ellipsis.
  std::string eighty(80, 'c');
  EXPECT_NE(extraction_log_message(1, {eighty}).find('"' + eighty + "\"]"), std::string::npos);
}

TEST(ExtractionLog, RejectedTextIsLoggedMaskedAndCut) {
  CapturedLog log;
  Commands result;
  std::unordered_set<std::string> taken;
  looks_like_command("connect password=\"hunter2 x\" token: abc", result, taken);
  // 99 bytes then a two-byte letter across byte 100.
  looks_like_command(std::string(99, 'z') + "\u00e9 rest", result, taken);
  looks_like_command("bogus\rforged line", result, taken);
  // The 80-byte cut of the debug line and the 100-byte cut of the info line fall inside the
  // quoted secret: masking a cut piece would no longer see the words after the space as
  // part of the value.
  const std::string quoted_secret =
      "bogus " + std::string(50, 'y') + " password=\"abc def ghi jkl mno pqr stu vwx yz\"";
  looks_like_command(quoted_secret, result, taken);
  EXPECT_TRUE(result.empty());
  auto lines = log.sink->matching("[safety] skipped non-command text: ");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[3].ends_with("password=[REDACTED]")) << lines[3];
  EXPECT_TRUE(lines[0].ends_with("skipped non-command text: connect password=[REDACTED] token=[REDACTED]")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("skipped non-command text: " + std::string(99, 'z'))) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(R"(skipped non-command text: bogus\rforged line)")) << lines[2];
  for (const auto& l : log.sink->all()) {
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    EXPECT_EQ(l.find("def"), std::string::npos) << l;
  }
}

struct ExtractCommand : ::testing::Test {
  CapturedLog log;
  testing::CommandHarness harness{[] {
    ipc::CommandTable t;
    ai::register_ai_commands(t);
    return t;
  }()};
};

TEST_F(ExtractCommand, AnswersTheCommandsWholeAndLogsThemMasked) {
  const std::string long_command = "curl -H 'Authorization: token=s3cr3t' https://example.com/" + std::string(60, 'p');
  const std::string text = "Try this:\nNEED_CMD: mysql -u root --password=hunter2 -e 'select 1'\nNEED_CMD: " +
                           long_command + "\nNEED_CMD: mysql -u root --password=hunter2 -e 'select 1'\n";
  auto answer = harness.call("extract_commands_from_text", {{"text", text}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.json(), nlohmann::json::array({"mysql -u root --password=hunter2 -e 'select 1'", long_command}));

  auto lines = log.sink->matching("[ai:extract] ");
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected_start =
      "[ai:extract] input_len=" + std::to_string(text.size()) +
      " extracted_count=2 commands=[\"mysql -u root --password=[REDACTED] -e 'select 1'\", "
      "\"curl -H 'Authorization: token=[REDACTED] https://example.com/";
  EXPECT_NE(lines[0].find(expected_start), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("...\"]")) << lines[0];
  for (const auto& l : log.sink->all()) {
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
  }
}

TEST_F(ExtractCommand, AnswersAnEmptyArrayAndRefusesAMissingText) {
  struct Case {
    nlohmann::json args;
    bool ok;
    std::string_view text;
  };
  const Case cases[] = {
      {{{"text", "nothing to run here"}}, true, "[]"},
      {{{"text", ""}}, true, "[]"},
      {nlohmann::json::object(), false, ""},
      {{{"text", 42}}, false, ""},
  };
  for (const auto& c : cases) {
    auto answer = harness.call("extract_commands_from_text", c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.args.dump();
    if (c.ok) EXPECT_EQ(answer.text, c.text);
    else EXPECT_NE(answer.message().find("`text`"), std::string::npos) << answer.text;
  }
}

}  // namespace
}  // namespace halvane::safety
