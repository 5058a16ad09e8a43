#pragma once
// The parts of a gateway URL that the connector needs: scheme (lower case), the
// authority as written (user information, host, port), the host (without brackets),
// the port when the URL names one, and the target (path and query, "/" when empty).
// Pure.

#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::connector {

struct GatewayUrl {
  std::string scheme;
  std::string authority;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string target;
};

// Failures: "relative URL without a base", "empty host", "invalid port number",
// "invalid URL character".
core::Result<GatewayUrl> parse_gateway_url(std::string_view url);

}  // namespace halvane::connector
