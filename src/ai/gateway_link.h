#pragma once
// What the assistant's chat needs of the gateway connector, which sits above it: whether
// the connector is connected, and the gateway's URL and token. The connector's state
// implements this link and start-up registers it under this type.
//
// Each call copies what it reads under the connector's read locks and releases them
// before it returns, so a chat turn never holds the connector's configuration.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace halvane::ai {

struct GatewayEndpoint {
  bool connected = false;
  // Absent until the connector has been given a configuration.
  std::optional<std::string> gateway_url;  // ws:// or wss://
  std::optional<std::string> auth_token;   // a secret: never logged
};

class GatewayLink {
 public:
  virtual ~GatewayLink() = default;
  virtual boost::asio::awaitable<GatewayEndpoint> read_gateway() = 0;
};

}  // namespace halvane::ai
