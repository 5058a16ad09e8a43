// The risk rules of the package tools: queries read, every other mode changes the
// package set.

#include "safety/tools/risk_rules.h"

#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety::risk {

// Checks every positional word, because an option's separate value can stand before the verb: "apt
// -t stable install nginx" gives "stable", "install", "nginx", and the second one reports. A verb
// outside the list, such as "search", reports nothing.
void judge_package_manager(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  for (const auto& p : pos)
    if (one_of(p, {"update", "upgrade", "full-upgrade", "dist-upgrade", "autoremove", "autopurge", "clean",
                   "autoclean", "build-dep", "source", "download", "reinstall", "satisfy", "markauto",
                   "edit-sources", "erase", "downgrade", "makecache", "distro-sync", "swap", "group", "module",
                   "history", "mark", "install", "remove", "purge", "localinstall", "check-update"}))
      return v.confirm_named(name);
}

void judge_rpm(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  // Queries and verification only read; every other mode changes the package set.
  const std::string first = args.empty() ? std::string() : args.front().value;
  // The short forms match by prefix, so clusters such as "-qa" count as reads. With no arguments
  // `first` is empty, which is no read and so reports.
  const bool reads = first.starts_with("-q") || first == "--query" || first.starts_with("-V") || first == "--verify";
  // A query can still act: "rpm -qa --pipe sh" starts a command, so these options report even when
  // `reads` is true.
  if (!reads || any_option(args, {}, {"--pipe", "--setperms", "--setugids", "--restore", "--import", "--rebuilddb",
                                      "--initdb", "--delsign", "--addsign", "--resign"}))
    v.confirm_named(name);
}

void judge_dpkg(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  const std::string first = args.empty() ? std::string() : args.front().value;
  // Compared whole and in its own case, hence args and not pos, which drops options: "-L" and "-l"
  // are different modes. Only the first word counts, so "dpkg" alone or with another option first
  // reports.
  if (!one_of(first, {"-l", "-s", "-L", "-S", "-p", "-c", "-I", "--list", "--status", "--search", "--listfiles",
                      "--get-selections", "--print-avail", "--contents", "--info", "--print-architecture",
                      "--compare-versions", "--version", "--help"}))
    v.confirm_named(name);
}

}  // namespace halvane::safety::risk
