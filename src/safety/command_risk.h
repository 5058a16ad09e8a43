#pragma once
// Risk of one shell command line meant for a remote Linux server: may it run without a
// further question ("safe"), does a person have to confirm it ("confirm"), or must it
// not run at all ("blocked")? Callers act on `level` and show or pass on `reason`
// (English, empty when safe), so both texts are fixed.
//
// Pure functions of the text, safe to call from any thread at once: the patterns and
// word lists are built once, on first use, and only read afterwards. Text that cannot
// be checked (what unreadable_command_text refuses, anywhere in the untrimmed text, or a
// pattern that gives up on it) is "blocked" with kRiskUncheckable, never "safe".

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane::safety {

struct CommandRisk {
  std::string level;   // kRiskSafe, kRiskConfirm or kRiskBlocked
  std::string reason;  // empty whenever the level is "safe"

  bool operator==(const CommandRisk&) const = default;
};

inline constexpr std::string_view kRiskSafe = "safe";
inline constexpr std::string_view kRiskConfirm = "confirm";
inline constexpr std::string_view kRiskBlocked = "blocked";

// Programs that are refused outright, in the order their names are searched.
std::span<const std::string_view> dangerous_command_words();
// Programs and program-plus-subcommand forms that need a person's confirmation, in
// search order (a blank stands for exactly one space).
std::span<const std::string_view> mutating_command_words();

CommandRisk classify_command_risk(std::string_view command);

// The first entry of `words`, in list order (not in order of appearance), that stands
// in `text` as a command word: at the very start or right after ";", "&" or "|" (white
// space may come between), and followed by white space or the end. The entry comes
// back as listed. A search that cannot finish (text that is not UTF-8) counts as a
// find, so a caller that refuses on a find refuses here too.
std::optional<std::string> find_listed_command(std::string_view text, std::span<const std::string_view> words);

}  // namespace halvane::safety
