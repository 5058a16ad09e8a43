/*
 * Feeds shell lines to lex_shell_line as plain text and checks the ShellLine that comes back; no
 * shell is run. For accepted lines, render flattens the commands into one compact string, with
 * op_text and separator_text supplying the symbols, so a table row can hold a line next to its
 * whole expected structure. Other tables compare word flags and line features as exact bit masks,
 * or list lines that must be refused with an error text. The rest covers byte offsets, the caps on
 * nesting and length, and command_basename. The tests share no state, so their order does not
 * matter.
 */
#include "safety/shell_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvane::safety {
namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when RedirectOp grows. The "?" after it is reached only by a value without a case, and then
// shows up as a mismatch in the rendered string.
std::string_view op_text(RedirectOp op) {
  switch (op) {
    case RedirectOp::kOut: return ">";
    case RedirectOp::kAppend: return ">>";
    case RedirectOp::kIn: return "<";
    case RedirectOp::kReadWrite: return "<>";
    case RedirectOp::kClobber: return ">|";
    case RedirectOp::kOutErr: return "&>";
    case RedirectOp::kAppendOutErr: return "&>>";
    case RedirectOp::kDupOut: return ">&";
    case RedirectOp::kDupIn: return "<&";
    case RedirectOp::kHeredoc: return "<<";
    case RedirectOp::kHeredocStrip: return "<<-";
    case RedirectOp::kHereString: return "<<<";
  }
  return "?";
}

// kEnd gives nothing, so a command closed by ")" or by the end of the line has no mark after its
// bracket: "(cd /; rm x) && ls" renders as "[cd,/]; [rm,x] [ls]", and the && after the subshell
// does not appear. A newline is spelled NL to keep it visible in the expected strings.
std::string_view separator_text(ShellSeparator s) {
  switch (s) {
    case ShellSeparator::kEnd: return "";
    case ShellSeparator::kSemicolon: return ";";
    case ShellSeparator::kNewline: return "NL";
    case ShellSeparator::kBackground: return "&";
    case ShellSeparator::kAnd: return "&&";
    case ShellSeparator::kOr: return "||";
    case ShellSeparator::kPipe: return "|";
    case ShellSeparator::kPipeBoth: return "|&";
    case ShellSeparator::kCaseEnd: return ";;";
  }
  return "?";
}

// One command as "<depth><kind>[@assignment,word,...]{op:target}<separator>": depth
// only when nested, kind C for [[ ]], M for (( )), K for clause words.
std::string render(const ShellLine& line) {
  std::string out;
  for (const auto& c : line.commands) {
    if (!out.empty()) out += ' ';
    if (c.depth > 0) out += std::to_string(c.depth);
    if (c.kind == CommandKind::kConditional) out += 'C';
    if (c.kind == CommandKind::kArithmetic) out += 'M';
    if (c.kind == CommandKind::kClauseWords) out += 'K';
    out += '[';
    // One flag serves both loops, so the comma also falls between the last assignment and the
    // first word: "a=1 b=$(rm x) cmd arg" becomes "[@a=1,@b=$(rm x),cmd,arg]". A command with
    // neither, such as the redirect after "{ rm x; }", stays "[]".
    bool first = true;
    for (const auto& a : c.assignments) {
      if (!first) out += ',';
      out += '@' + a.value;
      first = false;
    }
    for (const auto& w : c.words) {
      if (!first) out += ',';
      out += w.value;
      first = false;
    }
    out += ']';
    for (const auto& r : c.redirects) {
      out += '{';
      // The descriptor is printed only when the line typed one, so the default of a plain ">"
      // stays invisible: "3<>rw" gives "{3<>:rw}" but ">&2" gives "{>&:2}". A named descriptor
      // keeps its own braces, as in "{{fd}>:x}" for "{fd}>x".
      if (r.fd) out += std::to_string(*r.fd);
      if (!r.fd_var.empty()) out += "{" + r.fd_var + "}";
      out += op_text(r.op);
      out += ':' + r.target.value + '}';
    }
    out += separator_text(c.separator);
  }
  return out;
}

