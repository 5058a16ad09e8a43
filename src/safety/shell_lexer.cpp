/*
 * Splits one shell line into a flat list of simple commands with their words, assignments and
 * redirections, setting flags for what it meets on the way; it expands and runs nothing.
 * lex_shell_line sets up the shared state and a Reader, whose parse_list loop picks a branch by
 * the next character and hands words, redirections and compound headers to helpers. Substitutions
 * found inside words go back into parse_list, while backquotes and here-document bodies get a
 * nested Reader on the same shared state. Commands are therefore stored in the order they are met
 * and sorted by position at the end. Anything that cannot be read throws, and the whole line then
 * yields an error and no commands.
 */
#include "safety/shell_lexer.h"

#include "core/text.h"
#include "safety/command_text.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

namespace halvane::safety {
namespace {

// Internal: thrown to abandon the whole line; caught once in lex_shell_line.
struct CannotRead {
  std::string why;
};

// Never returns, so code after a failed check may rely on the condition that was checked.
[[noreturn]] void fail(std::string why) { throw CannotRead{std::move(why)}; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// These end an unquoted word. Quotes, "$", backquote and backslash are missing on purpose: they
// belong to the word, and read_word handles them.
bool is_meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
         c == '>' || c == '(' || c == ')';
}
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_special_param(char c) {
  return c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!' || c == '0';
}

bool is_valid_name(std::string_view s) {
  if (s.empty() || !is_name_start(s[0])) return false;
  return std::all_of(s.begin(), s.end(), is_name_char);
}

// A here-document whose operator has been read while its body still lies after the next newline.
// The redirection is held as an index because `redirects` may grow, and move its elements, before
// the body is reached; the command pointer holds because the deque never moves its elements.
struct PendingHeredoc {
  SimpleCommand* command;
  std::size_t redirect;
  std::string delimiter;
  bool strip_tabs;
  bool quoted;
};

// What the whole line shares across nested readers.
struct Shared {
  std::string_view line;
  std::deque<SimpleCommand> commands;  // deque: references stay valid while nested readers add
  std::uint32_t features = 0;
  // Lives here and not in the Reader so that the limit covers nested readers too; a fresh count
  // per reader would let backquotes recurse without bound.
  std::size_t nesting = 0;
};

// Bounds recursion. The methods through which reading can re-enter itself (parse_list,
// read_brace_parameter, scan_arith, read_backquote) each hold one, so deeply nested input ends in
// an error instead of using up the stack.
class NestGuard {
 public:
  explicit NestGuard(Shared& s) : s_(s) {
    // When this throws, the destructor does not run and the count stays raised. That has no
    // effect, because the throw abandons the line together with its Shared.
    if (++s_.nesting > kMaxShellNesting) fail("nesting too deep");
  }
  ~NestGuard() { --s_.nesting; }
  NestGuard(const NestGuard&) = delete;
  NestGuard& operator=(const NestGuard&) = delete;

 private:
  Shared& s_;
};

// What may end a parse_list call. A ")" is accepted under kCloseParen alone, and ";;" under
// kCaseItem alone; elsewhere they are errors.
enum class Stop { kEof, kCloseParen, kCaseItem };

// Reads one text: the line itself, the unescaped body of a backquote substitution, or a
// here-document body. Offsets of its characters in the original line come from `map_`
// (when the text is a rewritten copy) or from `base_`.
class Reader {
 public:
  // `text` is a view and must outlive the reader. A non-empty `map` needs one entry per character
  // plus one for the end position, because ends are looked up with orig(s_.size()).
  Reader(Shared& shared, std::string_view text, std::size_t base, std::vector<std::size_t> map,
         std::size_t depth)
      : sh_(shared), s_(text), base_(base), map_(std::move(map)), depth_(depth) {}

  void read_script() {
    parse_list(Stop::kEof, false);
    // Bodies are picked up at a newline, so "cat <<EOF" as the last line leaves its entry pending
    // and fails here.
    if (!pending_.empty()) fail("here-document without its body");
  }

  // A here-document body with an unquoted delimiter: expanded like double quotes, with
  // double quotes themselves literal.
  std::uint32_t read_expanded_body() {
    // Gathers flags from the expansions; its value is thrown away, since the caller stores the
    // body text itself.
    ShellWord w;
    while (p_ < s_.size()) {
      char c = s_[p_];
      // Before other characters a backslash is plain text: "\$x" sets no parameter flag, while in
      // "\a$x" the backslash is passed over alone and $x is still seen.
      if (c == '\\' && p_ + 1 < s_.size() &&
          (s_[p_ + 1] == '$' || s_[p_ + 1] == '`' || s_[p_ + 1] == '\\' || s_[p_ + 1] == '\n')) {
        p_ += 2;
      } else if (c == '$') {
        read_dollar(w, true);
      } else if (c == '`') {
        read_backquote(w, true);
      } else {
        ++p_;
      }
    }
    return w.flags;
  }

 private:
  Shared& sh_;
  std::string_view s_;
  std::size_t base_;
  std::vector<std::size_t> map_;
  std::size_t depth_;
  std::size_t p_ = 0;
  std::vector<PendingHeredoc> pending_;

  std::size_t orig(std::size_t i) const { return map_.empty() ? base_ + i : map_[i]; }
  bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }
  // p_ must not be past the end here, as substr throws out_of_range in that case. Loops that jump
  // two characters check the end before they call this.
  bool starts(std::string_view t) const { return s_.substr(p_, t.size()) == t; }

  // Cuts from the original line, not from s_, so a word inside backquotes keeps the backslashes
  // that were removed from the copy: "\$x" there has the raw text "\$x" but the value "$x".
  std::string raw_of(std::size_t b, std::size_t e) const {
    std::size_t ob = orig(b), oe = orig(e);
    if (oe < ob) oe = ob;
    return std::string(sh_.line.substr(ob, oe - ob));
  }

  // Includes the entry for `e` itself, so that the nested reader can also map its end position. An
  // empty map stays empty and leaves the nested reader to its base offset.
  std::vector<std::size_t> slice_map(std::size_t b, std::size_t e) const {
    if (map_.empty()) return {};
    return std::vector<std::size_t>(map_.begin() + static_cast<std::ptrdiff_t>(b),
                                    map_.begin() + static_cast<std::ptrdiff_t>(e) + 1);
  }

  // Skips blanks and backslash-newline continuations.
  void skip_blanks() {
    for (;;) {
      if (p_ < s_.size() && is_blank(s_[p_])) {
        ++p_;
      } else if (at(p_, '\\') && at(p_ + 1, '\n')) {
        p_ += 2;
      } else {
        return;
      }
    }
  }

