/*
 * Decides whether one rule's protocol and port range fit a request, and builds the texts that
 * describe protocols, ports and matches. The tests work on trimmed, lower-cased copies, while the
 * labels take the protocol as given or upper-cased, so stray spaces in it still show in the
 * output.
 */
#include "analyzer/rule_match.h"

#include "core/text.h"
#include "core/white_space.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>

namespace halvane::analyzer {

namespace {

std::string normalised(std::string_view s) { return core::ascii_lower(core::trim_white_space(s)); }

bool is_icmp(const std::optional<std::string>& protocol) {
  if (!protocol) return false;
  std::string p = normalised(*protocol);
  return p == "icmp" || p == "icmpv6";
}

void append_int(std::string& out, std::int64_t v) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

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
  // The root locale keeps the result independent of the process locale; Turkish rules would turn
  // "i" into a dotted capital.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool protocol_matches(const std::optional<std::string>& rule, const std::optional<std::string>& requested) {
  if (!rule) return true;
  std::string r = normalised(*rule);
  if (r.empty() || r == "-1" || r == "any" || r == "all") return true;
  // A rule for one particular protocol cannot cover a request that leaves the protocol open.
  if (!requested) return false;
  std::string q = normalised(*requested);
  // This works one way only: a request for "icmpv6" does not match a rule for "icmp".
  if (q == "icmp" && r == "icmpv6") return true;
  return q == r;
}

bool port_range_matches(std::optional<std::int32_t> min, std::optional<std::int32_t> max,
                        std::optional<std::int32_t> port, const std::optional<std::string>& protocol) {
  // ICMP has no ports, so the bounds are ignored even when set.
  if (is_icmp(protocol)) return true;
  if (port) return (!min || *port >= *min) && (!max || *port <= *max);
  // A range of 1 to 65535 counts as all ports, while 2 to 65535 does not.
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
