#pragma once
// Reads one shell command line the way bash would read it, without running anything,
// so that the command checks (risk, unattended style, read-only analysis) judge what
// bash would actually run rather than what the text looks like. Pure functions; safe
// on any thread.
//
// Every simple command of the line is found, at any depth: after any separator or
// reserved word, inside subshells and groups, and inside command and process
// substitutions (`rm` is found in ‘echo $(rm x)’ and in ‘echo `rm x`’), also inside
// double quotes, parameter expansions, arithmetic and unquoted here-document bodies.
//
// The lexer never guesses: a line it cannot read completely (an unterminated quote,
// substitution or here-document, a syntax error, too deep a nesting, too long a line),
// a line whose bytes other layers read differently (unreadable_command_text in
// command_text.h: NUL, control characters, bytes that are not UTF-8, look-alikes), and
// an ANSI-C word whose value bash would not pass as decoded ($'\0' ends it there, \u
// beyond ASCII depends on the server's locale) give `ok == false`, and every check
// treats that as a refusal with the texts below.
// Time and memory are linear in the length of the line (nesting is capped).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety {

// The refusals for a line that could not be read, shared by the checks: the risk
// classification answers "blocked" with this reason, the unattended style policy this
// message, and the read-only analysis false.
inline constexpr std::string_view kCannotCheckRiskReason = "Blocked: command could not be checked";
inline constexpr std::string_view kCannotCheckStyleMessage =
    "검사할 수 없는 명령은 AI 자동 실행에서 허용되지 않습니다.";

// Lines longer than this are not read at all (cannot check).
inline constexpr std::size_t kMaxShellLineBytes = 1024 * 1024;
// Substitutions, subshells and parameter expansions nested deeper than this.
inline constexpr std::size_t kMaxShellNesting = 64;

// What a word holds, as bit flags. "Unquoted" means outside double quotes, where bash
// also splits the result into words and expands globs in it.
enum WordFlag : std::uint32_t {
  kWordSingleQuoted = 1u << 0,          // '…'
  kWordDoubleQuoted = 1u << 1,          // "…"
  kWordEscaped = 1u << 2,               // a backslash quoting one character
  kWordAnsiCQuoted = 1u << 3,           // $'…' (value holds the decoded text)
  kWordLocaleQuoted = 1u << 4,          // $"…" (translated at run time)
  kWordUnquotedParameter = 1u << 5,     // $name, ${…} outside double quotes
  kWordQuotedParameter = 1u << 6,       // $name, ${…} inside double quotes or a here-document
  kWordUnquotedSubstitution = 1u << 7,  // $(…) or `…` outside double quotes
  kWordQuotedSubstitution = 1u << 8,    // $(…) or `…` inside double quotes or a here-document
  kWordArithmetic = 1u << 9,            // $((…)) or $[…]
  kWordProcessSubstitution = 1u << 10,  // <(…) or >(…)
  kWordBraceExpansion = 1u << 11,       // {a,b} or {1..9}, unquoted
  kWordGlob = 1u << 12,                 // unquoted * ? [
  kWordTilde = 1u << 13,                // unquoted leading ~ (also after = or : in assignments)
  kWordSubscript = 1u << 14,            // ${x[…]} or name[…]=: bash evaluates the subscript
  kWordComplexParameter = 1u << 15,     // ${…} beyond ${name}: operators, !, #, substrings
};

// Flags that make a word's value depend on the run: such a word is not static.
inline constexpr std::uint32_t kWordExpanding =
    kWordLocaleQuoted | kWordUnquotedParameter | kWordQuotedParameter | kWordUnquotedSubstitution |
    kWordQuotedSubstitution | kWordArithmetic | kWordProcessSubstitution | kWordBraceExpansion |
    kWordGlob | kWordTilde | kWordSubscript | kWordComplexParameter;

struct ShellWord {
  std::size_t begin = 0;  // byte offsets of the word as typed in the line
  std::size_t end = 0;
  std::string raw;        // the word as typed
  // The word after quote removal, with expansions left as typed ("$HOME" stays
  // "$HOME"); for a static word this is exactly the argument bash passes.
  std::string value;
  std::uint32_t flags = 0;

