#include "safety/read_only.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "core/white_space.h"
#include "safety/shell_lexer.h"

namespace halvane::safety {
namespace {

// One word of a simple command. Words from the character scan are always static; words
// from the lexer carry whether bash could change them at run time.
struct Arg {
  std::string value;
  bool is_static = true;
};
using Args = std::vector<Arg>;

using Names = std::initializer_list<std::string_view>;

bool in(std::string_view v, Names names) { return std::find(names.begin(), names.end(), v) != names.end(); }
bool is_option_word(std::string_view w) { return !w.empty() && w.front() == '-'; }

// The scanner's own notion: some argument equals a name or is the name then "=".
bool has_option(const Args& args, Names names) {
  for (const auto& a : args) {
    for (std::string_view n : names) {
      std::string_view v = a.value;
      if (v == n || (v.size() > n.size() && v.substr(0, n.size()) == n && v[n.size()] == '=')) return true;
    }
  }
  return false;
}

std::vector<std::string_view> positional_words(const Args& args) {
  std::vector<std::string_view> out;
  for (const auto& a : args) {
    if (!is_option_word(a.value)) out.push_back(a.value);
  }
  return out;
}

// ---- options as getopt reads them -------------------------------------------------

struct OptionSyntax {
  std::string_view value_shorts;           // take a value, attached or as the next word
  std::string_view optional_value_shorts;  // take a value only when attached
  Names value_longs = {};                  // take the next word as value when no "=" is given
};

struct ReadOptions {
  std::string shorts;              // every short option letter, clusters split
  std::vector<std::string> longs;  // long option names ("--name"), any "=value" removed
  std::vector<std::string> positional;
};

// A long option given as a prefix of at least three characters ("--out") counts as the
// option it abbreviates, as getopt_long accepts unambiguous prefixes.
bool long_prefix_of(std::string_view given, std::string_view option) {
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

bool any_long(const ReadOptions& o, Names forbidden) {
  for (const auto& given : o.longs) {
    for (std::string_view f : forbidden) {
      if (long_prefix_of(given, f)) return true;
    }
  }
  return false;
}

// Subcommand tools: before the subcommand only options that take no value may stand,
// since a value-taking option would make its value look like the subcommand
// (‘kubectl -n get delete pod x’ deletes). `with_value` lists "--name=" prefixes whose
// value is attached.
bool only_flags_before_subcommand(const Args& args, Names flags, Names with_value = {}) {
  for (const auto& a : args) {
    std::string_view v = a.value;
    if (!is_option_word(v)) return true;
    if (in(v, flags)) continue;
    bool ok = false;
    for (std::string_view p : with_value) {
      if (v.size() > p.size() && v.substr(0, p.size()) == p) ok = true;
    }
    if (!ok) return false;
  }
  return true;
}

// iproute2's ip: single-dash long options matched by prefix, in the order ip tests them,
// so that "-b" is -batch while "-br" is -brief and "-f" is -family while "-fo" is -force.
bool ip_options_ok(const Args& args) {
  enum Kind { kFlag, kRefuse };
  struct IpOption {
    std::string_view name;
    bool exact;
    Kind kind;
  };
  static constexpr IpOption kOrder[] = {
      {"-loops", false, kRefuse},   {"-family", false, kRefuse},
      {"-4", true, kFlag},          {"-6", true, kFlag},
      {"-0", true, kFlag},          {"-M", true, kFlag},
      {"-B", true, kFlag},          {"-human", false, kFlag},
      {"-human-readable", false, kFlag}, {"-iec", false, kFlag},
      {"-stats", false, kFlag},     {"-statistics", false, kFlag},
      {"-details", false, kFlag},   {"-resolve", false, kFlag},
      {"-oneline", false, kFlag},   {"-timestamp", false, kFlag},
      {"-tshort", false, kFlag},    {"-Version", false, kFlag},
      {"-force", false, kRefuse},   {"-batch", false, kRefuse},
      {"-brief", false, kFlag},     {"-json", false, kFlag},
      {"-pretty", false, kFlag},    {"-rcvbuf", false, kRefuse},
      {"-color", false, kFlag},     {"-help", false, kFlag},
      {"-netns", false, kRefuse},   {"-Numeric", false, kFlag},
      {"-all", false, kRefuse},     {"-echo", true, kRefuse},
  };
  for (const auto& a : args) {
    std::string_view opt = a.value;
    if (!is_option_word(opt)) return true;
    if (opt == "--") return true;
    if (opt.size() > 1 && opt[1] == '-') opt.remove_prefix(1);
    std::string_view name = opt;
    std::optional<std::string_view> color_value;
    std::size_t eq = opt.find('=');
    if (eq != std::string_view::npos) {
      name = opt.substr(0, eq);
      color_value = opt.substr(eq + 1);
    }
    const IpOption* hit = nullptr;
    for (const auto& o : kOrder) {
      bool match = o.exact ? opt == o.name
                           : (o.name == "-color" ? name.size() <= o.name.size() &&
                                                       o.name.substr(0, name.size()) == name
                                                 : opt.size() <= o.name.size() &&
                                                       o.name.substr(0, opt.size()) == opt);
      if (match) {
        hit = &o;
        break;
      }
    }
    if (!hit || hit->kind != kFlag) return false;
    if (color_value && (hit->name != "-color" || !in(*color_value, {"always", "auto", "never"})))
      return false;
  }
  return true;
}

bool sed_prints_lines(std::string_view script) {
  std::string_view t = core::trim_white_space(script);
  if (t.empty() || t.back() != 'p') return false;
  t.remove_suffix(1);
  return std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || c == ',' || c == '$'; });
}

bool check_tool(const Args& words);
bool is_conditional_tool(std::string_view tool);

// Tools whose arguments never make them write, start anything or act on the system.
bool always_read_only(std::string_view tool) {
  static constexpr std::string_view kTools[] = {
      "w", "ls", "id", "df", "du", "ps", "wc", "tr", "nl", "jq", "od", "cat", "pwd", "who", "cut",
      "cmp", "dig", "rev", "tac", "head", "tail", "free", "last", "lsof", "grep", "zcat", "stat",
      "diff", "comm", "echo", "arch", "host", "true", "fold", "uname", "pgrep", "pidof", "lsblk",
      "lscpu", "lsmem", "lspci", "lsusb", "lsmod", "egrep", "fgrep", "zgrep", "which",
      "nproc", "false", "sleep", "namei", "whoami", "groups", "uptime", "vmstat", "iostat",
      "mpstat", "locate", "column", "md5sum", "getent", "base64", "expand", "lsattr",
      "modinfo", "netstat", "whereis", "strings", "sha1sum", "dirname", "findmnt", "hexdump",
      "basename", "realpath", "readlink", "printenv", "nslookup", "sestatus", "sha256sum",
      "sha512sum", "tracepath", "traceroute", "getenforce", "dpkg-query",
  };
  return std::find(std::begin(kTools), std::end(kTools), tool) != std::end(kTools);
}

bool check_conditional(std::string_view tool, const Args& args) {
  if (tool == "ip") {
    if (!ip_options_ok(args)) return false;
    auto pos = positional_words(args);
    if (pos.empty()) return false;
    if (!in(pos[0], {"a", "l", "n", "r", "ru", "addr", "address", "link", "rule", "route", "neigh",
                     "neighbor", "neighbour", "maddr"}))
      return false;
    return pos.size() == 1 || in(pos[1], {"ls", "get", "show", "list"});
  }
  if (tool == "kubectl" || tool == "oc") {
    if (!only_flags_before_subcommand(args, {}, {"--namespace=", "--context=", "--cluster=",
                                                 "--request-timeout=", "--v="}))
      return false;
    auto pos = positional_words(args);
    if (pos.empty()) return false;
    if (!in(pos[0], {"get", "top", "logs", "version", "explain", "describe", "cluster-info",
                     "api-versions", "api-resources"}))
      return false;
    if (has_option(args, {"-f", "--follow", "-w", "--watch"})) return false;
    ReadOptions o = read_getopt(args, {"nlco", "", {"--namespace", "--selector", "--output", "--container"}});
    return !any_short(o, "fw") && !any_long(o, {"--follow", "--watch", "--filename"});
  }
  if (tool == "docker" || tool == "podman") {
    if (!only_flags_before_subcommand(args, {"-D", "--debug"}, {"--log-level="})) return false;
    auto pos = positional_words(args);
    if (pos.empty()) return false;
    std::string_view sub = pos[0];
    if (in(sub, {"ps", "top", "images", "info", "port", "diff", "inspect", "version", "history"}))
      return true;
    if (sub == "logs") {
      if (has_option(args, {"-f", "--follow"})) return false;
      ReadOptions o = read_getopt(args, {"n", "", {"--tail", "--since", "--until"}});
      return !any_short(o, "f") && !any_long(o, {"--follow"});
    }
    if (sub == "stats") {
      return std::any_of(args.begin(), args.end(), [](const Arg& a) {
        return a.value == "--no-stream" || a.value == "--no-stream=true";
      });
    }
    if (in(sub, {"image", "volume", "system", "network", "container"})) {
      return pos.size() >= 2 && in(pos[1], {"ls", "df", "list", "inspect"});
    }
    return false;
  }
  if (tool == "crictl") {
    if (!only_flags_before_subcommand(args, {"-D", "--debug"})) return false;
    auto pos = positional_words(args);
    return !pos.empty() && in(pos[0], {"ps", "pods", "logs", "info", "stats", "images", "inspect",
                                       "inspectp", "inspecti", "version"});
  }
  if (tool == "systemctl") {
    if (!only_flags_before_subcommand(args,
                                      {"-a", "--all", "-l", "--full", "-q", "--quiet", "-r",
                                       "--recursive", "--no-pager", "--no-legend", "--plain",
                                       "--user", "--system", "--failed", "--value", "--show-types"},
                                      {"--type=", "--state=", "--property=", "--output=", "--lines="}))
      return false;
    auto pos = positional_words(args);
    if (pos.empty()) {
      return std::none_of(args.begin(), args.end(), [](const Arg& a) { return a.value.empty(); });
    }
    return in(pos[0], {"cat", "show", "status", "is-active", "is-failed", "is-enabled", "list-units",
                       "list-timers", "list-sockets", "list-unit-files", "list-dependencies",
                       "get-default"});
  }
  if (in(tool, {"loginctl", "localectl", "networkctl", "resolvectl", "timedatectl", "hostnamectl"})) {
    if (!only_flags_before_subcommand(args, {"-a", "--all", "-l", "--full", "--no-pager",
                                             "--no-legend", "--value"}))
      return false;
    auto pos = positional_words(args);
    return pos.empty() || in(pos[0], {"show", "list", "query", "status", "list-users", "statistics",
                                      "list-sessions", "list-timezones"});
  }
  if (tool == "service") {
    return (args.size() == 2 && args[1].value == "status") ||
           (args.size() == 1 && args[0].value == "--status-all");
  }
  if (tool == "journalctl") {
    for (const auto& a : args) {
      if (in(a.value, {"--sync", "--flush", "--rotate", "--setup-keys", "--relinquish-var"}) ||
          a.value.rfind("--vacuum", 0) == 0)
        return false;
    }
    ReadOptions o = read_getopt(args, {"nopDSUucgtTFIiMmb", "", {}});
    return !any_long(o, {"--sync", "--flush", "--rotate", "--setup-keys", "--relinquish-var",
                         "--smart-relinquish-var", "--vacuum-size", "--vacuum-files",
                         "--vacuum-time", "--update-catalog", "--cursor-file"});
  }
  if (tool == "dmesg") {
    if (has_option(args, {"-c", "-C", "--clear", "--read-clear", "-n", "--console-level", "-D", "-E"}))
      return false;
    ReadOptions o = read_getopt(args, {"fFlns", "L", {"--facility", "--file", "--level", "--buffer-size", "--console-level"}});
    return !any_short(o, "cCnDE") &&
           !any_long(o, {"--clear", "--read-clear", "--console-level", "--console-off", "--console-on"});
  }
  if (tool == "sysctl") {
    if (has_option(args, {"-w", "--write", "-p", "--load", "--system"})) return false;
    if (std::any_of(args.begin(), args.end(), [](const Arg& a) { return a.value.find('=') != std::string::npos; }))
      return false;
    ReadOptions o = read_getopt(args, {"r", "pf", {"--pattern"}});
    return !any_short(o, "wpf") && !any_long(o, {"--write", "--load", "--system"});
  }
  if (tool == "sed") {
    if (args.size() < 2 || args[0].value != "-n" || !sed_prints_lines(args[1].value)) return false;
    if (has_option(args, {"-i", "--in-place"})) return false;
    // Only files (or "-") may follow: any further option could be -i, -s, -e, -f, -z.
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (is_option_word(args[i].value) && args[i].value != "-") return false;
    }
    return true;
  }
  if (tool == "awk" || tool == "gawk" || tool == "mawk") {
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
  if (tool == "find") {
    return std::none_of(args.begin(), args.end(), [](const Arg& a) {
      return in(a.value, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0",
                          "-fprintf", "-fls"});
    });
  }
  if (tool == "sort") {
    if (has_option(args, {"-o", "--output"})) return false;
    ReadOptions o = read_getopt(args, {"ktoST", "", {"--key", "--field-separator", "--output",
                                                     "--buffer-size", "--temporary-directory",
                                                     "--compress-program", "--parallel",
                                                     "--batch-size", "--random-source",
                                                     "--files0-from"}});
    return !any_short(o, "o") && !any_long(o, {"--output", "--compress-program"});
  }
  if (tool == "uniq" || tool == "xxd") {
    if (!args.empty() && positional_words(args).size() >= 2) return false;
    if (tool == "uniq") {
      ReadOptions o = read_getopt(args, {"fsw", "", {"--skip-fields", "--skip-chars", "--check-chars"}});
      return o.positional.size() < 2;
    }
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
  if (tool == "top") return has_option(args, {"-b"}) && has_option(args, {"-n"});
  if (tool == "ping" || tool == "ping6") return has_option(args, {"-c"});
  if (tool == "date") {
    if (has_option(args, {"-s", "--set"})) return false;
    for (const auto& a : args) {
      if (a.value.empty() || (a.value[0] != '-' && a.value[0] != '+')) return false;
    }
    ReadOptions o = read_getopt(args, {"dfrs", "I", {"--date", "--file", "--reference", "--set"}});
    if (any_short(o, "s") || any_long(o, {"--set"})) return false;
    return std::all_of(o.positional.begin(), o.positional.end(),
                       [](const std::string& p) { return !p.empty() && p[0] == '+'; });
  }
  if (tool == "env") return args.empty();
  if (tool == "arp") {
    return std::all_of(args.begin(), args.end(), [](const Arg& a) { return in(a.value, {"-n", "-a", "-e"}); });
  }
  if (tool == "route") {
    return std::all_of(args.begin(), args.end(), [](const Arg& a) {
      return is_option_word(a.value) && a.value.find('d') == std::string::npos;
    });
  }
  if (tool == "mount") {
    return std::all_of(args.begin(), args.end(), [](const Arg& a) { return a.value == "-l"; });
  }
  if (tool == "hostname") {
    if (!std::all_of(args.begin(), args.end(), [](const Arg& a) { return is_option_word(a.value); }))
      return false;
    ReadOptions o = read_getopt(args, {"F", "", {"--file"}});
    return o.positional.empty() && !any_short(o, "Fb") && !any_long(o, {"--file", "--boot"});
  }
  if (tool == "ifconfig") {
    if (std::all_of(args.begin(), args.end(), [](const Arg& a) { return in(a.value, {"-a", "-s"}); }))
      return true;
    return args.size() == 1 && !is_option_word(args[0].value);
  }
  if (tool == "rpm") {
    if (args.empty()) return false;
    std::string_view first = args[0].value;
    if (!((first.size() >= 2 && first.substr(0, 2) == "-q") || first == "--query")) return false;
    // --pipe runs a shell command; macros (-E/--eval, -D/--define, macro files) can run
    // commands through %( ).
    ReadOptions o = read_getopt(args, {"", "", {"--pipe", "--eval", "--define", "--macros",
                                                "--rcfile", "--queryformat", "--qf", "--dbpath",
                                                "--root"}});
    return !any_short(o, "ED") &&
           !any_long(o, {"--pipe", "--eval", "--define", "--macros", "--rcfile", "--load"});
  }
  if (tool == "dpkg") {
    if (args.empty()) return false;
    if (!in(args[0].value, {"-l", "-s", "-L", "-S", "--list", "--status", "--search", "--listfiles",
                            "--get-selections"}))
      return false;
    ReadOptions o = read_getopt(args, {"", "", {}});
    return !any_long(o, {"--pre-invoke", "--post-invoke", "--status-logger", "--log"});
  }
  // Tools that read unless an option makes them write, act or run code.
  if (tool == "[" || tool == "test") {
    // -v evaluates an array subscript, and with it any substitution inside quotes:
    // ‘test -v 'a[$(touch x)]'’ runs touch.
    return std::none_of(args.begin(), args.end(), [](const Arg& a) { return a.value == "-v"; });
  }
  if (tool == "printf") {
    // -v assigns through a subscript that bash evaluates.
    return args.empty() || args[0].value.rfind("-v", 0) != 0;
  }
  if (tool == "ss") {
    ReadOptions o = read_getopt(args, {"fADFN", "", {"--family", "--query", "--diag", "--filter", "--net"}});
    return !any_short(o, "KD") && !any_long(o, {"--kill", "--diag"});
  }
  if (tool == "ethtool") {
    ReadOptions o = read_getopt(args, {"", "", {}});
    std::size_t queries = 0;
    for (const auto& a : args) {
      std::string_view v = a.value;
      if (!is_option_word(v)) continue;
      if (in(v, {"--json", "-I", "--include-statistics"})) continue;
      if (in(v, {"-i", "--driver", "-k", "--show-features", "--show-offload", "-S", "--statistics",
                 "-g", "--show-ring", "-a", "--show-pause", "-c", "--show-coalesce", "-l",
                 "--show-channels", "-T", "--show-time-stamping", "-P", "--show-permaddr",
                 "--show-eee", "--show-fec", "--show-priv-flags", "-m", "--dump-module-eeprom",
                 "--module-info", "-n", "-u", "--show-nfc", "--show-ntuple", "-x",
                 "--show-rxfh-indir", "--show-rxfh", "-d", "--register-dump", "-e", "--eeprom-dump"})) {
        ++queries;
        continue;
      }
      return false;
    }
    return queries <= 1 && o.positional.size() == 1;
  }
  if (tool == "tree") {
    // -o names an output file; -R with -H writes an index file in every directory.
    for (const auto& a : args) {
      std::string_view v = a.value;
      if (v.rfind("--o", 0) == 0) return false;
      if (v.size() > 1 && v[0] == '-' && v[1] != '-' && v.find_first_of("oR") != std::string_view::npos)
        return false;
    }
    return true;
  }
  if (tool == "lastlog") {
    ReadOptions o = read_getopt(args, {"bdRtu", "", {"--before", "--root", "--time", "--user"}});
    return !any_short(o, "CS") && !any_long(o, {"--clear", "--set"});
  }
  if (tool == "file") {
    ReadOptions o = read_getopt(args, {"efFmP", "", {"--exclude", "--files-from", "--separator", "--magic-file", "--parameter"}});
    return !any_short(o, "C") && !any_long(o, {"--compile"});
  }
  if (tool == "pidstat") {
    // -e starts a program and monitors it.
    return std::none_of(args.begin(), args.end(), [](const Arg& a) {
      return a.value.size() > 1 && a.value[0] == '-' && a.value[1] != '-' &&
             a.value.find('e') != std::string::npos;
    });
  }
  if (tool == "zless") {
    // Options and +commands go to less, which can log to a file (-o) or run commands.
    return std::none_of(args.begin(), args.end(), [](const Arg& a) {
      return a.value.empty() || a.value[0] == '-' || a.value[0] == '+';
    });
  }
  if (tool == "blkid") {
    // Without -p or an empty cache blkid rewrites its cache file under /run.
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string_view v = args[i].value;
      if (v == "-p" || v == "--probe" || v == "-c/dev/null" || v == "--cache-file=/dev/null") return true;
      if ((v == "-c" || v == "--cache-file") && i + 1 < args.size() && args[i + 1].value == "/dev/null")
        return true;
    }
    return false;
  }
  return false;
}

