#include "connector/bridge_access.h"

#include "bridge/bridge_auth.h"
#include "core/json/bounded.h"

#include <fmt/format.h>

#include <mutex>

namespace halvane::connector {

namespace asio = boost::asio;

namespace {

// This process's own bridge: its token, its credential file, the port it has bound.
class LocalBridge final : public LoopbackBridgeAccess {
 public:
  std::string token() override { return bridge::bridge_token(); }
  core::Result<std::string> credential_path() override {
    auto path = bridge::bridge_credential_path();
    if (!path.ok()) return core::err(path.error.message);
    return path.value->string();
  }
  std::uint16_t port() override { return bridge::BRIDGE_BOUND_PORT.load(); }
};

std::mutex access_m;
std::shared_ptr<BridgeAccess>& access_slot() {
  static std::shared_ptr<BridgeAccess> slot = std::make_shared<LocalBridge>();
  return slot;
}

}  // namespace

asio::awaitable<core::Result<nlohmann::json>> LoopbackBridgeAccess::call(std::string method, std::string path,
                                                                         std::optional<nlohmann::json> body,
                                                                         std::chrono::milliseconds timeout,
                                                                         std::stop_token cancel) {
  std::uint16_t bound = port();
  std::string bearer = token();
  co_return co_await loopback_bridge_call(bound, std::move(bearer), std::move(method), std::move(path),
                                          std::move(body), timeout, cancel);
}

std::shared_ptr<BridgeAccess> current_bridge_access() {
  std::lock_guard g(access_m);
  return access_slot();
}

void set_bridge_access(std::shared_ptr<BridgeAccess> access) {
  std::lock_guard g(access_m);
  access_slot() = access ? std::move(access) : std::make_shared<LocalBridge>();
}

core::Result<nlohmann::json> read_json_answer(const std::string& method, const std::string& url,
                                              const core::Result<core::http::Response>& answer) {
  if (!answer) return core::err(fmt::format("HTTP {} {} failed: {}", method, url, answer.error()));
  const auto& r = answer.value();
  if (r.status < 200 || r.status > 299) {
    std::string body = r.body_error ? std::string() : r.body;
    return core::err(fmt::format("HTTP {} {}: {}", core::http::status_text(r.status), url, body));
  }
  if (r.body_error) return core::err("parse response: " + *r.body_error);
  try {
    return core::json::parse_bounded(r.body);
  } catch (const std::exception& e) {
    return core::err(std::string("parse response: ") + e.what());
  }
}

asio::awaitable<core::Result<nlohmann::json>> loopback_bridge_call(std::uint16_t port, std::string token,
                                                                   std::string method, std::string path,
                                                                   std::optional<nlohmann::json> body,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::stop_token cancel) {
  if (port == 0)
    co_return core::err(fmt::format("HTTP {} http://127.0.0.1{} failed: bridge port unknown; token not sent", method,
                                    path));
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  core::http::ClientOptions options;
  options.no_proxy = true;
  core::http::HttpClient client(options);
  core::http::Request req;
  req.method = method;
  req.url = url;
  req.timeout = timeout;
  req.cancel = cancel;
  req.headers.push_back({"Authorization", "Bearer " + token});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body->dump();
  }
  auto answer = co_await client.send(std::move(req));
  co_return read_json_answer(method, url, answer);
}

}  // namespace halvane::connector
