#include "connector/gateway_link.h"

#include "connector/config.h"

namespace halvane::connector {

boost::asio::awaitable<ai::GatewayEndpoint> ConnectorGatewayLink::read_gateway() {
  ai::GatewayEndpoint out;
  {
    auto read = co_await state_->status->lock.read();
    out.connected = state_->status->value.status == "connected";
  }
  {
    auto read = co_await state_->config->lock.read();
    if (const auto& config = state_->config->value) {
      out.gateway_url = config->gateway_url;
      out.auth_token = config->auth_token;
    }
  }
  co_return out;
}

}  // namespace halvane::connector
