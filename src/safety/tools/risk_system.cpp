// The risk rules of the system tools: systemd and its companions, the kernel's settings
// and log, time, host name, cron and the manual. Each changes the machine only through
// the verbs and options named here.

#include "safety/tools/risk_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety::risk {

// Does not stop at the first finding: each word is tested against all three groups, and one
// command may report several times.
void judge_systemctl(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  for (const auto& p : pos) {
    if (one_of(p, {"reboot", "poweroff", "halt"})) v.dangerous_word(p);
    // Both are reported under the word "reboot", so they get the same verdict as a plain reboot.
    if (p == "kexec" || p == "soft-reboot") v.dangerous_word("reboot");
    // The reason names the verb as well as the tool: "systemctl mask nginx" gives "Requires
    // confirmation: systemctl mask". Words must match whole, so a unit called "kill.service" does
    // not count as "kill".
    if (one_of(p, {"reload", "try-restart", "reload-or-restart", "try-reload-or-restart", "condrestart",
                   "force-reload", "kill", "clean", "freeze", "thaw", "mask", "unmask", "link", "preset",
                   "preset-all", "revert", "edit", "set-property", "set-default", "isolate", "daemon-reload",
                   "daemon-reexec", "reset-failed", "set-environment", "unset-environment",
                   "import-environment", "switch-root", "default", "rescue", "emergency", "suspend",
                   "hibernate", "hybrid-sleep", "suspend-then-hibernate", "exit", "add-wants", "add-requires",
                   "bind", "mount-image", "log-level", "log-target", "service-watchdogs", "reenable"}))
      v.confirm(fmt::format("Requires confirmation: systemctl {}", p));
  }
}

// A setting can be written without any option, as in "sysctl vm.swappiness=10", so after the
// options every word holding "=" reports too. "--pattern=net" is let through because its "=" only
// belongs to the option.
void judge_sysctl(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (any_option(args, {'w', 'p', 'f'}, {"--write", "--load", "--system"})) return v.confirm_named(name);
  for (const auto& a : args)
    if (a.value.find('=') != std::string::npos && !a.value.starts_with("--pattern")) return v.confirm_named(name);
}

void judge_hostname(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  // Options are matched in their own case, so "-f", which prints the full name, is not taken for
  // "-F", which reads a new one from a file.
  if (!pos.empty() || any_option(args, {'F', 'b'}, {"--file", "--boot"})) v.confirm_named(name);
}

void judge_date(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (any_option(args, {'s'}, {"--set"})) return v.confirm_named(name);
  // A word starting with "+" is an output format, as in "date +%F"; another positional word may be
  // a new time for the clock. The separate value of an option counts as well, so "date -d
  // yesterday" reports.
  for (const auto& p : pos)
    if (!p.starts_with('+')) return v.confirm_named(name);
}

void judge_crontab(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (!pos.empty() || std::any_of(args.begin(), args.end(), [](const ShellWord& w) { return w.value == "-"; }))
    v.confirm_named(name);  // installs a new table from a file or standard input
}

void judge_journalctl(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  // getopt takes any unambiguous prefix ("--rot" rotates); "--cursor-file" writes its
  // file, while "--cursor" (an exact option of its own) only reads.
  if (any_option(args, {}, {"--rotate", "--flush", "--sync", "--setup-keys", "--relinquish-var",
                            "--smart-relinquish-var", "--update-catalog", "--vacuum-size", "--vacuum-time",
                            "--vacuum-files"}))
    return v.confirm_named(name);
  for (const auto& a : args) {
    if (a.value == "--") break;
    // Needs its own loop because any_option accepts three characters, which would let "--cursor"
    // pass as a prefix of "--cursor-file". The minimum here is 9, the length of "--cursor-":
    // "--cursor=x" is cut to 8 characters and fails, while "--cursor-f" passes.
    if (long_option_is(a.value, "--cursor-file", std::string_view("--cursor-").size())) return v.confirm_named(name);
  }
}

void judge_dmesg(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  // Clusters are searched too, so "dmesg -Tc", which prints the log and then clears it, reports
  // through its "c".
  if (any_option(args, {'c', 'C', 'n', 'D', 'E'}, {"--clear", "--read-clear", "--console-level",
                                                  "--console-off", "--console-on"}))
    v.confirm_named(name);
}

// Serves several tools from one pooled list, without checking that a verb belongs to the tool
// named. The prefixes cover whole families, such as "set-timezone" and "set-ntp".
void judge_systemd_tool(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  // Two words are needed because "hostnamectl hostname" alone only prints the name.
  if (name == "hostnamectl" && pos.size() >= 2) return v.confirm_named(name);  // "hostnamectl hostname NAME" sets it
  for (const auto& p : pos)
    if (p.starts_with("set-") || p.starts_with("terminate-") || p.starts_with("kill-") ||
        p.starts_with("lock-") || p.starts_with("unlock-") ||
        one_of(p, {"enable-linger", "disable-linger", "attach", "flush-devices", "reload", "reconfigure", "up",
                   "down", "renew", "forcerenew", "delete", "flush-caches", "reset-statistics",
                   "reset-server-features", "revert", "dns", "domain", "llmnr", "mdns", "dnssec", "dnsovertls",
                   "nta", "default-route", "edit", "persistent-storage", "activate"}))
      return v.confirm_named(name);
}

// `pos` goes unused, but the signature must stay that of ToolRule for the table to hold the
// function.
void judge_lastlog(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (any_option(args, {'C', 'S'}, {"--clear", "--set"})) v.confirm_named(name);
}

void judge_man(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  // Both options name a program that man starts to show the page, so "man -P CMD ls" can run any
  // command.
  if (any_option(args, {'P', 'H'}, {"--pager", "--html"})) v.confirm_named(name);
}

}  // namespace halvane::safety::risk
