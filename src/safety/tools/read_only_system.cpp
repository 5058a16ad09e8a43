// Services, logs, kernel settings, the clock and accounts: they read unless a verb or an
// option changes the system, writes a file, or reaches another machine.

#include <algorithm>

#include "safety/tools/read_only_rules.h"

namespace halvane::safety::read_only_rules {
namespace {

// systemd's tools read options wherever they stand; -H runs ssh to another host, -M
// talks to another machine's manager, --image attaches and mounts a disk image. Their
// value-taking shorthands end a cluster ("-pHostname" is one property).
bool systemd_reach_ok(const Args& args) {
  ReadOptions o = read_getopt(args, {"", "tpPsnoHM", {}});
  return !any_short(o, "HM") && !any_long(o, {"--host", "--machine", "--image"});
}

// A unit or init script name as given to "service": service runs /etc/init.d/NAME, so a
// path, "..", or an option in its place runs something else.
bool plain_unit_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '.' || name.find("..") != std::string_view::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '@' || c == ':';
  });
}

}  // namespace

bool systemctl_rule(std::string_view, const Args& args) {
  if (!only_flags_before_subcommand(args,
                                    {"-a", "--all", "-l", "--full", "-q", "--quiet", "-r",
                                     "--recursive", "--no-pager", "--no-legend", "--plain",
                                     "--user", "--system", "--failed", "--value", "--show-types"},
                                    {"--type=", "--state=", "--property=", "--output=", "--lines="}))
    return false;
  if (!systemd_reach_ok(args)) return false;
  auto pos = positional_words(args);
  if (pos.empty()) {
    return std::none_of(args.begin(), args.end(), [](const Arg& a) { return a.value.empty(); });
  }
  return in(pos[0], {"cat", "show", "status", "is-active", "is-failed", "is-enabled", "list-units",
                     "list-timers", "list-sockets", "list-unit-files", "list-dependencies",
                     "get-default"});
}

bool systemd_ctl_rule(std::string_view, const Args& args) {
  if (!only_flags_before_subcommand(args, {"-a", "--all", "-l", "--full", "--no-pager",
                                           "--no-legend", "--value"}))
    return false;
  if (!systemd_reach_ok(args)) return false;
  auto pos = positional_words(args);
  return pos.empty() || in(pos[0], {"show", "list", "query", "status", "list-users", "statistics",
                                    "list-sessions", "list-timezones"});
}

bool service_rule(std::string_view, const Args& args) {
  return (args.size() == 2 && args[1].value == "status" && plain_unit_name(args[0].value)) ||
         (args.size() == 1 && args[0].value == "--status-all");
}

bool journalctl_rule(std::string_view, const Args& args) {
  for (const auto& a : args) {
    if (a.value.rfind("--vacuum", 0) == 0) return false;
  }
  // Its writing actions are long options only, taken abbreviated as getopt_long does
  // ("--rot" rotates). -m takes no value, and -b and -n take the next word only when it
  // parses as a boot or a count, so no word is passed over as a value: each is judged.
  // --image attaches and mounts a disk image.
  ReadOptions o = read_getopt(args, {"", "", {}});
  return !any_long(o, {"--sync", "--flush", "--rotate", "--setup-keys", "--relinquish-var",
                       "--smart-relinquish-var", "--vacuum-size", "--vacuum-files", "--vacuum-time",
                       "--update-catalog", "--cursor-file", "--image"},
                   {"--cursor"});
}

bool dmesg_rule(std::string_view, const Args& args) {
  if (has_option(args, {"-c", "-C", "--clear", "--read-clear", "-n", "--console-level", "-D", "-E"}))
    return false;
  ReadOptions o = read_getopt(args, {"fFlns", "L", {"--facility", "--file", "--level", "--buffer-size", "--console-level"}});
  return !any_short(o, "cCnDE") &&
         !any_long(o, {"--clear", "--read-clear", "--console-level", "--console-off", "--console-on"});
}

bool sysctl_rule(std::string_view, const Args& args) {
  if (has_option(args, {"-w", "--write", "-p", "--load", "--system"})) return false;
  if (std::any_of(args.begin(), args.end(), [](const Arg& a) { return a.value.find('=') != std::string::npos; }))
    return false;
  // No word is passed over as a pattern value: "-rw" must show its w.
  ReadOptions o = read_getopt(args, {"", "pf", {}});
  return !any_short(o, "wpf") && !any_long(o, {"--write", "--load", "--system"});
}

bool top_rule(std::string_view, const Args& args) { return has_option(args, {"-b"}) && has_option(args, {"-n"}); }

bool date_rule(std::string_view, const Args& args) {
  if (has_option(args, {"-s", "--set"})) return false;
  for (const auto& a : args) {
    if (a.value.empty() || (a.value[0] != '-' && a.value[0] != '+')) return false;
  }
  ReadOptions o = read_getopt(args, {"dfrs", "I", {"--date", "--file", "--reference", "--set"}});
  if (any_short(o, "s") || any_long(o, {"--set"})) return false;
  return std::all_of(o.positional.begin(), o.positional.end(),
                     [](const std::string& p) { return !p.empty() && p[0] == '+'; });
}

bool env_rule(std::string_view, const Args& args) { return args.empty(); }

bool mount_rule(std::string_view, const Args& args) {
  return std::all_of(args.begin(), args.end(), [](const Arg& a) { return a.value == "-l"; });
}

bool lastlog_rule(std::string_view, const Args& args) {
  ReadOptions o = read_getopt(args, {"bdRtu", "", {"--before", "--root", "--time", "--user"}});
  return !any_short(o, "CS") && !any_long(o, {"--clear", "--set"});
}

bool pidstat_rule(std::string_view, const Args& args) {
  // -e starts a program and monitors it.
  return std::none_of(args.begin(), args.end(), [](const Arg& a) {
    return a.value.size() > 1 && a.value[0] == '-' && a.value[1] != '-' && a.value.find('e') != std::string::npos;
  });
}

bool blkid_rule(std::string_view, const Args& args) {
  // Without -p or an empty cache blkid rewrites its cache file under /run.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view v = args[i].value;
    if (v == "-p" || v == "--probe" || v == "-c/dev/null" || v == "--cache-file=/dev/null") return true;
    if ((v == "-c" || v == "--cache-file") && i + 1 < args.size() && args[i + 1].value == "/dev/null")
      return true;
  }
  return false;
}

}  // namespace halvane::safety::read_only_rules
