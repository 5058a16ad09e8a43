// The text side of typed commands: marker ids and command lines byte for byte, the
// line-end normalisation and the marker parse on terminal texts as shells send them,
// the echo clean-up (also of bash's and zsh's redrawn and scrolled echo), the input
// checks, the sudo tests and the masking of passwords and previews.
#include "ssh/shell_text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace halvane::ssh {
namespace {

using namespace std::string_literals;

TEST(ShellMarkers, TheIdIsTheNanosecondsAndTheirHash) {
  struct Case {
    std::uint32_t nanos;
    const char* id;
  } cases[] = {
      {0, "0000000000000000"},
      {1, "000000019e3779b1"},
      {500000123, "1dcd657b67674d0b"},
      {999999999, "3b9ac9ff2748304f"},  // the product wraps to 32 bits
  };
  for (const auto& c : cases) EXPECT_EQ(marker_id_from_nanos(c.nanos), c.id) << c.nanos;

  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(make_marker_id(epoch + seconds(1'700'000'000) + nanoseconds(500000123)), "1dcd657b67674d0b");
  EXPECT_EQ(make_marker_id(epoch - nanoseconds(1)), "0000000000000000");  // before the epoch
  EXPECT_EQ(make_marker_id().size(), 16u);
}

TEST(ShellMarkers, MarkersProbeAndTag) {
  const auto m = make_shell_markers("0123456789abcdef");
  EXPECT_EQ(m.begin, "__BRDG_BEGIN_0123456789abcdef");
  EXPECT_EQ(m.end, "__BRDG_END_0123456789abcdef");
  EXPECT_EQ(m.stdin_mark, "__BRDG_STDIN_0123456789abcdef");
  EXPECT_EQ(m.end_probe, "\n__BRDG_END_0123456789abcdef__");
  EXPECT_EQ(m.end_tag, "__BRDG_END_0123456789abcdef__");
}

TEST(ShellCommandText, EveryFormByteForByte) {
  const auto m = make_shell_markers("id");
  EXPECT_EQ(persistent_command_line(m, "ls -l 'a b'"),
            "echo '__BRDG_BEGIN_id'; (ls -l 'a b'); __brdg_ec=$?; printf '\\n__BRDG_END_id__%d\\n' \"$__brdg_ec\"\n");
  EXPECT_EQ(sentinel_command_line(m, "exit 3"),
            "echo '__BRDG_BEGIN_id'; (exit 3); __brdg_ec=$?; printf '\\n__BRDG_END_id__%d\\n' \"$__brdg_ec\"; "
            "exit $__brdg_ec\n");
  const std::string head =
      "echo '__BRDG_BEGIN_id'; (cat <<'__BRDG_STDIN_id' | (wc -l)); __brdg_ec=$?; printf '\\n__BRDG_END_id__%d\\n' "
      "\"$__brdg_ec\"; exit $__brdg_ec\n";
  struct Case {
    std::string input;
    std::string body;  // between the framing line and the delimiter line
  } cases[] = {
      {"a\nb", "a\nb\n"},
      {"", "\n"},  // one empty line
      {"a\n", "a\n\n"},
      {"$HOME `id` \\", "$HOME `id` \\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stdin_command_text(m, "wc -l", c.input), head + c.body + "__BRDG_STDIN_id\n") << c.input;
  }
  EXPECT_EQ(plain_command_text("ls -l \t\n"), "ls -l\nexit\n");
  EXPECT_EQ(plain_command_text("ls\u3000"), "ls\nexit\n");  // Unicode white space too
  EXPECT_EQ(std::string_view(kShellHistoryGuardLine).size(), 134u);
}

TEST(ShellTerminalText, NormalisationOfLineEndsAndBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb", "a\nb"},
      {"a\r\r\nb\r\r\r\n", "a\nb\n"},  // CR CR LF: the terminal's CR before the output's CR LF
      {"\r\rx", "\n\nx"},
      {"\r\n\r", "\n\n"},
      {"x\n", "x\n"},
      {"ok\xff\r\n", "ok\xEF\xBF\xBD\n"},
      {"\xe2\x82\r\n", "\xEF\xBF\xBD\n"},  // a sequence cut short by the line end
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_terminal_text(c.in), c.out) << c.in;
}

TEST(ShellTerminalText, PromptEndsWithHashDollarOrAngle) {
  struct Case {
    std::string chunk;
    bool seen;
  } cases[] = {
      {"user@host:~$ ", true}, {"root@host:~# ", true}, {"> ", true},          {"$\r\n", true},
      {"$\u00A0", true},       {"host% ", false},       {"Last login: x", false}, {"", false},
      {"$ \xff", false},       {"  \n", false},
      {"\r$ \x1b[?2004h", true},  // zsh switching on bracketed paste
      {"$ \x1b[0m\x1b[K", true}, {"x\x1b[?2004h", false}, {"[?2004h", false}, {"\x1b[?2004h", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_prompt_seen(c.chunk), c.seen) << c.chunk;
}

TEST(ShellMarkedOutput, CutsTheLastBeginToTheEndTag) {
  const auto m = make_shell_markers("f00");
  const std::string echo = "$ " + persistent_command_line(m, "printf '  a\\n\\nb  \\n\\n'");
  struct Case {
    const char* name;
    std::string text;
    std::string stdout_text;
    std::optional<std::uint32_t> status;
    std::size_t begins;
    bool end_found;
  } cases[] = {
      {"echo then output", echo + "__BRDG_BEGIN_f00\n  a\n\nb  \n\n\n__BRDG_END_f00__0\n$ ", "  a\n\nb", 0, 2, true},
      {"nothing printed, status 2", echo + "__BRDG_BEGIN_f00\n\n__BRDG_END_f00__2\n", "", 2, 2, true},
      {"no begin at all", "  Last login\n$ \n", "Last login\n$", std::nullopt, 0, false},
      {"still running", echo + "__BRDG_BEGIN_f00\npartial \n  \n", "partial", std::nullopt, 2, false},
      {"begin without its line end", echo + "__BRDG_BEGIN_f00", "", std::nullopt, 2, false},
      {"largest status", echo + "__BRDG_BEGIN_f00\n\n__BRDG_END_f00__4294967295\n", "", 4294967295u, 2, true},
      {"status beyond 32 bits", echo + "__BRDG_BEGIN_f00\n\n__BRDG_END_f00__4294967296\n", "", std::nullopt, 2, true},
      {"end tag without digits", echo + "__BRDG_BEGIN_f00\nx\n__BRDG_END_f00__", "x", std::nullopt, 2, true},
      // Only the echo's tag, followed by "%d": no status.
      {"only the echo", echo, "", std::nullopt, 1, false},
      {"earlier run's leftovers", "__BRDG_END_f00__7\n" + echo + "__BRDG_BEGIN_f00\nok\n__BRDG_END_f00__0\n", "ok", 0,
       2, true},
  };
  for (const auto& c : cases) {
    const auto r = parse_marked_output(c.text, m);
    EXPECT_EQ(r.stdout_text, c.stdout_text) << c.name;
    EXPECT_EQ(r.exit_status, c.status) << c.name;
    EXPECT_EQ(r.begin_count, c.begins) << c.name;
    EXPECT_EQ(r.end_found, c.end_found) << c.name;
    if (c.begins > 0) {
      EXPECT_EQ(r.last_begin, c.text.rfind(m.begin)) << c.name;
    } else {
      EXPECT_FALSE(r.last_begin) << c.name;
    }
  }
}

// A command of `n` characters whose pieces can be told apart.
std::string long_command(std::size_t n) {
  std::string s = "echo ";
  for (int i = 0; s.size() < n; ++i) s += fmt::format("{:02d}-------", i % 100);
  s.resize(n);
  return s;
}

TEST(ShellEcho, StripsTheEchoAndTheClosingExit) {
  const std::string cmd = long_command(275);
  const std::string tail = cmd.substr(cmd.size() - 135);
  const std::string out = cmd.substr(5);
  struct Case {
    const char* name;
    std::string raw, echoed, want;
  } cases[] = {
      {"prompt, echo, output, prompt", "user@h:~$ ls\r\nfile\r\nuser@h:~$ ", "ls", "file\nuser@h:~$"},
      {"exit lines, also before the echo", "exit\r\n$ ls\r\na\r\nb\r\n$ exit\r\nexit\r\n# exit\r\nh% exit\r\n", "ls",
       "a\nb"},
      // dash: the terminal echoes the typed exit at once, dash reads it at its prompt.
      {"dash's closing prompt", "$ ls\r\nexit\r\na\r\n$ ", "ls", "a"},
      {"a last prompt without exit stays", "$ ls\r\na\r\n$ ", "ls", "a\n$"},
      {"a last line that is no prompt stays", "$ ls\r\nexit\r\na\r\nno prompt", "ls", "a\nno prompt"},
      {"a prompt ended by a line end stays", "$ ls\r\nexit\r\na\r\n$\r\n", "ls", "a\n$"},
      {"exit inside a line is output", "$ ls\nexit code\n$exit\n", "ls", "exit code\n$exit"},
      {"echo followed by text on its line", "$ echo hi; x  tail \nhi\n", " echo hi; x ", "tail\nhi"},
      {"after output the echo is output", "$ pwd\n/root\npwd\n", "pwd", "/root\npwd"},
      // zsh: the terminal's echo of what was typed before its editor started, then the
      // editor's own, each followed by "exit" as typed.
      {"zsh's double echo", "printf x\r\nexit\r\n$ \x1b[?2004hprintf x\x1b[?2004l\r\r\n\r\nx\r\n", "printf x", "x"},
      {"no echo: everything kept", "a\n  b  \n", "zz", "a\n  b"},
      // A short command never takes output for a scrolled echo.
      {"short command, lines holding <s", "$ ls\r\n<s\r\nx <s y\r\n", "ls", "<s\nx <s y"},
      {"short command, no echo seen", "<s\r\n", "ls", "<s"},
      // bash on a dumb 200-column terminal: the prompt, then the redraw over it.
      {"bash's scrolled echo", "$ \r<" + tail + "\r\n" + out + "\r\n$ exit\r\nexit\r\n", cmd, out},
      {"scrolled echo, prompt consumed before", "\r<" + tail + "\r\n" + out + "\r\n", cmd, out},
      // The command arrived in pieces: part of the echo, the redraw, spaces to clear the
      // line, backspaces back to the end of the text, the rest.
      {"scrolled echo redrawn while typed",
       "$ " + cmd.substr(0, 190) + "\r<" + cmd.substr(cmd.size() - 150, 130) + std::string(62, ' ') +
           std::string(62, '\b') + cmd.substr(cmd.size() - 20) + "\r\n" + out + "\r\n",
       cmd, out},
      // zsh: its end-of-output mark and the bracketed-paste switches around the echo.
      {"zsh's redraws",
       "#" + std::string(199, ' ') + "\r \r\r$ \x1b[?2004hls /\x1b[?2004l\r\r\nbin  etc\r\n#" + std::string(199, ' ') +
           "\r \r\r$ \x1b[?2004hexit\x1b[?2004l\r\r\n",
       "ls /", "bin  etc"},
      {"zsh's scrolled echo",
       "\r$ \x1b[?2004h" + cmd.substr(0, 190) + "\r<" + tail.substr(0, 90) + std::string(110, ' ') + "\r<" + tail +
           "\x1b[?2004l\r\r\n" + out + "\r\n",
       cmd, out},
      {"a tail under 20 characters is output", "\r<" + cmd.substr(cmd.size() - 19) + "\r\n" + out + "\r\n", cmd,
       "<" + cmd.substr(cmd.size() - 19) + "\n" + out},
      {"the tail must end the command", "\r<" + cmd.substr(100, 100) + "\r\n", cmd, "<" + cmd.substr(100, 100)},
      // 150 characters fit beside a 2-column prompt: "<" and its tail are output.
      {"a command that fits is not scrolled", "$ \r<" + long_command(150).substr(50) + "\r\n", long_command(150),
       "$ \n<" + long_command(150).substr(50)},
      {"a long prompt makes it scroll",
       std::string(60, 'p') + "$ \r<" + long_command(150).substr(50) + "\r\nok\r\n", long_command(150), "ok"},
      {"after the echo a scrolled line is output", "$ ls\r\n<" + tail + "\r\n", "ls", "<" + tail},
      {"bare carriage returns in output stay lines", "$ ls\r\n10%\r50%\r\n", "ls", "10%\n50%"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_shell_echo(c.raw, c.echoed), c.want) << c.name;
}

TEST(ShellEcho, OutputFullOfAngleBracketsIsReadOnce) {
  // Every "<" could start a scrolled echo; looking at each one anew would take hours.
  const std::string cmd = long_command(300);
  const std::string line(400'000, '<');
  const std::string text = line + "\n" + line + cmd.substr(100) + "x";
  EXPECT_EQ(strip_shell_echo(text + "\n", cmd), text);
}

TEST(ShellInput, RefusesLongLinesAndControlCharacters) {
  struct Case {
    std::string text;
    std::optional<std::string> refusal;
  } cases[] = {
      {"a\nb", std::nullopt},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
      {"ünïcode ✓ \u00A0", std::nullopt},
      {std::string(3999, 'x'), std::nullopt},
      {std::string(3999, 'x') + "\n" + std::string(3999, 'y'), std::nullopt},
      {std::string(4000, 'x'), "shell input refused: line of 4000 bytes"},
      {"ok\n" + std::string(5000, 'x') + "\nok", "shell input refused: line of 5000 bytes"},
      {"a"s + '\0' + "b", "shell input refused: control character 0x00"},
      {"a\rb", "shell input refused: control character 0x0D"},
      {"a\r\nb", "shell input refused: control character 0x0D"},
      {"a\tb", "shell input refused: control character 0x09"},
      {"\x03", "shell input refused: control character 0x03"},
      {"x\x1b[A", "shell input refused: control character 0x1B"},
      {"\x7f", "shell input refused: control character 0x7F"},
      {"a\u009bb", "shell input refused: control character 0x9B"},
      // control characters are reported before a long line
      {std::string(4000, 'x') + "\n\x04", "shell input refused: control character 0x04"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_shell_input(c.text), c.refusal) << c.text.substr(0, 40);
}

TEST(ShellSudo, FindsSudoAsACommandWord) {
  struct Case {
    const char* command;
    bool sudo;
  } cases[] = {
      {"sudo -S id", true},
      {"sudo", true},
      {"a && sudo ls", true},
      {"x;sudo ls", true},
      {"x|sudo tee f", true},
      {"x & sudo ls", true},
      {"false || sudo ls", true},
      {"FOO=1 sudo x", true},
      {"(sudo ls)", true},
      {"if true; then sudo ls; fi", true},
      {"echo $(sudo cat /etc/shadow)", true},
      {"/usr/bin/sudo ls", true},
      {"echo a\nsudo ls", true},
      {"time sudo ls", true},
      {"! sudo ls", true},
      {"'sudo' ls", true},  // quote removal leaves the command word sudo
      {"f() { sudo ls; }", true},
      {"cat <<EOF\n$(sudo id)\nEOF", true},  // an unquoted here-document runs its substitutions
      {"cat <<'EOF'\n$(sudo id)\nEOF", false},
      {"[[ sudo ]]", false},
      {"sudo=1", false},
      {"echo sudo", false},
      {"echo \"a; sudo b\"", false},
      {"echo 'a && sudo b'", false},
      {"sudoedit f", false},
      {"mysudo ls", false},
      {"ls # ; sudo x", false},
      {"echo 'unterminated; sudo ls", false},  // cannot be read: no
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(command_invokes_sudo(c.command), c.sudo) << c.command;
}

TEST(ShellSudo, PasswordPromptAndRejection) {
  struct Prompt {
    const char* text;
    bool seen;
  } prompts[] = {
      {"[sudo] password for t1: ", true},
      {"out\n[sudo] password for t1:", true},
      {"Password:\u00A0\r\n", true},
      {"PASSWORD:", true},
      {"[sudo] password for t1: \nlater output", false},
      {"password required", false},
      {"Enter passphrase:", false},
      {"", false},
  };
  for (const auto& p : prompts) EXPECT_EQ(sudo_password_prompt_seen(p.text), p.seen) << p.text;
  struct Rejection {
    const char* text;
    bool seen;
  } rejections[] = {
      {"Sorry, try again.\n[sudo] password for t1: ", true},
      {"sudo: 3 incorrect password attempts", true},
      {"Incorrect Password", true},
      {"sorry, try again", false},
      {"password accepted", false},
  };
  for (const auto& r : rejections) EXPECT_EQ(sudo_rejection_seen(r.text), r.seen) << r.text;
}

TEST(ShellSudo, MasksThePassword) {
  struct Case {
    std::string text, password, want;
  } cases[] = {
      {"a hunter2 b hunter2", "hunter2", "a ******** b ********"},
      {"hunter2hunter2", "hunter2", "****************"},
      {"anything", "", "anything"},
      {"  abc\r\nabcd abc\nabc", "abc", "  ********\r\nabcd abc\n********"},
      {"x\nab\n", "ab", "x\n********\n"},
      {"tab\n", "ab", "tab\n"},
      // three characters (six bytes): only where it stands alone on a line
      {"ünï\nü ünï", "ünï", "********\nü ünï"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_password(c.text, c.password), c.want) << c.text;
}

TEST(ShellPreview, CutsAtCharacterBoundariesAndRedacts) {
  EXPECT_EQ(text_preview("abc", 10), "abc");
  EXPECT_EQ(text_preview("abc", 2), "ab");
  EXPECT_EQ(text_preview("a\u00e9", 2), "a");  // é is two bytes
  EXPECT_EQ(text_preview("", 5), "");
  EXPECT_EQ(redacted_preview("user=x password=hunter2 next", 100), "user=x password=[REDACTED] next");
  // The value runs past the preview: nothing of it shows.
  EXPECT_EQ(redacted_preview("token=\"a secret phrase\" tail", 12), "token=[REDAC");
  EXPECT_EQ(redacted_preview(std::string(20, 'x') + " pwd=abc", 20), std::string(20, 'x'));
}

}  // namespace
}  // namespace halvane::ssh
