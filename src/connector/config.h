#pragma once
// ConnectorConfig: the settings the gateway connector runs with, held (when set) in
// ConnectorAppState::config. A plain value; `auth_token` and `device_token` are
// secrets and are never logged.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace halvane::connector {

struct ConnectorConfig {
  std::string gateway_url;  // the gateway's WebSocket URL
  std::string auth_token;
  std::string device_id;
  std::string self_exe_path;
  std::string display_name;
  std::optional<std::string> device_token;
};

// The front end's `config` object (camelCase keys): gatewayUrl, authToken, deviceId and
// selfExePath required, displayName a string when present (absent gives ""), deviceToken
// a string or null. Unknown keys are ignored. Throws std::runtime_error with the
// reader's message ("missing field `gatewayUrl`", "invalid type: null, expected a
// string").
ConnectorConfig read_connector_config(const nlohmann::json& value);

}  // namespace halvane::connector
