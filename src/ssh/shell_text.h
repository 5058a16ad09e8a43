#pragma once
// The text side of running commands by typing them into a shell on a pseudo-terminal:
// marker ids and the command lines built around a command, the clean-up of what the
// terminal sends back (line ends, the echo of what was typed, the markers), and the
// checks on what may be typed at all. Pure functions, safe on any thread; the channel
// side is in shell.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::ssh {

// A 16-hex-digit id: the clock's sub-second nanoseconds n (0 before the epoch) and
// n * 0x9E3779B1 wrapped to 32 bits, each as 8 lower-case digits.
std::string marker_id_from_nanos(std::uint32_t nanos);
std::string make_marker_id(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct ShellMarkers {
  std::string begin;       // "__BRDG_BEGIN_{id}"
  std::string end;         // "__BRDG_END_{id}"
  std::string stdin_mark;  // "__BRDG_STDIN_{id}"
  std::string end_probe;   // "\n" + end + "__": seen only in the command's real output
  std::string end_tag;     // end + "__": where the output ends, the exit status after it
};
ShellMarkers make_shell_markers(const std::string& id);

// The history-guard line (134 bytes with its line feed).
inline constexpr char kShellHistoryGuardLine[] =
    "export HISTFILE=/dev/null HISTSIZE=0 HISTFILESIZE=0; set +o history 2>/dev/null || true; setopt "
    "HIST_IGNORE_SPACE 2>/dev/null || true\n";

// "echo 'BEGIN'; (COMMAND); __brdg_ec=$?; printf '\nEND__%d\n' "$__brdg_ec"" + LF: the
// command in a subshell of a kept-open shell.
std::string persistent_command_line(const ShellMarkers& m, std::string_view command);
// The same, then "; exit $__brdg_ec": a one-shot shell ends after it.
std::string sentinel_command_line(const ShellMarkers& m, std::string_view command);
// The one-shot shell's command with `input` on its standard input through a quoted
// here-document. All the framing stands on the first line, before the here-document's
// body, so nothing runs (and the begin marker is not printed) until the whole body was
// read: the terminal's echo of the typed input and the continuation prompts all come
// before the begin marker, and the marker parse leaves them out. The command reads the
// input exactly, followed by one line feed (an empty input: one empty line).
std::string stdin_command_text(const ShellMarkers& m, std::string_view command, std::string_view input);
// The command with trailing white space removed, LF, "exit", LF.
std::string plain_command_text(std::string_view command);

// Bytes decoded as UTF-8 (invalid sequences replaced by U+FFFD), then CR LF to LF, then
// any other CR to LF; a run of CRs before an LF is one line end, since a terminal with
// the usual output processing turns a command's own CR LF into CR CR LF.
std::string normalise_terminal_text(std::string_view bytes);

// The last character of `chunk` (decoded on its own, trailing white space and trailing
// escape sequences removed) is "#", "$" or ">". zsh ends its prompt by switching on
// bracketed paste ("ESC [ ? 2004 h"), which would otherwise hide the "$".
bool shell_prompt_seen(std::string_view chunk);

// The marker parse of a normalised text.
struct MarkedOutput {
  std::string stdout_text;
  std::optional<std::uint32_t> exit_status;
  std::size_t begin_count = 0;                 // occurrences of the begin marker
  std::optional<std::size_t> last_begin;       // byte position of the last one
  bool end_found = false;                      // the end tag follows the last begin marker
};
MarkedOutput parse_marked_output(std::string_view normalised, const ShellMarkers& m);

// What remains of a terminal's text once the echo of `echoed` (the typed command) and
// the lines of the closing "exit" are taken out. Line ends are normalised as above;
// the first line holding the echo is cut to what follows it, and "exit" lines (alone or
// after a prompt ending in "$ ", "# " or "% ") are dropped; every other line is kept as it
// came. The echo is looked for again until the first output after it (zsh echoes a
// command typed before its line editor started twice). The echo and the "exit" lines
// are looked for on what the terminal shows of a line (bare carriage returns start a
// segment over at the first column, backspaces move back, escape sequences show
// nothing), so a shell that redraws its prompt or switches its editor's modes around
// the echo (zsh) still has them recognised. Also recognises, before any output after
// the echo, bash's and zsh's scrolled echo of a command too long to fit beside the
// prompt on a 200-column line ("<" and a suffix of the command of at least 20
// characters); the prompt is what stood on the line before the redraw, so where it was
// consumed earlier only a command of about 200 characters counts. dash echoes nothing
// itself: the terminal echoes the typed "exit" before the output, and dash prints the
// prompt it then reads it at last, with no line end after it; after an "exit" line
// that followed the echo, such a last prompt goes too (a prompt left by a run that did
// not exit stays).
std::string strip_shell_echo(std::string_view raw, std::string_view echoed);

// Shell rungs refuse lines no shell reads whole, and bytes a terminal or a line editor
// acts on: a line (LF-separated) of kMaxShellInputLine bytes or more, or a control
// character other than LF: C0 (CR included), DEL and the C1 range U+0080-U+009F. Tab
// is refused too: bash's readline and zsh's line editor take a typed tab for
// completion, also inside a here-document, and silently drop it from the text. Control
// characters are reported before line lengths, the first one found. Answers "shell
// input refused: line of N bytes" or "shell input refused: control character 0xNN"
// (for a C1 character, its code point), or nothing when the text may be typed.
inline constexpr std::size_t kMaxShellInputLine = 4000;
std::optional<std::string> check_shell_input(std::string_view text);

// The command runs sudo: a simple command of the line, at any depth, whose command word
// is sudo or a path ending in /sudo, after any leading assignments (words inside quotes
// do not count, a quoted command word does). A line that cannot be read counts as no.
bool command_invokes_sudo(std::string_view command);
// A password prompt stands at the end of `text` (its last line, trailing blanks
// removed, holds "password" in any case and ends with ":").
bool sudo_password_prompt_seen(std::string_view text);
// "Sorry, try again" (exact case), or "incorrect password" in any case.
bool sudo_rejection_seen(std::string_view text);
// `text` with every occurrence of `password` replaced by "********"; a password under 4
// characters only where it stands alone on a line. An empty password changes nothing.
std::string mask_password(std::string_view text, std::string_view password);
// The same with a mask of the caller's ("[REDACTED]" for the agent bridge).
std::string mask_password(std::string_view text, std::string_view password, std::string_view mask);

// The first `max_bytes` of `text`, shortened to the nearest earlier character boundary.
std::string text_preview(std::string_view text, std::size_t max_bytes);
// The same, with secret assignments redacted, for a log line.
std::string redacted_preview(std::string_view text, std::size_t max_bytes);

}  // namespace halvane::ssh
