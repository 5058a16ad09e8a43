// The risk rules of the tools that read files and may write them: an output option,
// an in-place edit, a command they run themselves, or an archive they unpack.

#include "safety/tools/risk_rules.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety::risk {
namespace {

const core::Pattern& sed_writes() {
  static const core::Pattern p = must_compile(R"((?:^|[\s0-9$;{}!,/gpiImMe=])[wWe](?:\s|$|;|}))");
  return p;
}

}  // namespace

void judge_tree(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (any_option(args, {'o'}, {"--output"})) v.confirm_named(name);
}

void judge_file(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (any_option(args, {'C'}, {"--compile"})) v.confirm_named(name);
}

void judge_find(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i].value;
    if (one_of(a, {"-delete", "-fprint", "-fprint0", "-fprintf", "-fls"})) v.confirm(std::string(kUnsafePattern));
    if (one_of(a, {"-exec", "-execdir", "-ok", "-okdir"})) {
      std::size_t end = i + 1;
      while (end < args.size() && args[end].value != ";" && args[end].value != "+") ++end;
      v.run(args.subspan(i + 1, end - (i + 1)));
      i = end;
    }
  }
}

void judge_sed(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (any_option(args, {'i', 'f'}, {"--in-place", "--file"})) return v.confirm(std::string(kUnsafePattern));
  // The w and W commands and the s flag w write files; e and the s flag e run
  // commands. Scripts and file names are not told apart here: a word that holds
  // one of them as a command or flag letter is enough.
  for (const auto& a : args) {
    core::Match m;
    switch (sed_writes().search(a.value, m)) {
      case core::MatchStatus::Matched:
      case core::MatchStatus::LimitHit: return v.confirm(std::string(kUnsafePattern));
      case core::MatchStatus::NoMatch: break;
    }
  }
}

void judge_sort(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (any_option(args, {'o'}, {"--output", "--compress-program"})) v.confirm(std::string(kUnsafePattern));
}

void judge_tee(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (!pos.empty()) v.confirm(std::string(kUnsafePattern));
}

void judge_uniq_or_xxd(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (name == "xxd" && std::any_of(args.begin(), args.end(), [](const ShellWord& w) {
        return w.value.starts_with("-r") || w.value.starts_with("--r");
      }))
    return v.confirm(std::string(kUnsafePattern));
  if (pos.size() >= 2) v.confirm(std::string(kUnsafePattern));  // the second one is written
}

void judge_awk(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  std::optional<std::string_view> program;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i].value;
    if (a.starts_with("-f") || a.starts_with("-i") || a.starts_with("-E") || a.starts_with("--file") ||
        a.starts_with("--include") ||
        a.starts_with("--source") || a.starts_with("--exec") || a == "-e" || a.starts_with("-l") ||
        a == "--load" || a.starts_with("--inplace")) {
      v.confirm(std::string(kUnsafePattern));
      return;
    }
    if ((a == "-F" || a == "-v") && i + 1 < args.size()) {
      ++i;
      continue;
    }
    if (!a.starts_with('-')) {
      program = a;
      break;
    }
  }
  if (program && (program->find("system") != std::string_view::npos || program->find('|') != std::string_view::npos ||
                  program->find('@') != std::string_view::npos ||
                  program->find('>') != std::string_view::npos || program->find("getline") != std::string_view::npos))
    v.confirm(std::string(kUnsafePattern));
}

void judge_archive(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  // Listing and streaming to standard output leave the files alone.
  const bool lists =
      name == "tar" ? any_option(args, {'t'}, {"--list"}) &&
                          !any_option(args, {'x', 'c', 'r', 'u', 'A'},
                                      {"--extract", "--get", "--create", "--append", "--update", "--delete",
                                       "--concatenate", "--to-command", "--use-compress-program"})
                    : any_option(args, {'c', 'l', 't'}, {"--stdout", "--to-stdout", "--list", "--test"});
  if (!lists) v.confirm_named(name);
}

}  // namespace halvane::safety::risk
