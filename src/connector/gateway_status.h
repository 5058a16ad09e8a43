#pragma once
// Whether the remote OpenClaw gateway can serve chat, derived from the gateway
// connector's current status and configuration. Nothing is installed or started on
// this machine and nothing is kept between calls.
//
// build_openclaw_status runs on the runtime: it waits (without holding a thread) for
// the read side of the connector's status lock, copies the status and releases it,
// then holds the read side of the configuration lock while it builds the answer. The
// two locks are never held together. Never fails.

#include "connector/state.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::connector {

inline constexpr std::string_view kGatewayConnectedMessage = "Remote Gateway connected";
inline constexpr std::string_view kGatewayNotConnectedMessage =
    "Gateway에 연결되어 있지 않습니다. Settings → Gateway에서 연결해 주세요.";

struct OpenClawGatewayAgent {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> model;
  bool is_default = false;
};

struct OpenClawGatewayStatus {
  bool installed = true;
  bool gateway_ready = false;
  bool chat_completions_enabled = false;
  bool available = false;
  std::optional<std::string> endpoint;
  std::string agent_id = "dev";
  std::optional<std::string> model;
  std::vector<OpenClawGatewayAgent> agents;
  std::optional<std::string> config_path;
  std::string message{kGatewayNotConnectedMessage};
};

// "wss://" → "https://", "ws://" → "http://" (every occurrence), trailing "/" removed,
// then "/v1".
std::string openclaw_endpoint(std::string gateway_url);

boost::asio::awaitable<OpenClawGatewayStatus> build_openclaw_status(const ConnectorAppState& state);

// The record as compact JSON, members in declaration order with camelCase keys.
std::string openclaw_status_json(const OpenClawGatewayStatus& status);

}  // namespace halvane::connector
