// Command text from models and outside agents through every command-safety check, and
// server output through the file-tool readers. Beyond "no crash" and no input that
// takes super-linear time: a command judged read-only is one the lexer could read;
// redaction masks again to the same text; extraction gives no command twice; path
// hints are at most 80, distinct, at least 4 bytes and never restricted; a grep parse
// counts what it holds and numbers every line from 1; a glob parse counts what it holds
// and never gives an empty path; a read result keeps no error-marker line and reports
// a full window whenever its content holds `limit` lines.

#include "safety/command_extraction.h"
#include "safety/command_risk.h"
#include "safety/command_style.h"
#include "safety/known_secrets.h"
#include "safety/read_only.h"
#include "safety/safety_check.h"
#include "safety/secret_redaction.h"
#include "safety/server_file_tools.h"
#include "safety/shell_lexer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace halvane;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const safety::ShellLine line = safety::lex_shell_line(text);
  (void)safety::classify_command_risk(text);
  (void)safety::check_auto_exec_command_style(text);
  (void)safety::assess_command_safety(text);
  (void)safety::reads_known_secret(text);
  if (safety::is_read_only_command(text) && !line.ok) fail("a command the lexer cannot read was judged read-only");

  const std::string once = safety::redact_secret_assignments(text);
  if (safety::redact_secret_assignments(once) != once) fail("redaction changes its own output");
  const std::string logged = safety::redact_command_for_log(text);
  if (safety::redact_command_for_log(logged) != logged) fail("log redaction changes its own output");

  const auto commands = safety::extract_shell_commands(text);
  if (std::set<std::string>(commands.begin(), commands.end()).size() != commands.size())
    fail("extraction gave a command twice");

  const auto hints = safety::extract_path_hints(text);
  if (hints.size() > 80) fail("more than 80 path hints");
  if (std::set<std::string>(hints.begin(), hints.end()).size() != hints.size()) fail("a path hint twice");
  for (const auto& h : hints)
    if (h.size() < 4 || safety::is_restricted_system_path(h)) fail("a short or restricted path hint");

  const auto grep = safety::parse_grep_output(text, 10);
  if (grep.total != grep.matches.size()) fail("the grep total is not the number of matches");
  if (grep.truncated != (grep.total >= 10)) fail("the grep truncation flag is wrong");
  for (const auto& m : grep.matches)
    if (m.line == 0) fail("a grep match numbered 0");

  const auto glob = safety::parse_glob_output(text, 10);
  if (glob.total != glob.matches.size()) fail("the glob total is not the number of matches");
  if (glob.truncated != (glob.total >= 10)) fail("the glob truncation flag is wrong");
  for (const auto& m : glob.matches)
    if (m.path.empty()) fail("a glob match without a path");

  const auto read = safety::clean_file_tool_output("/srv/f", 0, 3, text);
  std::size_t lines = 0;
  std::string_view rest = read.content;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    if (rest.starts_with(safety::kFileToolErrorMarker)) fail("a read kept an error-marker line");
    ++lines;
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (lines >= 3 && !read.truncated) fail("a full read window not reported as truncated");
  return 0;
}
