#include "ssh/shell_text.h"

#include "core/text.h"
#include "core/white_space.h"
#include "safety/secret_redaction.h"
#include "safety/shell_lexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halvane::ssh {

namespace {

// The terminal the shells are given (the pseudo-terminal request's width).
constexpr std::size_t kTerminalColumns = 200;
// Readline starts scrolling a line sideways once the cursor reaches the last two
// columns; one column more of slack keeps the bound on the safe side.
constexpr std::size_t kScrollMargin = 3;
// The shortest visible tail of a scrolled echo that is taken as the echo: anything
// shorter could as well be the command's own output.
constexpr std::size_t kMinScrolledSuffix = 20;
// Assignments whose value runs past the preview still have to be seen whole by the
// redaction (a quoted value with spaces in it), so it reads this much further.
constexpr std::size_t kRedactionLookahead = 64 * 1024;

constexpr std::string_view kMask = "********";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    core::next_code_point(s, i);
    ++n;
  }
  return n;
}

// The closing "exit" as the shells echo it: alone, or after a prompt (zsh's own prompt
// ends in "% " for users other than root).
bool is_exit_line(std::string_view line) {
  const auto t = core::trim_white_space(line);
  return t == "exit" || t.ends_with("$ exit") || t.ends_with("# exit") || t.ends_with("% exit");
}

// One line as the terminal would show it: each segment (the text between bare carriage
// returns) starts again at the first column and overwrites what stood there, a
// backspace moves one column back, escape sequences and other control characters show
// nothing. Shells redraw the line they are editing this way.
std::string render_terminal_line(const std::vector<std::string_view>& segments) {
  std::u32string cells;
  for (std::string_view seg : segments) {
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < seg.size();) {
      const char32_t c = core::next_code_point(seg, i);
      if (c == 0x1B) {
        if (i >= seg.size()) break;
        // A whole character: cutting one in half would show its bytes as two more.
        const char32_t kind = core::next_code_point(seg, i);
        if (kind == '[') {  // CSI: parameters, then one final byte
          while (i < seg.size() && !(seg[i] >= 0x40 && seg[i] <= 0x7E)) ++i;
          if (i < seg.size()) ++i;
        } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
          while (i < seg.size() && seg[i] != '\a' && !(seg[i] == 0x1B && i + 1 < seg.size() && seg[i + 1] == '\\')) ++i;
          if (i < seg.size()) i += seg[i] == '\a' ? 1 : 2;
        }
        continue;
      }
      if (c == '\b') {
        if (cursor > 0) --cursor;
        continue;
      }
      if ((c < 0x20 && c != '\t') || c == 0x7F) continue;
      if (cursor < cells.size()) {
        cells[cursor] = c;
      } else {
        cells.push_back(c);
      }
      ++cursor;
    }
  }
  std::string out;
  for (char32_t c : cells) core::append_utf8(out, c);
  return out;
}

// The lines of a terminal text: `segments` are the lines the line-end normalisation
// makes, grouped by the terminal line they stand on (a bare carriage return separates
// segments of one terminal line).
struct TerminalLine {
  std::vector<std::string_view> segments;
};

std::vector<TerminalLine> split_terminal_lines(std::string_view text) {
  std::vector<TerminalLine> lines;
  TerminalLine current;
  std::size_t start = 0;
  bool open = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      current.segments.push_back(text.substr(start, i - start));
      lines.push_back(std::move(current));
      current = {};
      start = i + 1;
      open = false;
    } else if (c == '\r') {
      current.segments.push_back(text.substr(start, i - start));
      const std::size_t run_end = text.find_first_not_of('\r', i);
      if (run_end != std::string_view::npos && text[run_end] == '\n') {
        lines.push_back(std::move(current));
        current = {};
        i = run_end;
        open = false;
      } else {
        open = true;
      }
      start = i + 1;
    } else {
      open = true;
    }
  }
  if (start < text.size()) {
    current.segments.push_back(text.substr(start));
    open = true;
  }
  // A final bare carriage return ends a line like a line feed: no empty line after it.
  if (open || !current.segments.empty()) lines.push_back(std::move(current));
  return lines;
}

