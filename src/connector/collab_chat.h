#pragma once
// The gateway's collaborative-chat routes over HTTP: one authenticated JSON POST to the
// gateway's origin (scheme mapped ws→http, wss→https; path, query and fragment of the
// configured URL dropped) plus the route path, 10 s for the whole request. Needs a
// stored configuration, not a live session. Failure texts: "Connector config is not
// loaded", "Invalid gateway URL: {}", "Unsupported gateway URL scheme: {}", "Gateway
// HTTP request failed: {}", "Gateway HTTP response parse failed: {}", "{} (status={})".

#include "connector/state.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace halvane::connector {

// The origin ("https://host:port") of a gateway URL, or the failure text.
core::Result<std::string> gateway_http_base(const std::string& gateway_url);

boost::asio::awaitable<core::Result<nlohmann::json>> gateway_http_request(const ConnectorAppState& state,
                                                                          std::string route, nlohmann::json body);

}  // namespace halvane::connector