  // ---- the command list -------------------------------------------------------------

  struct ListState {
    // Points into sh_.commands; null between commands, and the next piece of content then creates
    // one.
    SimpleCommand* cmd = nullptr;
    bool last_end = false;      // a command (or compound) ended just before
    bool need_command = false;  // after | && || |& a command must follow
    int compound = 0;           // open compound constructs in this list
    bool in_compound = false;   // the list itself sits inside a compound
  };

  SimpleCommand& current(ListState& st) { return current(st, orig(p_)); }
  // Takes `begin` from callers that have already read the piece, because p_ is past it by then. It
  // counts only when a command is created; an existing command keeps its start.
  SimpleCommand& current(ListState& st, std::size_t begin) {
    if (!st.cmd) {
      st.cmd = &sh_.commands.emplace_back();
      st.cmd->depth = depth_;
      st.cmd->begin = begin;
      st.cmd->end = st.cmd->begin;
      st.cmd->in_compound = st.in_compound || st.compound > 0;
    }
    return *st.cmd;
  }

  // Null counts as empty, so callers need not test for a command in progress first.
  static bool empty_command(const SimpleCommand* c) {
    return !c || (c->words.empty() && c->assignments.empty() && c->redirects.empty());
  }

  // Ends the command in progress with `sep`. Operators that need a command before them
  // are a syntax error without one.
  void end_command(ListState& st, ShellSeparator sep, bool needs_left) {
    bool empty = empty_command(st.cmd);
    // last_end stands in for the missing command after a compound: the ";" in "fi; ls" passes
    // although no command is in progress, while a line that starts with ";" fails.
    if (needs_left && empty && !st.last_end) fail("operator without a command before it");
    if (st.need_command && empty && sep != ShellSeparator::kNewline)
      fail("operator without a command after it");
    // A command that never got content stays behind empty and is dropped at the end.
    if (st.cmd) st.cmd->separator = sep;
    // A newline with nothing before it keeps the demand alive, so "a &&", newline, "b" is
    // accepted: the newline changes nothing and b then clears the flag.
    if (!empty || sep != ShellSeparator::kNewline) st.need_command = false;
    st.cmd = nullptr;
    st.last_end = false;
  }

  // Called after each piece has been consumed, so `end` is the offset just past the last piece and
  // leaves out trailing blanks.
  void touch_end(ListState& st) {
    if (st.cmd) st.cmd->end = orig(p_);
  }

  void open_compound(ListState& st, std::uint32_t feature) {
    sh_.features |= feature;
    ++st.compound;
    // The compound itself is the command that a preceding "&&" or "|" was waiting for.
    st.need_command = false;
  }

  void close_compound(ListState& st, std::uint32_t feature) {
    sh_.features |= feature;
    if (st.compound == 0) fail("closing word without its opening");
    --st.compound;
    // Lets an operator follow the closing word, as in "fi | sort" or "} && x".
    st.last_end = true;
  }

  // Reads commands until the end of the text, a ")" (consumed) or, in a case item,
  // ";;", ";&", ";;&" (consumed) or "esac" (left for the caller).
  void parse_list(Stop stop, bool in_compound) {
    NestGuard guard(sh_);
    ListState st;
    st.in_compound = in_compound;
    for (;;) {
      skip_blanks();
      if (p_ >= s_.size()) {
        if (stop == Stop::kCloseParen) fail("unterminated parenthesis or substitution");
        if (stop == Stop::kCaseItem) fail("unterminated case");
        // Comes before the compound check and fails by itself when an operator such as a trailing
        // "&&" still waits for its command.
        end_command(st, ShellSeparator::kEnd, false);
        if (st.need_command) fail("operator without a command after it");
        if (st.compound != 0) fail("unterminated compound command");
        return;
      }
      char c = s_[p_];
      // Reached only where a token starts; in "a#b" read_word has already taken the "#". The
      // newline is left in place so that the next round ends the command.
      if (c == '#') {
        sh_.features |= kLineComment;
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
        continue;
      }
      if (c == '\n') {
        end_command(st, ShellSeparator::kNewline, false);
        // The newline must be passed first, because the bodies start on the line after it.
        ++p_;
        read_heredoc_bodies();
        continue;
      }
      if (c == ';') {
        // Must be tested before the plain ";" below, which would otherwise split ";;" into two
        // separators. An if or loop still open inside the item makes it an error.
        if (starts(";;&") || starts(";;") || starts(";&")) {
          if (stop != Stop::kCaseItem || st.compound != 0) fail("';;' outside a case");
          end_command(st, ShellSeparator::kCaseEnd, false);
          p_ += starts(";;&") ? 3 : 2;
          return;
        }
        end_command(st, ShellSeparator::kSemicolon, true);
        ++p_;
        continue;
      }
      if (c == '&') {
        if (starts("&&")) {
          end_command(st, ShellSeparator::kAnd, true);
          st.need_command = true;
          p_ += 2;
          continue;
        }
        // Tested before the background "&", so that "cmd &>log" is one redirection and not a
        // background job followed by ">log".
        if (starts("&>")) {
          read_redirect(st, std::nullopt, {});
          continue;
        }
        end_command(st, ShellSeparator::kBackground, true);
        ++p_;
        continue;
      }
      if (c == '|') {
        ShellSeparator sep = starts("||") ? ShellSeparator::kOr
                             : starts("|&") ? ShellSeparator::kPipeBoth
                                            : ShellSeparator::kPipe;
        end_command(st, sep, true);
        st.need_command = true;
        p_ += sep == ShellSeparator::kPipe ? 1 : 2;
        continue;
      }
      if (c == ')') {
        if (stop != Stop::kCloseParen) fail("unexpected ')'");
        end_command(st, ShellSeparator::kEnd, false);
        if (st.need_command) fail("operator without a command after it");
        if (st.compound != 0) fail("unterminated compound command");
        // Consumed here, so the caller continues right after the ")" and can cut the whole
        // construct out of the text.
        ++p_;
        return;
      }
      if (c == '(') {
        read_open_paren(st);
        continue;
      }
      // "<(" and ">(" are left out because they start a word, a process substitution.
      if ((c == '<' || c == '>') && !at(p_ + 1, '(')) {
        read_redirect(st, std::nullopt, {});
        continue;
      }
      // A word.
      std::size_t wstart = p_;
      ShellWord w = read_word(false);
      // A word that runs straight into "<" or ">" may be a descriptor. In "2>err" the word is "2",
      // so descriptor 2 is passed on and the word is dropped; in "echo 2 >x" the blank ends the
      // word first and 2 stays an argument. The test uses the source text, so a quoted "2" is not
      // a descriptor.
      if ((at(p_, '<') || at(p_, '>')) && !at(p_ + 1, '(')) {
        std::string_view r(s_.substr(wstart, p_ - wstart));
        // Nine digits at most, 999999999, still fit an int, so std::stoi cannot throw.
        if (!r.empty() && std::all_of(r.begin(), r.end(), is_digit) && r.size() <= 9) {
          read_redirect(st, std::stoi(std::string(r)), {}, wstart);
          continue;
        }
        // The {name}>file form; the braces are cut off and the bare name is stored.
        if (r.size() > 2 && r.front() == '{' && r.back() == '}' &&
            is_valid_name(r.substr(1, r.size() - 2))) {
          read_redirect(st, std::nullopt, std::string(r.substr(1, r.size() - 2)), wstart);
          continue;
        }
      }
      // A reserved word counts only as the first word of a command and without quoting or
      // expansion. In "echo if" or "\if" it is an ordinary word.
      if (empty_command(st.cmd) && w.flags == 0) {
        if (stop == Stop::kCaseItem && w.value == "esac" && st.compound == 0) {
          p_ = wstart;  // the caller reads it
          end_command(st, ShellSeparator::kEnd, false);
          return;
        }
        if (handle_reserved(st, w)) continue;
      }
      add_word(st, std::move(w));
    }
  }

