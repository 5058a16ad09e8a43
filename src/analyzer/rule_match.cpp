#include "analyzer/rule_match.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>

namespace halvane::analyzer {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i` (valid UTF-8 is assumed; a stray byte counts
// as one character that is not a space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  len = n;
  if (n == 1) return c < 0x80 ? c : 0xFFFD;
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string normalised(std::string_view s) { return ascii_lower(trim_unicode_space(s)); }

bool is_icmp(const std::optional<std::string>& protocol) {
  if (!protocol) return false;
  std::string p = normalised(*protocol);
  return p == "icmp" || p == "icmpv6";
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!is_unicode_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    std::size_t len;
    char32_t cp = decode_at(s, start, len);
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_upper(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool protocol_matches(const std::optional<std::string>& rule, const std::optional<std::string>& requested) {
  if (!rule) return true;
  std::string r = normalised(*rule);
  if (r.empty() || r == "-1" || r == "any" || r == "all") return true;
  if (!requested) return false;
  std::string q = normalised(*requested);
  if (q == "icmp" && r == "icmpv6") return true;
  return q == r;
}

bool port_range_matches(std::optional<std::int32_t> min, std::optional<std::int32_t> max,
                        std::optional<std::int32_t> port, const std::optional<std::string>& protocol) {
  if (is_icmp(protocol)) return true;
  if (port) return (!min || *port >= *min) && (!max || *port <= *max);
  return (!min || *min < 2) && (!max || *max >= 65535);
}

std::string sg_match_label(const std::optional<std::string>& protocol, RemoteMatch kind, std::string_view prefix) {
  std::string out = "proto=";
  out += protocol ? std::string_view(*protocol) : std::string_view("all");
  switch (kind) {
    case RemoteMatch::Any: out += " remote=*"; break;
    case RemoteMatch::Prefix:
      out += " remote=";
      out += prefix;
      break;
    case RemoteMatch::Group: out += " remote-group"; break;
  }
  return out;
}

std::string protocol_label(const std::optional<std::string>& protocol) { return protocol ? *protocol : "ALL"; }

std::string port_label(std::optional<std::int32_t> port) {
  if (!port) return "전체";
  std::string out;
  append_int(out, *port);
  return out;
}

std::string sg_block_suffix(const std::optional<std::string>& protocol, std::optional<std::int32_t> port) {
  std::string out;
  if (protocol && port) {
    out = " (" + unicode_upper(*protocol) + "/";
    append_int(out, *port);
    out += ")";
  } else if (protocol) {
    out = " (" + unicode_upper(*protocol) + ")";
  } else if (port) {
    out = " (port ";
    append_int(out, *port);
    out += ")";
  }
  return out;
}

}  // namespace halvane::analyzer