TEST(ShellLexer, FindsEverySimpleCommandWithItsWords) {
  struct Case {
    std::string_view line;
    std::string_view commands;
  };
  // Commands found inside a word follow the command that holds it, one level deeper, and siblings
  // keep their typed order. Heredoc bodies are read once the line that opens them is complete, so
  // in "cat <<-EOF; ls" the ls comes before the body's "1[rm,x]". Quoting any part of the
  // delimiter turns expansion off, which is why the 'EOF' and \EOF rows expect no rm at all, just
  // as single quotes do in an ordinary word.
  const Case cases[] = {
      {"ls -la /var/log | grep err | wc -l", "[ls,-la,/var/log]| [grep,err]| [wc,-l]"},
      {"df -h && free -m || uptime; who & w", "[df,-h]&& [free,-m]|| [uptime]; [who]& [w]"},
      {"ls |& cat", "[ls]|& [cat]"},
      {"ls\nrm x", "[ls]NL [rm,x]"},
      {"echo 'a b' \"c d\" e\\ f g''h", "[echo,a b,c d,e f,gh]"},
      {"echo \"a\\\"b\\$c\\d\"", "[echo,a\"b$c\\d]"},
      {"echo a\\\nb", "[echo,ab]"},
      {"echo $'\\x72m\\n\\101'", "[echo,rm\nA]"},
      {"echo $(rm x)", "[echo,$(rm x)] 1[rm,x]"},
      {"echo \"$(rm x)\"", "[echo,$(rm x)] 1[rm,x]"},
      {"echo `rm x`", "[echo,`rm x`] 1[rm,x]"},
      {"echo \"`rm x`\"", "[echo,`rm x`] 1[rm,x]"},
      {"echo `echo \\`rm x\\``", "[echo,`echo \\`rm x\\``] 1[echo,`rm x`] 2[rm,x]"},
      {"$(rm x) y", "[$(rm x),y] 1[rm,x]"},
      {"echo $(ls $(rm x))", "[echo,$(ls $(rm x))] 1[ls,$(rm x)] 2[rm,x]"},
      {"cat <(rm x) >(ls)", "[cat,<(rm x),>(ls)] 1[rm,x] 1[ls]"},
      {"echo a>(rm x)", "[echo,a>(rm x)] 1[rm,x]"},
      {"echo $((1 + $(rm x)))", "[echo,$((1 + $(rm x)))] 1[rm,x]"},
      {"echo ${x:-$(rm y)}", "[echo,${x:-$(rm y)}] 1[rm,y]"},
      {"echo \"${x[$(rm y)]}\"", "[echo,${x[$(rm y)]}] 1[rm,y]"},
      {"echo ${x:-'$(rm y)'}", "[echo,${x:-'$(rm y)'}]"},
      {"a=1 b=$(rm x) cmd arg", "[@a=1,@b=$(rm x),cmd,arg] 1[rm,x]"},
      {"a[$(rm x)]=1", "[@a[$(rm x)]=1] 1[rm,x]"},
      {"cmd a=1", "[cmd,a=1]"},
      {"if true; then rm x; elif ls; then :; else w; fi", "[true]; [rm,x]; [ls]; [:]; [w];"},
      {"while read l; do rm $l; done < f", "[read,l]; [rm,$l]; []{<:f}"},
      {"until false\ndo ls\ndone", "[false]NL [ls]NL"},
      {"(cd /; rm x) && ls", "[cd,/]; [rm,x] [ls]"},
      {"{ rm x; } > out", "[rm,x]; []{>:out}"},
      {"! rm x", "[rm,x]"},
      {"time -p rm x", "[rm,x]"},
      {"coproc rm x", "[rm,x]"},
      {"for f in $(rm x) b; do echo $f; done", "K[f,in,$(rm x),b] 1[rm,x] [echo,$f];"},
      {"for f\nin a; do ls; done", "K[f,in,a] [ls];"},
      {"for ((i=0; i<$(rm x); i++)); do ls; done", "M[((i=0; i<$(rm x); i++))] 1[rm,x] [ls];"},
      {"select x in a b; do ls; done", "K[x,in,a,b] [ls];"},
      {"case $x in a|b) rm y;; (*) ls;& c) w;;& esac", "K[$x] K[a,b] [rm,y];; K[*] [ls];; K[c] [w];;"},
      {"case x in\n a) ls\nesac; rm y", "K[x] K[a] [ls]NL [rm,y]"},
      {"[[ -v a[$(rm x)] && $y =~ ^(a|b)$ ]] || ls", "C[[[,-v,a[$(rm x)],$y,=~,^(a|b)$,]]]|| 1[rm,x] [ls]"},
      {"[[ $x =~ (a b) ]]", "C[[[,$x,=~,(a b),]]]"},
      {"(( x = $(rm y) )); ls", "M[(( x = $(rm y) ))]; 1[rm,y] [ls]"},
      {"f() { rm x; }", "K[f] [rm,x];"},
      {"function f { rm x; }", "K[f] [rm,x];"},
      {"ls # rm x\nw", "[ls]NL [w]"},
      {"echo a#b", "[echo,a#b]"},
      {"[ -f x ] && test -v y", "[[,-f,x,]]&& [test,-v,y]"},
      {"ls 2>/dev/null >&2 {fd}>x &>>log <<<word 3<>rw <&0 >|c", "[ls]{2>:/dev/null}{>&:2}{{fd}>:x}{&>>:log}{<<<:word}{3<>:rw}{<&:0}{>|:c}"},
      {"ls > $(rm x)", "[ls]{>:$(rm x)} 1[rm,x]"},
      {">/etc/passwd", "[]{>:/etc/passwd}"},
      {"cat <<EOF\n$(rm x) `rm y`\nEOF\nls", "[cat]{<<:EOF}NL 1[rm,x] 1[rm,y] [ls]"},
      {"cat <<'EOF'\n$(rm x)\nEOF", "[cat]{<<:EOF}NL"},
      {"cat <<\\EOF\n$(rm x)\nEOF", "[cat]{<<:EOF}NL"},
      {"cat <<-EOF; ls\n\t$(rm x)\n\tEOF\nw", "[cat]{<<-:EOF}; [ls]NL 1[rm,x] [w]"},
      {"cat <<A <<B\na\nA\nb $(rm x)\nB", "[cat]{<<:A}{<<:B}NL 1[rm,x]"},
      {"echo $(cat <<EOF\n$(rm x)\nEOF\n)", "[echo,$(cat <<EOF\n$(rm x)\nEOF\n)] 1[cat]{<<:EOF}NL 2[rm,x]"},
      {"sudo rm x | sh", "[sudo,rm,x]| [sh]"},
      {"", ""},
      {"   \n  ", ""},
  };
  for (const auto& c : cases) {
    ShellLine line = lex_shell_line(c.line);
    // ASSERT leaves the test at the first refused line, because comparing commands after a failed
    // lex would say little. A wrong structure only uses EXPECT, so the remaining rows still run.
    ASSERT_TRUE(line.ok) << c.line << ": " << line.error;
    EXPECT_EQ(render(line), c.commands) << c.line;
  }
}

