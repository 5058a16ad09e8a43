// The assistant reads the connector through its gateway link: copies of the status and
// the configuration, taken under the read locks.

#include "connector/config.h"
#include "connector/gateway_link.h"
#include "core/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace halvane::connector {
namespace {

ai::GatewayEndpoint read(core::Runtime& rt, ConnectorGatewayLink& link) {
  return boost::asio::co_spawn(rt.executor(), link.read_gateway(), boost::asio::use_future).get();
}

TEST(ConnectorGatewayLink, ReportsTheStatusAndCopiesOfUrlAndToken) {
  core::Runtime rt(1, 1);
  auto state = create_connector_app_state();
  ConnectorGatewayLink link(state);
  auto before = read(rt, link);
  EXPECT_FALSE(before.connected);
  EXPECT_FALSE(before.gateway_url);
  EXPECT_FALSE(before.auth_token);

  state->status->value.status = "connected";
  auto config = std::make_shared<ConnectorConfig>();
  config->gateway_url = "wss://gw.example:18789";
  config->auth_token = "gw-token";
  state->config->value = config;
  auto after = read(rt, link);
  EXPECT_TRUE(after.connected);
  EXPECT_EQ(after.gateway_url, "wss://gw.example:18789");
  EXPECT_EQ(after.auth_token, "gw-token");

  // A writer may take the configuration as soon as the read returned.
  EXPECT_TRUE(state->config->lock.try_write());
  state->status->value.status = "reconnecting";
  EXPECT_FALSE(read(rt, link).connected);
  rt.shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace halvane::connector
