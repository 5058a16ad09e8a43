/*
 * Pins which refusal text, if any, the auto-run style check answers for a command line. Tables
 * pair a command with a whole message, and loops send it through check_auto_exec_command_style, or
 * through check_auto_exec_shell_syntax where the redirection scan is tested alone. shown() turns
 * the optional answer into a string, so refused and accepted rows share one comparison.
 */
#include "safety/command_style.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace halvane::safety {
namespace {

constexpr std::string_view kEmpty = "빈 명령은 허용되지 않습니다.";
constexpr std::string_view kWrapper = "AI 자동 실행에서는 bash/sh -c 계열 shell wrapper가 허용되지 않습니다.";
constexpr std::string_view kLoop = "AI 자동 실행에서는 for/while/until 루프형 복합 명령이 허용되지 않습니다.";
constexpr std::string_view kBanner = "감사 이력에 남는 echo 구분자/주석성 마커 명령은 허용되지 않습니다.";
// The arrow has two messages: `echo a -> b` expects this one, while the same arrow after another
// command, as in `ls -> b`, expects kArrow.
constexpr std::string_view kEchoArrow =
    "echo ... -> ... 형태는 원격 shell에서 파일 redirection으로 해석될 수 있어 허용되지 않습니다.";
constexpr std::string_view kFdScan =
    "/proc/*/fd 전체 순회는 파일 핸들 오판 및 과도한 조회 위험이 있어 허용되지 않습니다.";
constexpr std::string_view kDd = "dd of= 형태의 출력 파일 지정은 허용되지 않습니다.";
constexpr std::string_view kHomeFile = "AI 자동 실행에서는 사용자 홈 dotfile/authorized_keys 조회가 허용되지 않습니다.";
constexpr std::string_view kCrontab = "AI 자동 실행에서는 타 사용자 crontab 조회가 허용되지 않습니다.";
constexpr std::string_view kSudoers = "AI 자동 실행에서는 sudoers 설정 조회가 허용되지 않습니다.";
constexpr std::string_view kHeredoc = "heredoc(<<) 입력은 AI 자동 실행에서 허용되지 않습니다.";
constexpr std::string_view kArrow = "`->` 토큰은 shell redirection으로 해석될 수 있어 허용되지 않습니다.";
constexpr std::string_view kRedirect =
    "stdout/file redirection(>, >>, &>)은 AI 자동 실행에서 허용되지 않습니다. stderr 2>/dev/null만 허용됩니다.";
// Which package message applies depends on the tool: apt-get install expects kPackages, pip3
// install kInstall, and rpm -Uvh or dpkg -i kPackageChange.
constexpr std::string_view kPackages = "패키지 설치/삭제/업데이트는 허용되지 않습니다.";
constexpr std::string_view kInstall = "패키지 설치는 허용되지 않습니다.";
constexpr std::string_view kPackageChange = "패키지 변경은 허용되지 않습니다.";
constexpr std::string_view kService = "서비스 상태 변경은 허용되지 않습니다.";
constexpr std::string_view kAccounts = "계정/그룹 변경은 허용되지 않습니다.";
constexpr std::string_view kPermissions = "권한/소유권 변경은 허용되지 않습니다.";
constexpr std::string_view kFiles = "파일 생성/삭제/이동/덮어쓰기는 허용되지 않습니다.";
constexpr std::string_view kInPlace = "파일 내용을 수정하는 in-place 명령은 허용되지 않습니다.";
constexpr std::string_view kStorage = "스토리지 구성 변경은 허용되지 않습니다.";
constexpr std::string_view kPower = "시스템 전원 상태 변경은 허용되지 않습니다.";
constexpr std::string_view kFirewall = "방화벽 규칙 변경은 허용되지 않습니다.";
constexpr std::string_view kCannotCheck = "검사할 수 없는 명령은 AI 자동 실행에서 허용되지 않습니다.";
constexpr std::string_view kPasses = "";  // no message

// Rows are views into string literals and own nothing. A view built from a plain literal ends at
// its first NUL, so a command holding one cannot be written here.
struct StyleCase {
  std::string_view command;
  std::string_view message;  // kPasses: the command may run
};

std::string shown(const std::optional<std::string>& m) { return m ? *m : std::string(); }

TEST(CommandStyle, AnswersTheFirstRefusingRulesMessage) {
  // Messages are compared whole, so the rows also fix which rule wins: `echo a -> b` holds a `>`
  // too, yet expects kEchoArrow, not kRedirect. Descriptor numbers are read in full: `2>/dev/null`
  // passes, but `12>/dev/null` is refused although its last digit is 2. A `$pid` under /proc
  // counts like a `*`, since its value is unknown, while `/proc/1/fd/` names one process. Letter
  // case makes no difference to `BASH -C` or `SYSTEMCTL Restart`.
  const StyleCase cases[] = {
      {"   ", kEmpty},
      {"", kEmpty},
      {"bash -c 'ls'", kWrapper},
      {"sudo -E /bin/sh -c id", kWrapper},
      {"env FOO=1 bash -lc 'x'", kWrapper},
      {"ls; zsh -c x", kWrapper},
      {"BASH -C ls", kWrapper},
      {"bash script.sh", kPasses},
      {"for f in *.log; do wc -l $f; done", kLoop},
      {"echo '=== disk ==='", kBanner},
      {"echo ## step", kBanner},
      {"echo hello", kPasses},
      {"echo a -> b", kEchoArrow},
      {"ls -> b", kArrow},
      {"ls - > b", kArrow},
      {"ls -l /proc/*/fd/*", kFdScan},
      {"ls /proc/$pid/fd/*", kFdScan},
      {"ls /proc/${pid}/fd/*", kFdScan},
      {"ls /proc/1/fd/", kPasses},
      {"dd if=/dev/sda of=/tmp/x bs=1M", kDd},
      {"cat /home/app/.ssh/authorized_keys", kHomeFile},
      {"sudo grep x /root/.bashrc", kHomeFile},
      {"crontab -l -u www", kCrontab},
      {"crontab -l", kPasses},
      {"sudo cat /etc/sudoers.d/app", kSudoers},
      {"cat /etc/sudoers", kSudoers},
      {"cat a 2>/dev/null", kPasses},
      {"cat a 2> /dev/null", kPasses},
      {"cmd 2>&1", kPasses},
      {"cat a > b", kRedirect},
      {"cat a >> b", kRedirect},
      {"cmd &> x", kRedirect},
      {"cmd 1>&2", kRedirect},
      {"cmd 2>>/dev/null", kRedirect},
      {"cmd 2>/tmp/err", kRedirect},
      {"cmd 12>/dev/null", kRedirect},
      {"echo 'a > b'", kPasses},
      {"cat <<EOF", kHeredoc},
      {"cat <<<x", kHeredoc},
      {"sort < in.txt", kPasses},
      {"apt-get install -y nginx", kPackages},
      {"pip3 install x", kInstall},
      {"rpm -Uvh p.rpm", kPackageChange},
      {"dpkg -i p.deb", kPackageChange},
      {"SYSTEMCTL Restart nginx", kService},
      {"service nginx reload", kService},
      {"usermod -aG x y", kAccounts},
      {"chmod 600 f", kPermissions},
      {"grep -r install /etc", kFiles},
      {"ls /tmp/rm", kFiles},
      {"perl -p -i x f", kInPlace},
      {"mount", kStorage},
      {"init 6", kPower},
      {"iptables -A INPUT -j ACCEPT", kFirewall},
      {"firewall-cmd --permanent --add-port=80/tcp", kFirewall},
      {"iptables -L -n", kPasses},
      {"df -h", kPasses},
      {"systemctl status nginx", kPasses},
      {"journalctl -u nginx -n 50", kPasses},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(check_auto_exec_command_style(c.command)), c.message) << "command: " << c.command;
  }
}

