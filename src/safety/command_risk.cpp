#include "safety/command_risk.h"

#include "core/regex.h"
#include "core/text.h"
#include "core/white_space.h"

#include <array>
#include <fmt/format.h>
#include <mutex>
#include <vector>

namespace halvane::safety {

namespace {

constexpr std::array<std::string_view, 13> kDangerous = {
    "dd", "mkfs", "fdisk", "parted", "shutdown", "reboot", "halt", "poweroff", "init", "shred", "passwd", "chpasswd",
    "su"};

constexpr std::array<std::string_view, 46> kMutating = {
    "rm",           "rmdir",           "mv",           "cp",          "chmod",
    "chown",        "chgrp",           "kill",         "killall",     "pkill",
    "mount",        "umount",          "useradd",      "userdel",     "usermod",
    "groupadd",     "groupdel",        "iptables",     "ip6tables",   "nft",
    "firewall-cmd", "systemctl start", "systemctl stop", "systemctl restart", "systemctl enable",
    "systemctl disable", "service",    "crontab -e",   "crontab -r",  "wget",
    "curl -o",      "pip install",     "pip uninstall", "yum install", "yum remove",
    "apt install",  "apt remove",      "apt purge",    "dnf install", "dnf remove",
    "docker rm",    "docker rmi",      "docker stop",  "docker kill", "mkdir",
    "touch"};

constexpr std::string_view kEmpty = "Empty command";
constexpr std::string_view kInteractiveSudo = "Blocked: interactive sudo (-i/-s)";
constexpr std::string_view kUnsafePattern = "Requires confirmation: unsafe pattern";
constexpr std::string_view kUncheckable = "Blocked: command could not be checked";

core::Pattern must_compile(std::string_view p) {
  core::PatternOptions o;
  o.dollar_endonly = true;  // "$" is the end of the whole text, never "before a final line feed"
  auto r = core::Pattern::compile(p, o);
  if (!r) throw std::logic_error(fmt::format("risk pattern {}: {}", p, r.error()));
  return std::move(r).value();
}

// The search pattern of one listed word; nullopt when it does not compile (the word is
// then never found).
std::optional<core::Pattern> word_pattern(std::string_view word) {
  core::PatternOptions o;
  o.dollar_endonly = true;
  auto r = core::Pattern::compile("(?:^|[;&|]\\s*)" + core::escape_pattern(word) + "(?:\\s|$)", o);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

struct WordList {
  std::span<const std::string_view> words;
  std::vector<std::optional<core::Pattern>> patterns;
  explicit WordList(std::span<const std::string_view> w) : words(w) {
    for (auto word : w) patterns.push_back(word_pattern(word));
  }
};

struct Rules {
  core::Pattern interactive_sudo = must_compile(R"(\bsudo\s+(-\w+\s+)*-\w*[is])");
  core::Pattern sudo_prefix = must_compile(R"(\bsudo\s+)");
  std::array<core::Pattern, 3> firewall_listing = {
      must_compile(R"(^(?:ip6tables|iptables)\s+(?:(?:-w|--wait)\s+\d+\s+)?(?:(?:-t|--table)\s+\w+\s+)?(?:-l|--list|-s|--list-rules)\b)"),
      must_compile(R"(^nft\s+list(?:\s+ruleset|\s+tables?\b|\s+table\b|\s+chain\b|\s+set\b))"),
      must_compile(R"(^firewall-cmd\s+(?:--state|--get-active-zones|--get-default-zone|--list-all(?:-zones)?|--list-services|--list-ports|--list-interfaces|--list-sources|--list-rich-rules)\b)"),
  };
  std::array<core::Pattern, 4> unsafe_write = {
      must_compile(R"(\|\s*tee\s)"),
      must_compile(R"(sed\s+-i)"),
      must_compile(R"(truncate\s)"),
      must_compile(R"(mktemp\s.*-d)"),
  };
  core::Pattern redirect_target = must_compile(R"(>{1,2}\s*(/[^\s;&|]+|~[^\s;&|]*))");
  WordList dangerous{kDangerous};
  WordList mutating{kMutating};
};

const Rules& rules() {
  static const Rules r;  // built once under the compiler's initialisation guard
  return r;
}

enum class Find { Found, NotFound, Uncheckable };

// The first listed word found, in list order.
Find find_in(std::string_view text, const WordList& list, std::string_view& found) {
  for (std::size_t i = 0; i < list.words.size(); ++i) {
    if (!list.patterns[i]) continue;
    core::Match m;
    auto st = list.patterns[i]->search(text, m);
    if (st == core::MatchStatus::LimitHit) return Find::Uncheckable;
    if (st == core::MatchStatus::Matched) {
      found = list.words[i];
      return Find::Found;
    }
  }
  return Find::NotFound;
}

CommandRisk safe() { return {std::string(kRiskSafe), {}}; }
CommandRisk confirm(std::string reason) { return {std::string(kRiskConfirm), std::move(reason)}; }
CommandRisk blocked(std::string reason) { return {std::string(kRiskBlocked), std::move(reason)}; }

}  // namespace

std::span<const std::string_view> dangerous_command_words() { return kDangerous; }
std::span<const std::string_view> mutating_command_words() { return kMutating; }

std::optional<std::string> find_listed_command(std::string_view text, std::span<const std::string_view> words) {
  const WordList list(words);
  std::string_view found;
  switch (find_in(text, list, found)) {
    case Find::Found: return std::string(found);
    case Find::Uncheckable: return std::string(words.empty() ? std::string_view() : words.front());
    case Find::NotFound: break;
  }
  return std::nullopt;
}

CommandRisk classify_command_risk(std::string_view command) {
  const Rules& r = rules();
  const std::string_view trimmed = core::trim_white_space(command);
  if (trimmed.empty()) return blocked(std::string(kEmpty));
  if (!core::is_valid_utf8(trimmed)) return blocked(std::string(kUncheckable));

  core::Match m;
  switch (r.interactive_sudo.search(trimmed, m)) {
    case core::MatchStatus::Matched: return blocked(std::string(kInteractiveSudo));
    case core::MatchStatus::LimitHit: return blocked(std::string(kUncheckable));
    case core::MatchStatus::NoMatch: break;
  }

  const std::string normalized = r.sudo_prefix.replace_all(core::unicode_lower(trimmed), "");
  std::string_view word;
  switch (find_in(normalized, r.dangerous, word)) {
    case Find::Found: return blocked(fmt::format("Blocked command: {}", word));
    case Find::Uncheckable: return blocked(std::string(kUncheckable));
    case Find::NotFound: break;
  }

  for (const auto& p : r.firewall_listing) {
    switch (p.search(normalized, m)) {
      case core::MatchStatus::Matched: return safe();
      case core::MatchStatus::LimitHit: return blocked(std::string(kUncheckable));
      case core::MatchStatus::NoMatch: break;
    }
  }

  switch (find_in(normalized, r.mutating, word)) {
    case Find::Found: return confirm(fmt::format("Requires confirmation: {}", word));
    case Find::Uncheckable: return blocked(std::string(kUncheckable));
    case Find::NotFound: break;
  }

  for (const auto& p : r.unsafe_write) {
    switch (p.search(trimmed, m)) {
      case core::MatchStatus::Matched: return confirm(std::string(kUnsafePattern));
      case core::MatchStatus::LimitHit: return blocked(std::string(kUncheckable));
      case core::MatchStatus::NoMatch: break;
    }
  }

  std::optional<std::string> target;
  auto st = r.redirect_target.each(trimmed, [&](const core::Match& hit) {
    auto t = hit.group(trimmed, 1);
    if (t == "/dev/null") return true;
    target = std::string(t);
    return false;
  });
  if (st == core::MatchStatus::LimitHit) return blocked(std::string(kUncheckable));
  if (target) return confirm(fmt::format("Requires confirmation: file redirect to {}", *target));
  return safe();
}

}  // namespace halvane::safety
