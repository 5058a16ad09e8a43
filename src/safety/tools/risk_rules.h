#pragma once
// The argument rules of the risk classification (command_risk.cpp), one function per
// tool, grouped by family in risk_*.cpp and found through one table sorted by tool name.
// A rule sees the tool's canonical name, its words after the tool and their positional
// words (lower-cased, options and a "--" left out), and reports what it finds; the
// classification keeps the strictest finding. Private to the safety area.

#include "core/regex.h"
#include "safety/shell_lexer.h"

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety::risk {

using Words = std::span<const ShellWord>;

inline constexpr std::string_view kUnsafePattern = "Requires confirmation: unsafe pattern";

// Where a rule reports.
class Verdicts {
 public:
  virtual void confirm(std::string reason) = 0;
  // A word of the refused list (kDangerous) the arguments stand for ("systemctl reboot").
  virtual void dangerous_word(std::string_view word) = 0;
  // A command the tool runs itself (find -exec), judged as a command of the line.
  virtual void run(Words command) = 0;
  // "Requires confirmation: {name}".
  void confirm_named(std::string_view name);

 protected:
  ~Verdicts() = default;
};

using ToolRule = void (*)(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);

// The rule for a tool, or nothing when its arguments do not matter.
ToolRule find_tool_rule(std::string_view name);

// A fixed pattern; one that does not compile is a build mistake (std::logic_error).
core::Pattern must_compile(std::string_view pattern);

// ---- Reading options as getopt does -------------------------------------------------

bool one_of(std::string_view w, std::initializer_list<std::string_view> set);
// A short-option cluster ("-sSL", "-i.bak") holding `letter` before anything that is
// not a letter (an attached value such as ".bak" or "/etc/passwd" ends the letters).
bool cluster_has(std::string_view arg, char letter);
// "--output", "--output=x" and its prefixes down to `min` characters ("--o"): getopt
// takes any unambiguous prefix, and an ambiguous one only fails.
bool long_option_is(std::string_view arg, std::string_view name, std::size_t min = 3);
// Some word before "--" is one of the letters (in a cluster) or the long options.
bool any_option(Words args, std::initializer_list<char> letters, std::initializer_list<std::string_view> longs);
// The words that are not options, lower-cased; every word after "--".
std::vector<std::string> positionals(Words args);
bool any_positional(Words args, std::initializer_list<std::string_view> set);

// ---- The rules, by family -----------------------------------------------------------

// risk_system.cpp
void judge_systemctl(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_sysctl(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_hostname(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_date(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_crontab(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_journalctl(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_dmesg(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_systemd_tool(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_lastlog(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_man(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);

// risk_network.cpp
void judge_ip(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_ss(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_ethtool(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_ifconfig(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_route(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_arp(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_curl(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_tcpdump(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_nstat(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);

// risk_containers.cpp
void judge_kubectl(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_docker(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_crictl(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);

// risk_files.cpp
void judge_tree(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_file(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_find(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_sed(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_sort(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_tee(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_uniq_or_xxd(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_awk(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_archive(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);

// risk_packages.cpp
void judge_package_manager(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_rpm(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);
void judge_dpkg(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v);

}  // namespace halvane::safety::risk
