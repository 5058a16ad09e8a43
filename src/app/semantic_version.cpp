/*
 * Parses, prints and orders version numbers. Parsing peels the text from the right, build metadata
 * first and then the pre-release, and requires the rest to be three dot-separated numbers; a
 * failure in any part yields nothing. Identifiers are kept as text, so printing gives back what
 * was parsed, and whether one is numeric is worked out again when two are compared.
 */
#include "app/semantic_version.h"

#include <algorithm>
#include <limits>

namespace halvane::app {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot wrap. The 64-bit maximum ends in 5: with v =
    // 1844674407370955161, a next digit of 5 gives exactly the maximum and passes, while 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find('.', i);
    std::string_view id = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // An empty piece fails here, so "a..b", a trailing dot and a bare "+" or "-" with nothing
    // after it are all refused.
    if (!identifier_chars(id)) return std::nullopt;
    // "01" is refused in a pre-release but allowed in build metadata. A numeric pre-release
    // identifier must also fit in 64 bits.
    if (pre_release && all_digits(id) && !number(id)) return std::nullopt;
    out.emplace_back(id);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& ids) {
  std::string s;
  for (const auto& id : ids) {
    if (!s.empty()) s += '.';
    s += id;
  }
  return s;
}

// Relies on parsing having refused leading zeros: "9" sorts below "10" because sizes 1 and 2
// decide, although plain text order would put it above.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Without leading zeros a longer number is the greater one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string SemanticVersion::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) (s += '-') += join(pre_release);
  if (!build.empty()) (s += '+') += join(build);
  return s;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // Build metadata is cut off before the hyphen search because it may contain hyphens itself:
  // "1.0.0+a-b" has no pre-release.
  std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    auto b = identifiers(core.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
    core = core.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto p = identifiers(core.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre_release = std::move(*p);
    core = core.substr(0, dash);
  }
  std::size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = number(core.substr(0, d1));
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1));
  auto patch = number(core.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // Reached when all shared identifiers are equal, so the count decides: "1.0.0-alpha" (1) sorts
  // below "1.0.0-alpha.1" (2).
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace halvane::app