bool is_conditional_tool(std::string_view tool) {
  static constexpr std::string_view kTools[] = {
      "ip", "kubectl", "oc", "docker", "podman", "crictl", "systemctl", "loginctl", "localectl",
      "networkctl", "resolvectl", "timedatectl", "hostnamectl", "service", "journalctl", "dmesg",
      "sysctl", "sed", "awk", "gawk", "mawk", "find", "sort", "uniq", "xxd", "top", "ping",
      "ping6", "date", "env", "arp", "route", "mount", "hostname", "ifconfig", "rpm", "dpkg",
      "timeout", "[", "test", "printf", "ss", "ethtool", "tree", "lastlog", "file", "blkid",
      "pidstat", "zless",
  };
  return std::find(std::begin(kTools), std::end(kTools), tool) != std::end(kTools);
}

// Where the command that "timeout" runs begins, or nothing. The scanner's reading takes
// the first positional word as the duration; getopt's reading lets -s and -k take their
// values. Both must agree, or the line is not read-only.
std::optional<std::size_t> timeout_command_start(const Args& w, std::size_t first_arg) {
  std::size_t i = first_arg;
  while (i < w.size() && is_option_word(w[i].value)) ++i;
  if (i >= w.size()) return std::nullopt;
  std::size_t scanner = i + 1;
  std::size_t j = first_arg;
  while (j < w.size()) {
    std::string_view v = w[j].value;
    if (v == "--") {
      ++j;
      break;
    }
    if (!is_option_word(v) || v == "-") break;
    j += (v == "-s" || v == "-k" || v == "--signal" || v == "--kill-after") ? 2 : 1;
  }
  if (j + 1 != scanner || scanner >= w.size()) return std::nullopt;
  return scanner;
}