// bash and zsh on a dumb terminal show a line longer than the terminal scrolled
// sideways: "<" and the part of it that fits, redrawn over the prompt. The echo is
// recognised only for a command that cannot fit beside the prompt (the prompt being
// what stood on the line before the redraw, as far as it was seen) and only with a
// tail long enough not to be output.
bool is_scrolled_echo(const TerminalLine& line, std::string_view rendered, std::string_view echoed,
                      std::size_t echoed_width) {
  const auto shown = core::trim_white_space_end(rendered);
  // The tail after "<" must be a suffix of the command: only a "<" within the common
  // suffix of the line and the command can start it, the first such one the longest.
  std::size_t common = 0;
  while (common < shown.size() && common < echoed.size() &&
         shown[shown.size() - 1 - common] == echoed[echoed.size() - 1 - common]) {
    ++common;
  }
  if (common < kMinScrolledSuffix) return false;
  const std::size_t p = shown.find('<', shown.size() - std::min(shown.size(), common + 1));
  if (p == std::string_view::npos || code_points(shown.substr(p + 1)) < kMinScrolledSuffix) return false;
  std::size_t prompt_width = 0;
  if (line.segments.size() > 1) {
    prompt_width = code_points(core::trim_white_space_end(render_terminal_line({line.segments.front()})));
  }
  const std::size_t width = std::max(prompt_width, code_points(shown.substr(0, p)));
  return echoed_width + width + kScrollMargin >= kTerminalColumns;
}

}  // namespace

std::string marker_id_from_nanos(std::uint32_t nanos) {
  const auto hash = static_cast<std::uint32_t>(static_cast<std::uint64_t>(nanos) * 0x9E3779B1u);
  return fmt::format("{:08x}{:08x}", nanos, hash);
}

std::string make_marker_id(std::chrono::system_clock::time_point now) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto nanos = since < 0 ? 0 : static_cast<std::uint32_t>(since % 1'000'000'000);
  return marker_id_from_nanos(nanos);
}

ShellMarkers make_shell_markers(const std::string& id) {
  ShellMarkers m;
  m.begin = "__BRDG_BEGIN_" + id;
  m.end = "__BRDG_END_" + id;
  m.stdin_mark = "__BRDG_STDIN_" + id;
  m.end_probe = "\n" + m.end + "__";
  m.end_tag = m.end + "__";
  return m;
}

std::string persistent_command_line(const ShellMarkers& m, std::string_view command) {
  std::string line = "echo '" + m.begin + "'; (";
  line.append(command);
  line += "); __brdg_ec=$?; printf '\\n" + m.end + "__%d\\n' \"$__brdg_ec\"\n";
  return line;
}

std::string sentinel_command_line(const ShellMarkers& m, std::string_view command) {
  std::string line = persistent_command_line(m, command);
  line.pop_back();
  line += "; exit $__brdg_ec\n";
  return line;
}

std::string stdin_command_text(const ShellMarkers& m, std::string_view command, std::string_view input) {
  std::string text = "echo '" + m.begin + "'; (cat <<'" + m.stdin_mark + "' | (";
  text.append(command);
  text += ")); __brdg_ec=$?; printf '\\n" + m.end + "__%d\\n' \"$__brdg_ec\"; exit $__brdg_ec\n";
  text.append(input);
  text += "\n" + m.stdin_mark + "\n";
  return text;
}

std::string plain_command_text(std::string_view command) {
  std::string text(core::trim_white_space_end(command));
  text += "\nexit\n";
  return text;
}