  void add_word(ListState& st, ShellWord w) {
    // Runs before `w` is moved from, as it needs w.begin.
    SimpleCommand& cmd = current(st, w.begin);
    st.need_command = false;
    // Assignments count only ahead of the first word: in "A=1 env B=2", A=1 is an assignment and
    // B=2 an argument of env.
    if (cmd.words.empty() && is_assignment(w)) {
      cmd.assignments.push_back(std::move(w));
    } else {
      cmd.words.push_back(std::move(w));
    }
    touch_end(st);
  }

  // NAME=…, NAME+=…, NAME[…]=… with the name unquoted.
  static bool is_assignment(ShellWord& w) {
    const std::string& r = w.raw;
    std::size_t i = 0;
    if (r.empty() || !is_name_start(r[0])) return false;
    while (i < r.size() && is_name_char(r[i])) ++i;
    if (i < r.size() && r[i] == '[') {
      // Finds the bracket that matches the first one, so nested subscripts work: in "a[b[0]]=1"
      // the depth goes 1, 2, 1, 0 and the "=" is looked for after the last bracket.
      int depth = 0;
      std::size_t j = i;
      for (; j < r.size(); ++j) {
        if (r[j] == '[') ++depth;
        if (r[j] == ']' && --depth == 0) break;
      }
      if (j >= r.size()) return false;
      i = j + 1;
      if (i < r.size() && (r[i] == '=' || (r[i] == '+' && i + 1 < r.size() && r[i + 1] == '='))) {
        w.flags |= kWordSubscript;
        return true;
      }
      return false;
    }
    return i < r.size() && (r[i] == '=' || (r[i] == '+' && i + 1 < r.size() && r[i + 1] == '='));
  }

  // Decides between three meanings of "(": with no command content before it, "((" is arithmetic
  // and a single "(" a subshell; after a lone word it must be the "()" of a function definition.
  void read_open_paren(ListState& st) {
    if (empty_command(st.cmd)) {
      if (at(p_ + 1, '(')) {
        // (( … )): an arithmetic command.
        std::size_t b = p_;
        p_ += 2;
        ShellWord w;
        scan_arith(w, "))");
        SimpleCommand& cmd = current(st);
        cmd.kind = CommandKind::kArithmetic;
        // Set by hand because current() was called after the scan, when p_ already stood behind
        // the "))". The whole construct is kept as one word.
        cmd.begin = orig(b);
        w.begin = orig(b);
        w.end = orig(p_);
        w.raw = raw_of(b, p_);
        w.value = w.raw;
        w.flags |= kWordArithmetic;
        cmd.words.push_back(std::move(w));
        touch_end(st);
        sh_.features |= kLineArithmeticCommand;
        st.need_command = false;
        end_command_after_compound(st);
        return;
      }
      sh_.features |= kLineSubshell;
      st.need_command = false;
      ++p_;
      // Same depth as the surrounding list, but its commands are marked as being in a compound.
      parse_list(Stop::kCloseParen, true);
      // Unlike after "(( … ))", no command stays current here: the redirection in "(a) >f" starts
      // a command of its own that holds nothing else.
      st.cmd = nullptr;
      st.last_end = true;
      return;
    }
    // NAME ( ): a function definition.
    SimpleCommand& cmd = *st.cmd;
    std::size_t q = p_ + 1;
    while (q < s_.size() && is_blank(s_[q])) ++q;
    if (cmd.words.size() == 1 && cmd.assignments.empty() && cmd.redirects.empty() && at(q, ')')) {
      p_ = q + 1;
      // Marks the name as clause text, not as a command to run. The body that follows is read as
      // ordinary commands, and clearing st.cmd lets its "{" count as a reserved word.
      cmd.kind = CommandKind::kClauseWords;
      sh_.features |= kLineFunction;
      st.cmd = nullptr;
      st.last_end = false;
      return;
    }
    fail("unexpected '('");
  }

  // After a compound that ends in one token (( … )), [[ … ]]: redirections may follow.
  void end_command_after_compound(ListState& st) {
    st.last_end = true;
    // The command stays current so that redirections after it attach to it.
  }

