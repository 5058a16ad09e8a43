#pragma once
// Semantic versions (semver 2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after
// "-" and optional build metadata after "+". Parsing is strict: no leading "v", no
// leading zeros in numeric parts, no empty identifiers, numbers within 64 bits.
//
// Order is semver precedence: numbers compared numerically; a pre-release sorts before
// its release; pre-release identifiers compared one by one, numeric ones numerically
// and below alphanumeric ones, alphanumeric ones by ASCII, a longer list above its own
// prefix. Build metadata takes no part in the order. Pure and thread-safe.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::app {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The canonical text, which is the parsed text itself.
  std::string text() const;
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence; versions differing only in build metadata compare equal.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace halvane::app
