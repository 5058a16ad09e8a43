/*
 * Finds the rule for a tool by name and gives the rules their shared ways of reading a command's
 * words. A caller asks find_tool_rule for a function pointer, which may be null, and calls it with
 * the words and a Verdicts to report to. Inside a rule, any_option tests each word through
 * cluster_has and long_option_is, while positionals and any_positional deal with the words that
 * are not options. Nothing here changes shared state: the table is fixed at compile time and the
 * helpers work on their arguments alone.
 */
#include "safety/tools/risk_rules.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace halvane::safety::risk {
namespace {

struct Entry {
  std::string_view tool;
  ToolRule rule;
};

// A new tool goes in at its place in byte order, with the array size raised to match; a size too
// large leaves empty names at the end, which fail the order check below. Several names may share
// one rule, which can tell them apart by its `name` argument.
constexpr std::array<Entry, 57> kRules = {{
    {"apt", judge_package_manager},
    {"arp", judge_arp},
    {"awk", judge_awk},
    {"bunzip2", judge_archive},
    {"bzip2", judge_archive},
    {"cpio", judge_archive},
    {"crictl", judge_crictl},
    {"crontab", judge_crontab},
    {"curl", judge_curl},
    {"date", judge_date},
    {"dmesg", judge_dmesg},
    {"dnf", judge_package_manager},
    {"docker", judge_docker},
    {"dpkg", judge_dpkg},
    {"ethtool", judge_ethtool},
    {"file", judge_file},
    {"find", judge_find},
    {"gawk", judge_awk},
    {"gunzip", judge_archive},
    {"gzip", judge_archive},
    {"hostname", judge_hostname},
    {"hostnamectl", judge_systemd_tool},
    {"ifconfig", judge_ifconfig},
    {"ip", judge_ip},
    {"journalctl", judge_journalctl},
    {"kubectl", judge_kubectl},
    {"lastlog", judge_lastlog},
    {"localectl", judge_systemd_tool},
    {"loginctl", judge_systemd_tool},
    {"man", judge_man},
    {"mawk", judge_awk},
    {"nawk", judge_awk},
    {"networkctl", judge_systemd_tool},
    {"nstat", judge_nstat},
    {"oc", judge_kubectl},
    {"resolvectl", judge_systemd_tool},
    {"route", judge_route},
    {"rpm", judge_rpm},
    {"sed", judge_sed},
    {"sort", judge_sort},
    {"ss", judge_ss},
    {"sysctl", judge_sysctl},
    {"systemctl", judge_systemctl},
    {"tar", judge_archive},
    {"tcpdump", judge_tcpdump},
    {"tee", judge_tee},
    {"timedatectl", judge_systemd_tool},
    {"tree", judge_tree},
    {"truncate", judge_tee},
    {"uniq", judge_uniq_or_xxd},
    {"unxz", judge_archive},
    {"unzip", judge_archive},
    {"xxd", judge_uniq_or_xxd},
    {"xz", judge_archive},
    {"yum", judge_package_manager},
    {"zip", judge_archive},
    {"zstd", judge_archive}
}};

// The comparison is strict, so a name entered twice fails the build just as a misplaced one does.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < kRules.size(); ++i)
    if (!(kRules[i - 1].tool < kRules[i].tool)) return false;
  return true;
}
static_assert(sorted_and_unique(), "the rule table is looked up by binary search");

}  // namespace

void Verdicts::confirm_named(std::string_view name) { confirm(fmt::format("Requires confirmation: {}", name)); }

ToolRule find_tool_rule(std::string_view name) {
  auto it = std::lower_bound(kRules.begin(), kRules.end(), name,
                             [](const Entry& e, std::string_view n) { return e.tool < n; });
  // lower_bound gives the first name not less than the one sought, so equality must still be
  // tested: "apk" lands on "apt" and yields null. The end test comes first because a name past
  // "zstd" has no entry to read.
  return it != kRules.end() && it->tool == name ? it->rule : nullptr;
}

core::Pattern must_compile(std::string_view p) {
  core::PatternOptions o;
  o.dollar_endonly = true;  // "$" is the end of the whole text, never "before a final line feed"
  auto r = core::Pattern::compile(p, o);
  if (!r) throw std::logic_error(fmt::format("risk pattern {}: {}", p, r.error()));
  return std::move(r).value();
}

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (w == s) return true;
  return false;
}

bool cluster_has(std::string_view arg, char letter) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    const char c = arg[i];
    if (c == letter) return true;
    // Ends the scan at an attached value: in "-i.bak" the "." stops it before "b". A value made of
    // letters is not told apart, so "-ofile" does hold "f".
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return false;
}

bool long_option_is(std::string_view arg, std::string_view name, std::size_t min) {
  if (!arg.starts_with("--")) return false;
  // The value is cut off before the length and prefix tests: "--o=x" becomes "--o", three
  // characters with the dashes, and matches "--output". A bare "--" is too short at the default
  // minimum.
  arg = arg.substr(0, arg.find('='));
  return arg.size() >= min && name.starts_with(arg);
}

bool any_option(Words args, std::initializer_list<char> letters, std::initializer_list<std::string_view> longs) {
  for (const auto& a : args) {
    if (a.value == "--") break;
    for (char l : letters)
      if (cluster_has(a.value, l)) return true;
    for (auto n : longs)
      if (long_option_is(a.value, n)) return true;
  }
  return false;
}

std::vector<std::string> positionals(Words args) {
  std::vector<std::string> out;
  bool options_end = false;
  for (const auto& a : args) {
    if (!options_end && a.value == "--") {
      options_end = true;
      continue;
    }
    // A lone "-" is kept as a word, and so is the separate value of an option, since nothing here
    // knows which options take one. The words "-v ADD -- -x" give "add" and "-x".
    if (!options_end && a.value.size() > 1 && a.value[0] == '-') continue;
    out.push_back(core::unicode_lower(a.value));
  }
  return out;
}

bool any_positional(Words args, std::initializer_list<std::string_view> set) {
  for (const auto& p : positionals(args))
    if (one_of(p, set)) return true;
  return false;
}

}  // namespace halvane::safety::risk
