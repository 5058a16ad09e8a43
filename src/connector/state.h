#pragma once
// ConnectorAppState: a shared handle to the gateway connector's five parts: status
// (read-write lock), configuration (read-write lock), the running task and its stop
// signal (asynchronous locks) and one further asynchronous lock that serialises
// start/stop. Injected as `state` into the connector's commands and as
// `connectorState` elsewhere. Every holder takes at most one of these locks at a time.
//
// The status record carries `owner`, the generation of the run loop allowed to write
// it: each start and each stop advance it, so a loop left running after a stop (one
// that did not end within the stop's wait) can no longer overwrite what a newer loop or
// the stop wrote. StatusWriter is a loop's way to write: it applies a change only while
// its generation still owns the record and then emits "connector-status".

#include "connector/watch_flag.h"
#include "core/async_sync.h"
#include "core/events.h"
#include "core/locked.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane::connector {

inline constexpr std::string_view kStatusEvent = "connector-status";

struct ConnectorStatus {
  std::string status;
  std::string message;
  std::optional<std::string> device_token;
  std::optional<std::string> operator_device_token;
  std::vector<std::string> operator_scopes;
  // Not part of the record's JSON: the generation of the run loop that may write it.
  std::uint64_t owner = 0;
};

struct ConnectorConfig;

// The current run loop: its end is marked on `ended` (true when it finished).
struct ConnectorTask {
  FlagReceiver ended;
};

// The sending end of the current run loop's stop signal.
struct StopSignal {
  FlagSender sender;
};

using StatusSlot = core::AsyncRwLocked<ConnectorStatus>;

struct ConnectorAppState {
  std::shared_ptr<StatusSlot> status;
  std::shared_ptr<core::AsyncRwLocked<std::shared_ptr<ConnectorConfig>>> config;
  std::shared_ptr<core::AsyncLocked<std::shared_ptr<ConnectorTask>>> task;
  std::shared_ptr<core::AsyncLocked<std::shared_ptr<StopSignal>>> stop;
  std::shared_ptr<core::AsyncMutex> lifecycle_lock;
};

std::shared_ptr<ConnectorAppState> create_connector_app_state();

// Keys status, message, deviceToken, operatorDeviceToken, operatorScopes in that order;
// absent tokens as null.
nlohmann::ordered_json connector_status_json(const ConnectorStatus& status);

// Copies the record under the read lock, releases it, then emits "connector-status".
boost::asio::awaitable<void> emit_connector_status(const StatusSlot& slot, core::EventSink* events);

boost::asio::awaitable<ConnectorStatus> copy_status(const StatusSlot& slot);
// Copies of the stored configuration (null when none) under its read lock.
boost::asio::awaitable<std::shared_ptr<ConnectorConfig>> copy_config(const ConnectorAppState& state);

class StatusWriter {
 public:
  StatusWriter() = default;
  StatusWriter(std::shared_ptr<StatusSlot> slot, std::uint64_t generation, core::EventSink* events)
      : slot_(std::move(slot)), generation_(generation), events_(events) {}

  // Applies `change` under the write lock while this generation owns the record, then
  // (after releasing it) emits "connector-status". False when the record belongs to a
  // newer start or stop; nothing is changed or emitted then.
  // `change` is taken by reference (a named local: no owning temporary may sit in a
  // co_await expression).
  template <class F>
  boost::asio::awaitable<bool> update(F& change) const {
    bool applied = co_await update_quietly(change);
    if (applied) co_await emit_connector_status(*slot_, events_);
    co_return applied;
  }
  // Applies `change` without emitting (a store of tokens before the status itself).
  template <class F>
  boost::asio::awaitable<bool> update_quietly(F& change) const {
    auto write = co_await slot_->lock.write();
    if (slot_->value.owner != generation_) co_return false;
    change(slot_->value);
    co_return true;
  }
  boost::asio::awaitable<ConnectorStatus> read() const { return copy_status(*slot_); }
  const std::shared_ptr<StatusSlot>& slot() const { return slot_; }

 private:
  std::shared_ptr<StatusSlot> slot_;
  std::uint64_t generation_ = 0;
  core::EventSink* events_ = nullptr;
};

}  // namespace halvane::connector
