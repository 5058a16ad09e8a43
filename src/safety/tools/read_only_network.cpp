// Network tools: they show interfaces, routes, sockets and neighbours unless an option
// or a verb changes them, kills a socket or writes a dump.

#include <algorithm>
#include <optional>

#include "safety/tools/read_only_rules.h"

namespace halvane::safety::read_only_rules {
namespace {

// iproute2's ip: single-dash long options matched by prefix, in the order ip tests them,
// so that "-b" is -batch while "-br" is -brief and "-f" is -family while "-fo" is -force.
bool ip_options_ok(const Args& args) {
  // kRefuse covers options that change something and also those whose value is the next word, such
  // as -family. The scan below stops at the first word without a dash, so in "-family inet addr"
  // it would stop at "inet" and leave later options unjudged.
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
    // Two dashes work like one, so "--json" is looked up as "-json".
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
      // Only -color is matched on the part before "=", so "-c=always" reaches its row. The other
      // rows compare the whole word, so "-json=x" fits none and is refused. The first hit ends the
      // search, so moving a row can change what a short form means.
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

}  // namespace

// The option check covers just the words before the object; object and verb are then taken from
// the words without a dash. "ip -4 addr add" passes the first step but is refused for its second
// such word, "add".
bool ip_rule(std::string_view, const Args& args) {
  if (!ip_options_ok(args)) return false;
  auto pos = positional_words(args);
  if (pos.empty()) return false;
  if (!in(pos[0], {"a", "l", "n", "r", "ru", "addr", "address", "link", "rule", "route", "neigh",
                   "neighbor", "neighbour", "maddr"}))
    return false;
  return pos.size() == 1 || in(pos[1], {"ls", "get", "show", "list"});
}

// -D is declared as taking a value, yet read_getopt records the letter before it skips the value,
// so any_short still sees it. Clusters are split, so "-tnK" is refused for its K.
bool ss_rule(std::string_view, const Args& args) {
  ReadOptions o = read_getopt(args, {"fADFN", "", {"--family", "--query", "--diag", "--filter", "--net"}});
  return !any_short(o, "KD") && !any_long(o, {"--kill", "--diag"});
}

// An option word not listed here is refused at once, clusters included. The rest must hold one
// device and at most one query: "-S eth0" and plain "eth0" pass, while "-e eth0 raw on" has three
// operands and fails.
bool ethtool_rule(std::string_view, const Args& args) {
  ReadOptions o = read_getopt(args, {"", "", {}});
  std::size_t queries = 0;
  for (const auto& a : args) {
    std::string_view v = a.value;
    if (!is_option_word(v)) continue;
    // These shape the output of a query, so they do not count as one.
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

// Without a count, ping on Linux runs until it is stopped. has_option wants the count apart or
// after "=", so "-c 4" passes and "-c4" does not.
bool ping_rule(std::string_view, const Args& args) { return has_option(args, {"-c"}); }

// An empty argument list passes too, since all_of holds for it.
bool arp_rule(std::string_view, const Args& args) {
  return std::all_of(args.begin(), args.end(), [](const Arg& a) { return in(a.value, {"-n", "-a", "-e"}); });
}

bool route_rule(std::string_view, const Args& args) {
  return std::all_of(args.begin(), args.end(), [](const Arg& a) {
    // Verbs such as add and del are bare words, so a word without a dash is refused. A "d"
    // anywhere in an option also refuses it, even in "--extend".
    return is_option_word(a.value) && a.value.find('d') == std::string::npos;
  });
}

bool ifconfig_rule(std::string_view, const Args& args) {
  if (std::all_of(args.begin(), args.end(), [](const Arg& a) { return in(a.value, {"-a", "-s"}); }))
    return true;
  // A lone bare word names an interface to show; a second one, as in "eth0 down", could change it.
  return args.size() == 1 && !is_option_word(args[0].value);
}

bool hostname_rule(std::string_view, const Args& args) {
  // A bare word would become the new host name.
  if (!std::all_of(args.begin(), args.end(), [](const Arg& a) { return is_option_word(a.value); }))
    return false;
  ReadOptions o = read_getopt(args, {"F", "", {"--file"}});
  // The operand check still matters after the test above: read_getopt files "-" and whatever
  // follows "--" as operands, though they start with a dash.
  return o.positional.empty() && !any_short(o, "Fb") && !any_long(o, {"--file", "--boot"});
}

}  // namespace halvane::safety::read_only_rules
