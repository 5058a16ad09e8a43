/*
 * Breaks a command's words into short letters, long names and operands, and answers questions
 * about them. read_getopt builds the result that any_short and any_long search, while the other
 * helpers look at the raw words and know nothing of option values. No state is kept between calls.
 */
#include <algorithm>

#include "safety/tools/read_only_rules.h"

namespace halvane::safety::read_only_rules {

bool in(std::string_view v, Names names) { return std::find(names.begin(), names.end(), v) != names.end(); }
// "-" and "--" count as option words here; an empty word does not.
bool is_option_word(std::string_view w) { return !w.empty() && w.front() == '-'; }

bool has_option(const Args& args, Names names) {
  for (const auto& a : args) {
    for (std::string_view n : names) {
      std::string_view v = a.value;
      if (v == n || (v.size() > n.size() && v.substr(0, n.size()) == n && v[n.size()] == '=')) return true;
    }
  }
  return false;
}

// An option's separate value is returned as well: "-n get" yields "get". The views point into
// args, which must outlive them.
std::vector<std::string_view> positional_words(const Args& args) {
  std::vector<std::string_view> out;
  for (const auto& a : args) {
    if (!is_option_word(a.value)) out.push_back(a.value);
  }
  return out;
}

bool long_prefix_of(std::string_view given, std::string_view option) {
  // The minimum of three keeps a bare "--" from matching every long option.
  return given.size() >= 3 && option.substr(0, given.size()) == given;
}

ReadOptions read_getopt(const Args& args, const OptionSyntax& syn) {
  ReadOptions out;
  bool only_operands = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i].value;
    if (only_operands || a == "-" || !is_option_word(a)) {
      out.positional.emplace_back(a);
      continue;
    }
    if (a == "--") {
      only_operands = true;
      continue;
    }
    if (a.size() > 2 && a[1] == '-') {
      std::size_t eq = a.find('=');
      std::string_view name = a.substr(0, eq);
      out.longs.emplace_back(name);
      if (eq == std::string_view::npos) {
        for (std::string_view v : syn.value_longs) {
          if (long_prefix_of(name, v)) {
            // The next word is this option's value and is skipped; if there is none, the loop
            // simply ends.
            ++i;
            break;
          }
        }
      }
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      out.shorts.push_back(c);
      // With F in value_shorts, "-aFx" records a and F and drops x as the value, while "-aF" skips
      // the next word.
      if (syn.value_shorts.find(c) != std::string_view::npos) {
        if (j + 1 == a.size()) ++i;
        break;
      }
      if (syn.optional_value_shorts.find(c) != std::string_view::npos) break;
    }
  }
  return out;
}

bool any_short(const ReadOptions& o, std::string_view letters) {
  return o.shorts.find_first_of(letters) != std::string::npos;
}

bool any_long(const ReadOptions& o, Names forbidden, Names exact) {
  for (const auto& given : o.longs) {
    if (in(given, exact)) continue;
    for (std::string_view f : forbidden) {
      if (long_prefix_of(given, f)) return true;
    }
  }
  return false;
}

bool only_flags_before_subcommand(const Args& args, Names flags, Names with_value) {
  for (const auto& a : args) {
    std::string_view v = a.value;
    if (!is_option_word(v)) return true;
    if (in(v, flags)) continue;
    bool ok = false;
    for (std::string_view p : with_value) {
      // The value must not be empty: "--type=service" passes, "--type=" does not.
      if (v.size() > p.size() && v.substr(0, p.size()) == p) ok = true;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace halvane::safety::read_only_rules
