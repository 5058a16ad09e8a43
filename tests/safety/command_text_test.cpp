// Bytes the checks would read differently from the server: every check refuses a command
// holding one, and the plain text around them (tabs, line feeds, other scripts' letters)
// still passes.

#include "safety/command_risk.h"
#include "safety/command_style.h"
#include "safety/command_text.h"
#include "safety/known_secrets.h"
#include "safety/read_only.h"
#include "safety/safety_check.h"
#include "safety/shell_lexer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace halvane::safety {
namespace {

using namespace std::string_literals;

// Each would be judged read-only and harmless by a reader that kept the odd bytes as
// letters of a word: what runs is something else (the exec call stops at the NUL, a
// terminal acts on the escape, the operator reads the dash as a dash).
const std::vector<std::string> kHostile = {
    "find /srv/x -name canary -delete\0"s,
    "find /srv/x -name canary -delete\0 -print"s,
    "cat /var/log/syslog\0; rm -rf /srv/x"s,
    "\0rm -rf /srv/x"s,
    "cat /var/log/syslog\r",
    "cat /var/log/syslog\rrm -rf /srv/x",
    "ls /srv/x\v",
    "ls /srv/x\f",
    "ls /srv/x\x01",
    "tail /var/log/messages\x1b[2K\x1b[1A",
    "ls /srv/x\x7f",
    "ls /srv/x\xc2\x85",                    // NEL, a C1 line break
    "ls /srv/x\xc2\x9b" "2K",               // CSI
    "ls /srv/x\xff",                        // not UTF-8
    "ls /srv/\xc0\xafx",                    // overlong "/"
    "ls /srv/x\xed\xa0\x80",                // a surrogate
    "ls /srv/x\xe2\x80",                    // cut short
    "ls \xe2\x80\x90la /srv/x",             // U+2010 hyphen
    "ls \xe2\x80\x93la /srv/x",             // U+2013 en dash
    "ls \xe2\x80\x95la /srv/x",             // U+2015 horizontal bar
    "ls \xe2\x88\x92la /srv/x",             // U+2212 minus
    "ls \xef\xbc\x8dla /srv/x",             // U+FF0D fullwidth hyphen-minus
    "cat /etc/hostname \xef\xbc\x9b id",    // U+FF1B fullwidth semicolon
    "cat /etc/hostname \xcd\xbe id",        // U+037E Greek question mark
    "ls /srv/x \xef\xbd\x9c head",          // U+FF5C fullwidth vertical bar
    "ls /srv/x \xef\xbc\x9e /srv/y",        // U+FF1E fullwidth greater-than
    "sort \xef\xbc\x9c /srv/x",             // U+FF1C fullwidth less-than
    "ls /srv/x \xef\xbc\x86",               // U+FF06 fullwidth ampersand
    "ls /srv/x \xef\xb9\x94 id",            // U+FE54 small semicolon
    "cat \xe2\x80\x98/etc/hostname\xe2\x80\x99", // quotation marks
    "ls\xc2\xa0-la",                        // no-break space
    "ls -la\xe2\x80\x8b /srv/x",            // zero-width space
    "ls /srv/\xe2\x80\xae" "x",                // right-to-left override
    "\xef\xbb\xbfls /srv/x",                // byte order mark
    "ls\xe3\x80\x80/srv/x",                 // ideographic space
    "ls /srv/x\xe2\x80\xa8id",              // line separator
    "ls /srv/\xe2\x88\x95x",                // division slash
    "ls /srv/\xee\x80\x80x",                // private use
    // ANSI-C quoting: bash ends the text at a decoded NUL, and writes \u beyond ASCII in
    // the server's locale.
    "find /srv/x -name canary $'-delete\\0'",
    "find /srv/x -name canary $'-delete\\x00'",
    "find /srv/x -name canary $'-delete\\c@'",
    "find /srv/x -name canary $'-delete\\u0000'",
    "find /srv/x -name canary $'\\u2212delete'",
};

std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

TEST(CommandText, EveryCheckRefusesWhatItCannotReadByteForByte) {
  for (const auto& command : kHostile) {
    SCOPED_TRACE(shown(command));
    EXPECT_FALSE(lex_shell_line(command).ok);
    const CommandRisk risk = classify_command_risk(command);
    EXPECT_EQ(risk.level, kRiskBlocked);
    EXPECT_FALSE(is_read_only_command(command));
    EXPECT_TRUE(reads_known_secret(command));
    EXPECT_EQ(check_auto_exec_command_style(command), std::string(kCannotCheckStyleMessage));
    const CommandSafetyReport report = assess_command_safety(command);
    EXPECT_EQ(report.level, kRiskBlocked);
    EXPECT_FALSE(report.read_only);
  }
}

TEST(CommandText, NamesWhatItRefuses) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"ls\0"s, "NUL byte"},
      {"ls\r", "control character"},
      {"ls \x1b", "control character"},
      {"ls \x7f", "control character"},
      {"ls \xff", "not UTF-8"},
      {"ls \xe2\x88\x92la", "look-alike, invisible or control character"},
      {"ls \xc2\x85", "look-alike, invisible or control character"},
  };
  for (const auto& [command, why] : cases) EXPECT_EQ(unreadable_command_text(command), why) << shown(command);
}

// The refusal is about bytes, not about languages: other scripts, tabs and line feeds
// are read as the shell reads them.
TEST(CommandText, PassesPlainText) {
  const std::string plain[] = {
      "ls -la /var/log",
      "grep -c '오류' /var/log/app.log",
      "grep -i 'échec' /var/log/app.log",
      "grep '错误\t' /var/log/app.log",
      "uptime\nwho",
      "ls /srv/x\t2>/dev/null",
  };
  for (const auto& command : plain) {
    EXPECT_EQ(unreadable_command_text(command), std::nullopt) << command;
    EXPECT_TRUE(lex_shell_line(command).ok) << command;
  }
  EXPECT_TRUE(is_read_only_command("grep -c '오류' /var/log/app.log"));
  EXPECT_EQ(classify_command_risk("grep -c '오류' /var/log/app.log").level, kRiskSafe);
  EXPECT_FALSE(reads_known_secret("grep -c '오류' /var/log/app.log"));
  // A look-alike is refused inside quotes too: the operator reads it the same way.
  EXPECT_NE(unreadable_command_text("grep -c '\xe2\x80\x93' /var/log/app.log"), std::nullopt);
  // Decoded ANSI-C text that bash passes as written stays readable.
  EXPECT_TRUE(lex_shell_line("printf $'a\\tb\\x41\\u0041\\n'").ok);
}

}  // namespace
}  // namespace halvane::safety