  // Reserved words at the start of a command. Returns false for a word that is not one.
  bool handle_reserved(ListState& st, const ShellWord& w) {
    const std::string& v = w.value;
    // Adds no command; the word after it still stands at the start of one, so "! if" works.
    if (v == "!") {
      sh_.features |= kLineNegation;
      st.need_command = false;
      return true;
    }
    if (v == "{") {
      open_compound(st, kLineGroup);
      return true;
    }
    if (v == "}") {
      close_compound(st, kLineGroup);
      drop_empty(st);
      return true;
    }
    if (v == "if" || v == "while" || v == "until") {
      open_compound(st, kLineCompound);
      return true;
    }
    if (v == "then" || v == "else" || v == "elif" || v == "do") {
      sh_.features |= kLineCompound;
      if (st.compound == 0) fail("'" + v + "' outside a compound command");
      // Makes an operator right after the word fail, as in "then ;", since no command has ended
      // there.
      st.last_end = false;
      st.need_command = false;
      return true;
    }
    if (v == "fi" || v == "done") {
      close_compound(st, kLineCompound);
      drop_empty(st);
      return true;
    }
    if (v == "for" || v == "select") {
      open_compound(st, kLineCompound);
      read_for_header(st);
      return true;
    }
    if (v == "case") {
      read_case(st);
      return true;
    }
    if (v == "function") {
      sh_.features |= kLineFunction;
      skip_blanks();
      // Without this check read_word would return an empty name.
      if (p_ >= s_.size() || is_meta(s_[p_])) fail("function without a name");
      ShellWord name = read_word(false);
      SimpleCommand& cmd = current(st);
      cmd.kind = CommandKind::kClauseWords;
      cmd.words.push_back(std::move(name));
      touch_end(st);
      st.cmd = nullptr;
      skip_blanks();
      if (at(p_, '(')) {
        std::size_t q = p_ + 1;
        while (q < s_.size() && is_blank(s_[q])) ++q;
        if (!at(q, ')')) fail("unexpected '('");
        p_ = q + 1;
      }
      st.last_end = false;
      return true;
    }
    if (v == "[[") {
      read_conditional(st, w);
      return true;
    }
    if (v == "time") {
      sh_.features |= kLineTime;
      skip_blanks();
      // "-p" belongs to the keyword only as a whole word. "time -p ls" gives the command ls, while
      // "-pq" is left to be read as an ordinary word.
      if (starts("-p") && (p_ + 2 >= s_.size() || is_meta(s_[p_ + 2]))) p_ += 2;
      st.need_command = false;
      return true;
    }
    if (v == "coproc") {
      sh_.features |= kLineCoproc;
      st.need_command = false;
      return true;
    }
    return false;
  }

  void drop_empty(ListState& st) {
    if (st.cmd && empty_command(st.cmd)) st.cmd = nullptr;
  }

  // for NAME [in WORDS]; for (( … )); select NAME [in WORDS]
  void read_for_header(ListState& st) {
    skip_blanks();
    SimpleCommand& cmd = current(st);
    if (starts("((")) {
      std::size_t b = p_;
      p_ += 2;
      ShellWord w;
      scan_arith(w, "))");
      w.begin = orig(b);
      w.end = orig(p_);
      w.raw = raw_of(b, p_);
      w.value = w.raw;
      w.flags |= kWordArithmetic;
      cmd.kind = CommandKind::kArithmetic;
      cmd.words.push_back(std::move(w));
      touch_end(st);
      st.cmd = nullptr;
      st.last_end = true;
      return;
    }
    cmd.kind = CommandKind::kClauseWords;
    if (p_ >= s_.size() || is_meta(s_[p_])) fail("for without a name");
    cmd.words.push_back(read_word(false));
    touch_end(st);
    // Newlines may stand before "in"; the word list ends at ; or a newline.
    for (;;) {
      skip_blanks();
      // Only the name has been read so far. The newlines are skipped just when "in" follows as a
      // whole word; otherwise p_ stays on the newline and the header ends there.
      if (at(p_, '\n') && cmd.words.size() == 1) {
        std::size_t q = p_;
        while (q < s_.size() && (s_[q] == '\n' || is_blank(s_[q]))) ++q;
        if (s_.substr(q, 2) == "in" && (q + 2 >= s_.size() || is_meta(s_[q + 2]))) {
          p_ = q;
          continue;
        }
      }
      if (p_ >= s_.size() || is_meta(s_[p_])) break;
      std::size_t b = p_;
      ShellWord w = read_word(false);
      if (w.flags == 0 && w.value == "do") {
        // Given back so that parse_list reads it as a reserved word.
        p_ = b;
        break;
      }
      cmd.words.push_back(std::move(w));
      touch_end(st);
    }
    // Closes the header, so the ";" in "for x in a b; do" finds no command in progress, and
    // last_end lets it pass as a separator.
    st.cmd = nullptr;
    st.last_end = true;
  }

  // Reads the subject word and "in", then loops over the items: the patterns up to ")", then the
  // item's commands through parse_list. The subject and the patterns are stored as clause words,
  // so they are not mistaken for commands.
  void read_case(ListState& st) {
    open_compound(st, kLineCompound);
    skip_blanks();
    if (p_ >= s_.size() || is_meta(s_[p_])) fail("case without a word");
    SimpleCommand& head = current(st);
    head.kind = CommandKind::kClauseWords;
    head.words.push_back(read_word(false));
    touch_end(st);
    st.cmd = nullptr;
    auto skip_space_lines = [&] {
      for (;;) {
        skip_blanks();
        if (at(p_, '\n')) {
          ++p_;
          // Needed at this newline as well: a here-document opened earlier on the line has its
          // body here, and the body would otherwise be read as patterns.
          read_heredoc_bodies();
        } else if (at(p_, '#')) {
          sh_.features |= kLineComment;
          while (p_ < s_.size() && s_[p_] != '\n') ++p_;
        } else {
          return;
        }
      }
    };
    skip_space_lines();
    if (!(starts("in") && (p_ + 2 >= s_.size() || is_meta(s_[p_ + 2])))) fail("case without 'in'");
    p_ += 2;
    for (;;) {
      skip_space_lines();
      if (p_ >= s_.size()) fail("unterminated case");
      if (starts("esac") && (p_ + 4 >= s_.size() || is_meta(s_[p_ + 4]))) {
        p_ += 4;
        break;
      }
      // The opening parenthesis before a pattern is optional.
      if (at(p_, '(')) ++p_;
      SimpleCommand& pats = current(st);
      pats.kind = CommandKind::kClauseWords;
      for (;;) {
        skip_blanks();
        if (p_ >= s_.size()) fail("unterminated case pattern");
        if (at(p_, ')')) {
          ++p_;
          break;
        }
        // Alternatives are not separated in the result: "a|b)" gives one entry with the words a
        // and b.
        if (at(p_, '|')) {
          ++p_;
          continue;
        }
        if (is_meta(s_[p_])) fail("unexpected character in a case pattern");
        pats.words.push_back(read_word(false));
        touch_end(st);
      }
      st.cmd = nullptr;
      // Returns either behind ";;", where the next item starts, or in front of "esac", which the
      // top of the loop then consumes.
      parse_list(Stop::kCaseItem, true);
    }
    --st.compound;
    st.cmd = nullptr;
    st.last_end = true;
  }

