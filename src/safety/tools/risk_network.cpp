// The risk rules of the network tools: links, addresses, routes and neighbours,
// sockets, interface settings, captures, and curl's uploads.

#include "safety/tools/risk_rules.h"

#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety::risk {

void judge_ip(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  for (const auto& a : args) {
    std::string_view o = a.value;
    if (!o.starts_with('-')) continue;
    o.remove_prefix(o.starts_with("--") ? 2 : 1);
    // iproute2 matches single-dash long options by prefix: "-b" and "-ba" are
    // -batch (commands from a file or standard input), "-br" is -brief; -force
    // keeps a batch going after errors.
    const bool batch = !o.empty() && std::string_view("batch").starts_with(o);
    const bool force = o.size() >= 2 && std::string_view("force").starts_with(o);
    if (batch || force) return v.confirm_named(name);
  }
  // iproute2 takes any prefix of a verb, the first verb of its own list winning:
  // "ip l s eth0 down" is "ip link set". The first positional word is the object.
  for (std::size_t k = 1; k < pos.size(); ++k) {
    const std::string& p = pos[k];
    if (one_of(p, {"show", "list", "ls", "lst", "get", "help"})) continue;
    for (std::string_view verb : {"add", "del", "delete", "deleteall", "set", "change", "replace", "flush",
                                  "append", "prepend", "exec", "restore", "attach", "detach", "update", "save",
                                  "dellink", "create", "modify", "test"})
      if (verb.starts_with(p)) return v.confirm_named(name);
  }
}

void judge_ss(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (any_option(args, {'K', 'D'}, {"--kill", "--diag"})) v.confirm_named(name);
}

void judge_ethtool(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (any_option(args, {'s', 'K', 'A', 'C', 'G', 'L', 'E', 'f', 'W', 'U', 'N', 'X', 'r', 'p'},
                 {"--change", "--features", "--offload", "--pause", "--coalesce", "--set-ring", "--set-channels",
                  "--change-eeprom", "--flash", "--set-dump", "--config-ntuple", "--config-nfc",
                  "--set-rxfh-indir", "--negotiate", "--identify", "--reset", "--set-eee", "--set-priv-flags",
                  "--set-fec", "--set-phy-tunable", "--set-module", "--cable-test", "--set-tunable",
                  "--set-plca-cfg", "--set-mm", "--set-pse"}))
    v.confirm_named(name);
}

void judge_ifconfig(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (pos.size() >= 2) v.confirm_named(name);
}

void judge_route(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (any_positional(args, {"add", "del", "delete", "flush", "change"})) v.confirm_named(name);
}

void judge_arp(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (any_option(args, {'d', 's', 'f'}, {"--delete", "--set", "--file"})) v.confirm_named(name);
}

void judge_curl(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  // Uploads: the content of a local file (also /etc/shadow) goes to the server named.
  if (any_option(args, {'d', 'F', 'T', 'K'}, {"--data", "--data-binary", "--data-urlencode", "--data-ascii",
                                              "--form", "--upload-file", "--config", "--json"}))
    v.confirm_named(name);
}

void judge_tcpdump(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (any_option(args, {'w', 'z', 'C', 'G', 'W'}, {"--write"})) v.confirm_named(name);
}

void judge_nstat(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  // Without -s it rewrites its history file, which resets the counters it shows.
  if (!any_option(args, {'s'}, {"--no-update"})) v.confirm_named(name);
}

}  // namespace halvane::safety::risk