TEST(ShellLexer, KeepsTheRawTextAndItsOffsets) {
  // The double space and the mixed quoting make offsets, raw text and value differ from each
  // other. The word starts at byte 4 and ends before byte 14, and the redirect covers bytes 15 up
  // to 23.
  std::string_view text = "ls  'a b'$HOME 2>/tmp/x; echo `ls \\$x`";
  ShellLine line = lex_shell_line(text);
  ASSERT_TRUE(line.ok);
  // The three are ls, echo and the ls within the backquotes, in that order. The count must be
  // asserted before the indexing below, since operator[] on a vector does not check its range.
  ASSERT_EQ(line.commands.size(), 3u);
  const ShellWord& w = line.commands[0].words[1];
  EXPECT_EQ(w.raw, "'a b'$HOME");
  // The range is half open: end is one past the last byte, so end - begin is the length, here 14 -
  // 4 = 10.
  EXPECT_EQ(text.substr(w.begin, w.end - w.begin), w.raw);
  EXPECT_EQ(w.value, "a b$HOME");
  const ShellRedirect& r = line.commands[0].redirects[0];
  // A redirect's range takes in the descriptor, the operator and the target, while target.raw
  // holds the file name alone.
  EXPECT_EQ(text.substr(r.begin, r.end - r.begin), "2>/tmp/x");
  EXPECT_EQ(r.target.raw, "/tmp/x");
  // Inside backquotes the offsets still point into the line as typed.
  const SimpleCommand& inner = line.commands[2];
  ASSERT_EQ(inner.words.size(), 2u);
  // Backquotes drop a backslash before a dollar sign prior to reading the inner command, so value
  // is "$x". The raw text keeps the backslash, which shows that the inner offsets count typed
  // bytes and not the unescaped ones.
  EXPECT_EQ(inner.words[1].value, "$x");
  EXPECT_EQ(inner.words[1].raw, "\\$x");
  EXPECT_EQ(text.substr(inner.begin, inner.end - inner.begin), "ls \\$x");
}

