/*
 * Sends one JSON body to the gateway as an authenticated POST and returns the decoded JSON answer.
 * The request function copies the stored configuration, has the HTTP origin derived from its
 * gateway URL and joins the caller's route to it. Transport, body parsing and status are judged in
 * that order, and a failure in any of them comes back as an error text.
 */
#include "connector/collab_chat.h"

#include "connector/config.h"
#include "connector/gateway_url.h"
#include "connector/ws_client.h"
#include "core/http/http_client.h"
#include "core/json/bounded.h"

#include <fmt/format.h>

namespace halvane::connector {

using nlohmann::json;

core::Result<std::string> gateway_http_base(const std::string& gateway_url) {
  auto url = parse_gateway_url(gateway_url);
  if (!url) return core::err("Invalid gateway URL: " + url.error());
  std::string scheme;
  if (url->scheme == "ws" || url->scheme == "http") scheme = "http";
  else if (url->scheme == "wss" || url->scheme == "https") scheme = "https";
  else return core::err("Unsupported gateway URL scheme: " + url->scheme);
  // A wss URL with port 443 maps to https, so ":443" is cut; ws with port 443 keeps it, because
  // http defaults to 80. Searching from the right finds the port's colon even when a bracketed
  // IPv6 host holds colons of its own.
  std::string authority = url->authority;
  // The default port of the new scheme is left out, as a URL writer does.
  if (url->port && ((scheme == "http" && *url->port == 80) || (scheme == "https" && *url->port == 443)))
    authority = authority.substr(0, authority.rfind(':'));
  return scheme + "://" + authority;
}

boost::asio::awaitable<core::Result<json>> gateway_http_request(const ConnectorAppState& state, std::string route,
                                                                json body) {
  std::shared_ptr<ConnectorConfig> config = co_await copy_config(state);
  if (!config) co_return core::err("Connector config is not loaded");
  auto base = gateway_http_base(config->gateway_url);
  if (!base) co_return core::err(base.error());
  core::http::ClientOptions options;
  options.trust_anchors_pem = extra_gateway_trust_anchors();
  core::http::HttpClient client(options);
  core::http::Request req;
  req.method = "POST";
  // The origin ends without a slash, so the route must begin with one.
  req.url = base.value() + route;
  req.timeout = std::chrono::seconds(10);
  req.headers = {{"Authorization", "Bearer " + config->auth_token}, {"Content-Type", "application/json"}};
  req.body = body.dump();
  auto answer = co_await client.send(std::move(req));
  if (!answer) co_return core::err("Gateway HTTP request failed: " + answer.error());
  const auto& r = answer.value();
  if (r.body_error) co_return core::err("Gateway HTTP request failed: " + *r.body_error);
  // Parsing comes before the status check because an error answer's message is taken from its
  // JSON. An error answer that is not JSON is therefore reported as a parse failure, without its
  // status.
  json parsed;
  try {
    parsed = core::json::parse_bounded(r.body);
  } catch (const std::exception& e) {
    co_return core::err(std::string("Gateway HTTP response parse failed: ") + e.what());
  }
  // The first usable text wins: a string "error", then "error.message", then "message". Status 403
  // with {"error":{"message":"denied"}} gives "denied (status=403)".
  if (r.status < 200 || r.status > 299) {
    std::string message = "gateway HTTP request failed";
    if (parsed.is_object()) {
      if (parsed.contains("error") && parsed["error"].is_string()) {
        message = parsed["error"].get<std::string>();
      } else if (parsed.contains("error") && parsed["error"].is_object() && parsed["error"].contains("message") &&
                 parsed["error"]["message"].is_string()) {
        message = parsed["error"]["message"].get<std::string>();
      } else if (parsed.contains("message") && parsed["message"].is_string()) {
        message = parsed["message"].get<std::string>();
      }
    }
    co_return core::err(fmt::format("{} (status={})", message, r.status));
  }
  co_return parsed;
}

}  // namespace halvane::connector
