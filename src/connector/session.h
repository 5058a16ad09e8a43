#pragma once
// gateway_session: one connection of the connector to the gateway, from opening the
// WebSocket to its end: challenge, one signed connect request as a node, then every
// frame handed to the frame handler until the stream fails, the gateway closes, the
// connect is rejected or the stop signal turns true. Once the status is connected it
// starts the bridge job worker (once per session) and stops it, waiting for it, before
// it returns: no worker outlives its session.
//
// Success only when the stop signal ended the session; every other end is a failure
// text ("WebSocket connect failed: {}", "Timeout waiting for connect.challenge", ...).
// One task: reading, writing and frame handling happen in it, frames strictly one at a
// time. Opening the WebSocket races the stop signal.

#include "connector/bridge_worker.h"
#include "connector/config.h"
#include "connector/frame_handler.h"
#include "connector/state.h"
#include "connector/system_run.h"
#include "connector/watch_flag.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>

namespace halvane::connector {

inline constexpr std::string_view kAppVersion = "2.5.11";

struct SessionSettings {
  // TCP connect, TLS and the upgrade together. A gateway that accepts the connection and
  // never upgrades it fails the attempt like a refused one, so the run loop's back-off
  // goes on, and an open abandoned by a stop ends by itself.
  std::chrono::milliseconds open_timeout{10'000};
  std::chrono::milliseconds challenge_timeout{10'000};
  RunLimits run_limits;
  WorkerTimings worker;
};

boost::asio::awaitable<core::Result<void>> gateway_session(std::shared_ptr<const ConnectorConfig> config,
                                                           StatusWriter status, FlagReceiver& stop,
                                                           boost::asio::thread_pool& blocking,
                                                           const SessionSettings& settings = {});

// The params of a node's connect request (protocol 3, role node, caps system, the
// three commands) with `auth` and the device block.
nlohmann::json node_connect_params(const std::string& display_name, nlohmann::json auth, nlohmann::json device);

// "Halvane" for an empty name; otherwise the name as given.
std::string node_display_name(const std::string& configured);

}  // namespace halvane::connector
