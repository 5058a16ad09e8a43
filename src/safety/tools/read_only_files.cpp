// Text and file readers: they read unless an option or a program text makes them write
// a file, load code or run a command.

#include <algorithm>
#include <optional>

#include "core/white_space.h"
#include "safety/tools/read_only_rules.h"

namespace halvane::safety::read_only_rules {
namespace {

bool sed_prints_lines(std::string_view script) {
  std::string_view t = core::trim_white_space(script);
  if (t.empty() || t.back() != 'p') return false;
  t.remove_suffix(1);
  return std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || c == ',' || c == '$'; });
}

}  // namespace

bool sed_rule(std::string_view, const Args& args) {
  if (args.size() < 2 || args[0].value != "-n" || !sed_prints_lines(args[1].value)) return false;
  if (has_option(args, {"-i", "--in-place"})) return false;
  // Only files (or "-") may follow: any further option could be -i, -s, -e, -f, -z.
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (is_option_word(args[i].value) && args[i].value != "-") return false;
  }
  return true;
}

bool awk_rule(std::string_view, const Args& args) {
  if (has_option(args, {"-i", "--inplace"})) return false;
  std::string_view part_program;
  for (const auto& a : args) {
    if (!is_option_word(a.value)) {
      part_program = a.value;
      break;
    }
  }
  // Only field separators and variable assignments may stand before the program:
  // every other option can load code or write (-f -e -i -l --source --include, gawk's
  // profiling and dump files, mawk's -W).
  std::optional<std::string_view> program;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view v = args[i].value;
    if (v == "--") {
      if (i + 1 < args.size()) program = args[i + 1].value;
      break;
    }
    if (!is_option_word(v) || v == "-") {
      program = v;
      break;
    }
    if (v == "-F" || v == "-v") {
      ++i;
      continue;
    }
    if (v.rfind("-F", 0) == 0 || v.rfind("-v", 0) == 0 || v.rfind("--field-separator=", 0) == 0 ||
        v.rfind("--assign=", 0) == 0)
      continue;
    return false;
  }
  for (std::string_view text : {part_program, program.value_or(std::string_view{})}) {
    for (std::string_view bad : {"system", "getline", "|", ">>", "> \"", ">\"", "fflush", "print >",
                                 "printf >", ">", "@"}) {
      if (text.find(bad) != std::string_view::npos) return false;
    }
  }
  return true;
}

bool find_rule(std::string_view, const Args& args) {
  return std::none_of(args.begin(), args.end(), [](const Arg& a) {
    return in(a.value, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0",
                        "-fprintf", "-fls"});
  });
}

bool sort_rule(std::string_view, const Args& args) {
  if (has_option(args, {"-o", "--output"})) return false;
  ReadOptions o = read_getopt(args, {"ktoST", "", {"--key", "--field-separator", "--output",
                                                   "--buffer-size", "--temporary-directory",
                                                   "--compress-program", "--parallel",
                                                   "--batch-size", "--random-source",
                                                   "--files0-from"}});
  return !any_short(o, "o") && !any_long(o, {"--output", "--compress-program"});
}

// A second file operand of uniq and xxd is the output file.
bool uniq_rule(std::string_view, const Args& args) {
  if (!args.empty() && positional_words(args).size() >= 2) return false;
  ReadOptions o = read_getopt(args, {"fsw", "", {"--skip-fields", "--skip-chars", "--check-chars"}});
  return o.positional.size() < 2;
}

bool xxd_rule(std::string_view, const Args& args) {
  if (!args.empty() && positional_words(args).size() >= 2) return false;
  if (has_option(args, {"-r", "-revert"})) return false;
  // xxd compares only the first two characters of an option ("-rev" is -r) and
  // takes "-" alone as a file name.
  std::size_t files = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view v = args[i].value;
    if (v == "--") {
      files += args.size() - i - 1;
      break;
    }
    if (v.size() < 2 || v[0] != '-') {
      ++files;
      continue;
    }
    if (v.rfind("-r", 0) == 0) return false;
    if (v.size() == 2 && std::string_view("cglosnR").find(v[1]) != std::string_view::npos) ++i;
  }
  return files < 2;
}

bool tree_rule(std::string_view, const Args& args) {
  // -o names an output file; -R with -H writes an index file in every directory.
  for (const auto& a : args) {
    std::string_view v = a.value;
    if (v.rfind("--o", 0) == 0) return false;
    if (v.size() > 1 && v[0] == '-' && v[1] != '-' && v.find_first_of("oR") != std::string_view::npos)
      return false;
  }
  return true;
}

bool file_rule(std::string_view, const Args& args) {
  ReadOptions o = read_getopt(args, {"efFmP", "", {"--exclude", "--files-from", "--separator", "--magic-file", "--parameter"}});
  return !any_short(o, "C") && !any_long(o, {"--compile"});
}

bool zless_rule(std::string_view, const Args& args) {
  // Options and +commands go to less, which can log to a file (-o) or run commands.
  return std::none_of(args.begin(), args.end(), [](const Arg& a) {
    return a.value.empty() || a.value[0] == '-' || a.value[0] == '+';
  });
}

bool test_rule(std::string_view, const Args& args) {
  // -v evaluates an array subscript, and with it any substitution inside quotes:
  // ‘test -v 'a[$(touch x)]'’ runs touch.
  return std::none_of(args.begin(), args.end(), [](const Arg& a) { return a.value == "-v"; });
}

bool printf_rule(std::string_view, const Args& args) {
  // -v assigns through a subscript that bash evaluates.
  return args.empty() || args[0].value.rfind("-v", 0) != 0;
}

}  // namespace halvane::safety::read_only_rules