bool check_tool(const Args& all) {
  // "sudo" and "timeout" run the rest of the words as a command of its own; walk them in
  // place rather than recursing, so a long chain costs linear time.
  std::size_t start = 0;
  bool checked_static = false;  // every word after the first conditional tool
  for (;;) {
    if (start >= all.size()) return false;
    std::size_t i = start;
    if (all[i].value == "sudo") {
      if (!all[i].is_static) return false;
      ++i;
      while (i < all.size() && (all[i].value == "-n" || all[i].value == "--non-interactive")) {
        if (!all[i].is_static) return false;
        ++i;
      }
      if (i < all.size() && is_option_word(all[i].value)) return false;
      if (i >= all.size()) return false;
    }
    // The tool word itself must be what it looks like.
    if (!all[i].is_static) return false;
    std::string_view tool = command_basename(all[i].value);
    if (tool.empty()) return false;
    if (always_read_only(tool)) return true;
    if (!is_conditional_tool(tool)) return false;
    // The verdict rests on the arguments, so they must not change at run time (an
    // expansion could supply -delete to find or -o to sort).
    if (!checked_static) {
      for (std::size_t k = i + 1; k < all.size(); ++k) {
        if (!all[k].is_static) return false;
      }
      checked_static = true;
    }
    if (tool == "timeout") {
      auto next = timeout_command_start(all, i + 1);
      if (!next) return false;
      start = *next;
      continue;
    }
    Args args(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end());
    return check_conditional(tool, args);
  }
}

