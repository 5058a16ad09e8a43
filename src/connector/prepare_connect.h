#pragma once
// connector_prepare_gateway_connect's work: the signed parts of a connect request for
// the front end's own gateway connection, as a node or as an operator relayed through
// the front end. Reads copies of the stored configuration and status; stores nothing.

#include "connector/state.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace halvane::connector {

struct PrepareRequest {
  std::string role;
  std::vector<std::string> scopes;
  std::string nonce;
  std::string client_id;
  std::string client_mode;
};

// The PreparedGatewayConnect JSON, or "Connector config is not loaded", "role is
// required", "Unsupported role '{}'".
boost::asio::awaitable<core::Result<nlohmann::ordered_json>> prepare_gateway_connect(const ConnectorAppState& state,
                                                                                     PrepareRequest request,
                                                                                     boost::asio::thread_pool& blocking);

}  // namespace halvane::connector
