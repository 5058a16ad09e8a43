/*
 * Puts one command line through a fixed series of checks and returns the message of the first that
 * refuses it, or nothing. The trimmed line is split by the lexer into simple commands, and the
 * text of each, as typed and with leading wrappers passed over, is searched beside the whole line.
 * The pattern rules come first, then the character scan for redirections, the redirections the
 * lexer found, and the state-change table. What the lexer could not settle is refused last, so a
 * more specific message wins. The compiled patterns are the one shared state.
 */
#include "safety/command_style.h"

#include "core/regex.h"
#include "core/text.h"
#include "core/white_space.h"
#include "safety/command_text.h"
#include "safety/shell_lexer.h"

#include <array>
#include <span>
#include <vector>
#include <fmt/format.h>
#include <stdexcept>

namespace halvane::safety {

namespace {

constexpr std::string_view kEmpty = "빈 명령은 허용되지 않습니다.";
constexpr std::string_view kUncheckable = kCannotCheckStyleMessage;
constexpr std::string_view kHeredoc = "heredoc(<<) 입력은 AI 자동 실행에서 허용되지 않습니다.";
constexpr std::string_view kArrow = "`->` 토큰은 shell redirection으로 해석될 수 있어 허용되지 않습니다.";
constexpr std::string_view kRedirect =
    "stdout/file redirection(>, >>, &>)은 AI 자동 실행에서 허용되지 않습니다. stderr 2>/dev/null만 허용됩니다.";

// Position in a table matters twice: the first rule that hits supplies the message, and the
// compiled arrays are matched to their rules by index.
struct Rule {
  std::string_view pattern;
  std::string_view message;
  // When set, the rule holds only where this also matches after the pattern's match.
  std::string_view then = {};
};

// Rules 2 to 10, in order; the shell-syntax scan and the state-change table follow.
constexpr std::array<Rule, 9> kPatternRules = {{
    {R"((?i)(?:^|[;&|\n\r]\s*)(?:sudo(?:\s+-\S+)*\s+)?(?:(?:env|command)\s+(?:\S+\s+)*)?(?:/usr/bin/|/bin/)?(?:bash|sh|zsh|ksh)\s+-[a-z]*c\b)",
     "AI 자동 실행에서는 bash/sh -c 계열 shell wrapper가 허용되지 않습니다."},
    // "(?:for|while|until)\s+\S+.*\bdo\b", where ".*" also crosses line breaks, read
    // as two searches: a loop head, then "do" anywhere after it. The leftmost head leaves
    // the most room for "do", so one search of each suffices, and neither backtracks
    // over the rest of the line for every head.
    {R"((?i)(?:^|[;&|\n\r]\s*)(?:for|while|until)\s+\S)",
     "AI 자동 실행에서는 for/while/until 루프형 복합 명령이 허용되지 않습니다.", R"((?i)\bdo\b)"},
    {R"((?im)(?:^|[;&|\n\r]\s*)echo\s+['"]?(?:={3,}|#{2,}|-{3,}|\*{3,}))",
     "감사 이력에 남는 echo 구분자/주석성 마커 명령은 허용되지 않습니다."},
    {R"((?im)(?:^|[;&|\n\r]\s*)echo\b[^\n;&|]*->)",
     "echo ... -> ... 형태는 원격 shell에서 파일 redirection으로 해석될 수 있어 허용되지 않습니다."},
    {R"((?i)/proc/(?:\*|\$?[A-Za-z_][A-Za-z0-9_]*|\$\{[^}]+\})/fd/\*)",
     "/proc/*/fd 전체 순회는 파일 핸들 오판 및 과도한 조회 위험이 있어 허용되지 않습니다."},
    {R"((?i)\bdd\b[^\n;&|]*\bof=)", "dd of= 형태의 출력 파일 지정은 허용되지 않습니다."},
    {R"((?i)(?:^|[;&|\n\r]\s*)(?:sudo(?:\s+-\S+)*\s+)?(?:test|cat|head|tail|awk|sed|grep|egrep|fgrep|wc|ls|find|stat)\b[^\n;&|]*/(?:home/[^/\s]+|root)/(?:\.bashrc|\.bash_profile|\.profile|\.ssh/authorized_keys)\b)",
     "AI 자동 실행에서는 사용자 홈 dotfile/authorized_keys 조회가 허용되지 않습니다."},
    {R"((?i)(?:^|[;&|\n\r]\s*)(?:sudo(?:\s+-\S+)*\s+)?crontab\s+[^\n;&|]*\s-u\s+\S+)",
     "AI 자동 실행에서는 타 사용자 crontab 조회가 허용되지 않습니다."},
    {R"((?i)(?:^|[;&|\n\r]\s*)(?:sudo(?:\s+-\S+)*\s+)?(?:test|cat|head|tail|awk|sed|grep|egrep|fgrep|wc|ls|find|stat)\b[^\n;&|]*/etc/sudoers(?:\.d)?(?:/|\b))",
     "AI 자동 실행에서는 sudoers 설정 조회가 허용되지 않습니다."},
}};

// These patterns carry no (?i), so the caller searches them in a lowered copy and in the original
// text. Words count wherever they stand, not just at a command's start: "ls cp" is refused because
// of "cp".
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

// A pattern that does not compile is a programming error, so it throws rather than leaving a rule
// out. The exception surfaces at the first check that needs the tables.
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

// The arrays run parallel to the rule tables. An entry of then_rules is empty where the rule has
// no second condition.
struct Compiled {
  std::array<core::Pattern, kPatternRules.size()> pattern_rules = compile_all(kPatternRules);
  std::array<std::optional<core::Pattern>, kPatternRules.size()> then_rules = [] {
    std::array<std::optional<core::Pattern>, kPatternRules.size()> out;
    for (std::size_t i = 0; i < kPatternRules.size(); ++i)
      if (!kPatternRules[i].then.empty()) out[i] = must_compile(kPatternRules[i].then);
    return out;
  }();
  std::array<core::Pattern, kStateChangeRules.size()> state_change = compile_all(kStateChangeRules);
};

// Initialization of a local static is thread-safe. If a pattern throws, the object stays unbuilt
// and the next call tries again.
const Compiled& compiled() {
  static const Compiled c;
  return c;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True when `rest` begins with the end of a word: nothing, white space or a separator.
bool ends_word(std::string_view rest) {
  if (rest.empty()) return true;
  const char c = rest.front();
  // The listed ASCII characters are tested first; the trim comparison then catches other leading
  // white space that core::trim_white_space_start removes. After "2>&1", a rest of ";ls" ends the
  // word, while the rest "2" of "2>&12" does not.
  return std::string_view(" \t\n\r\v\f;&|()").find(c) != std::string_view::npos ||
         core::trim_white_space_start(rest).size() != rest.size();
}

}  // namespace

// One pass that carries escape and quote state, so that only unquoted, unescaped "<" and ">"
// count: "grep '>' f" passes, "ls > f" does not. A single "<" passes too, since it only reads.
std::optional<std::string> check_auto_exec_shell_syntax(std::string_view s) {
  bool escape = false;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The byte after a backslash is skipped whatever it is, so \> is no redirection and \" does
    // not close a double quote.
    if (escape) {
      escape = false;
      continue;
    }
    if (c == '\\' && quote != '\'') {  // inside single quotes a backslash is an ordinary character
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
      // "<<" also covers "<<-" and "<<<", which begin with the same two characters.
      if (i + 1 < s.size() && s[i + 1] == '<') return std::string(kHeredoc);
    } else if (c == '>') {
      // This must come before the descriptor test to give the arrow its own message. White space
      // is trimmed first, so "a - > b" counts as an arrow as well as "a -> b".
      const std::string_view before = core::trim_white_space_end(s.substr(0, i));
      if (before.ends_with('-')) return std::string(kArrow);
      // Walks back over the whole digit run before ">", so "12>/dev/null" is read as descriptor 12
      // (i - d is 2) and refused, not taken for descriptor 2.
      std::size_t d = i;
      while (d > 0 && is_ascii_digit(s[d - 1])) --d;
      bool passed = false;
      if (i - d == 1 && s[d] == '2') {
        // White space may stand before the target, so "2> /dev/null" passes. "2>>/dev/null" does
        // not: what follows the first ">" starts with another ">", which matches neither target.
        const std::string_view after = core::trim_white_space_start(s.substr(i + 1));
        for (std::string_view allowed : {std::string_view("/dev/null"), std::string_view("&1")}) {
          // "2>/dev/nullx" writes the file "/dev/nullx": the target must end there.
          if (after.starts_with(allowed) && ends_word(after.substr(allowed.size()))) {
            passed = true;
            break;
          }
        }
        if (passed) continue;
      }
      return std::string(kRedirect);
    }
  }
  return std::nullopt;
}

namespace {

using Words = std::span<const ShellWord>;

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto x : set)
    if (w == x) return true;
  return false;
}