  // [[ … ]]: words and operators up to the closing ]]; < > ( ) && || ! are operators
  // here, not redirections or separators.
  void read_conditional(ListState& st, const ShellWord& open) {
    sh_.features |= kLineConditional;
    SimpleCommand& cmd = current(st);
    cmd.kind = CommandKind::kConditional;
    cmd.begin = open.begin;
    cmd.words.push_back(open);
    // True just for the word after an unquoted "=~". In "[[ $a =~ (x|y) ]]" it makes "(x|y)" one
    // word; otherwise the parentheses would be skipped and the "|" would fail.
    bool regex_next = false;
    for (;;) {
      skip_blanks();
      if (p_ >= s_.size()) fail("unterminated [[");
      char c = s_[p_];
      if (c == '\n') {
        ++p_;
        read_heredoc_bodies();
        continue;
      }
      if (starts("&&") || starts("||")) {
        p_ += 2;
        continue;
      }
      if (!regex_next && (c == '(' || c == ')' || c == '<' || c == '>')) {
        ++p_;
        continue;
      }
      if (is_meta(c) && !(regex_next && c == '(')) fail("unexpected character in [[");
      ShellWord w = read_word(regex_next);
      regex_next = w.raw == "=~";
      // A quoted "]]" carries a flag and is an operand, so it does not close the test.
      bool close = w.flags == 0 && w.value == "]]";
      cmd.words.push_back(std::move(w));
      touch_end(st);
      if (close) break;
    }
    st.need_command = false;
    end_command_after_compound(st);
  }

  // ---- redirections and here-documents ------------------------------------------

  void read_redirect(ListState& st, std::optional<int> fd, std::string fd_var,
                     std::optional<std::size_t> start = std::nullopt) {
    ShellRedirect r;
    std::size_t b = start.value_or(p_);
    r.fd = fd;
    r.fd_var = std::move(fd_var);
    struct OpText {
      std::string_view text;
      RedirectOp op;
    };
    // The first match wins, so an operator must stand before its own prefixes: "<<<" and "<<-"
    // before "<<", and that before "<".
    static constexpr OpText kOps[] = {
        {"&>>", RedirectOp::kAppendOutErr}, {"&>", RedirectOp::kOutErr},
        {"<<<", RedirectOp::kHereString},   {"<<-", RedirectOp::kHeredocStrip},
        {"<<", RedirectOp::kHeredoc},       {"<>", RedirectOp::kReadWrite},
        {"<&", RedirectOp::kDupIn},         {"<", RedirectOp::kIn},
        {">>", RedirectOp::kAppend},        {">|", RedirectOp::kClobber},
        {">&", RedirectOp::kDupOut},        {">", RedirectOp::kOut},
    };
    bool found = false;
    for (const auto& o : kOps) {
      if (starts(o.text)) {
        r.op = o.op;
        p_ += o.text.size();
        found = true;
        break;
      }
    }
    if (!found) fail("unknown redirection");
    skip_blanks();
    // A target may begin with a process substitution, as in "> >(tee log)"; any other operator
    // character here means that there is no target.
    if (p_ >= s_.size() || (is_meta(s_[p_]) && !((s_[p_] == '<' || s_[p_] == '>') && at(p_ + 1, '('))))
      fail("redirection without a target");
    r.target = read_word(false);
    r.begin = orig(b);
    r.end = orig(p_);
    // Called after the target is read, so commands from a substitution in the target are stored
    // ahead of a command that this redirection starts.
    SimpleCommand& cmd = current(st, r.begin);
    st.need_command = false;
    cmd.redirects.push_back(std::move(r));
    touch_end(st);
    ShellRedirect& added = cmd.redirects.back();
    if (added.op == RedirectOp::kHeredoc || added.op == RedirectOp::kHeredocStrip) {
      sh_.features |= kLineHeredoc;
      // Quoting any part of the delimiter makes the body literal. The comparison later uses the
      // value, with quotes removed, so <<'EOF' ends at a plain EOF line.
      bool quoted = added.target.has(kWordSingleQuoted | kWordDoubleQuoted | kWordEscaped |
                                     kWordAnsiCQuoted | kWordLocaleQuoted);
      pending_.push_back({&cmd, cmd.redirects.size() - 1, added.target.value,
                          added.op == RedirectOp::kHeredocStrip, quoted});
    }
  }

  // Called just after a newline token: the bodies of the here-documents opened on the
  // line that ended, in order.
  void read_heredoc_bodies() {
    std::vector<PendingHeredoc> pending = std::move(pending_);
    pending_.clear();
    for (auto& h : pending) {
      std::size_t body_begin = p_;
      std::size_t body_end = std::string_view::npos;
      std::string body;
      while (p_ < s_.size()) {
        std::size_t nl = s_.find('\n', p_);
        std::size_t line_end = nl == std::string_view::npos ? s_.size() : nl;
        std::string_view line = s_.substr(p_, line_end - p_);
        std::string_view cmp = line;
        // Tabs are dropped for the comparison only; the stored body keeps them.
        if (h.strip_tabs) {
          while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
        }
        if (cmp == h.delimiter) {
          body_end = p_;
          // The end line may be the last one and lack a newline; p_ then goes to the end of the
          // text.
          p_ = nl == std::string_view::npos ? s_.size() : nl + 1;
          break;
        }
        p_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      }
      if (body_end == std::string_view::npos) fail("here-document without its end line");
      ShellRedirect& r = h.command->redirects[h.redirect];
      r.body = std::string(s_.substr(body_begin, body_end - body_begin));
      if (!h.quoted) {
        // Same depth as the command that owns the body; commands inside a substitution in the body
        // come out one deeper. The offsets are passed on so that they still point into the
        // original line.
        Reader sub(sh_, s_.substr(body_begin, body_end - body_begin), orig(body_begin),
                   slice_map(body_begin, body_end), depth_);
        r.body_flags = sub.read_expanded_body();
      }
    }
  }

  // ---- words ----------------------------------------------------------------------

