#pragma once
// The read-only analyser's per-tool rules, private to the safety area. Each tool family
// keeps its rules in a file of its own (read_only_<family>.cpp); read_only.cpp holds the
// one sorted table that maps a tool name to its rule. A rule sees the arguments of one
// simple command (tool word removed) and answers true only when they make the tool read.
//
// Options are read the way each tool reads them. Where the analyser is unsure whether a
// word is an option's value, it must take the word for an option and judge it: taking a
// value for an option can only refuse a read, taking an option for a value lets it pass.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety::read_only_rules {

// One word of a simple command. Words from the character scan are always static; words
// from the lexer carry whether bash could change them at run time.
struct Arg {
  std::string value;
  bool is_static = true;
};
using Args = std::vector<Arg>;

using Names = std::initializer_list<std::string_view>;

// A tool's rule: `tool` is the name it was found under (one rule serves "awk" and "gawk").
using Rule = bool (*)(std::string_view tool, const Args& args);

bool in(std::string_view v, Names names);
bool is_option_word(std::string_view w);

// Some argument equals a name or is the name then "=".
bool has_option(const Args& args, Names names);

std::vector<std::string_view> positional_words(const Args& args);

// ---- options as getopt reads them ---------------------------------------------------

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
bool long_prefix_of(std::string_view given, std::string_view option);

ReadOptions read_getopt(const Args& args, const OptionSyntax& syn);

bool any_short(const ReadOptions& o, std::string_view letters);

// Some long option given is one of `forbidden` or abbreviates one. A name given in full
// that is in `exact` is that option and no abbreviation ("--cursor" beside "--cursor-file").
bool any_long(const ReadOptions& o, Names forbidden, Names exact = {});

// Subcommand tools: before the subcommand only options that take no value may stand,
// since a value-taking option would make its value look like the subcommand
// (‘kubectl -n get delete pod x’ deletes). `with_value` lists "--name=" prefixes whose
// value is attached.
bool only_flags_before_subcommand(const Args& args, Names flags, Names with_value = {});

// ---- the families -----------------------------------------------------------------

// files: text and file readers
bool sed_rule(std::string_view tool, const Args& args);
bool awk_rule(std::string_view tool, const Args& args);
bool find_rule(std::string_view tool, const Args& args);
bool sort_rule(std::string_view tool, const Args& args);
bool uniq_rule(std::string_view tool, const Args& args);
bool xxd_rule(std::string_view tool, const Args& args);
bool tree_rule(std::string_view tool, const Args& args);
bool file_rule(std::string_view tool, const Args& args);
bool zless_rule(std::string_view tool, const Args& args);
bool test_rule(std::string_view tool, const Args& args);
bool printf_rule(std::string_view tool, const Args& args);

// network
bool ip_rule(std::string_view tool, const Args& args);
bool ss_rule(std::string_view tool, const Args& args);
bool ethtool_rule(std::string_view tool, const Args& args);
bool ping_rule(std::string_view tool, const Args& args);
bool arp_rule(std::string_view tool, const Args& args);
bool route_rule(std::string_view tool, const Args& args);
bool ifconfig_rule(std::string_view tool, const Args& args);
bool hostname_rule(std::string_view tool, const Args& args);

// containers and clusters
bool kubectl_rule(std::string_view tool, const Args& args);
bool docker_rule(std::string_view tool, const Args& args);
bool crictl_rule(std::string_view tool, const Args& args);

// packages
bool rpm_rule(std::string_view tool, const Args& args);
bool dpkg_rule(std::string_view tool, const Args& args);

// system: services, logs, kernel, clock
bool systemctl_rule(std::string_view tool, const Args& args);
bool systemd_ctl_rule(std::string_view tool, const Args& args);  // loginctl, timedatectl, ...
bool service_rule(std::string_view tool, const Args& args);
bool journalctl_rule(std::string_view tool, const Args& args);
bool dmesg_rule(std::string_view tool, const Args& args);
bool sysctl_rule(std::string_view tool, const Args& args);
bool top_rule(std::string_view tool, const Args& args);
bool date_rule(std::string_view tool, const Args& args);
bool env_rule(std::string_view tool, const Args& args);
bool mount_rule(std::string_view tool, const Args& args);
bool lastlog_rule(std::string_view tool, const Args& args);
bool pidstat_rule(std::string_view tool, const Args& args);
bool blkid_rule(std::string_view tool, const Args& args);

}  // namespace halvane::safety::read_only_rules