// A shell name before "=" has letters, digits and underscores and no leading digit: "A_1=x"
// qualifies; "=x", "1A=x" and "a-b=x" do not.
bool is_assignment_word(std::string_view w) {
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0 || is_ascii_digit(w[0])) return false;
  for (char c : w.substr(0, eq))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_')) return false;
  return true;
}

// The words from the command that actually runs on: wrappers that run the rest of
// their words ("nohup", "timeout 5", "xargs -0", "sudo -u app") are passed over, so the
// rules that look at a command's start see it.
std::size_t command_start(Words ws) {
  // For "sudo -u app env A=1 nohup yum install x", sudo and its option move i to 3, env to 4, the
  // assignment to 5 and nohup to 6, where "yum" ends the walk.
  std::size_t i = 0;
  while (i < ws.size()) {
    const std::string name = core::unicode_lower(command_basename(ws[i].value));
    // Steps over the wrapper's name and its options. Only an exact match with with_value takes the
    // next word too: "-u app" is two words, "-uapp" one. "--" is consumed and ends the options; a
    // lone "-" is not an option.
    const auto skip_options = [&](std::initializer_list<std::string_view> with_value) {
      ++i;
      while (i < ws.size() && ws[i].value.size() > 1 && ws[i].value[0] == '-') {
        const std::string& o = ws[i].value;
        ++i;
        if (o == "--") break;
        if (one_of(o, with_value) && i < ws.size()) ++i;
      }
    };
    if (name == "sudo" || name == "doas") {
      skip_options({"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-T", "-U", "-R", "--user", "--group"});
    } else if (name == "env") {
      skip_options({"-u", "-C", "--unset", "--chdir"});
    } else if (one_of(name, {"nohup", "setsid", "command", "builtin", "exec", "time", "busybox"})) {
      skip_options({"-a", "-o", "-f"});
    } else if (name == "nice" || name == "ionice" || name == "stdbuf") {
      skip_options({"-n", "-c", "-i", "-o", "-e", "--adjustment"});
    } else if (name == "timeout") {
      skip_options({"-s", "-k", "--signal", "--kill-after"});
      // In "timeout -k 3 5 rm x" the options take "-k 3", this takes "5", and the walk goes on at
      // "rm".
      if (i < ws.size()) ++i;  // the duration
    } else if (name == "xargs") {
      skip_options({"-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file", "--delimiter", "--max-lines",
                    "--max-args", "--max-procs", "--max-chars"});
    } else if (i > 0 && is_assignment_word(ws[i].value)) {
      // Assignments are skipped only once a wrapper has been passed; as the very first word, one
      // stops the walk at 0.
      ++i;
    } else {
      break;
    }
  }
  // Equals ws.size() when the words are nothing but wrappers and options, as in "sudo -v", so
  // callers must check before indexing.
  return i;
}

