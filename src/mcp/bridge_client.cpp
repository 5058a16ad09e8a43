#include "mcp/bridge_client.h"

#include "bridge/bridge_auth.h"
#include "core/env.h"
#include "core/json/bounded.h"
#include "core/text.h"

namespace halvane::mcp {

boost::asio::awaitable<core::Result<nlohmann::json>> bridge_request(core::http::HttpClient& client,
                                                                     std::string path,
                                                                     std::optional<nlohmann::json> body,
                                                                     std::stop_token cancel) {
  auto endpoint = co_await bridge::resolve_bridge_credential(client);
  if (!endpoint) co_return core::err(endpoint.error());

  core::http::Request request;
  request.url = endpoint->base_url + path;
  request.headers.push_back({"authorization", "Bearer " + endpoint->token});
  if (body) {
    request.method = "POST";
    request.headers.push_back({"content-type", "application/json"});
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  request.timeout = kBridgeRequestTimeout;
  request.redirects = core::http::Redirects::none;
  request.max_body = kBridgeReplyMax;
  request.cancel = cancel;
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return core::err(bridge::kAppNotReachableText);
  const auto& response = *reply;
  if (response.body_capped) co_return core::err(kAppResponseTooLargeText);
  if (response.body_error) co_return core::err(kAppResponseFailedText);
  if (response.status >= 200 && response.status <= 299) {
    auto doc = core::json::parse_bounded_or_discarded(response.body);
    if (doc.is_discarded()) co_return core::err(kAppInvalidJsonText);
    co_return doc;
  }
  if (response.status == 401) {
    co_return core::err(core::env_var_trimmed(bridge::kBridgeTokenEnv) ? kAuthEnvMismatchText
                                                                       : kAuthFileMismatchText);
  }
  std::string text = core::lossy_utf8(response.body);
  co_return core::err(std::string(core::first_chars(text, kBridgeErrorChars)));
}

boost::asio::awaitable<core::Result<nlohmann::json>> call_app_action(core::http::HttpClient& client,
                                                                      std::string action, nlohmann::json arguments,
                                                                      std::optional<std::int64_t> timeout_ms,
                                                                      std::stop_token cancel) {
  nlohmann::json body = nlohmann::json::object();
  body["action"] = std::move(action);
  body["arguments"] = std::move(arguments);
  body["timeoutMs"] = timeout_ms ? nlohmann::json(*timeout_ms) : nlohmann::json(nullptr);
  std::string path = "/agent/control";
  std::optional<nlohmann::json> posted(std::move(body));
  auto reply = co_await bridge_request(client, std::move(path), std::move(posted), cancel);
  if (!reply) co_return core::err(reply.error());
  const auto& doc = *reply;
  if (!doc.is_object()) co_return nlohmann::json(nullptr);
  auto it = doc.find("result");
  if (it == doc.end()) co_return nlohmann::json(nullptr);
  co_return *it;
}

}  // namespace halvane::mcp
