#pragma once
// The bridge job worker: long-polls the gateway's job route over HTTP, runs each job
// against the local agent bridge (through BridgeAccess, connector/bridge_access.h) and
// posts the outcome back. Started by a connected session, one per session.
//
// It ends when the stop signal changes during a pull or a retry wait, when the gateway
// lacks the pull route (a 404 naming it), or when the session cancels it. The local
// call and the completion post do not watch the stop signal. Runs as its own task on
// the runtime; shares nothing with the session but the stop signal.

#include "connector/watch_flag.h"
#include "core/http/http_client.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

namespace halvane::connector {

struct WorkerTimings {
  std::chrono::milliseconds pull_timeout{30'000};
  std::uint64_t wait_ms = 25'000;  // timeoutMs asked of the gateway
  std::chrono::milliseconds retry{3'000};
  std::chrono::milliseconds complete_timeout{8'000};
  // The shortest time from one pull's start to the next after an answer without a job: a
  // gateway that answers the long poll at once must not drive the worker in a busy loop.
  std::chrono::milliseconds empty_pull_interval{1'000};
};

std::string bridge_worker_id(const std::string& device_id);
// "ws://" → "http://", "wss://" → "https://", trailing "/" removed.
std::string bridge_gateway_base(std::string gateway_url);

// remaining = deadline - now when in the future, else 25,000; timeout = remaining -
// 8,000, at least 5,000.
std::chrono::milliseconds job_http_timeout(std::uint64_t deadline_abs_ms, std::uint64_t now_ms);

boost::asio::awaitable<core::Result<nlohmann::json>> gateway_post_json(core::http::HttpClient& client,
                                                                       const std::string& base,
                                                                       const std::string& token,
                                                                       const std::string& path,
                                                                       const nlohmann::json& body,
                                                                       std::chrono::milliseconds timeout,
                                                                       std::stop_token cancel = {});

// `stop`: the session's view of the stop signal (it changes on stop and when the
// session ends); `cancel` ends any HTTP exchange in flight at once (the session's end).
boost::asio::awaitable<void> connector_bridge_worker(std::string device_id, std::string gateway_url,
                                                     std::string auth_token, FlagReceiver stop,
                                                     std::stop_token cancel, WorkerTimings timings = {});

}  // namespace halvane::connector
