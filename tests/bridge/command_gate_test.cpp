// The command gate of the bridge's exec routes and the shortening of output for agents.

#include "bridge/command_gate.h"
#include "bridge/file_routes.h"
#include "safety/server_file_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace halvane::bridge {
namespace {

std::string gate_text(std::string_view command) {
  auto r = check_bridge_command(command);
  if (auto* refusal = std::get_if<GateRefusal>(&r)) return std::to_string(refusal->status) + " " + refusal->message;
  const auto& risk = std::get<safety::CommandRisk>(r);
  return risk.level + (risk.reason.empty() ? "" : ": " + risk.reason);
}

TEST(BridgeCommandGate, RefusalsComeWithTheirStatusAndText) {
  struct Case {
    const char* command;
    const char* expected;
  } cases[] = {
      {"  ", "400 Command is empty"},
      {"bash -c 'ls'", "403 AI 자동 실행에서는 bash/sh -c 계열 shell wrapper가 허용되지 않습니다."},
      {"env FOO=1 /bin/bash -lc x", "403 AI 자동 실행에서는 bash/sh -c 계열 shell wrapper가 허용되지 않습니다."},
      {"cat /etc/sudoers.d/app", "403 AI 자동 실행에서는 sudoers 설정 조회가 허용되지 않습니다."},
      {"sudo yum install vim", "403 패키지 설치/삭제/업데이트는 허용되지 않습니다."},
      {"SystemCtl Restart nginx", "403 서비스 상태 변경은 허용되지 않습니다."},
      {"rpm -Uvh pkg.rpm", "403 패키지 변경은 허용되지 않습니다."},
      {"iptables -A INPUT -j DROP", "403 방화벽 규칙 변경은 허용되지 않습니다."},
      // Redirection is refused here too, not only by the diagnostics.
      {"ls > /srv/out.txt", nullptr},
  };
  for (const auto& c : cases) {
    const std::string got = gate_text(c.command);
    if (c.expected) {
      EXPECT_EQ(got, c.expected) << c.command;
    } else {
      EXPECT_EQ(got.rfind("403 ", 0), 0u) << c.command << " -> " << got;
    }
  }
  // What the checks cannot read byte for byte is refused, also where trimming would
  // have hidden it: a trailing CR, NUL or vertical tab is still sent.
  for (std::string_view command : {std::string_view("uptime\0", 7), std::string_view("uptime\r"),
                                   std::string_view("uptime\v"), std::string_view("uptime\r\n"),
                                   std::string_view("ls \xe2\x88\x92la")})
    EXPECT_EQ(gate_text(command), "403 Blocked: command could not be checked") << command;
  // A "blocked" rating answers with its own reason.
  const std::string blocked = gate_text("shutdown -h now");
  EXPECT_EQ(blocked.rfind("403 ", 0), 0u) << blocked;
  EXPECT_NE(blocked, "403 Unsafe command");
}

TEST(BridgeCommandGate, OnlyCommandsThatProvablyOnlyReadRunWithoutTheOperator) {
  EXPECT_EQ(gate_text(" uptime "), "safe");
  // Passes the style rules; the risk classifier still wants the operator for iptables.
  EXPECT_EQ(gate_text("iptables -L -n").rfind("confirm", 0), 0u);
  EXPECT_EQ(gate_text("ls -la /srv | head -5"), "safe");
  // Rated "safe" by the risk classifier, but not read-only, or reading a secret: the
  // operator is asked, with no reason of the gate's own.
  for (const char* command : {"seq 1 3", "cat /home/ops/.pgpass", "grep root /etc/shadow"})
    EXPECT_EQ(gate_text(command), "confirm") << command;
  // A "confirm" rating keeps its reason.
  const std::string touch = gate_text("touch /srv/flag");
  EXPECT_EQ(touch.rfind("confirm: ", 0), 0u) << touch;
}

TEST(BridgeOutputTrim, LinesAndCharactersAreCutAroundANote) {
  auto lines = [](int n, const std::string& end = "\n") {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + end;
    return s;
  };
  EXPECT_EQ(trim_output_for_agent(""), "");
  // 12 lines and exactly 900 characters come back byte for byte.
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += std::string(74, 'x') + (i < 11 ? "\n" : "");
  twelve += std::string(900 - twelve.size(), 'y');
  ASSERT_EQ(twelve.size(), 900u);
  EXPECT_EQ(trim_output_for_agent(twelve), twelve);
  EXPECT_EQ(trim_output_for_agent(lines(13)),
            "l1\nl2\nl3\nl4\nl5\nl6\n... [1 lines omitted for brevity] ...\nl8\nl9\nl10\nl11\nl12\nl13\n"
            "[bridge note] Output trimmed for agent context (original: 13 lines, 43 chars).");
  const std::string long_line(901, 'a');
  EXPECT_EQ(trim_output_for_agent(long_line),
            std::string(852, 'a') + "\n... [truncated 49 chars] ...\n"
                                    "[bridge note] Output trimmed for agent context (original: 1 lines, 901 chars).");
  // CR LF: plain line feeds once shortened, kept when nothing is cut.
  const std::string crlf = trim_output_for_agent(lines(20, "\r\n"));
  EXPECT_EQ(crlf.find('\r'), std::string::npos);
  EXPECT_EQ(trim_output_for_agent(lines(3, "\r\n")), lines(3, "\r\n"));
  // Characters, not bytes.
  std::string korean;
  for (int i = 0; i < 900; ++i) korean += "한";
  EXPECT_EQ(trim_output_for_agent(korean), korean);
}

TEST(BridgeSurveyMasking, AssignmentsEndAsKeyEqualsRedacted) {
  EXPECT_EQ(mask_survey_output("app --password=hunter2 --x\nTOKEN: abc\n"), "app --password=[REDACTED] --x\nTOKEN=[REDACTED]\n");
  EXPECT_EQ(mask_survey_output("curl -H 'Authorization: Bearer abc.def'"),
            mask_survey_output(mask_survey_output("curl -H 'Authorization: Bearer abc.def'")));
}

TEST(BridgeSecretPaths, SearchesLeaveSecretFilesOut) {
  struct Case {
    const char* path;
    bool secret;
  } cases[] = {
      {"/home/ops/.ssh/id_work", true}, {"/home/ops/.SSH", true},        {"/srv/tls/server.PEM", true},
      {"/etc//shadow", true},           {"/etc/./gshadow-", true},        {"/srv/a/../b", true},
      {"/srv/app/conf.yml", false},     {"/home/ops/sshd_notes", false},  {"/srv/keys.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safety::names_secret_file(c.path), c.secret) << c.path;
  auto base = safety::build_grep_command("  /home/ops/.ssh ", "x", std::nullopt, std::nullopt, 10, std::nullopt,
                                         std::nullopt, true);
  ASSERT_FALSE(base.ok());
  EXPECT_EQ(base.error(), "Path is not allowed for recursive inspection: /home/ops/.ssh");
  auto glob = safety::build_glob_command("/srv/tls.pem.d", "*", std::nullopt, 10, true);
  ASSERT_FALSE(glob.ok());
  // The terminal's own search (the operator's) keeps its reach.
  EXPECT_TRUE(safety::build_glob_command("/srv/tls.pem.d", "*", std::nullopt, 10).ok());
}

}  // namespace
}  // namespace halvane::bridge