TEST(ShellLexer, FlagsEachQuotingAndExpansionForm) {
  struct Case {
    std::string_view line;
    std::size_t word;  // of the first command
    std::uint32_t flags;
  };
  // Each row lists the complete set of flags, so near misses matter as much as hits: "{a}" has no
  // comma or range and is no brace expansion, "a[" has no closing bracket and is no glob, and "a~"
  // has its tilde in the wrong place. A substitution within $(( )) counts as quoted, although no
  // quote is typed there.
  const Case cases[] = {
      {"echo plain", 1, 0},
      {"echo 'q'", 1, kWordSingleQuoted},
      {"echo \"q\"", 1, kWordDoubleQuoted},
      {"echo \\$x", 1, kWordEscaped},
      {"echo $'q'", 1, kWordAnsiCQuoted},
      {"echo $\"q\"", 1, kWordLocaleQuoted},
      {"echo $HOME", 1, kWordUnquotedParameter},
      {"echo \"$HOME\"", 1, kWordDoubleQuoted | kWordQuotedParameter},
      {"echo ${HOME} $1 $?", 1, kWordUnquotedParameter},
      {"echo ${x[1]}", 1, kWordUnquotedParameter | kWordSubscript},
      {"echo ${x/a/b}", 1, kWordUnquotedParameter | kWordComplexParameter},
      {"echo ${!x}", 1, kWordUnquotedParameter | kWordComplexParameter},
      {"echo ${#x}", 1, kWordUnquotedParameter | kWordComplexParameter},
      {"echo $(id)", 1, kWordUnquotedSubstitution},
      {"echo \"`id`\"", 1, kWordDoubleQuoted | kWordQuotedSubstitution},
      {"echo $((1+2))", 1, kWordArithmetic},
      {"echo $[1+2]", 1, kWordArithmetic},
      {"echo $((a[$(id)]))", 1, kWordArithmetic | kWordQuotedSubstitution},
      {"cat <(id)", 1, kWordProcessSubstitution},
      {"echo {a,b}", 1, kWordBraceExpansion},
      {"echo x{1..3}", 1, kWordBraceExpansion},
      {"echo {a}", 1, 0},
      {"echo '{a,b}'", 1, kWordSingleQuoted},
      {"echo *.log", 1, kWordGlob},
      {"echo a?", 1, kWordGlob},
      {"echo a[12]", 1, kWordGlob},
      {"echo a[", 1, 0},
      {"echo '*'", 1, kWordSingleQuoted},
      {"echo ~/x", 1, kWordTilde},
      {"echo a~", 1, 0},
      {"PATH=~/bin:~/x ls", 0, kWordTilde},
      {"$cmd x", 0, kWordUnquotedParameter},
      {"r\\m x", 0, kWordEscaped},
  };
  for (const auto& c : cases) {
    ShellLine line = lex_shell_line(c.line);
    ASSERT_TRUE(line.ok) << c.line << ": " << line.error;
    ASSERT_FALSE(line.commands.empty()) << c.line;
    const SimpleCommand& cmd = line.commands[0];
    // The index counts assignments first and words after them. In "PATH=~/bin:~/x ls" index 0 is
    // the assignment, while in "$cmd x", which has none, it is words[0]. The subtraction cannot
    // wrap, because this branch is taken only when the index is at least the number of
    // assignments, and at() throws for an index past the last word.
    const ShellWord& w = c.word < cmd.assignments.size()
                             ? cmd.assignments[c.word]
                             : cmd.words.at(c.word - cmd.assignments.size());
    EXPECT_EQ(w.flags, c.flags) << c.line;
  }
}

TEST(ShellLexer, ReportsLineFeatures) {
  struct Case {
    std::string_view line;
    std::uint32_t features;
  };
  // The masks are compared whole, so an extra feature fails a row just as a missing one does. A
  // pipeline alone sets nothing, and a function with a braced body sets both the function and the
  // group bit.
  const Case cases[] = {
      {"ls -l | wc -l", 0},
      {"(ls)", kLineSubshell},
      {"{ ls; }", kLineGroup},
      {"if ls; then w; fi", kLineCompound},
      {"f() { ls; }", kLineFunction | kLineGroup},
      {"[[ -f x ]]", kLineConditional},
      {"((x++))", kLineArithmeticCommand},
      {"! ls", kLineNegation},
      {"time ls", kLineTime},
      {"coproc ls", kLineCoproc},
      {"ls # c", kLineComment},
      {"cat <<E\nE", kLineHeredoc},
      {"echo $(ls)", kLineSubstitution},
      {"echo `ls`", kLineSubstitution},
      {"cat <(ls)", kLineProcessSubstitution},
  };
  for (const auto& c : cases) {
    ShellLine line = lex_shell_line(c.line);
    ASSERT_TRUE(line.ok) << c.line << ": " << line.error;
    EXPECT_EQ(line.features, c.features) << c.line;
  }
}

