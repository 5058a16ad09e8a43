#include "connector/gateway_url.h"

#include "core/text.h"

namespace halvane::connector {

core::Result<GatewayUrl> parse_gateway_url(std::string_view url) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative
  // and count as a control character.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return core::err("invalid URL character");
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return core::err("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                            c == '-' || c == '.'));
    if (!ok) return core::err("relative URL without a base");
  }
  GatewayUrl out;
  out.scheme = core::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return core::err("empty host");
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  out.authority = std::string(authority);
  std::string_view hostport = authority;
  // The last '@' ends the user information, so "a@b@h" gives the host "h".
  if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return core::err("invalid IPv6 address");
    out.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return core::err("invalid port number");
      port_text = after.substr(1);
    }
  } else {
    std::size_t c = hostport.rfind(':');
    out.host = std::string(hostport.substr(0, c));
    if (c != std::string_view::npos) port_text = hostport.substr(c + 1);
  }
  if (out.host.empty()) return core::err("empty host");
  // A colon with no digits after it, as in "h:", leaves the port unset.
  if (!port_text.empty()) {
    unsigned long v = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return core::err("invalid port number");
      v = v * 10 + static_cast<unsigned long>(c - '0');
      // Tested after each digit, so v never passes 655359 and a long run of digits cannot overflow
      // it.
      if (v > 65535) return core::err("invalid port number");
    }
    out.port = static_cast<std::uint16_t>(v);
  }
  std::string_view target = tail.substr(0, tail.find('#'));
  // The fragment is gone by now: "/p?q#f" gives "/p?q", "?a=1" gives "/?a=1" and "#f" gives "/".
  out.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return out;
}

}  // namespace halvane::connector
