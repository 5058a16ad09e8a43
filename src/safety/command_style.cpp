#include "safety/command_style.h"

#include "core/regex.h"
#include "core/text.h"
#include "core/white_space.h"

#include <array>
#include <fmt/format.h>
#include <stdexcept>

namespace halvane::safety {

namespace {

constexpr std::string_view kEmpty = "빈 명령은 허용되지 않습니다.";
constexpr std::string_view kUncheckable = "검사할 수 없는 명령은 AI 자동 실행에서 허용되지 않습니다.";
constexpr std::string_view kHeredoc = "heredoc(<<) 입력은 AI 자동 실행에서 허용되지 않습니다.";
constexpr std::string_view kArrow = "`->` 토큰은 shell redirection으로 해석될 수 있어 허용되지 않습니다.";
constexpr std::string_view kRedirect =
    "stdout/file redirection(>, >>, &>)은 AI 자동 실행에서 허용되지 않습니다. stderr 2>/dev/null만 허용됩니다.";

struct Rule {
  std::string_view pattern;
  std::string_view message;
};

// Rules 2 to 10, in order; the shell-syntax scan and the state-change table follow.
constexpr std::array<Rule, 9> kPatternRules = {{
    {R"((?i)(?:^|[;&|]\s*)(?:sudo(?:\s+-\S+)*\s+)?(?:(?:env|command)\s+(?:\S+\s+)*)?(?:/usr/bin/|/bin/)?(?:bash|sh|zsh|ksh)\s+-[a-z]*c\b)",
     "AI 자동 실행에서는 bash/sh -c 계열 shell wrapper가 허용되지 않습니다."},
    {R"((?i)(?:^|[;&|]\s*)(?:for|while|until)\s+\S+.*\bdo\b)",
     "AI 자동 실행에서는 for/while/until 루프형 복합 명령이 허용되지 않습니다."},
    {R"((?im)(?:^|[;&|]\s*)echo\s+['"]?(?:={3,}|#{2,}|-{3,}|\*{3,}))",
     "감사 이력에 남는 echo 구분자/주석성 마커 명령은 허용되지 않습니다."},
    {R"((?im)(?:^|[;&|]\s*)echo\b[^\n;&|]*->)",
     "echo ... -> ... 형태는 원격 shell에서 파일 redirection으로 해석될 수 있어 허용되지 않습니다."},
    {R"((?i)/proc/(?:\*|\$?[A-Za-z_][A-Za-z0-9_]*|\$\{[^}]+\})/fd/\*)",
     "/proc/*/fd 전체 순회는 파일 핸들 오판 및 과도한 조회 위험이 있어 허용되지 않습니다."},
    {R"((?i)\bdd\b[^\n;&|]*\bof=)", "dd of= 형태의 출력 파일 지정은 허용되지 않습니다."},
    {R"((?i)(?:^|[;&|]\s*)(?:sudo(?:\s+-\S+)*\s+)?(?:test|cat|head|tail|awk|sed|grep|egrep|fgrep|wc|ls|find|stat)\b[^\n;&|]*/(?:home/[^/\s]+|root)/(?:\.bashrc|\.bash_profile|\.profile|\.ssh/authorized_keys)\b)",
     "AI 자동 실행에서는 사용자 홈 dotfile/authorized_keys 조회가 허용되지 않습니다."},
    {R"((?i)(?:^|[;&|]\s*)(?:sudo(?:\s+-\S+)*\s+)?crontab\s+[^\n;&|]*\s-u\s+\S+)",
     "AI 자동 실행에서는 타 사용자 crontab 조회가 허용되지 않습니다."},
    {R"((?i)(?:^|[;&|]\s*)(?:sudo(?:\s+-\S+)*\s+)?(?:test|cat|head|tail|awk|sed|grep|egrep|fgrep|wc|ls|find|stat)\b[^\n;&|]*/etc/sudoers(?:\.d)?(?:/|\b))",
     "AI 자동 실행에서는 sudoers 설정 조회가 허용되지 않습니다."},
}};

constexpr std::array<Rule, 12> kStateChangeRules = {{
    {R"(\b(?:yum|dnf|apt(?:-get)?|zypper)\s+(?:install|remove|erase|update|upgrade|downgrade|dist-upgrade|autoremove)\b)",
     "패키지 설치/삭제/업데이트는 허용되지 않습니다."},
    {R"(\b(?:pip|pip3|npm|pnpm|yarn|gem|cargo)\s+install\b)", "패키지 설치는 허용되지 않습니다."},
    {R"(\brpm\s+-[iUF]|dpkg\s+-i\b)", "패키지 변경은 허용되지 않습니다."},
    {R"(\bsystemctl\s+(?:start|stop|restart|reload|enable|disable|mask|unmask)\b)", "서비스 상태 변경은 허용되지 않습니다."},
    {R"(\bservice\s+\S+\s+(?:start|stop|restart|reload)\b)", "서비스 상태 변경은 허용되지 않습니다."},
    {R"(\b(?:useradd|usermod|userdel|groupadd|groupmod|groupdel)\b)", "계정/그룹 변경은 허용되지 않습니다."},
    {R"(\b(?:chmod|chown|chgrp|setfacl|restorecon)\b)", "권한/소유권 변경은 허용되지 않습니다."},
    {R"(\b(?:rm|mv|cp|install|tee)\b)", "파일 생성/삭제/이동/덮어쓰기는 허용되지 않습니다."},
    {R"(\b(?:sed|perl|python3?|awk)\b[^\n]*\s+-i\b)", "파일 내용을 수정하는 in-place 명령은 허용되지 않습니다."},
    {R"(\b(?:mkfs|fdisk|parted|lvcreate|lvremove|pvcreate|vgcreate|mount|umount)\b)", "스토리지 구성 변경은 허용되지 않습니다."},
    {R"(\b(?:reboot|shutdown|poweroff|halt|init\s+[06])\b)", "시스템 전원 상태 변경은 허용되지 않습니다."},
    {R"(\b(?:firewall-cmd|iptables|nft)\b[^\n]*(?:-A|-I|-D|-P|--permanent|--add|--remove|flush)\b)",
     "방화벽 규칙 변경은 허용되지 않습니다."},
}};

core::Pattern must_compile(std::string_view p) {
  core::PatternOptions o;
  o.dollar_endonly = true;
  auto r = core::Pattern::compile(p, o);
  if (!r) throw std::logic_error(fmt::format("style pattern {}: {}", p, r.error()));
  return std::move(r).value();
}

template <std::size_t N>
std::array<core::Pattern, N> compile_all(const std::array<Rule, N>& rules) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<core::Pattern, N>{must_compile(rules[I].pattern)...};
  }(std::make_index_sequence<N>{});
}

