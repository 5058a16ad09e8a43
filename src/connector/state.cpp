#include "connector/state.h"

namespace halvane::connector {

std::shared_ptr<ConnectorAppState> create_connector_app_state() {
  auto s = std::make_shared<ConnectorAppState>();
  s->status = std::make_shared<core::AsyncRwLocked<ConnectorStatus>>();
  s->status->value.status = "disconnected";
  s->status->value.message = "Not started";
  s->config = std::make_shared<core::AsyncRwLocked<std::shared_ptr<ConnectorConfig>>>();
  s->task = std::make_shared<core::AsyncLocked<std::shared_ptr<ConnectorTask>>>();
  s->stop = std::make_shared<core::AsyncLocked<std::shared_ptr<StopSignal>>>();
  s->lifecycle_lock = std::make_shared<core::AsyncMutex>();
  return s;
}

}  // namespace halvane::connector
