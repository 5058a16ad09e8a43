/*
 * Builds the connector's shared state and gives out copies of it. The readers copy under the read
 * lock and return the copy, so callers work on it without holding a lock. StatusWriter::update
 * uses emit_connector_status to publish a change it has applied.
 */
#include "connector/state.h"

#include "connector/config.h"

namespace halvane::connector {

std::shared_ptr<ConnectorAppState> create_connector_app_state() {
  auto s = std::make_shared<ConnectorAppState>();
  s->status = std::make_shared<StatusSlot>();
  s->status->value.status = "disconnected";
  s->status->value.message = "Not started";
  // The configuration, task and stop slots start out holding null pointers.
  s->config = std::make_shared<core::AsyncRwLocked<std::shared_ptr<ConnectorConfig>>>();
  s->task = std::make_shared<core::AsyncLocked<std::shared_ptr<ConnectorTask>>>();
  s->stop = std::make_shared<core::AsyncLocked<std::shared_ptr<StopSignal>>>();
  s->lifecycle_lock = std::make_shared<core::AsyncMutex>();
  return s;
}

nlohmann::ordered_json connector_status_json(const ConnectorStatus& s) {
  // An absent token becomes null, while an empty one stays "".
  auto text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["status"] = s.status;
  j["message"] = s.message;
  j["deviceToken"] = text(s.device_token);
  j["operatorDeviceToken"] = text(s.operator_device_token);
  j["operatorScopes"] = s.operator_scopes;
  return j;
}

boost::asio::awaitable<ConnectorStatus> copy_status(const StatusSlot& slot) {
  // Taking the lock needs a non-const slot; the value itself is only read. The guard lasts until
  // the copy is made.
  auto read = co_await const_cast<StatusSlot&>(slot).lock.read();
  ConnectorStatus copy = slot.value;
  co_return copy;
}

boost::asio::awaitable<std::shared_ptr<ConnectorConfig>> copy_config(const ConnectorAppState& state) {
  auto read = co_await state.config->lock.read();
  std::shared_ptr<ConnectorConfig> copy;
  // Copies the object, not just the pointer, so later changes to the stored configuration do not
  // reach the caller.
  if (state.config->value) copy = std::make_shared<ConnectorConfig>(*state.config->value);
  co_return copy;
}

boost::asio::awaitable<void> emit_connector_status(const StatusSlot& slot, core::EventSink* events) {
  ConnectorStatus copy = co_await copy_status(slot);
  // Going through text turns the ordered_json into a plain json, which sorts its keys by name.
  // With no sink nothing is emitted.
  if (events) events->emit(kStatusEvent, nlohmann::json::parse(connector_status_json(copy).dump()));
}

}  // namespace halvane::connector
