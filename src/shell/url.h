#pragma once
// The parts of a URL that the navigation guard reads, parsed by the WHATWG URL
// Standard's basic parser without a base URL: the scheme (lower case), whether there
// is a host and its text (special schemes: percent-decoded, ASCII lower case; others:
// the opaque host as written), and the path without query and fragment (for a URL
// with an opaque path, such as "about:blank", the text after the colon).
//
// Hosts that need IDNA processing (non-ASCII domains) are kept as decoded UTF-8
// rather than mapped to punycode; the guard never allows an http(s) host, so no
// verdict depends on that mapping. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace halvane::shell {

struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Nothing when the text is not an absolute URL (no scheme, an empty or invalid host
// where one is required, a port that is not a number up to 65535).
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace halvane::shell