  // Reads one word from p_ (which is not a blank or an operator, except "<(" / ">(").
  // In regex mode (the right side of =~ in [[ ]]) parentheses and "|" belong to the word.
  ShellWord read_word(bool regex_mode) {
    ShellWord w;
    std::size_t b = p_;
    int brace_open = 0;
    // Set by a "," or ".." inside an open brace. Thus "{a,b}" and "{1..3}" are flagged as brace
    // expansions, and "{a}" is not.
    bool brace_sep = false;
    bool bracket_open = false;
    int regex_parens = 0;
    // The last character taken as plain text, reset after anything quoted or expanded, so that a
    // quoted "=" or "." does not count for the tilde and ".." tests.
    char prev_unquoted = '\0';
    auto unquoted_char = [&](char c) {
      w.value.push_back(c);
      prev_unquoted = c;
      ++p_;
    };
    while (p_ < s_.size()) {
      char c = s_[p_];
      // Must come before the operator test. Once a parenthesis is open, blanks and "|" also stay
      // in the word, so "(a b|c)" is read whole.
      if (regex_mode && (c == '(' || (regex_parens > 0 && (c == ')' || c == '|' || is_blank(c))))) {
        if (c == '(') ++regex_parens;
        if (c == ')') --regex_parens;
        unquoted_char(c);
        continue;
      }
      // Also ahead of the operator test, which would end the word at "<".
      if ((c == '<' || c == '>') && at(p_ + 1, '(')) {
        read_process_substitution(w);
        continue;
      }
      if (is_meta(c)) break;
      switch (c) {
        case '\\':
          if (at(p_ + 1, '\n')) {
            // Both characters vanish without setting a flag, so a reserved word split across two
            // lines is still recognised.
            p_ += 2;
          } else if (p_ + 1 < s_.size()) {
            w.value.push_back(s_[p_ + 1]);
            w.flags |= kWordEscaped;
            p_ += 2;
          } else {
            w.value.push_back('\\');
            ++p_;
          }
          prev_unquoted = '\0';
          break;
        case '\'': {
          // Nothing is special inside single quotes, so a plain search finds the end.
          std::size_t close = s_.find('\'', p_ + 1);
          if (close == std::string_view::npos) fail("unterminated single quote");
          w.value.append(s_.substr(p_ + 1, close - p_ - 1));
          w.flags |= kWordSingleQuoted;
          p_ = close + 1;
          prev_unquoted = '\0';
          break;
        }
        case '"':
          ++p_;
          read_double_quoted(w);
          w.flags |= kWordDoubleQuoted;
          prev_unquoted = '\0';
          break;
        case '$':
          read_dollar(w, false);
          prev_unquoted = '\0';
          break;
        case '`':
          read_backquote(w, false);
          prev_unquoted = '\0';
          break;
        case '*':
        case '?':
          w.flags |= kWordGlob;
          unquoted_char(c);
          break;
        case '[':
          bracket_open = true;
          unquoted_char(c);
          break;
        case ']':
          // Needs an earlier "[" in the same word: "[ab]" is flagged, while "[" alone or "]]" is
          // not.
          if (bracket_open) w.flags |= kWordGlob;
          unquoted_char(c);
          break;
        case '{':
          ++brace_open;
          unquoted_char(c);
          break;
        case ',':
          if (brace_open > 0) brace_sep = true;
          unquoted_char(c);
          break;
        case '.':
          if (brace_open > 0 && prev_unquoted == '.') brace_sep = true;
          unquoted_char(c);
          break;
        case '}':
          if (brace_open > 0 && brace_sep) w.flags |= kWordBraceExpansion;
          if (brace_open > 0) --brace_open;
          unquoted_char(c);
          break;
        case '~':
          // At the start of the word or after an unquoted "=" or ":", so the tilde in "P=~/a" is
          // flagged and the one in "a~" is not.
          if (p_ == b || prev_unquoted == '=' || prev_unquoted == ':') w.flags |= kWordTilde;
          unquoted_char(c);
          break;
        default:
          unquoted_char(c);
          break;
      }
    }
    if (regex_parens != 0) fail("unbalanced parenthesis in a regular expression");
    w.begin = orig(b);
    w.end = orig(p_);
    w.raw = raw_of(b, p_);
    return w;
  }

  // After the opening double quote; consumes the closing one.
  void read_double_quoted(ShellWord& w) {
    for (;;) {
      if (p_ >= s_.size()) fail("unterminated double quote");
      char c = s_[p_];
      if (c == '"') {
        ++p_;
        return;
      }
      if (c == '\\' && p_ + 1 < s_.size()) {
        char n = s_[p_ + 1];
        if (n == '\n') {
          p_ += 2;
        } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
          w.value.push_back(n);
          p_ += 2;
        } else {
          // Before other characters the backslash is kept, and just the backslash is consumed; the
          // next round reads the character after it.
          w.value.push_back('\\');
          ++p_;
        }
        continue;
      }
      if (c == '$') {
        read_dollar(w, true);
        continue;
      }
      if (c == '`') {
        read_backquote(w, true);
        continue;
      }
      w.value.push_back(c);
      ++p_;
    }
  }

  // Adds the source text from `b` to p_, unexpanded: the value of "a$x" is "a$x", and the flags
  // tell that it is not final. Call it after the construct has been consumed.
  void append_raw(ShellWord& w, std::size_t b) { w.value.append(s_.substr(b, p_ - b)); }

  // At a "$".
  void read_dollar(ShellWord& w, bool quoted) {
    std::size_t b = p_;
    char n = p_ + 1 < s_.size() ? s_[p_ + 1] : '\0';
    // Inside double quotes $' has no special meaning, so it falls through to the literal "$" at
    // the end.
    if (n == '\'' && !quoted) {
      p_ += 2;
      read_ansi_c(w);
      w.flags |= kWordAnsiCQuoted;
      return;
    }
    if (n == '"' && !quoted) {
      p_ += 2;
      read_double_quoted(w);
      w.flags |= kWordLocaleQuoted;
      return;
    }
    // Must precede the plain "$(" test, which would match as well.
    if (n == '(' && at(p_ + 2, '(')) {
      p_ += 3;
      scan_arith(w, "))");
      w.flags |= kWordArithmetic;
      append_raw(w, b);
      return;
    }
    if (n == '(') {
      p_ += 2;
      sh_.features |= kLineSubstitution;
      parse_list(Stop::kCloseParen, false, depth_ + 1);
      w.flags |= quoted ? kWordQuotedSubstitution : kWordUnquotedSubstitution;
      append_raw(w, b);
      return;
    }
    if (n == '[') {
      p_ += 2;
      scan_arith(w, "]");
      w.flags |= kWordArithmetic;
      append_raw(w, b);
      return;
    }
    if (n == '{') {
      p_ += 2;
      read_brace_parameter(w, quoted);
      w.flags |= quoted ? kWordQuotedParameter : kWordUnquotedParameter;
      append_raw(w, b);
      return;
    }
    if (is_name_start(n)) {
      // Skips the "$" and the first name character, which has just been checked.
      p_ += 2;
      while (p_ < s_.size() && is_name_char(s_[p_])) ++p_;
      w.flags |= quoted ? kWordQuotedParameter : kWordUnquotedParameter;
      append_raw(w, b);
      return;
    }
    if (is_digit(n) || is_special_param(n)) {
      // Takes one character only: "$10" is the parameter $1 followed by a literal 0.
      p_ += 2;
      w.flags |= quoted ? kWordQuotedParameter : kWordUnquotedParameter;
      append_raw(w, b);
      return;
    }
    // A "$" that starts nothing, as in "a$", is plain text and sets no flag.
    w.value.push_back('$');
    ++p_;
  }

