/*
 * Checks the verdict that classify_command_risk gives a shell command, and the word search
 * find_listed_command. A verdict is a level, here "blocked", "confirm" or "safe", plus a reason
 * text that names the rule that decided. Tables of literals run through a loop, with expect_cases
 * comparing both parts exactly, while the smaller tests pin a single property such as word
 * boundaries or undecodable input. The tests share no state, so they can run in any order.
 */
#include "safety/command_risk.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety {
namespace {

// One row of a verdict table. The views point at string literals, so a row built from a temporary
// string would dangle.
struct RiskCase {
  std::string_view command;
  std::string_view level;
  // Compared in full, so rewording a reason in the classifier breaks the rows that quote it. Safe
  // commands carry an empty reason.
  std::string_view reason;
};

// Uses non-fatal expectations, so one wrong row does not hide the rows after it. A level mismatch
// also prints the actual reason, which shows the rule that fired.
void expect_cases(std::span<const RiskCase> cases) {
  for (const auto& c : cases) {
    const CommandRisk r = classify_command_risk(c.command);
    EXPECT_EQ(r.level, c.level) << "command: " << c.command << "\nreason: " << r.reason;
    EXPECT_EQ(r.reason, c.reason) << "command: " << c.command;
  }
}

TEST(CommandRisk, DecidesTheDocumentedCasesWithTheirReasons) {
  // Several rows fix precedence: "rm -rf /tmp/x; reboot" is blocked for reboot although rm alone
  // would ask for confirmation, and "ls 2>/dev/null > /tmp/x" still asks because discarding stderr
  // does not excuse the second redirect. Matching ignores case, so "CURL -O x" reports "curl -o".
  const RiskCase cases[] = {
      {"", "blocked", "Empty command"},
      {"   ", "blocked", "Empty command"},
      {"\u3000\t\n", "blocked", "Empty command"},
      {"sudo -i", "blocked", "Blocked: interactive sudo (-i/-s)"},
      {"sudo -s", "blocked", "Blocked: interactive sudo (-i/-s)"},
      {"sudo -E -s", "blocked", "Blocked: interactive sudo (-i/-s)"},
      {"sudo -iu postgres", "blocked", "Blocked: interactive sudo (-i/-s)"},
      {"reboot", "blocked", "Blocked command: reboot"},
      {"Reboot", "blocked", "Blocked command: reboot"},
      {"sudo reboot", "blocked", "Blocked command: reboot"},
      {"SUDO  Reboot", "blocked", "Blocked command: reboot"},
      {"uptime; reboot", "blocked", "Blocked command: reboot"},
      {"su - postgres", "blocked", "Blocked command: su"},
      {"sudo su", "blocked", "Blocked command: su"},
      {"init 0", "blocked", "Blocked command: init"},
      {"rm -rf /tmp/x; reboot", "blocked", "Blocked command: reboot"},
      {"kill 1; rm x", "confirm", "Requires confirmation: rm"},
      {"iptables -L -n", "safe", ""},
      {"iptables -w 5 -t nat -L", "safe", ""},
      {"sudo iptables --list-rules", "safe", ""},
      {"nft list tables", "safe", ""},
      {"sudo nft list ruleset", "safe", ""},
      {"firewall-cmd --list-all", "safe", ""},
      {"firewall-cmd --get-active-zones", "safe", ""},
      {"iptables -A INPUT -j DROP", "confirm", "Requires confirmation: iptables"},
      {"CURL -O x", "confirm", "Requires confirmation: curl -o"},
      {"systemctl restart nginx", "confirm", "Requires confirmation: systemctl restart"},
      {"cat a | tee b", "confirm", "Requires confirmation: unsafe pattern"},
      {"cat a |tee b", "confirm", "Requires confirmation: unsafe pattern"},
      {"sed -i s/a/b/ f", "confirm", "Requires confirmation: unsafe pattern"},
      {"truncate -s 0 f", "confirm", "Requires confirmation: unsafe pattern"},
      {"mktemp -p /tmp -d", "confirm", "Requires confirmation: unsafe pattern"},
      {"ls 2>/dev/null", "safe", ""},
      {"ls >/dev/null", "safe", ""},
      {"ls >> ~/out.txt", "confirm", "Requires confirmation: file redirect to ~/out.txt"},
      {"ls 2>/dev/null > /tmp/x", "confirm", "Requires confirmation: file redirect to /tmp/x"},
      {"ls > /tmp/out.txt", "confirm", "Requires confirmation: file redirect to /tmp/out.txt"},
      {"ls 2>&1", "safe", ""},
      {"df -h", "safe", ""},
      {"journalctl -n 50", "safe", ""},
      {"  df -h  ", "safe", ""},
  };
  expect_cases(cases);
}

TEST(CommandRisk, InteractiveSudoNeedsTheFlagInTheLeadingOptionRun) {
  // An option value ("postgres") ends the run of options the interactive test accepts,
  // so this is judged by the later tests, not as interactive sudo.
  const CommandRisk r = classify_command_risk("sudo -u postgres psql -c 'select 1'");
  EXPECT_NE(r.reason, "Blocked: interactive sudo (-i/-s)");
}

TEST(CommandRisk, ListedWordsCountOnlyAsCommandWords) {
  for (std::string_view c : {"echo reboot", "rebooted", "ls /reboot"}) {
    // Checks the reason alone and leaves the level open. The three inputs put the word in argument
    // position, inside a longer word and after a slash.
    EXPECT_NE(classify_command_risk(c).reason, "Blocked command: reboot") << c;
  }
}

TEST(FindListedCommand, FindsTheFirstEntryInListOrderAsACommandWord) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> words;
    std::optional<std::string> found;
  };
  // List order beats text order: "kill 1; rm x" gives "rm" for {"rm", "kill"} but "kill" for
  // {"kill", "rm"}. Reordering a list can therefore change the reported reason.
  const Case cases[] = {
      {"rm -f x", {"rm"}, "rm"},
      {"ls; rm x", {"rm"}, "rm"},
      {"ls &&rm x", {"rm"}, "rm"},
      {"ls |  rm", {"rm"}, "rm"},
      {"echo rm", {"rm"}, std::nullopt},
      {"farm x", {"rm"}, std::nullopt},
      {"rm.sh", {"rm"}, std::nullopt},
      {"kill 1; rm x", {"rm", "kill"}, "rm"},
      {"kill 1; rm x", {"kill", "rm"}, "kill"},
      {"systemctl  start x", {"systemctl start"}, std::nullopt},  // exactly one blank
      {"systemctl start x", {"systemctl start"}, "systemctl start"},
      {"a.b x", {"a.b"}, "a.b"},
      {"axb x", {"a.b"}, std::nullopt},  // the entry is matched literally
      {"x", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_listed_command(c.text, c.words), c.found) << c.text;
}

TEST(CommandRisk, TextThatCannotBeCheckedIsBlocked) {
  // Neither input is valid UTF-8: 0xff never occurs in it, and 0xc3 needs a continuation byte but
  // is followed by a space. The first would otherwise be a plain ls, so the bad byte alone must
  // block it.
  for (std::string_view c : {std::string_view("ls \xff"), std::string_view("\xc3 reboot")}) {
    const CommandRisk r = classify_command_risk(c);
    EXPECT_EQ(r.level, "blocked");
    EXPECT_EQ(r.reason, "Blocked: command could not be checked");
  }
}

}  // namespace
}  // namespace halvane::safety
