#pragma once
// Starting and stopping the connector, strictly serialised by the state's
// lifecycle_lock. connector_start stops any running loop, stores the configuration and
// spawns a new run loop (connector/run_loop.h) on the runtime; stop_connector signals
// the loop, waits for it at most `stop_wait` (5 s) without cancelling it, and sets the
// status to disconnected/"Stopped" with the tokens cleared (no event: the loop emits its
// own final "Stopped"). Each start and stop advance the status record's owner, so a loop
// that outlived its stop's wait cannot overwrite a newer status.

#include "connector/config.h"
#include "connector/run_loop.h"
#include "connector/state.h"
#include "core/events.h"
#include "core/result.h"
#include "core/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace halvane::connector {

struct LifecycleSettings {
  LoopSettings loop;
  std::chrono::milliseconds stop_wait{5'000};
};

// The running executable's path; failure "Failed to get current exe path: {}".
core::Result<std::string> current_exe_path();

// Fails only on the executable path (nothing changed then).
boost::asio::awaitable<core::Result<void>> connector_start(ConnectorAppState& state, ConnectorConfig config,
                                                           core::Runtime& runtime, core::EventSink* events,
                                                           LifecycleSettings settings = {});
boost::asio::awaitable<void> connector_stop(ConnectorAppState& state, LifecycleSettings settings = {});
// Without the lifecycle lock (the caller holds it).
boost::asio::awaitable<void> stop_connector(ConnectorAppState& state, std::chrono::milliseconds wait);

}  // namespace halvane::connector