std::string normalise_terminal_text(std::string_view bytes) {
  const std::string decoded = core::lossy_utf8(bytes);
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      const std::size_t run_end = decoded.find_first_not_of('\r', i);
      if (run_end != std::string::npos && decoded[run_end] == '\n') {
        i = run_end;  // CR ... CR LF
      }
      out.push_back('\n');
    } else {
      out.push_back(decoded[i]);
    }
  }
  return out;
}

bool shell_prompt_seen(std::string_view chunk) {
  const std::string decoded = core::lossy_utf8(chunk);
  auto t = core::trim_white_space_end(decoded);
  while (true) {  // trailing control sequences: ESC [ parameters final byte
    if (t.empty()) return false;
    const auto last = static_cast<unsigned char>(t.back());
    if (last < 0x40 || last > 0x7E) break;
    std::size_t i = t.size() - 1;
    while (i > 0 && static_cast<unsigned char>(t[i - 1]) >= 0x20 && static_cast<unsigned char>(t[i - 1]) <= 0x3F) --i;
    if (i < 2 || t[i - 1] != '[' || t[i - 2] != '\x1b') break;
    t = core::trim_white_space_end(t.substr(0, i - 2));
  }
  const char last = t.back();  // valid UTF-8: an ASCII last byte is the last character
  return last == '#' || last == '$' || last == '>';
}

MarkedOutput parse_marked_output(std::string_view normalised, const ShellMarkers& m) {
  MarkedOutput out;
  for (std::size_t at = normalised.find(m.begin); at != std::string_view::npos;
       at = normalised.find(m.begin, at + m.begin.size())) {
    ++out.begin_count;
    out.last_begin = at;
  }
  if (!out.last_begin) {
    out.stdout_text = std::string(core::trim_white_space(normalised));
  } else {
    auto rest = normalised.substr(*out.last_begin + m.begin.size());
    if (const auto lf = rest.find('\n'); lf != std::string_view::npos) rest.remove_prefix(lf + 1);
    if (const auto tag = rest.find(m.end_tag); tag != std::string_view::npos) {
      out.end_found = true;
      rest = rest.substr(0, tag);
    }
    out.stdout_text = std::string(core::trim_white_space_end(rest));
  }
  if (const auto tag = normalised.rfind(m.end_tag); tag != std::string_view::npos) {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    bool fits = true;
    for (std::size_t i = tag + m.end_tag.size(); i < normalised.size(); ++i) {
      const char c = normalised[i];
      if (c < '0' || c > '9') break;
      ++digits;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 0xFFFFFFFFu) {
        fits = false;
        value = 0xFFFFFFFFu + 1ull;  // stays too big however many digits follow
      }
    }
    if (digits > 0 && fits) out.exit_status = static_cast<std::uint32_t>(value);
  }
  return out;
}

std::string strip_shell_echo(std::string_view raw, std::string_view echoed) {
  const std::string text = core::lossy_utf8(raw);
  const auto want = core::trim_white_space(echoed);
  const std::size_t want_width = code_points(want);
  bool seen = false;
  // zsh can echo a command twice: the terminal echoes what was typed before its line
  // editor took the terminal over, then the editor draws the line again after its
  // prompt. So the echo is looked for until the first output after it.
  bool output_since = false;
  std::vector<std::string> kept;
  auto keep = [&](std::string_view line) {
    kept.emplace_back(line);
    if (seen && !core::trim_white_space(line).empty()) output_since = true;
  };
  // Replaces the line holding the echo by what follows the echo on it.
  auto take_echo = [&](std::string_view line) {
    seen = true;
    const auto after = core::trim_white_space(line.substr(line.find(want) + want.size()));
    if (!after.empty()) keep(after);
  };
  // dash reads the typed "exit" only at its next prompt, but the terminal echoes it on
  // arrival, ahead of the output: the prompt it was read at is then left alone at the
  // very end, with no line end after it, just before the shell closed.
  bool exit_after_echo = false;
  const auto lines = split_terminal_lines(text);
  const bool unterminated = !text.empty() && text.back() != '\n' && text.back() != '\r';
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const auto& line = lines[n];
    // The echo and the closing "exit" are recognised on what the terminal shows, so a
    // redrawn prompt or the editor's mode switches around the echo do not hide them.
    const std::string shown = render_terminal_line(line.segments);
    if (exit_after_echo && unterminated && n + 1 == lines.size() && shell_prompt_seen(shown)) continue;
    // An empty echoed text (a blank command) is in every line: there is no echo to find.
    if (!output_since && !want.empty()) {
      if (contains(shown, want)) {
        take_echo(shown);
        continue;
      }
      if (is_scrolled_echo(line, shown, want, want_width)) {
        seen = true;
        continue;
      }
    }
    if (is_exit_line(shown)) {
      exit_after_echo = exit_after_echo || seen;
      continue;
    }
    for (std::string_view seg : line.segments) {
      if (!output_since && contains(seg, want)) {
        take_echo(seg);
      } else if (!is_exit_line(seg)) {
        keep(seg);
      } else {
        exit_after_echo = exit_after_echo || seen;
      }
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += kept[i];
  }
  return std::string(core::trim_white_space(joined));
}