// ---- the character scan -----------------------------------------------------------

// Splits the line into simple commands the way the analyser always has, refusing the
// constructs it cannot see through. The lexer's reading is checked as well; both must
// agree that the line only reads.
std::optional<std::vector<Args>> scan_simple_commands(std::string_view s) {
  std::vector<Args> commands;
  Args cmd;
  std::string word;
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) cmd.push_back({word, true});
    word.clear();
    in_word = false;
  };
  auto end_command = [&] {
    if (!cmd.empty()) commands.push_back(std::move(cmd));
    cmd.clear();
  };
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      end_word();
      ++i;
    } else if (c == '\n' || c == '\r' || c == ';') {
      end_word();
      end_command();
      ++i;
    } else if (c == '|') {
      end_word();
      if (i + 1 < n && s[i + 1] == '|') ++i;
      if (cmd.empty()) return std::nullopt;
      end_command();
      ++i;
    } else if (c == '&') {
      if (i + 1 < n && s[i + 1] == '>') {
        end_word();
        DevNullTarget t = redirect_target_is_dev_null(s, i + 2);
        if (!t.is_dev_null) return std::nullopt;
        i = t.end;
      } else if (i + 1 < n && s[i + 1] == '&') {
        end_word();
        if (cmd.empty()) return std::nullopt;
        end_command();
        i += 2;
      } else if (i > 0 && s[i - 1] == '>') {
        ++i;
      } else {
        return std::nullopt;
      }
    } else if (c == '>') {
      if (i + 1 < n && s[i + 1] == '(') return std::nullopt;
      if (in_word && !word.empty() &&
          std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        word.clear();
        in_word = false;
      } else {
        end_word();
      }
      std::size_t j = i + 1;
      if (j < n && s[j] == '>') ++j;
      if (j < n && s[j] == '&') {
        ++j;
        std::size_t d = j;
        while (j < n && s[j] >= '0' && s[j] <= '9') ++j;
        if (j == d) return std::nullopt;
        i = j;
      } else {
        DevNullTarget t = redirect_target_is_dev_null(s, j);
        if (!t.is_dev_null) return std::nullopt;
        i = t.end;
      }
    } else if (c == '<') {
      if (i + 1 < n && (s[i + 1] == '(' || s[i + 1] == '<')) return std::nullopt;
      end_word();
      std::size_t j = i + 1;
      while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
      while (j < n && s[j] != '\t' && s[j] != '\n' && s[j] != ' ' && s[j] != '&' && s[j] != ';' &&
             s[j] != '|')
        ++j;
      i = j;
    } else if (c == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        char d = s[j];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && j + 1 < n) {
          word.push_back(s[j + 1]);
          j += 2;
          continue;
        }
        if (d == '`' || (d == '$' && j + 1 < n && s[j + 1] == '(')) return std::nullopt;
        word.push_back(d);
        ++j;
      }
      if (!closed) return std::nullopt;
      in_word = true;
      i = j + 1;
    } else if (c == '\'') {
      std::size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '$') {
      if (i + 1 < n && s[i + 1] == '(') return std::nullopt;
      word.push_back('$');
      in_word = true;
      ++i;
    } else if (c == '\\') {
      if (i + 1 < n) {
        word.push_back(s[i + 1]);
        i += 2;
      } else {
        ++i;
      }
      in_word = true;
    } else if (c == '`') {
      return std::nullopt;
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  end_word();
  end_command();
  return commands;
}

