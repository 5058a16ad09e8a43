#pragma once

// Compiled PCRE2 patterns (UTF-8, Unicode classes, JIT when the machine has it) with
// bounded matching: every match runs under a match limit and a depth limit, and a run
// that hits one reports it, so a caller that must decide something ("is this command
// harmless?") can refuse instead of reading the limit as "no match".
//
// A Pattern is immutable after compile and may be used from any number of threads at
// once: each match makes its own match data.

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::core {

struct PatternOptions {
  bool caseless = false;   // (?i)
  bool multiline = false;  // (?m)
  bool dollar_endonly = false;  // "$" only at the very end, not before a final line feed
  std::uint32_t match_limit = 5'000'000;
  std::uint32_t depth_limit = 100'000;
};

// One match: byte offsets of the whole match and of each group (std::nullopt where a
// group took no part).
struct Match {
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<std::optional<Span>> groups;  // [0] is the whole match

  std::size_t begin() const { return groups[0]->begin; }
  std::size_t end() const { return groups[0]->end; }
  // The text of group `n` in `subject` (empty when the group is unset or out of range).
  std::string_view group(std::string_view subject, std::size_t n) const;
  bool has(std::size_t n) const { return n < groups.size() && groups[n].has_value(); }
};

enum class MatchStatus { Matched, NoMatch, LimitHit };

class Pattern {
 public:
  // Fails with PCRE2's message and the offset: "missing closing parenthesis at offset 3".
  static Result<Pattern> compile(std::string_view pattern, const PatternOptions& options = {});

  // The first match at or after byte `from`. LimitHit when the engine gave up (the match
  // limit, the depth limit, or text that is not valid UTF-8): the caller cannot know
  // whether the text matches.
  // `utf_checked` skips the UTF-8 check of the subject (which reads all of it), for a
  // caller that searched the same subject before.
  MatchStatus search(std::string_view subject, Match& out, std::size_t from = 0, bool utf_checked = false) const;

  // Convenience over search: true on a match, false on no match and on a limit hit.
  bool matches(std::string_view subject) const;

  // Every match left to right, without overlap (an empty match steps one character on),
  // calling fn(const Match&) until it returns false. Returns LimitHit when a limit
  // stopped the walk, else Matched or NoMatch (whether fn saw any match).
  template <class Fn>
  MatchStatus each(std::string_view subject, Fn fn) const {
    Match m;
    std::size_t at = 0;
    bool any = false;
    while (at <= subject.size()) {
      MatchStatus st = search(subject, m, at, any);
      if (st == MatchStatus::LimitHit) return st;
      if (st == MatchStatus::NoMatch) break;
      any = true;
      if (!fn(static_cast<const Match&>(m))) break;
      at = next_start(subject, m);
    }
    return any ? MatchStatus::Matched : MatchStatus::NoMatch;
  }

  // Every match replaced by `with` (literal text, no group references). On a limit hit
  // the matches found before it are replaced and the rest is copied as it is.
  std::string replace_all(std::string_view subject, std::string_view with) const;

  // Number of a named group, or -1.
  int group_number(std::string_view name) const;

 private:
  struct Code;
  explicit Pattern(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  static std::size_t next_start(std::string_view subject, const Match& m);
  std::shared_ptr<const Code> code_;
};

// A backslash before each character that is special in a pattern (\ . + * ? ( ) | [ ] { } ^ $ # & - ~),
// so the text matches itself; every other character, the blank included, stands for itself.
std::string escape_pattern(std::string_view text);

}  // namespace halvane::core
