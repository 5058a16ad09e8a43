// Package databases: queries read, unless an option loads macros, a command or another
// database.

#include "safety/tools/read_only_rules.h"

namespace halvane::safety::read_only_rules {

bool rpm_rule(std::string_view, const Args& args) {
  if (args.empty()) return false;
  std::string_view first = args[0].value;
  if (!((first.size() >= 2 && first.substr(0, 2) == "-q") || first == "--query")) return false;
  // rpm expands macros in more of its arguments than it documents (--dbpath and
  // --root among them), and a macro body %( ) runs a shell command, %{lua: } Lua code.
  for (const auto& a : args) {
    if (a.value.find("%(") != std::string::npos || a.value.find("%{lua:") != std::string::npos) return false;
  }
  // --pipe runs a shell command; -E/--eval, -D/--define, --predefine, macro and rc files
  // define or expand macros; --dbpath opens another database through a macro-expanded
  // path; a spec file is macro-expanded as it is read. Every word is judged as an
  // option, since a value read as an option only refuses.
  ReadOptions o = read_getopt(args, {"", "", {}});
  return !any_short(o, "ED") &&
         !any_long(o, {"--pipe", "--eval", "--define", "--predefine", "--macros", "--rcfile", "--load",
                       "--dbpath", "--specfile"});
}

bool dpkg_rule(std::string_view, const Args& args) {
  if (args.empty()) return false;
  if (!in(args[0].value, {"-l", "-s", "-L", "-S", "--list", "--status", "--search", "--listfiles",
                          "--get-selections"}))
    return false;
  ReadOptions o = read_getopt(args, {"", "", {}});
  return !any_long(o, {"--pre-invoke", "--post-invoke", "--status-logger", "--log"});
}

}  // namespace halvane::safety::read_only_rules