TEST(ShellLexer, CannotCheckWhatItCannotReadCompletely) {
  // Refused are unclosed quotes and expansions, heredocs without their end line, separators with
  // no command beside them, redirects without a target and clause words out of place. The row with
  // the NUL byte passes its length of 7 explicitly, because a string_view built from a bare
  // literal would end at the NUL and leave just "ls", a valid line.
  const std::string_view cases[] = {
      "echo 'unterminated",
      "echo \"unterminated",
      "echo $'unterminated",
      "echo $(ls",
      "echo `ls",
      "echo ${x",
      "echo ${x:-$(ls}",
      "echo $((1+2)",
      "echo $[1",
      "cat <(ls",
      "cat <<EOF",
      "cat <<EOF\nbody",
      "echo $(cat <<EOF\nEOF",
      "| ls",
      "&& ls",
      "; ls",
      "ls ||",
      "ls |",
      "ls; ; w",
      "ls & ; w",
      "ls >",
      "ls >&",
      "ls 2>",
      "ls <",
      "ls )",
      "( ls",
      "echo (x)",
      "x=(1 2)",
      "if true; then ls",
      "ls; fi",
      "then ls",
      "while true; do ls",
      "{ ls",
      "ls }; }",
      "ls;;",
      "case x in a) ls",
      "case x a) ls;; esac",
      "[[ -f x",
      "[[ x =~ (a ]]",
      "(( x",
      "for",
      "function",
      // Bytes that other layers read differently: the exec call stops at NUL, a
      // terminal acts on CR and escapes (command_text_test.cpp has the whole family).
      "ls\r\nrm x",
      std::string_view("ls\0 -la", 7),
  };
  for (std::string_view c : cases) {
    ShellLine line = lex_shell_line(c);
    EXPECT_FALSE(line.ok) << c;
    // Refusal alone is not enough: a caller must also get a reason to show.
    EXPECT_FALSE(line.error.empty()) << c;
  }
}

TEST(ShellLexer, CapsNestingAndLength) {
  // Every one of the 200 openings is closed again, so the depth is the only thing left to refuse.
  // The pair of nested substitutions below must still pass, so the limit lies somewhere between.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "$(";
  deep += "ls";
  for (int i = 0; i < 200; ++i) deep += ")";
  EXPECT_FALSE(lex_shell_line("echo " + deep).ok);

  std::string fine = "echo $($(ls))";
  EXPECT_TRUE(lex_shell_line(fine).ok);

  std::string subshells;
  // The space after each parenthesis matters: "((" would start an arithmetic command and the line
  // would fail for another reason.
  for (int i = 0; i < 200; ++i) subshells += "( ";
  subshells += "ls" + std::string(200, ')');
  EXPECT_FALSE(lex_shell_line(subshells).ok);

  // Parameter expansions nest without holding any command, so this covers depth that does not come
  // from commands.
  std::string braces = "echo ";
  for (int i = 0; i < 200; ++i) braces += "${x:-";
  for (int i = 0; i < 200; ++i) braces += "}";
  EXPECT_FALSE(lex_shell_line(braces).ok);

  // A single plain word, one byte over the limit, leaves nothing but its length to object to. The
  // accepted line is 5 + 65536 = 65541 bytes, so the limit cannot be set below that without
  // failing here.
  std::string too_long(kMaxShellLineBytes + 1, 'a');
  EXPECT_FALSE(lex_shell_line(too_long).ok);
  std::string long_ok = "echo " + std::string(64 * 1024, 'a');
  EXPECT_TRUE(lex_shell_line(long_ok).ok);
}

TEST(ShellLexer, CommandBasename) {
  EXPECT_EQ(command_basename("/usr/bin/ls"), "ls");
  EXPECT_EQ(command_basename("ls"), "ls");
  // A path ending in a slash gives an empty name and does not fall back to "bin".
  EXPECT_EQ(command_basename("/usr/bin/"), "");
}

}  // namespace
}  // namespace halvane::safety
