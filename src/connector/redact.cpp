/*
 * Takes secrets out of text before it is logged. redact_connector_log sends the text through a
 * chain of pattern passes, each a call of substitute over the previous result, and
 * truncate_log_text masks this way before it cuts. mask_known_secrets uses no patterns: it
 * searches for token values the caller already holds.
 */
#include "connector/redact.h"

#include "core/regex.h"

#include <fmt/format.h>

#include <functional>
#include <stdexcept>

namespace halvane::connector {

namespace {

// Group 1 of assignment, json_member and suffix_assignment is the key, which the replacement
// keeps. patterns() fills the fields by position, so both orders must change together.
struct Patterns {
  core::Pattern assignment;
  core::Pattern sshpass;
  core::Pattern bearer;
  core::Pattern json_member;
  core::Pattern suffix_assignment;
};

core::Pattern compile(std::string_view p) {
  auto r = core::Pattern::compile(p);
  if (!r) throw std::logic_error("connector redaction pattern: " + r.error());
  return std::move(r.value());
}

const Patterns& patterns() {
  static const Patterns p{
      compile(R"re((?i)\b(__sp|password|passwd|pwd|token|api[_-]?key)\s*=\s*('[^']*'|"[^"]*"|[^\s,}]+))re"),
      compile(R"re((?i)\bsshpass\s+-p\s+('[^']*'|"[^"]*"|[^\s]+))re"),
      compile(R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]+)re"),
      compile(
          R"re((?i)"(deviceToken|deviceTokens|operatorDeviceToken|authToken|token|apiKey|password|passwd|secret)"\s*:\s*"[^"]*")re"),
      compile(R"re((?i)([A-Za-z0-9_]*(?:token|password|passwd|secret|api[_-]?key))\s*=\s*('[^']*'|"[^"]*"|[^\s,}]+))re"),
  };
  return p;
}

// Replaces every match left to right; `replace` gives the replacement and may move the
// end of the replaced span further (never backwards).
std::string substitute(const core::Pattern& pattern, std::string_view text,
                       const std::function<std::string(const core::Match&, std::size_t& end)>& replace) {
  std::string out;
  std::size_t copied = 0;
  core::Match m;
  std::size_t at = 0;
  while (at <= text.size()) {
    if (pattern.search(text, m, at) != core::MatchStatus::Matched) break;
    std::size_t end = m.end();
    out.append(text.substr(copied, m.begin() - copied));
    out += replace(m, end);
    copied = end;
    // An empty match would be found again at the same place for ever, so the search then moves on
    // by one byte.
    at = end > m.begin() ? end : m.begin() + 1;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

// The end of a JSON string whose opening quote is at `open` (one past its closing
// quote), honouring backslash escapes; the text's end when it is not closed.
std::size_t json_string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped character: in "a\\" the two backslashes go together, so the last quote
      // closes the string.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

std::string redact_connector_log(std::string_view text) {
  const Patterns& p = patterns();
  std::string s = substitute(p.assignment, text, [&](const core::Match& m, std::size_t&) {
    return std::string(m.group(text, 1)) + "=[REDACTED]";
  });
  std::string s2 = substitute(p.sshpass, s, [](const core::Match&, std::size_t&) {
    return std::string("sshpass -p [REDACTED]");
  });
  std::string s3 = substitute(p.bearer, s2, [](const core::Match&, std::size_t&) {
    return std::string("Bearer [REDACTED]");
  });
  // The matched value holds no quote, so searching back from just before the closing one meets the
  // opening quote, also for an empty value. For "token":"a\"b" the match stops after a\" and
  // json_string_end moves the end past b".
  std::string s4 = substitute(p.json_member, s3, [&](const core::Match& m, std::size_t& end) {
    // The pattern's value stops at the first quote; an escaped one is not the end.
    std::size_t open = s3.rfind('"', m.end() - 2);
    if (open != std::string::npos && open >= m.begin()) end = std::max(end, json_string_end(s3, open));
    return fmt::format("\"{}\":\"[REDACTED]\"", m.group(s3, 1));
  });
  // This also matches the token=[REDACTED] left by the first pass and writes it back unchanged.
  return substitute(p.suffix_assignment, s4, [&](const core::Match& m, std::size_t&) {
    return std::string(m.group(s4, 1)) + "=[REDACTED]";
  });
}

std::string truncate_log_text(std::string_view text) {
  constexpr std::size_t kLimit = 2000;
  std::string masked = redact_connector_log(text);
  std::size_t chars = 0;
  std::size_t cut = masked.size();
  for (std::size_t i = 0; i < masked.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts characters and keeps
    // the cut from splitting one.
    if ((static_cast<unsigned char>(masked[i]) & 0xC0) == 0x80) continue;
    if (chars == kLimit) cut = i;
    ++chars;
  }
  if (chars <= kLimit) return masked;
  return fmt::format("{}... (truncated, {} chars total)", masked.substr(0, cut), chars);
}

std::string mask_known_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty string is found at every position, so the loop below would not end.
    if (secret.empty()) continue;
    // 10 is the length of "[REDACTED]"; going on behind it keeps a secret such as RED from being
    // found in its own replacement.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
      text.replace(at, secret.size(), "[REDACTED]");
  }
  return text;
}

}  // namespace halvane::connector