TEST(CommandStyle, ShellSyntaxScanSkipsQuotedAndEscapedText) {
  // Run alone, this scan lets an unclosed quote pass; the full check refuses `echo 'open` with
  // kCannotCheck in the next test. A `>` counts even with no target after it, as in `x >`.
  const StyleCase cases[] = {
      {"echo \"a > b\"", kPasses},
      {"echo a \\> b", kPasses},
      {"echo \"a \\\" > b\"", kPasses},  // the escaped quote does not close the quotes
      {"echo 'open > b", kPasses},       // a quote still open at the end passes
      {"a <b", kPasses},
      {"x >", kRedirect},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(check_auto_exec_shell_syntax(c.command)), c.message) << "command: " << c.command;
  }
}

// The rules read every command bash would run: after a newline, inside subshells and
// substitutions, behind wrappers and quoting. Each of these must be refused.
TEST(CommandStyle, RefusesWhatTheTextHidesFromItsRules) {
  // `r\m` and `'reboot'` are plain rm and reboot once the shell drops the quoting, so they expect
  // those words' messages. Double quotes do not stop `$(...)`, hence kRedirect for the `>` inside
  // the substitution. `$CMD` names its program only at run time, and `test -v` makes bash evaluate
  // the array subscript it is given, even one passed in single quotes, so both expect
  // kCannotCheck.
  const StyleCase cases[] = {
      {"ls\nbash -c id", kWrapper},
      {"ls\ncat /root/.bashrc", kHomeFile},
      {"ls\ncrontab -l -u root", kCrontab},
      {"ls\nsudo cat /etc/sudoers", kSudoers},
      {"(bash -c id)", kWrapper},
      {"echo $(sh -c id)", kWrapper},
      {"timeout 5 bash -c id", kWrapper},
      {"nohup cat /root/.bashrc", kHomeFile},
      {"for i in 1 2\ndo echo $i; done", kLoop},
      {"echo 'a\\' > /tmp/x", kRedirect},  // the backslash does not escape the closing quote
      {"ls 2>/dev/nullx", kRedirect},
      {"ls 2>/dev/null.log", kRedirect},
      {"ls 2>&1x", kRedirect},
      {"echo \"$(cat a > /tmp/y)\"", kRedirect},
      {"r\\m -rf /tmp/x", kFiles},
      {"'reboot'", kPower},
      {"$CMD x", kCannotCheck},
      {"echo 'open", kCannotCheck},
      {"test -v 'a[$(touch x)]'", kCannotCheck},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(check_auto_exec_command_style(c.command)), c.message) << "command: " << c.command;
  }
}

TEST(CommandStyle, AllowedStderrRedirectsEndTheirWord) {
  // The target has to end at a blank, `;`, `|` or the end of the text. Without that rule
  // `2>/dev/nullx` would match by its prefix and write an ordinary file.
  for (std::string_view c : {"ls 2>/dev/null", "ls 2>/dev/null;", "ls 2>/dev/null|wc -l", "ls 2>/dev/null ",
                             "ls 2>&1 | wc -l", "ls 2>&1"}) {
    EXPECT_EQ(check_auto_exec_shell_syntax(c), std::nullopt) << c;
  }
}

TEST(CommandStyle, TextThatCannotBeCheckedIsRefused) {
  // The byte 0xff occurs in no valid UTF-8 text. The message is spelled out here as well as in
  // kCannotCheck, so a new wording has to reach both places.
  EXPECT_EQ(shown(check_auto_exec_command_style("ls \xff")), "검사할 수 없는 명령은 AI 자동 실행에서 허용되지 않습니다.");
}

}  // namespace
}  // namespace halvane::safety
