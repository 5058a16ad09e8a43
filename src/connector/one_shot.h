#pragma once
// Short-lived gateway connections for the front end's one-shot commands: the probe and
// the pairing request (gateway_handshake), chat RPCs (gateway_rpc) and the
// reachability test (test_gateway_ws). Each call opens its own WebSocket (5 s), waits
// for the challenge (5 s), and the handshake and RPC send one signed node connect and
// wait 10 s for each answer. Nothing from the answers is stored; the only lasting
// effect is the identity file, created when missing. Any number may run at once,
// beside the long-lived session. Failures are the command's message texts.

#include "connector/config.h"
#include "connector/device_identity.h"
#include "connector/state.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace halvane::connector {

struct OneShotLimits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds challenge{5'000};
  std::chrono::milliseconds answer{10'000};
};

// What a call made from the stored settings works with: copies of the configuration
// and the status (each under its own lock, never both) and the device identity.
struct StoredConnector {
  std::shared_ptr<ConnectorConfig> config;
  ConnectorStatus status;
  DeviceIdentity identity;
};
// "Connector config is not loaded" when no start has stored a configuration.
boost::asio::awaitable<core::Result<StoredConnector>> load_stored_connector(const ConnectorAppState& state,
                                                                            boost::asio::thread_pool& blocking);

std::string gateway_error_text(const nlohmann::json& frame);
bool is_pairing_pending(std::string_view text);

boost::asio::awaitable<core::Result<std::string>> gateway_handshake(ConnectorConfig config, std::string success_text,
                                                                    bool pairing, bool prefer_device_token,
                                                                    boost::asio::thread_pool& blocking,
                                                                    OneShotLimits limits = {});

boost::asio::awaitable<core::Result<nlohmann::json>> gateway_rpc(const ConnectorAppState& state, std::string method,
                                                                 nlohmann::json params,
                                                                 boost::asio::thread_pool& blocking,
                                                                 OneShotLimits limits = {});

inline constexpr std::string_view kReachableText = "Gateway reachable — challenge received";
boost::asio::awaitable<core::Result<std::string>> test_gateway_ws(std::string url, OneShotLimits limits = {});

}  // namespace halvane::connector