  // A nested reader for the same text starting at p_, so $( … ) is read in place.
  void parse_list(Stop stop, bool in_compound, std::size_t depth) {
    std::size_t saved = depth_;
    // The outer here-documents are set aside because a newline inside the substitution would
    // otherwise look for their bodies there.
    std::vector<PendingHeredoc> outer = std::move(pending_);
    pending_.clear();
    depth_ = depth;
    try {
      parse_list(stop, in_compound);
    } catch (...) {
      depth_ = saved;
      throw;
    }
    // A here-document opened inside the substitution must also have its body before the closing
    // parenthesis.
    if (!pending_.empty()) fail("here-document without its body");
    depth_ = saved;
    pending_ = std::move(outer);
  }

  void read_process_substitution(ShellWord& w) {
    std::size_t b = p_;
    p_ += 2;
    sh_.features |= kLineProcessSubstitution;
    parse_list(Stop::kCloseParen, false, depth_ + 1);
    w.flags |= kWordProcessSubstitution;
    append_raw(w, b);
  }

  // After "$'": the ANSI-C escapes decoded into the value. Bash ends the text at a
  // decoded NUL and writes \u and \U beyond ASCII in the server's locale, so after
  // either the value read here is not the argument that runs.
  void read_ansi_c(ShellWord& w) {
    // Start of this literal's share of the value, so the check for NUL leaves out text already in
    // the word.
    const std::size_t from = w.value.size();
    for (;;) {
      if (p_ >= s_.size()) fail("unterminated $'");
      char c = s_[p_];
      if (c == '\'') {
        ++p_;
        // One check at the end covers the various ways to write it, such as \0, \x00 and \c@.
        if (w.value.find('\0', from) != std::string::npos) fail("NUL inside $'");
        return;
      }
      if (c != '\\' || p_ + 1 >= s_.size()) {
        w.value.push_back(c);
        ++p_;
        continue;
      }
      char e = s_[p_ + 1];
      p_ += 2;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      switch (e) {
        case 'a': w.value.push_back('\a'); break;
        case 'b': w.value.push_back('\b'); break;
        case 'e':
        case 'E': w.value.push_back('\x1b'); break;
        case 'f': w.value.push_back('\f'); break;
        case 'n': w.value.push_back('\n'); break;
        case 'r': w.value.push_back('\r'); break;
        case 't': w.value.push_back('\t'); break;
        case 'v': w.value.push_back('\v'); break;
        case '\\': w.value.push_back('\\'); break;
        case '\'': w.value.push_back('\''); break;
        case '"': w.value.push_back('"'); break;
        case '?': w.value.push_back('?'); break;
        case 'c':
          if (p_ < s_.size()) {
            // Keeps the low five bits: \cA is 0x41 & 0x1f = 1.
            w.value.push_back(static_cast<char>(s_[p_] & 0x1f));
            ++p_;
          }
          break;
        case 'x':
        case 'u':
        case 'U': {
          // Takes at most 2, 4 or 8 hex digits, so "\x414" is "A" followed by "4", and eight
          // digits just fill the 32-bit value.
          std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          std::uint32_t v = 0;
          std::size_t k = 0;
          while (k < max && p_ < s_.size() && hex(s_[p_]) >= 0) {
            v = v * 16 + static_cast<std::uint32_t>(hex(s_[p_]));
            ++p_;
            ++k;
          }
          // With no digit after it the escape stays as written, backslash included.
          if (k == 0) {
            w.value.push_back('\\');
            w.value.push_back(e);
          } else if (e == 'x') {
            w.value.push_back(static_cast<char>(v));
          } else {
            if (v > 0x7F) fail("\\u beyond ASCII inside $'");
            append_code_point(w.value, v);
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            std::uint32_t v = static_cast<std::uint32_t>(e - '0');
            std::size_t k = 1;
            while (k < 3 && p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '7') {
              v = v * 8 + static_cast<std::uint32_t>(s_[p_] - '0');
              ++p_;
              ++k;
            }
            // Three octal digits can exceed a byte: \777 is 511 and becomes 255 after the mask,
            // while \101 is 65, "A".
            w.value.push_back(static_cast<char>(v & 0xff));
          } else {
            w.value.push_back('\\');
            w.value.push_back(e);
          }
      }
    }
  }

  static void append_code_point(std::string& out, std::uint32_t cp) {
    // Surrogates and values past 0x10FFFF are not valid code points for UTF-8, so the replacement
    // character is written for them.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    core::append_utf8(out, static_cast<char32_t>(cp));
  }

  // After "${": up to the matching "}". Anything past a plain name or special parameter
  // (operators, indirection, lengths, substrings, subscripts) is flagged, and every
  // substitution inside is read as commands.
  void read_brace_parameter(ShellWord& w, bool quoted) {
    NestGuard guard(sh_);
    std::size_t name_b = p_;
    // "${#}" is the special parameter "#" itself; a "#" with anything else after it asks for a
    // length.
    if (at(p_, '!') || (at(p_, '#') && !at(p_ + 1, '}'))) {
      w.flags |= kWordComplexParameter;
      ++p_;
      name_b = p_;
    }
    if (p_ < s_.size() && is_name_start(s_[p_])) {
      while (p_ < s_.size() && is_name_char(s_[p_])) ++p_;
    } else if (p_ < s_.size() && is_digit(s_[p_])) {
      while (p_ < s_.size() && is_digit(s_[p_])) ++p_;
    } else if (p_ < s_.size() && is_special_param(s_[p_])) {
      ++p_;
    }
    // No name was found, so this is not a plain parameter.
    if (p_ == name_b) w.flags |= kWordComplexParameter;
    if (at(p_, '[')) {
      w.flags |= kWordSubscript;
      ++p_;
      // A subscript can contain substitutions of its own, so it is scanned rather than skipped.
      scan_arith(w, "]");
    }
    // The plain form, "${x}" or "${a[1]}", ends here without the complex flag; "${x:-y}" goes on
    // to the loop below.
    if (at(p_, '}')) {
      ++p_;
      return;
    }
    w.flags |= kWordComplexParameter;
    // Collects flags from the text after the name. Its value is dropped, since the caller appends
    // the source text as a whole.
    ShellWord inner;
    for (;;) {
      if (p_ >= s_.size()) fail("unterminated ${");
      char c = s_[p_];
      if (c == '}') {
        ++p_;
        break;
      }
      if (c == '\\') {
        // May step past the end of the text; the check at the top of the loop then fails.
        p_ += 2;
        continue;
      }
      if (c == '\'' && !quoted) {
        std::size_t close = s_.find('\'', p_ + 1);
        if (close == std::string_view::npos) fail("unterminated single quote");
        p_ = close + 1;
        continue;
      }
      if (c == '"') {
        ++p_;
        read_double_quoted(inner);
        continue;
      }
      if (c == '$') {
        read_dollar(inner, quoted);
        continue;
      }
      if (c == '`') {
        read_backquote(inner, quoted);
        continue;
      }
      ++p_;
    }
    // Quoting flags found inside are left out, because they do not describe how the outer word was
    // written.
    w.flags |= inner.flags & (kWordQuotedSubstitution | kWordUnquotedSubstitution | kWordArithmetic |
                              kWordSubscript | kWordProcessSubstitution);
    if (inner.flags & (kWordQuotedParameter | kWordUnquotedParameter)) w.flags |= kWordComplexParameter;
  }

  // Inside $(( … )), (( … )), $[ … ] or a subscript [ … ]: up to `close` at depth zero.
  // Bash expands parameters and substitutions in this text before evaluating it.
  void scan_arith(ShellWord& w, std::string_view close) {
    NestGuard guard(sh_);
    int parens = 0;
    int brackets = 0;
    ShellWord inner;
    for (;;) {
      if (p_ >= s_.size()) fail("unterminated arithmetic or subscript");
      char c = s_[p_];
      // Tested first, but only outside inner brackets. In "$((1+(2)))" the first ")" closes the
      // inner parenthesis, the depth is zero again, and the last two match `close`.
      if (parens == 0 && brackets == 0 && starts(close)) {
        p_ += close.size();
        break;
      }
      if (c == '(') {
        ++parens;
        ++p_;
        continue;
      }
      if (c == ')') {
        if (parens == 0) fail("unbalanced parenthesis in arithmetic");
        --parens;
        ++p_;
        continue;
      }
      if (c == '[') {
        ++brackets;
        ++p_;
        continue;
      }
      if (c == ']') {
        // In parenthesised arithmetic a stray "]" is passed over; when `close` is "]" and nothing
        // is open, the test above has already taken it.
        if (brackets > 0) --brackets;
        ++p_;
        continue;
      }
      if (c == '\\') {
        p_ += 2;
        continue;
      }
      if (c == '\'') {
        std::size_t q = s_.find('\'', p_ + 1);
        if (q == std::string_view::npos) fail("unterminated single quote");
        p_ = q + 1;
        continue;
      }
      if (c == '"') {
        ++p_;
        read_double_quoted(inner);
        continue;
      }
      if (c == '$') {
        // Read as quoted, as bash treats this text much like text in double quotes.
        read_dollar(inner, true);
        continue;
      }
      if (c == '`') {
        read_backquote(inner, true);
        continue;
      }
      ++p_;
    }
    // Inner parameters and substitutions reach the outer word in their quoted form: "$((n+$y))"
    // gains kWordQuotedParameter from $y, while the bare n sets nothing.
    if (inner.flags & (kWordQuotedSubstitution | kWordUnquotedSubstitution)) {
      w.flags |= kWordQuotedSubstitution;
    }
    w.flags |= inner.flags & (kWordArithmetic | kWordSubscript | kWordProcessSubstitution);
    if (inner.flags & (kWordQuotedParameter | kWordUnquotedParameter | kWordComplexParameter))
      w.flags |= kWordQuotedParameter;
  }

  // At a backquote: the text up to the next unescaped backquote, with \$ \` \\ (and \"
  // inside double quotes) unescaped, is read as commands of its own.
  void read_backquote(ShellWord& w, bool quoted) {
    NestGuard guard(sh_);
    std::size_t b = p_;
    ++p_;
    std::string copy;
    std::vector<std::size_t> map;
    for (;;) {
      if (p_ >= s_.size()) fail("unterminated backquote");
      char c = s_[p_];
      if (c == '`') break;
      if (c == '\\' && p_ + 1 < s_.size()) {
        char n = s_[p_ + 1];
        if (n == '$' || n == '`' || n == '\\' || (quoted && n == '"')) {
          // The unescaped character maps to its backslash. Going through orig() keeps the offsets
          // right when backquotes are nested, because this reader's text may itself be a copy.
          map.push_back(orig(p_));
          copy.push_back(n);
          p_ += 2;
          continue;
        }
      }
      map.push_back(orig(p_));
      copy.push_back(c);
      ++p_;
    }
    // The end entry, at the closing backquote. It also keeps the map from being empty, so the base
    // of 0 passed below is never used.
    map.push_back(orig(p_));
    ++p_;
    sh_.features |= kLineSubstitution;
    Reader sub(sh_, copy, 0, std::move(map), depth_ + 1);
    // The copy is a complete script: compounds and here-documents opened in it must end in it.
    sub.read_script();
    w.flags |= quoted ? kWordQuotedSubstitution : kWordUnquotedSubstitution;
    append_raw(w, b);
  }
};

}  // namespace

