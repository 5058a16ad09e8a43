/*
 * Turns a model's free-form reply into probes that may run, and judges afterwards whether a probe
 * rests on things already seen. Parsing takes the JSON block out of the reply, salvages it if it
 * was cut off, finds the item array, and passes each item through target lookup, the secret check,
 * the sudo step and the unattended gate, in that order. The speculative check is a separate call
 * on a finished probe, so it has to cope with the wrapped "sudo x || x 2>/dev/null" form. Nothing
 * is kept between calls; refusals and the blocked count go into objects the caller owns.
 */
#include "diag/think_plan.h"

#include "core/json/bounded.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/white_space.h"
#include "safety/known_secrets.h"
#include "safety/secret_redaction.h"
#include "safety/shell_lexer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

namespace halvane::diag {

namespace {

constexpr std::size_t kPreviewBytes = 300;
// Tried in this order, and the first key that holds an array wins: with "commands" a string and
// "probes" an array, the probes are used.
constexpr std::array<const char*, 4> kItemArrayKeys = {"commands", "probes", "plans", "tasks"};

// Lower case, compared after the leading "sudo " prefixes are gone; several end in a
// blank on purpose ("ss " must not let "ssh" through).
constexpr std::array<std::string_view, 33> kThinkSafePrefixes = {
    "find ",   "ls ",   "stat ",     "file ",       "which ",      "command -v", "systemctl list-",
    "ps ",     "ss ",   "netstat ",  "df ",         "mount",       "findmnt",    "lsblk",
    "cat /etc/", "grep ", "head ",   "tail ",       "wc ",         "du ",        "crontab ",
    "ip ",     "hostnamectl", "timedatectl", "uname", "uptime",    "free ",      "who",
    "last ",   "id ",   "rpm ",      "dpkg ",       "lsof ",
};

// "/var/spool/cron" has no trailing slash: it covers "/var/spool/crontabs" too.
constexpr std::array<std::string_view, 15> kSystemPathPrefixes = {
    "/etc/",  "/var/log/", "/var/run/", "/var/spool/cron", "/proc/",    "/sys/",     "/tmp/",       "/bin/",
    "/sbin/", "/lib/",     "/dev/",     "/usr/bin/",       "/usr/sbin/", "/usr/lib/", "/usr/share/",
};

constexpr std::array<std::string_view, 4> kUnitVerbs = {"show", "status", "is-active", "is-enabled"};
constexpr std::string_view kSystemctl = "systemctl ";

template <std::size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool is_unit_verb(std::string_view word) {
  return std::find(kUnitVerbs.begin(), kUnitVerbs.end(), word) != kUnitVerbs.end();
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// A word at which the unit list ends: the "||" before a fallback (the sudo wrapper
// repeats the same command after it) or a redirection such as "2>/dev/null".
bool ends_unit_list(std::string_view word) {
  return word == "||" || word.find_first_of("<>") != std::string_view::npos;
}

// Returns a view into the caller's text, so that text must outlive it. "sudo sudo ls /" becomes
// "ls /", while "sudo -n ls /" becomes "-n ls /" and matches none of the prefixes.
std::string_view without_leading_sudo(std::string_view text) {
  while (text.starts_with("sudo ")) text.remove_prefix(5);
  return text;
}

// The search resumes at the place of the erasure, since the following text has moved there;
// starting further on would miss two occurrences in a row.
void erase_all(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// Not an object, no such key and not a string all give an empty string, which lets the parser drop
// a malformed item with one emptiness test.
std::string string_member(const nlohmann::json& item, const char* key) {
  if (!item.is_object()) return {};
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// ["a", "b"], or [] for none.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted_text(items[i]);
  }
  out += ']';
  return out;
}

void log_blocked(std::string_view target, std::string_view command, std::string_view reason,
                 std::vector<RefusedProposal>* refused) {
  log::warn(kPreflightLog, "[think] command blocked: {} — {}", logged_text(command), logged_text(reason));
  if (refused) refused->push_back(refused_proposal(target, command, reason));
}

// The end of the last complete element of a top-level array that was cut off: the
// position of the "}" that closes an object at depth one, or nothing.
std::optional<std::size_t> last_complete_element_end(std::string_view text) {
  // For [{"a":1},{"b": the first "}" at position 7 brings the depth from 2 back to 1 and is
  // remembered; the second object never closes, so 7 is returned. The caller keeps those 8
  // characters and adds "]".
  int depth = 0;
  bool in_string = false;
  bool escape = false;
  std::optional<std::size_t> end;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The character after a backslash is passed over, so an escaped quote does not end the string.
    // Brackets inside strings are not counted either, because commands often contain them.
    if (escape) {
      escape = false;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (c == '\\' && in_string) {
      escape = true;
    } else if (!in_string) {
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']') {
        --depth;
      } else if (c == '}') {
        --depth;
        // Closing a nested object leaves a depth of 2 or more and does not count. Later elements
        // overwrite earlier ones, so the last complete one remains.
        if (depth == 1) end = i;
      }
    }
  }
  return end;
}

core::Result<nlohmann::json> read_plan_json(std::string_view block) {
  try {
    return core::json::parse_bounded(block);
  } catch (const nlohmann::json::exception&) {
  }
  // Replies cut off at the token limit are common; a bare array keeps its complete
  // elements. An object's items cannot be told from its other members this way.
  const std::string_view trimmed = core::trim_white_space(block);
  if (!trimmed.starts_with('[')) return core::err("JSON parse error: unrepairable");
  const auto end = last_complete_element_end(trimmed);
  if (!end) return core::err("JSON parse error: unrepairable");
  std::string salvaged(trimmed.substr(0, *end + 1));
  salvaged += ']';
  log::info(kPreflightLog, "[think] repaired truncated JSON: salvaged {}ch from {}ch", salvaged.size(), block.size());
  // Balanced brackets do not prove valid JSON, so the salvaged text can still fail here; this time
  // the parser's own message is returned.
  try {
    return core::json::parse_bounded(salvaged);
  } catch (const nlohmann::json::exception& e) {
    return core::err(fmt::format("JSON parse error: {}", e.what()));
  }
}

const core::Pattern& path_pattern() {
  static const core::Pattern pattern = [] {
    auto p = core::Pattern::compile(R"((?:^|\s)(/[a-zA-Z0-9_./-]+))");
    if (!p) throw std::logic_error(fmt::format("path pattern: {}", p.error()));
    return std::move(p).value();
  }();
  return pattern;
}

// A known path vouches in both directions: "/opt/app/conf" admits "/opt/app/conf/x.yml" below it
// and "/opt/app" above it. The caller passes the path in lower case and known_paths is compared as
// given, so its entries are expected in lower case too.
bool is_seen_path(std::string_view path, const std::vector<std::string>& known_paths) {
  if (starts_with_any(path, kSystemPathPrefixes)) return true;
  return std::any_of(known_paths.begin(), known_paths.end(), [&](const std::string& known) {
    return path.starts_with(known) || std::string_view(known).starts_with(path);
  });
}

}  // namespace

// Entries are matched as literal text, case and blanks included, at the start of a command or
// after a blank. Their order does not matter, because a match on any of them gives the same
// wrapping.
const std::vector<std::string>& sudo_required_commands() {
  static const std::vector<std::string> commands = {
      "sshd -T",          "sshd -t",          "firewall-cmd",     "nft ",          "iptables",
      "ip6tables",        "auditctl",         "ausearch",         "aureport",      "cat /etc/shadow",
      "cat /etc/sudoers", "cat /etc/ssh/sshd_config", "grep /etc/shadow", "grep /etc/sudoers", "crontab -l",
      "crontab -u",       "journalctl",       "systemctl status", "systemctl show", "ss -tlnp",
      "ss -tulnp",        "ss -antp",         "lsof -i",          "dmidecode",     "lvs",
      "vgs",              "pvs",
  };
  return commands;
}

// "journalctl -n 50" becomes "sudo journalctl -n 50 || journalctl -n 50 2>/dev/null": where sudo
// fails, the plain command still gets its try. Just the fallback's errors are silenced, so those
// of the sudo attempt stay visible.
std::string wrap_sudo_if_required(std::string_view command) {
  const std::string_view t = core::trim_white_space(command);
  // A command that already uses sudo goes back exactly as it came, untrimmed, so it is not wrapped
  // twice.
  if (t.starts_with("sudo ") || contains(t, "| sudo ") || contains(t, "&& sudo ")) return std::string(command);
  for (const std::string& entry : sudo_required_commands()) {
    if (t.starts_with(entry) || contains(t, " " + entry)) return fmt::format("sudo {0} || {0} 2>/dev/null", t);
  }
  return std::string(command);
}

// An error is returned when the reply as a whole cannot be used. A bad item is skipped instead, so
// success may carry an empty plan. `refused` may be null; refusals are then logged and not
// collected.
core::Result<std::vector<PlannedProbe>> parse_think_plan(std::string_view reply,
                                                         const std::vector<SessionTarget>& sessions,
                                                         std::vector<RefusedProposal>* refused) {
  const auto block = extract_json_block(reply);
  if (!block) return core::err("No JSON found in 27B Think response");
  core::Result<nlohmann::json> read = read_plan_json(*block);
  if (!read) return core::err(read.error());
  const nlohmann::json& value = *read;

  const nlohmann::json* items = nullptr;
  if (value.is_array()) {
    items = &value;
  } else if (value.is_object()) {
    for (const char* key : kItemArrayKeys) {
      auto it = value.find(key);
      if (it != value.end() && it->is_array()) {
        items = &*it;
        break;
      }
    }
  }
  // A bare number or string ends here too, with an empty key list in the message.
  if (!items) {
    std::vector<std::string> keys;
    if (value.is_object())
      for (const auto& [key, member] : value.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return core::err(fmt::format("No 'commands' array in 27B Think response. Keys: {}, preview: {}", quoted_list(keys),
                                 core::cut_at_char_boundary(*block, kPreviewBytes)));
  }

  // Both sides of the lookup have the prefix stripped, so the model may write a target with or
  // without it, while the plan carries the session's full name. If two sessions strip to the same
  // name, the later one is kept.
  std::map<std::string, std::string> names;
  for (const auto& s : sessions) names[strip_target_prefix(s.instanceName)] = s.instanceName;

  std::vector<PlannedProbe> plan;
  for (const auto& item : *items) {
    // The limit counts accepted probes; refused, malformed and unknown-target items do not use it
    // up.
    if (plan.size() >= kMaxThinkPlanProbes) break;
    const std::string target = strip_target_prefix(string_member(item, "target"));
    const std::string command = string_member(item, "command");
    std::string label = "adhoc";
    if (item.is_object()) {
      auto it = item.find("label");
      if (it != item.end() && it->is_string()) label = it->get<std::string>();
    }
    if (target.empty() || command.empty()) continue;
    auto name = names.find(target);
    if (name == names.end()) {
      log::warn(kPreflightLog, "[think] unknown target: {}", logged_text(target));
      continue;
    }
    // Before the sudo step: a secret must not be read as root, nor tried without it.
    if (safety::reads_known_secret(command)) {
      log_blocked(name->second, command, safety::kReadsSecretReason, refused);
      continue;
    }
    std::string planned = wrap_sudo_if_required(command);
    // The gate sees the wrapped text because that is what would run, and the refusal records the
    // same text.
    if (auto refusal = unattended_command_refusal(planned)) {
      log_blocked(name->second, planned, *refusal, refused);
      continue;
    }
    PlannedProbe p;
    p.target = name->second;
    // Built before the label is moved into the category below: "disk" gives the key "think:disk"
    // and the category "disk".
    p.probe_key = "think:" + label;
    p.command = std::move(planned);
    p.category = std::move(label);
    p.timeout_ms = kThinkProbeTimeoutMs;
    p.cache_ttl_s = 0;
    plan.push_back(std::move(p));
  }
  return plan;
}

// True means the probe may run. Known command forms pass at once; otherwise each path and unit
// found must already have been seen. Each false raises blocked_count by one. Units are looked up
// in lower case, so known_text must be lower case as well.
bool validate_speculative_probe(const std::vector<std::string>& known_paths, std::string_view known_text,
                                std::uint32_t& blocked_count, const PlannedProbe& probe,
                                std::vector<RefusedProposal>* refused) {
  const std::string_view command = probe.command;
  // The prefix and path tests below read the text as the operator sees it; one the
  // shared lexer cannot read (a NUL, a control character, a look-alike dash, a $'\0')
  // may run as something else.
  if (const auto line = safety::lex_shell_line(command); !line.ok) {
    log::warn(kPreflightLog, "[think:validator] BLOCKED speculative probe: {} ({})", logged_text(command),
              logged_text(line.error));
    ++blocked_count;
    if (refused) refused->push_back(refused_proposal(probe.target, command, "cannot check: " + line.error));
    return false;
  }
  const std::string lowered = core::unicode_lower(command);
  const std::string_view plain = without_leading_sudo(lowered);
  if (starts_with_any(plain, kThinkSafePrefixes)) return true;
  // A journal query without a unit names nothing that could have been guessed: "journalctl -n 50"
  // passes here, while "journalctl -u nginx" goes on to the unit check.
  if (plain.size() >= 10 && plain.starts_with("journalctl") && !contains(plain, " -u ") && !contains(plain, " --unit"))
    return true;
  // A verb alone, as in "systemctl status", names no unit. Its sudo-wrapped form has more words
  // and fails this test, but passes further down, where "||" ends the unit list before anything is
  // collected.
  if (plain.size() >= 10 && plain.starts_with(kSystemctl)) {
    const auto words = core::split_white_space(plain.substr(kSystemctl.size()));
    if (words.size() == 1 && is_unit_verb(words[0])) return true;
  }

  std::vector<std::string> unseen_paths;
  const auto status = path_pattern().each(command, [&](const core::Match& m) {
    const std::string_view path = m.group(command, 1);
    if (path == "/" || path == "/dev/null") return true;
    std::string lower = core::ascii_lower(path);
    if (!is_seen_path(lower, known_paths)) unseen_paths.push_back(std::move(lower));
    return true;
  });

  std::vector<std::string> units;
  const std::string_view as_planned = without_leading_sudo(command);
  // From "sudo systemctl status nginx || systemctl status nginx 2>/dev/null" the words after the
  // first "systemctl " are status, nginx, || and so on, which gives the single unit nginx. Options
  // and paths among the words are left out.
  if (as_planned.size() >= 10 && as_planned.starts_with(kSystemctl)) {
    const auto words = core::split_white_space(as_planned.substr(kSystemctl.size()));
    // The unit list ends where the shell takes over again: the sudo wrapper's
    // " || systemctl status x 2>/dev/null" tail names no further units.
    if (words.size() >= 2 && is_unit_verb(words[0]))
      for (std::size_t i = 1; i < words.size() && !ends_unit_list(words[i]); ++i)
        if (!words[i].starts_with('-') && !words[i].starts_with('/')) units.emplace_back(words[i]);
  }
  // Looks through the whole line, so a wrapped command gives its unit twice; that changes the
  // refusal text but not the verdict. The bound i + 1 keeps a trailing "-u" from reading past the
  // end and holds for an empty list.
  if (contains(as_planned, "journalctl")) {
    const auto words = core::split_white_space(as_planned);
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "-u") units.emplace_back(words[i + 1]);
  }
  std::vector<std::string> unseen_units;
  for (const auto& unit : units) {
    std::string lower = core::unicode_lower(unit);
    // A substring is enough: "nginx" is seen if the text mentions "nginx.service", but
    // "nginx.service" is not seen if the text says just "nginx".
    if (!contains(known_text, lower)) unseen_units.push_back(std::move(lower));
  }

  // A command the path search could not finish on (not UTF-8) may name anything.
  if (status != core::MatchStatus::LimitHit && unseen_paths.empty() && unseen_units.empty()) return true;
  // Both lists can be empty here, when the path search hit its limit.
  const std::string seen_as = fmt::format("paths={} services={}", quoted_list(unseen_paths), quoted_list(unseen_units));
  log::warn(kPreflightLog, "[think:validator] BLOCKED speculative probe: {} ({})", logged_text(command),
            logged_text(seen_as));
  if (refused)
    refused->push_back(refused_proposal(probe.target, command, fmt::format("speculative probe ({})", seen_as)));
  ++blocked_count;
  return false;
}

// Undoes what wrap_sudo_if_required adds, so the wrapped and plain forms share a key: "sudo df -h
// || df -h 2>/dev/null" and "df  -h" both give "df -h". Case is kept, and one leading "sudo " is
// removed, not a series.
std::string template_key(std::string_view command) {
  std::string_view trimmed = core::trim_white_space(command);
  if (trimmed.size() >= 5 && trimmed.starts_with("sudo ")) trimmed.remove_prefix(5);
  std::string text(trimmed);
  erase_all(text, " 2>/dev/null");
  erase_all(text, " 2>&1");
  // The redirections are already gone at this point; the text is cut at the first " || ", which
  // drops the repeated command.
  if (const std::size_t fallback = text.find(" || "); fallback != std::string::npos) text.resize(fallback);
  std::string key;
  for (std::string_view word : core::split_white_space(text)) {
    if (!key.empty()) key += ' ';
    key += word;
  }
  return key;
}

}  // namespace halvane::diag
