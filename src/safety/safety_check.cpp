/*
 * Judges one shell command line for risk, for reading only and for form, and reports the three
 * together. The form note is built in stages: check_command_format looks at length and line
 * breaks, scan_format walks the characters once and splits the line at its pipes into simple
 * commands, and command_rule looks at the words of each. The first problem found ends the work, so
 * a note names one problem even when the line has several. The scan has to succeed before its
 * commands are read, since an early return leaves the list incomplete.
 */
#include "safety/safety_check.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "core/white_space.h"
#include "safety/command_risk.h"
#include "safety/read_only.h"
#include "safety/secret_redaction.h"

#include <array>
#include <fmt/format.h>
#include <vector>

namespace halvane::safety {

namespace {

constexpr std::string_view kTooLong = "명령이 너무 깁니다(400자 초과).";
constexpr std::string_view kOneLine = "명령은 한 줄이어야 합니다.";
constexpr std::string_view kUnclosedQuote = "따옴표가 닫히지 않았습니다.";
constexpr std::string_view kTooManyPipes = "파이프(|)는 세 번까지만 쓸 수 있습니다.";
constexpr std::string_view kDollarSubstitution = "명령 치환($(...))은 쓸 수 없습니다.";
constexpr std::string_view kBackquoteSubstitution = "명령 치환(`...`)은 쓸 수 없습니다.";
constexpr std::string_view kAndList = "명령을 &&로 이어 쓸 수 없습니다.";
constexpr std::string_view kBackground = "백그라운드 실행(&)은 쓸 수 없습니다.";
constexpr std::string_view kOrList = "명령을 ||로 이어 쓸 수 없습니다.";
constexpr std::string_view kSemicolon = "한 줄에 명령 여러 개(;)를 이어 쓸 수 없습니다.";
constexpr std::string_view kSubshell = "괄호로 묶은 서브셸은 쓸 수 없습니다.";
constexpr std::string_view kProcessSubstitution = "프로세스 치환(<(...))은 쓸 수 없습니다.";
constexpr std::string_view kHeredoc = "here-doc(<<)은 쓸 수 없습니다.";
constexpr std::string_view kComment = "주석(#)은 쓸 수 없습니다.";
constexpr std::string_view kControl = "for/while/if 같은 셸 제어문은 쓸 수 없습니다.";
constexpr std::string_view kNoOpComment = "주석처럼 쓰는 :/true 명령은 쓸 수 없습니다.";
constexpr std::string_view kEval = "eval은 쓸 수 없습니다.";
constexpr std::string_view kEchoBanner = "echo/printf로 구분선이나 제목을 출력할 수 없습니다.";
constexpr std::string_view kEchoFixed = "echo/printf로 고정 문구를 출력할 수 없습니다.";
constexpr std::string_view kNestedShell = "bash -c / sh -c처럼 명령 안에 셸을 다시 여는 형태는 쓸 수 없습니다.";
constexpr std::string_view kInlineProgram = "python -c / perl -e처럼 명령 안에 프로그램을 쓰는 형태는 쓸 수 없습니다.";

constexpr std::size_t kMaxChars = 400;
constexpr std::size_t kMaxPipes = 3;
constexpr std::size_t kLoggedChars = 120;

// One stage of a pipeline. Redirections are not parsed out: "2>&1" stays among the words as plain
// text.
struct SimpleCommand {
  std::vector<std::string> words;
  // Set by a "$" that is neither in single quotes nor escaped. It has to be noted during the scan,
  // because the words no longer show their quotes: echo '$HOME' leaves it false, echo "$HOME" sets
  // it.
  bool uses_variable = false;
};

// Code points, each byte of an invalid sequence counted as one.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // next_code_point moves i forward itself, so the loop header only counts.
  for (std::size_t i = 0; i < s.size(); ++n) core::next_code_point(s, i);
  return n;
}

std::string_view base_name(std::string_view w) {
  auto slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// Needs a shell variable name before the first "=": "LANG=C" passes, while "=x", "1A=x" and
// "--opt=x" do not, so an option with a value is not skipped as an assignment.
bool is_assignment(std::string_view w) {
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (w[0] >= '0' && w[0] <= '9') return false;
  for (char c : w.substr(0, eq)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (w == s) return true;
  return false;
}

// The first word that is neither a wrapper (with its options) nor an assignment.
std::size_t command_word_index(const std::vector<std::string>& words) {
  std::size_t i = 0;
  // Loops because prefixes stack: in "sudo -u root env A=1 ls" it passes sudo with its option and
  // value, then env, then A=1, and returns 5, the index of ls. A line of prefixes alone returns
  // words.size().
  while (i < words.size()) {
    const std::string& w = words[i];
    if (one_of(w, {"env", "time", "nice", "nohup", "ionice", "command"})) {
      ++i;
      while (i < words.size() && words[i].starts_with('-')) ++i;
    } else if (w == "sudo") {
      ++i;
      while (i < words.size() && words[i].starts_with('-')) {
        // Only a separate value takes a second step. "-uroot" is not in the list, so the word
        // after it is still looked at as a possible command.
        const bool takes_value = one_of(words[i], {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U"});
        ++i;
        if (takes_value && i < words.size()) ++i;
      }
    } else if (is_assignment(w)) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

bool is_option_cluster(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

std::optional<std::string_view> command_rule(const SimpleCommand& cmd, bool last) {
  const auto& words = cmd.words;
  const std::size_t at = command_word_index(words);
  // Nothing to judge in an empty stage or in one that holds only assignments or wrappers.
  if (at >= words.size()) return std::nullopt;
  const std::string_view name = base_name(words[at]);
  if (one_of(name, {"{", "}", "if", "do", "fi", "for", "case", "done", "then", "else", "esac", "while", "until",
                    "select", "function"}))
    return kControl;
  // A bare ":" or "true" is accepted; only arguments turn it into a comment in disguise.
  if ((name == ":" || name == "true") && at + 1 < words.size()) return kNoOpComment;
  if (name == "eval") return kEval;
  if (name == "echo" || name == "printf") {
    for (std::size_t j = at + 1; j < words.size(); ++j) {
      for (std::string_view mark : {"===", "---", "***", "~~~", "##"})
        if (words[j].find(mark) != std::string::npos) return kEchoBanner;
    }
    // Fixed text is refused only at the end of the pipeline, where it would be the output itself.
    // In "echo y | cmd" it is input for the next command and passes.
    if (last && !cmd.uses_variable) return kEchoFixed;
  }
  // Starts at the command word but goes on through its arguments, so a shell started by another
  // tool is found too: in "xargs sh -c ..." the pair is "sh" and "-c".
  for (std::size_t j = at; j + 1 < words.size(); ++j) {
    const std::string_view w = base_name(words[j]);
    const std::string_view next = words[j + 1];
    if (!is_option_cluster(next)) continue;
    if (one_of(w, {"sh", "ash", "ksh", "zsh", "bash", "dash"}) && next.find('c') != std::string_view::npos)
      return kNestedShell;
    // The letters cover "-c" for python, "-e" for perl, ruby and node, and "-r" for php, also
    // inside a cluster such as "-ne". The prefix test takes in names with a version, such as
    // "python3".
    if ((one_of(w, {"php", "lua", "perl", "ruby", "node"}) || w.starts_with("python")) &&
        next.find_first_of("cer") != std::string_view::npos)
      return kInlineProgram;
  }
  return std::nullopt;
}

// The scan's first problem; the commands it collected are only read when there is none.
std::optional<std::string_view> scan_format(std::string_view s, std::vector<SimpleCommand>& commands,
                                            std::size_t& pipes) {
  enum class Quote { None, Single, Double } quote = Quote::None;
  std::string word;
  bool in_word = false;
  SimpleCommand current;
  // in_word, not the length of word, decides whether there is a word, so "" in quotes still counts
  // as an argument while a run of blanks adds none.
  auto end_word = [&] {
    if (in_word) current.words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  auto add = [&](char c) {
    word += c;
    in_word = true;
  };
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    const char next = i + 1 < n ? s[i + 1] : '\0';
    if (quote == Quote::Single) {
      if (c == '\'')
        quote = Quote::None;
      else
        add(c);
      continue;
    }
    if (quote == Quote::Double) {
      if (c == '"') {
        quote = Quote::None;
      } else if (c == '$' && next == '(') {
        return kDollarSubstitution;
      } else if (c == '`') {
        return kBackquoteSubstitution;
      } else if (c == '$') {
        add(c);
        current.uses_variable = true;
      } else if (c == '\\' && (next == '"' || next == '$' || next == '\\' || next == '`')) {
        // Inside double quotes a backslash is dropped only before these four characters; before
        // others both stay. Skipping next also keeps an escaped quote from closing the string and
        // an escaped "$" from counting as a variable.
        add(next);
        ++i;
      } else {
        add(c);
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t': end_word(); break;
      case '"':
        quote = Quote::Double;
        in_word = true;
        break;
      case '\'':
        quote = Quote::Single;
        in_word = true;
        break;
      case '$':
        if (next == '(') return kDollarSubstitution;
        add(c);
        current.uses_variable = true;
        break;
      case '`': return kBackquoteSubstitution;
      case '&':
        if (next == '&') return kAndList;
        // The "&" of "2>&1" or "&>file" belongs to a redirection and must be told apart from a
        // background job.
        if (next == '>' || (i > 0 && s[i - 1] == '>')) {
          add(c);
          break;
        }
        return kBackground;
      case '|':
        if (next == '|') return kOrList;
        end_word();
        commands.push_back(std::move(current));
        // Also resets uses_variable, so a variable in one stage does not excuse fixed text in a
        // later one.
        current = {};
        ++pipes;
        // "|&" is one pipe; left in place, its "&" would be reported as a background job.
        if (next == '&') ++i;
        break;
      case ';': return kSemicolon;
      case '(':
      case ')': return kSubshell;
      case '<':
        if (next == '(') return kProcessSubstitution;
        if (next == '<') return kHeredoc;
        add(c);
        break;
      case '>':
        if (next == '(') return kProcessSubstitution;
        add(c);
        break;
      case '#':
        // "#" opens a comment only at the start of a word, so "a#b" stays whole.
        if (in_word) {
          add(c);
          break;
        }
        return kComment;
      case '\\':
        if (i + 1 < n) {
          word += next;
          ++i;
        }
        // Set even when the backslash is the last character, which happens when
        // check_command_format takes the ";" off "find . -exec ls {} \;".
        in_word = true;
        break;
      default: add(c);
    }
  }
  if (quote != Quote::None) return kUnclosedQuote;
  end_word();
  commands.push_back(std::move(current));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_command_format(std::string_view command) {
  std::string_view s = core::trim_white_space(command);
  if (s.empty()) return std::nullopt;
  std::optional<std::string_view> problem;
  if (code_points(s) > kMaxChars) {
    problem = kTooLong;
  } else if (s.find_first_of("\n\r") != std::string_view::npos) {
    problem = kOneLine;
  } else {
    // One closing ";" joins nothing, so it is dropped before the scan, which refuses every
    // unquoted, unescaped one it meets.
    if (s.ends_with(';')) s = core::trim_white_space_end(s.substr(0, s.size() - 1));
    std::vector<SimpleCommand> commands;
    std::size_t pipes = 0;
    problem = scan_format(s, commands, pipes);
    if (!problem && pipes > kMaxPipes) problem = kTooManyPipes;
    for (std::size_t i = 0; !problem && i < commands.size(); ++i)
      problem = command_rule(commands[i], i + 1 == commands.size());
  }
  if (!problem) return std::nullopt;
  return fmt::format("명령 형식 규칙: {} {}", *problem, COMMAND_FORMAT_ADVICE);
}

CommandSafetyReport assess_command_safety(std::string_view command) {
  // Commands are masked before they are logged: a line such as "mysql --password=… -e …"
  // must not leave its secret in the log file. Control characters are escaped so a
  // command cannot forge log lines of its own.
  const std::string masked = redact_secret_assignments(command);
  log::info(legacy::kAiCommandsLog, "[safety] checking: {}", core::escape_control_chars(core::first_chars(masked, kLoggedChars)));

  CommandSafetyReport report;
  CommandRisk risk = classify_command_risk(command);
  // A blocked command is reported as not read-only without asking the analyser. This has to come
  // before risk.level is moved into the report below.
  report.read_only = risk.level != kRiskBlocked && is_read_only_command(command);
  // A reason can quote the command ("file redirect to /tmp/token=…"): masked the same way.
  log::info(legacy::kAiCommandsLog, "[safety] result: level={} read_only={} reason={}", risk.level,
            report.read_only ? "true" : "false", core::escape_control_chars(redact_secret_assignments(risk.reason)));
  report.level = std::move(risk.level);
  report.reason = std::move(risk.reason);
  report.style_issue = check_command_format(command);
  return report;
}

}  // namespace halvane::safety