std::string joined(Words ws) {
  std::string out;
  for (const auto& w : ws) {
    if (!out.empty()) out += ' ';
    out += w.value;
  }
  return out;
}

// Reads the raw text without regard to quoting, so a substitution in single quotes counts as well.
// "$((" is caught by "$("; a plain "$HOME" is not a substitution.
bool hides_substitution(Words ws) {
  for (const auto& w : ws)
    if (w.raw.find("$(") != std::string::npos || w.raw.find('`') != std::string::npos ||
        w.raw.find("$[") != std::string::npos)
      return true;
  return false;
}

// Redirections the character scan cannot see, such as those inside a quoted command
// substitution, and every here-document or here-string.
std::optional<std::string_view> redirect_problem(const SimpleCommand& c) {
  for (const auto& r : c.redirects) {
    switch (r.op) {
      case RedirectOp::kIn:
      case RedirectOp::kDupIn: break;
      case RedirectOp::kHeredoc:
      case RedirectOp::kHeredocStrip:
      case RedirectOp::kHereString: return kHeredoc;
      case RedirectOp::kOut:
        // The break leaves only the switch, so later redirections are still checked. A target that
        // is not static is refused, because its final name is not known here.
        if (r.fd == 2 && r.target.is_static() && r.target.value == "/dev/null") break;
        return kRedirect;
      case RedirectOp::kDupOut:
        if (r.fd == 2 && r.target.is_static() && r.target.value == "1") break;
        return kRedirect;
      // Any operator not listed above is refused, so a newly added one stays refused until it gets
      // a case.
      default: return kRedirect;
    }
  }
  return std::nullopt;
}

// The texts the rules read besides the whole line: each command bash would run, as
// typed and with its wrappers passed over.
struct CommandTexts {
  std::vector<std::string> texts;
  std::optional<std::string_view> redirect;
  bool uncheckable = false;
};