// "/bin/ls" gives "ls", a word without a slash comes back whole, and one ending in a slash gives
// an empty view. The result points into `word` and lives no longer than its text.
std::string_view command_basename(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Reports failure through `error` instead of throwing CannotRead. `ok` is set only once the whole
// line has been read.
ShellLine lex_shell_line(std::string_view line) {
  ShellLine out;
  if (line.size() > kMaxShellLineBytes) {
    out.error = "line too long";
    return out;
  }
  if (auto why = unreadable_command_text(line)) {
    out.error = std::string(*why);
    return out;
  }
  Shared shared;
  shared.line = line;
  try {
    Reader reader(shared, line, 0, {}, 0);
    reader.read_script();
  } catch (const CannotRead& e) {
    out.error = e.why;
    // The features seen before the failure are still reported; the commands read so far are not.
    out.features = shared.features;
    return out;
  }
  out.ok = true;
  out.features = shared.features;
  out.commands.reserve(shared.commands.size());
  for (auto& c : shared.commands) {
    // Commands that never got any content are left out here.
    if (c.words.empty() && c.assignments.empty() && c.redirects.empty()) continue;
    out.commands.push_back(std::move(c));
  }
  // Restores source order: in "$(a) b" the inner a is stored first, with begin 2, and the outer
  // command after it, with begin 0. Stable sorting keeps the stored order where two begins are
  // equal.
  std::stable_sort(out.commands.begin(), out.commands.end(),
                   [](const SimpleCommand& a, const SimpleCommand& b) { return a.begin < b.begin; });
  return out;
}

}  // namespace halvane::safety
