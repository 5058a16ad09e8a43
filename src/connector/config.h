#pragma once
// ConnectorConfig: the settings the gateway connector runs with, held (when set) in
// ConnectorAppState::config. A plain value; `auth_token` and `device_token` are
// secrets and are never logged.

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

}  // namespace halvane::connector