// The commands' begin and end are used as offsets into line_text, so it must be the same text the
// line was lexed from.
CommandTexts command_texts(std::string_view line_text, const ShellLine& line) {
  CommandTexts out;
  for (const auto& c : line.commands) {
    // Checked before the kind is looked at, so redirections on compound commands count too. The
    // first problem found is kept.
    if (!out.redirect) out.redirect = redirect_problem(c);
    // These add no text for the rules to search; a substitution inside them would go unread, so it
    // makes the line uncheckable instead.
    if (c.kind == CommandKind::kConditional || c.kind == CommandKind::kArithmetic) {
      if (hides_substitution(c.words)) out.uncheckable = true;
      continue;
    }
    if (c.kind != CommandKind::kSimple) continue;
    if (c.begin < c.end && c.end <= line_text.size()) out.texts.emplace_back(line_text.substr(c.begin, c.end - c.begin));
    const Words ws = c.words;
    const std::size_t at = command_start(ws);
    if (at < ws.size() && !ws[at].is_static()) out.uncheckable = true;  // what runs is known only at run time
    // Bash builtins such as these can evaluate an array subscript in an argument and run a
    // substitution there, even one that was quoted. The empty string stands in when no word is
    // left after the wrappers.
    if (one_of(core::unicode_lower(command_basename(at < ws.size() ? ws[at].value : std::string())),
               {"test", "[", "printf", "read", "declare", "local", "typeset", "let", "readonly", "export"}) &&
        hides_substitution(ws))
      out.uncheckable = true;
    // Lets rules anchored at a command's start see past wrappers: "nohup bash -c x" escapes the
    // shell-wrapper pattern as typed, but its stripped form "bash -c x" matches.
    out.texts.push_back(joined(ws.subspan(at)));
  }
  return out;
}

// Uncheckable is kept apart from No so that a search that gave up leads to a refusal.
enum class Hit { Yes, No, Uncheckable };

// Each text is searched on its own, and the first hit or exhausted limit ends the search. With
// `then`, both patterns must match in the same text.
Hit search_any(const core::Pattern& p, std::span<const std::string_view> texts,
               const core::Pattern* then = nullptr) {
  core::Match m;
  for (auto t : texts) {
    switch (p.search(t, m)) {
      case core::MatchStatus::Matched:
        if (!then) return Hit::Yes;
        {
          core::Match rest;
          // Starts where the first match ended: in "for f in a; do ls; done" the head takes "for
          // f", and "do" is found in the rest.
          switch (then->search(t, rest, m.end(), true)) {
            case core::MatchStatus::Matched: return Hit::Yes;
            case core::MatchStatus::LimitHit: return Hit::Uncheckable;
            case core::MatchStatus::NoMatch: break;
          }
        }
        break;
      case core::MatchStatus::LimitHit: return Hit::Uncheckable;
      case core::MatchStatus::NoMatch: break;
    }
  }
  return Hit::No;
}

}  // namespace

std::optional<std::string> check_auto_exec_command_style(std::string_view command) {
  const std::string_view trimmed = core::trim_white_space(command);
  if (trimmed.empty()) return std::string(kEmpty);
  // The whole text, not the trimmed one: a trailing CR or NUL is still sent.
  if (unreadable_command_text(command)) return std::string(kUncheckable);
  const Compiled& c = compiled();

  const ShellLine line = lex_shell_line(trimmed);
  CommandTexts lexed;
  if (line.ok) lexed = command_texts(trimmed, line);
  // These views point into lexed.texts, which must stay unchanged from here on. If lexing failed,
  // the whole line is the only text.
  std::vector<std::string_view> texts{trimmed};
  for (const auto& t : lexed.texts) texts.push_back(t);

  // A rule that gives up refuses at once, before later rules are tried.
  for (std::size_t i = 0; i < kPatternRules.size(); ++i) {
    switch (search_any(c.pattern_rules[i], texts, c.then_rules[i] ? &*c.then_rules[i] : nullptr)) {
      case Hit::Yes: return std::string(kPatternRules[i].message);
      case Hit::Uncheckable: return std::string(kUncheckable);
      case Hit::No: break;
    }
  }
  // Runs on the line itself and needs no lexer result, so it also covers lines that could not be
  // lexed.
  if (auto msg = check_auto_exec_shell_syntax(trimmed)) return msg;
  if (lexed.redirect) return std::string(*lexed.redirect);

  std::vector<std::string> lowered;
  for (auto t : texts) lowered.push_back(core::unicode_lower(t));
  // Views are taken only after `lowered` is complete, since growing that vector can move its
  // strings. Both forms are needed: "YUM install x" matches only when lowered, "iptables -A INPUT"
  // only as typed, because lowering turns "-A" into "-a".
  std::vector<std::string_view> forms;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    forms.push_back(lowered[k]);
    forms.push_back(texts[k]);
  }
  for (std::size_t i = 0; i < kStateChangeRules.size(); ++i) {
    switch (search_any(c.state_change[i], forms)) {
      case Hit::Yes: return std::string(kStateChangeRules[i].message);
      case Hit::Uncheckable: return std::string(kUncheckable);
      case Hit::No: break;
    }
  }
  // Nothing matched, but the line was not fully understood, so silence from the rules is not taken
  // as permission.
  if (!line.ok || lexed.uncheckable) return std::string(kUncheckable);
  return std::nullopt;
}

}  // namespace halvane::safety
