#pragma once
// handle_gateway_frame: the node's answer to every frame the gateway sends once a
// session runs. It reads connect results (status connected or error, device tokens),
// answers ping, heartbeat, system.which, system.run and node.invoke, refuses other
// methods with METHOD_NOT_SUPPORTED, and serves "node.invoke.request" events with a
// "node.invoke.result" request. Replies go through the session's outgoing queue.
//
// Runs inside the session's task and is awaited before the next frame is read; a
// remote run is awaited inline. Status changes go through the session's StatusWriter
// (each a short hold of the write lock, then "connector-status").

#include "connector/config.h"
#include "connector/frames.h"
#include "connector/state.h"
#include "connector/system_run.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvane::connector {

struct NodeContext {
  std::shared_ptr<const ConnectorConfig> config;
  StatusWriter status;
  boost::asio::thread_pool* blocking = nullptr;
  RunLimits limits;
};

enum class FrameOutcome { Continue, Rejected };

boost::asio::awaitable<FrameOutcome> handle_gateway_frame(WsFrame frame, const NodeContext& context,
                                                          const FrameSender& sender);

// The first entry with role "operator" and a string deviceToken: (token, its string
// scopes).
std::optional<std::pair<std::string, std::vector<std::string>>> build_device_auth_record(
    const nlohmann::json* device_tokens);

// The `plan` of system.run.prepare.
nlohmann::json prepare_system_run(const nlohmann::json& params);

}  // namespace halvane::connector