std::optional<std::string> check_shell_input(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) {
      return fmt::format("shell input refused: control character 0x{:02X}", static_cast<unsigned>(b));
    }
    // C1 controls (U+0080 to U+009F, as UTF-8)
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        return fmt::format("shell input refused: control character 0x{:02X}", static_cast<unsigned>(n));
      }
    }
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (end - start >= kMaxShellInputLine) return fmt::format("shell input refused: line of {} bytes", end - start);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

bool command_invokes_sudo(std::string_view command) {
  const auto line = safety::lex_shell_line(command);
  if (!line.ok) return false;
  for (const auto& c : line.commands) {
    if (c.kind != safety::CommandKind::kSimple || c.words.empty()) continue;
    if (safety::command_basename(c.words.front().value) == "sudo") return true;
  }
  return false;
}

bool sudo_password_prompt_seen(std::string_view text) {
  const auto t = core::trim_white_space_end(text);
  const auto nl = t.find_last_of("\r\n");
  const auto last = nl == std::string_view::npos ? t : t.substr(nl + 1);
  return last.ends_with(':') && contains(core::ascii_lower(last), "password");
}

bool sudo_rejection_seen(std::string_view text) {
  return contains(text, "Sorry, try again") || contains(core::ascii_lower(text), "incorrect password");
}

std::string mask_password(std::string_view text, std::string_view password) {
  return mask_password(text, password, kMask);
}

std::string mask_password(std::string_view text, std::string_view password, std::string_view mask) {
  if (password.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  if (code_points(password) >= 4) {
    std::size_t from = 0;
    for (auto at = text.find(password); at != std::string_view::npos; at = text.find(password, from)) {
      out.append(text.substr(from, at - from));
      out.append(mask);
      from = at + password.size();
    }
    out.append(text.substr(from));
    return out;
  }
  // A short password is too likely to stand inside ordinary words.
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    const auto line = text.substr(start, end - start);
    const auto body = core::trim_white_space(line);
    if (body == password) {
      const auto lead = static_cast<std::size_t>(body.data() - line.data());
      out.append(line.substr(0, lead));
      out.append(mask);
      out.append(line.substr(lead + body.size()));
    } else {
      out.append(line);
    }
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    start = lf + 1;
  }
  return out;
}

std::string text_preview(std::string_view text, std::size_t max_bytes) {
  return std::string(core::cut_at_char_boundary(text, max_bytes));
}

std::string redacted_preview(std::string_view text, std::size_t max_bytes) {
  const auto window = core::cut_at_char_boundary(text, max_bytes + kRedactionLookahead);
  const std::string redacted = safety::redact_secret_assignments(window);
  return std::string(core::cut_at_char_boundary(redacted, max_bytes));
}

}  // namespace halvane::ssh
