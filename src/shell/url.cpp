/*
 * Splits an absolute URL by cutting views off one cleaned copy of the text: first the scheme, then
 * the fragment and query from the end, then the authority from the front, with the path as what
 * remains. That order matters, since each step relies on the earlier delimiters being gone.
 * Whether the scheme is special decides how slashes, empty hosts and host text are treated. Any
 * failure gives an empty result, never a partly filled one.
 */
#include "shell/url.h"

#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace halvane::shell {

namespace {

// Plain ASCII ranges, so the locale has no say and bytes of UTF-8 text never count as letters.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects the scheme already in lower case.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Characters that may not appear in any host.
bool forbidden_host_char(char c) {
  switch (c) {
    // A colon or bracket can be refused here because the port is split off beforehand and
    // bracketed addresses take their own branch in parse_host.
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains may not hold these either, nor C0 controls, '%' or DEL after decoding.
bool forbidden_domain_char(unsigned char c) {
  // The byte must be unsigned: as a signed char, 0xC3 would be negative and pass for a control
  // character.
  return forbidden_host_char(static_cast<char>(c)) || c <= 0x1F || c == '%' || c == 0x7F;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "%41" becomes 4 × 16 + 1 = 65, "A". An incomplete or non-hex escape such as "%4" or "%zz" is
    // copied unchanged, and decoded output is not decoded again.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Takes the host without port or credentials, in one of three forms: a bracketed address, an
// opaque host, or a domain of a special scheme.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // The size test turns away "[]". A bracketed host keeps its brackets in the result.
    if (input.back() != ']' || input.size() < 3) return std::nullopt;
    for (char c : input.substr(1, input.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    return core::ascii_lower(input);
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_char(c)) return std::nullopt;
    return std::string(input);
  }
  // Decoding comes before the check so that an escaped delimiter is caught: "%2F" turns into "/"
  // and is refused, while "ex%41mple" ends up as "example".
  std::string domain = percent_decode(input);
  if (domain.empty()) return std::nullopt;
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to UTF-8 text and pass through.
    if (u < 0x80 && forbidden_domain_char(u)) return std::nullopt;
    c = core::ascii_lower(c);
  }
  return domain;
}

bool valid_port(std::string_view p) {
  if (p.empty()) return true;
  std::uint32_t v = 0;
  for (char c : p) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after every digit keeps the value from overflowing however long the text is: it
    // never exceeds 65535 × 10 + 9 before the loop stops.
    if (v > 65535) return false;
  }
  return true;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // The views below point into this string, so whatever is returned must be copied out of it.
  std::string text;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  std::string_view s = text;

  if (s.empty() || !is_alpha(s.front())) return std::nullopt;
  std::size_t colon = 0;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  // Text without a scheme, such as "//host/x", ends here, as there is no base URL to complete it.
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;

  ParsedUrl url;
  url.scheme = core::ascii_lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  bool special = is_special(url.scheme);

  // The fragment is cut before the query because a "?" after "#" belongs to the fragment:
  // "a:b#c?d" has the fragment "c?d" and no query.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    // A bare trailing "?" gives an empty query, which is distinct from having none.
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view auth = rest.substr(0, end);
    rest = rest.substr(end);
    // The last "@" ends the credentials, so in "a@b@c" the host is "c"; the credentials are
    // dropped.
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) auth = auth.substr(at + 1);
    std::string_view host = auth, port;
    bool in_brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      if (auth[i] == ']') in_brackets = false;
      // Colons inside brackets belong to the address: "[::1]:80" splits into "[::1]" and "80". Any
      // further colon lands in the port and fails its digit check.
      if (auth[i] == ':' && !in_brackets) {
        host = auth.substr(0, i);
        port = auth.substr(i + 1);
        break;
      }
    }
    if (!valid_port(port)) return std::nullopt;
    if (!port.empty()) url.port = std::string(port);
    if (host.empty()) {
      if (special && url.scheme != "file") return std::nullopt;
      if (!port.empty() || at != std::string_view::npos) return std::nullopt;
      url.host = std::string();
    } else {
      auto parsed = parse_host(host, special);
      if (!parsed) return std::nullopt;
      url.host = std::move(parsed);
    }
  }
  url.path = std::string(rest);
  if (special && url.path.empty()) url.path.push_back('/');
  return url;
}

}  // namespace halvane::shell