struct Compiled {
  std::array<core::Pattern, kPatternRules.size()> pattern_rules = compile_all(kPatternRules);
  std::array<core::Pattern, kStateChangeRules.size()> state_change = compile_all(kStateChangeRules);
};

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> check_auto_exec_shell_syntax(std::string_view s) {
  bool escape = false;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (escape) {
      escape = false;
      continue;
    }
    if (c == '\\') {
      escape = true;
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      if (i + 1 < s.size() && s[i + 1] == '<') return std::string(kHeredoc);
    } else if (c == '>') {
      const std::string_view before = core::trim_white_space_end(s.substr(0, i));
      if (before.ends_with('-')) return std::string(kArrow);
      std::size_t d = i;
      while (d > 0 && is_ascii_digit(s[d - 1])) --d;
      if (i - d == 1 && s[d] == '2') {
        const std::string_view after = core::trim_white_space_start(s.substr(i + 1));
        if (after.starts_with("/dev/null") || after.starts_with("&1")) continue;
      }
      return std::string(kRedirect);
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_auto_exec_command_style(std::string_view command) {
  const std::string_view trimmed = core::trim_white_space(command);
  if (trimmed.empty()) return std::string(kEmpty);
  if (!core::is_valid_utf8(trimmed)) return std::string(kUncheckable);
  const Compiled& c = compiled();
  core::Match m;
  for (std::size_t i = 0; i < kPatternRules.size(); ++i) {
    switch (c.pattern_rules[i].search(trimmed, m)) {
      case core::MatchStatus::Matched: return std::string(kPatternRules[i].message);
      case core::MatchStatus::LimitHit: return std::string(kUncheckable);
      case core::MatchStatus::NoMatch: break;
    }
  }
  if (auto msg = check_auto_exec_shell_syntax(trimmed)) return msg;
  const std::string lower = core::unicode_lower(trimmed);
  for (std::size_t i = 0; i < kStateChangeRules.size(); ++i) {
    for (std::string_view form : {std::string_view(lower), trimmed}) {
      switch (c.state_change[i].search(form, m)) {
        case core::MatchStatus::Matched: return std::string(kStateChangeRules[i].message);
        case core::MatchStatus::LimitHit: return std::string(kUncheckable);
        case core::MatchStatus::NoMatch: break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace halvane::safety
