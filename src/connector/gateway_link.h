#pragma once
// The connector's side of the assistant's gateway link: the chat reads whether the
// connector is connected and the gateway's URL and token through it, each copied under
// its read lock, which is released before the call returns.

#include "ai/gateway_link.h"
#include "connector/state.h"

#include <memory>

namespace halvane::connector {

class ConnectorGatewayLink final : public ai::GatewayLink {
 public:
  explicit ConnectorGatewayLink(std::shared_ptr<ConnectorAppState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<ai::GatewayEndpoint> read_gateway() override;

 private:
  std::shared_ptr<ConnectorAppState> state_;
};

}  // namespace halvane::connector