  bool is_static() const { return (flags & kWordExpanding) == 0; }
  bool has(std::uint32_t f) const { return (flags & f) != 0; }
};

enum class RedirectOp {
  kOut,           // >
  kAppend,        // >>
  kIn,            // <
  kReadWrite,     // <>
  kClobber,       // >|
  kOutErr,        // &>
  kAppendOutErr,  // &>>
  kDupOut,        // >&
  kDupIn,         // <&
  kHeredoc,       // <<
  kHeredocStrip,  // <<-
  kHereString,    // <<<
};

struct ShellRedirect {
  std::size_t begin = 0;  // from the descriptor number (or {var}) to the end of the target
  std::size_t end = 0;
  RedirectOp op = RedirectOp::kOut;
  std::optional<int> fd;  // ‘2>’ gives 2
  std::string fd_var;     // ‘{v}>’ gives "v"
  ShellWord target;       // the target word; for here-documents the delimiter word
  // Here-documents: the body as written (without the delimiter line). When the
  // delimiter is unquoted bash expands the body; its expansion flags are in
  // `body_flags` and its substitutions are lexed as commands of the line.
  std::string body;
  std::uint32_t body_flags = 0;
};

// How a command was found.
enum class CommandKind {
  kSimple,       // an ordinary simple command
  kConditional,  // the words between [[ and ]]
  kArithmetic,   // the text of (( … )) as one word; also the header of for (( … ))
  kClauseWords,  // words that are not a command: for/select NAME in WORDS, case WORD
};

// The operator that ends a command (the last command of the line or of a substitution
// ends with kEnd).
enum class ShellSeparator {
  kEnd,
  kSemicolon,   // ;
  kNewline,     // line feed
  kBackground,  // &
  kAnd,         // &&
  kOr,          // ||
  kPipe,        // |
  kPipeBoth,    // |&
  kCaseEnd,     // ;; ;& ;;&
};

struct SimpleCommand {
  CommandKind kind = CommandKind::kSimple;
  std::size_t begin = 0;  // offsets of its first and past its last token
  std::size_t end = 0;
  // 0 for the line itself; one more inside each command or process substitution
  // (subshells and groups do not count: they are still the line's own commands).
  std::size_t depth = 0;
  bool in_compound = false;        // inside ( ), { }, if/while/until/for/case/select or a function
  std::vector<ShellWord> assignments;  // leading NAME=VALUE words
  std::vector<ShellWord> words;        // the command word and its arguments
  std::vector<ShellRedirect> redirects;
  ShellSeparator separator = ShellSeparator::kEnd;
};

// Constructs of the line as a whole, as bit flags.
enum LineFeature : std::uint32_t {
  kLineSubshell = 1u << 0,           // ( … )
  kLineGroup = 1u << 1,              // { …; }
  kLineCompound = 1u << 2,           // if/then/else/elif/fi, while/until/do/done, for, select, case
  kLineFunction = 1u << 3,           // function definitions
  kLineConditional = 1u << 4,        // [[ … ]]
  kLineArithmeticCommand = 1u << 5,  // (( … ))
  kLineNegation = 1u << 6,           // !
  kLineTime = 1u << 7,               // time
  kLineCoproc = 1u << 8,             // coproc
  kLineComment = 1u << 9,            // # …
  kLineHeredoc = 1u << 10,           // << or <<-
  kLineSubstitution = 1u << 11,      // $( ) or ` ` anywhere
  kLineProcessSubstitution = 1u << 12,
};

struct ShellLine {
  bool ok = false;
  std::string error;  // why the line could not be read, for logs; empty when ok
  // Every command of the line, in order of where it begins.
  std::vector<SimpleCommand> commands;
  std::uint32_t features = 0;

  bool has(std::uint32_t f) const { return (features & f) != 0; }
};

// Reads `line` as bash reads a script of that text.
ShellLine lex_shell_line(std::string_view line);

// The part of a command word after its last "/" (‘/usr/bin/ls’ gives "ls").
std::string_view command_basename(std::string_view word);

}  // namespace halvane::safety