// ---- the lexer's reading ------------------------------------------------------------

constexpr std::uint32_t kRefusedLineFeatures =
    kLineSubshell | kLineGroup | kLineCompound | kLineFunction | kLineConditional |
    kLineArithmeticCommand | kLineNegation | kLineTime | kLineCoproc | kLineHeredoc |
    kLineSubstitution | kLineProcessSubstitution;

// Quoting forms and expansions no read-only word may hold: they run code (substitutions,
// arithmetic and subscripts), hide what the word is ($'…', $"…", brace expansion), or
// evaluate more than a plain parameter (${x/…}, ${!x}, ${x:…}).
constexpr std::uint32_t kRefusedWordFlags =
    kWordAnsiCQuoted | kWordLocaleQuoted | kWordUnquotedSubstitution | kWordQuotedSubstitution |
    kWordArithmetic | kWordProcessSubstitution | kWordBraceExpansion | kWordSubscript |
    kWordComplexParameter;

bool word_acceptable(const ShellWord& w) { return !w.has(kRefusedWordFlags); }

bool is_digits(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool redirect_acceptable(const ShellRedirect& r) {
  const ShellWord& t = r.target;
  if (!t.is_static() || t.has(kRefusedWordFlags) || !r.fd_var.empty()) return false;
  switch (r.op) {
    case RedirectOp::kOut:
    case RedirectOp::kAppend:
    case RedirectOp::kOutErr:
    case RedirectOp::kAppendOutErr:
      return t.value == "/dev/null";
    case RedirectOp::kDupOut:
      return is_digits(t.value);
    case RedirectOp::kIn:
      return !t.value.empty();
    default:
      return false;
  }
}

bool lexed_line_reads_only(std::string_view command) {
  ShellLine line = lex_shell_line(command);
  if (!line.ok || line.has(kRefusedLineFeatures) || line.commands.empty()) return false;
  for (const auto& c : line.commands) {
    if (c.kind != CommandKind::kSimple || c.depth != 0 || c.in_compound) return false;
    if (!c.assignments.empty() || c.words.empty()) return false;
    if (c.separator == ShellSeparator::kBackground || c.separator == ShellSeparator::kPipeBoth ||
        c.separator == ShellSeparator::kCaseEnd)
      return false;
    for (const auto& r : c.redirects) {
      if (!redirect_acceptable(r)) return false;
    }
    Args words;
    for (const auto& w : c.words) {
      if (!word_acceptable(w)) return false;
      words.push_back({w.value, w.is_static()});
    }
    if (!check_tool(words)) return false;
  }
  return true;
}

}  // namespace

DevNullTarget redirect_target_is_dev_null(std::string_view chars, std::size_t start) {
  std::size_t i = start;
  while (i < chars.size() && (chars[i] == ' ' || chars[i] == '\t')) ++i;
  std::size_t b = i;
  while (i < chars.size()) {
    char c = chars[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '&' || c == ';' || c == '|') break;
    ++i;
  }
  return {chars.substr(b, i - b) == "/dev/null", i};
}

bool check_read_only_tool(const std::vector<std::string>& words) {
  Args args;
  args.reserve(words.size());
  for (const auto& w : words) args.push_back({w, true});
  return check_tool(args);
}

bool is_read_only_command(std::string_view command) {
  auto commands = scan_simple_commands(command);
  if (!commands || commands->empty()) return false;
  for (const auto& c : *commands) {
    if (!check_tool(c)) return false;
  }
  return lexed_line_reads_only(command);
}

}  // namespace halvane::safety
