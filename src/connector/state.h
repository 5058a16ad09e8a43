#pragma once
// ConnectorAppState: a shared handle to the gateway connector's five parts: status
// (read-write lock), configuration (read-write lock), the running task and its stop
// signal (asynchronous locks) and one further asynchronous lock that serialises
// start/stop. Injected as `state` into the connector's commands and as
// `connectorState` elsewhere.

#include "core/async_sync.h"
#include "core/locked.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane::connector {

struct ConnectorStatus {
  std::string status;
  std::string message;
  std::optional<std::string> device_token;
  std::optional<std::string> operator_device_token;
  std::vector<std::string> operator_scopes;
};

struct ConnectorConfig;
struct ConnectorTask;
struct StopSignal;

struct ConnectorAppState {
  std::shared_ptr<core::AsyncRwLocked<ConnectorStatus>> status;
  std::shared_ptr<core::AsyncRwLocked<std::shared_ptr<ConnectorConfig>>> config;
  std::shared_ptr<core::AsyncLocked<std::shared_ptr<ConnectorTask>>> task;
  std::shared_ptr<core::AsyncLocked<std::shared_ptr<StopSignal>>> stop;
  std::shared_ptr<core::AsyncMutex> lifecycle_lock;
};

std::shared_ptr<ConnectorAppState> create_connector_app_state();

}  // namespace halvane::connector
