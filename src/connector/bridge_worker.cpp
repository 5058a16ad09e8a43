#include "connector/bridge_worker.h"

#include "connector/bridge_access.h"
#include "connector/device_identity.h"
#include "connector/ws_client.h"
#include "core/legacy_names.h"
#include "core/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace halvane::connector {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = legacy::kConnectorBridgeWorkerLog;

struct Job {
  std::string id, tool;
  json params = json::object();
  std::uint64_t deadline = 0;
};

Job read_job(const json& j) {
  Job job;
  if (!j.is_object()) return job;
  if (auto it = j.find("jobId"); it != j.end() && it->is_string()) job.id = it->get<std::string>();
  if (auto it = j.find("tool"); it != j.end() && it->is_string()) job.tool = it->get<std::string>();
  if (auto it = j.find("params"); it != j.end()) job.params = *it;
  if (auto it = j.find("deadlineAbsMs"); it != j.end()) {
    if (it->is_number_unsigned()) job.deadline = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) job.deadline = it->get<std::uint64_t>();
  }
  return job;
}

asio::awaitable<core::Result<json>> run_tool(const Job& job, std::chrono::milliseconds timeout,
                                             std::stop_token cancel) {
  std::string method = "POST", path;
  std::optional<json> body = job.params;
  if (job.tool == "sessions") {
    method = "GET";
    path = "/sessions";
    body.reset();
  } else if (job.tool == "exec") {
    path = "/exec";
  } else if (job.tool == "multi_exec") {
    path = "/multi-exec";
  } else {
    co_return core::err("Unknown tool: " + job.tool);
  }
  auto bridge = current_bridge_access();
  auto call = bridge->call(std::move(method), std::move(path), std::move(body), timeout, cancel);
  co_return co_await std::move(call);
}

// The pull as a value the race below can hand over (it needs a default state).
asio::awaitable<std::optional<core::Result<json>>> pull_once(core::http::HttpClient& client, const std::string& base,
                                                             const std::string& token, const json& body,
                                                             std::chrono::milliseconds timeout,
                                                             std::stop_token cancel) {
  const std::string path = "/vyr-ssh-bridge/pull";
  auto r = co_await gateway_post_json(client, base, token, path, body, timeout, cancel);
  co_return std::optional<core::Result<json>>(std::move(r));
}

core::http::ClientOptions gateway_client_options() {
  core::http::ClientOptions o;
  o.trust_anchors_pem = extra_gateway_trust_anchors();
  return o;
}

}  // namespace

std::string bridge_worker_id(const std::string& device_id) { return "bridge-" + device_id.substr(0, 12); }

std::string bridge_gateway_base(std::string url) {
  // Only the scheme changes: the same letters elsewhere in the address are data.
  if (url.starts_with("ws://"))
    url.replace(0, 5, "http://");
  else if (url.starts_with("wss://"))
    url.replace(0, 6, "https://");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::chrono::milliseconds job_http_timeout(std::uint64_t deadline, std::uint64_t now) {
  std::int64_t remaining = deadline > now ? static_cast<std::int64_t>(deadline - now) : 25'000;
  return std::chrono::milliseconds(std::max<std::int64_t>(std::max<std::int64_t>(remaining - 8'000, 0), 5'000));
}

asio::awaitable<core::Result<json>> gateway_post_json(core::http::HttpClient& client, const std::string& base,
                                                      const std::string& token, const std::string& path,
                                                      const json& body, std::chrono::milliseconds timeout,
                                                      std::stop_token cancel) {
  core::http::Request req;
  req.cancel = cancel;
  req.method = "POST";
  req.url = base + path;
  req.timeout = timeout;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = body.dump();
  std::string url = req.url;
  auto answer = co_await client.send(std::move(req));
  co_return read_json_answer("POST", url, answer);
}

asio::awaitable<void> connector_bridge_worker(std::string device_id, std::string gateway_url, std::string token,
                                              FlagReceiver stop, std::stop_token cancel, WorkerTimings timings) {
  const std::string worker_id = bridge_worker_id(device_id);
  const std::string base = bridge_gateway_base(gateway_url);
  core::http::HttpClient client(gateway_client_options());
  auto ex = co_await asio::this_coro::executor;
  log::info(kLogTarget, "[bridge-worker] started (workerId={}, gateway={})", worker_id, base);
  const json pull_body = {{"workerId", worker_id}, {"timeoutMs", timings.wait_ms}};
  for (;;) {
    if (stop.value() || stop.closed() || cancel.stop_requested()) break;
    const auto pull_started = std::chrono::steady_clock::now();
    auto pull = pull_once(client, base, token, pull_body, timings.pull_timeout, cancel);
    auto raced = co_await (std::move(pull) || stop.changed());
    if (raced.index() == 1) break;
    core::Result<json> pulled = std::move(*std::get<0>(raced));
    if (!pulled) {
      const std::string& e = pulled.error();
      if (e.find("404") != std::string::npos && e.find("/vyr-ssh-bridge/pull") != std::string::npos) {
        log::warn(kLogTarget,
                  "[bridge-worker] disabling legacy HTTP pull worker: gateway route /vyr-ssh-bridge/pull is not "
                  "available");
        break;
      }
      log::warn(kLogTarget, "[bridge-worker] pull error: {}, retrying in 3s", e);
      asio::steady_timer timer(ex, timings.retry);
      auto waited = co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
      if (waited.index() == 1) break;
      continue;
    }
    const json& answer = pulled.value();
    if (!answer.is_object() || !answer.contains("job") || answer["job"].is_null()) {
      asio::steady_timer timer(ex, pull_started + timings.empty_pull_interval);
      auto waited = co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
      if (waited.index() == 1) break;
      continue;
    }
    Job job = read_job(answer["job"]);
    std::uint64_t now = now_ms();
    std::int64_t remaining = job.deadline > now ? static_cast<std::int64_t>(job.deadline - now) : 25'000;
    auto http_timeout = job_http_timeout(job.deadline, now);
    log::info(kLogTarget, "[bridge-worker] job: id={}, tool={}, deadline_remaining={}ms, http_timeout={}ms", job.id,
              job.tool, remaining, http_timeout.count());
    auto started = std::chrono::steady_clock::now();
    core::Result<json> outcome = co_await run_tool(job, http_timeout, cancel);
    auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(kLogTarget, "[bridge-worker] job {} completed in {}ms: ok={}", job.id, duration.count(),
              outcome.ok());
    json done = {{"workerId", worker_id}, {"jobId", job.id}, {"ok", outcome.ok()}, {"durationMs", duration.count()}};
    if (outcome) done["result"] = outcome.value();
    else done["error"] = outcome.error();
    const std::string complete_path = "/vyr-ssh-bridge/complete";
    auto completed = co_await gateway_post_json(client, base, token, complete_path, done, timings.complete_timeout, cancel);
    if (!completed) {
      log::error(kLogTarget, "[bridge-worker] complete failed for job {}: {}", job.id, completed.error());
    } else if (completed->is_object() && completed->contains("error") && (*completed)["error"].is_string() &&
               (*completed)["error"].get<std::string>().find("EXPIRED") != std::string::npos) {
      log::warn(kLogTarget, "[bridge-worker] job {} expired before complete arrived", job.id);
    }
  }
  log::info(kLogTarget, "[bridge-worker] stopped");
}

}  // namespace halvane::connector
