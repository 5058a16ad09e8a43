#pragma once
// BridgeAccess: what the connector needs of this application's local agent bridge, in
// one place, so the bridge can be wired in without the connector knowing its inner
// parts:
//  - the bridge token and the credential file's path, handed to remote runs of the
//    program's own bridge client (`bridge-cli` mode);
//  - the port the bridge listens on (0 while it has bound none);
//  - the bridge job worker's call of one terminal route on 127.0.0.1.
//
// The process has one current BridgeAccess (set_bridge_access); by default, and after
// set_bridge_access(nullptr), it is this process's own bridge: its token, its
// credential file and the port it has bound (0 until then, so nothing is sent).
// Thread-safe.

#include "core/http/http_client.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace halvane::connector {

class BridgeAccess {
 public:
  virtual ~BridgeAccess() = default;
  virtual std::string token() = 0;
  virtual core::Result<std::string> credential_path() = 0;
  virtual std::uint16_t port() = 0;
  // One request to http://127.0.0.1:<port><path> with the bridge token as bearer, no
  // proxy and no redirects: the response's JSON body, or the failure texts of the job
  // worker ("HTTP {} {} failed: {}", "parse response: {}", "HTTP {} {}: {}").
  virtual boost::asio::awaitable<core::Result<nlohmann::json>> call(std::string method, std::string path,
                                                                    std::optional<nlohmann::json> body,
                                                                    std::chrono::milliseconds timeout,
                                                                    std::stop_token cancel) = 0;
};

// A BridgeAccess whose local call is loopback_bridge_call with its own port and token:
// the bridge's side only has to say token, credential path and port.
class LoopbackBridgeAccess : public BridgeAccess {
 public:
  boost::asio::awaitable<core::Result<nlohmann::json>> call(std::string method, std::string path,
                                                            std::optional<nlohmann::json> body,
                                                            std::chrono::milliseconds timeout,
                                                            std::stop_token cancel) override;
};

std::shared_ptr<BridgeAccess> current_bridge_access();
void set_bridge_access(std::shared_ptr<BridgeAccess> access);

// The loopback call every BridgeAccess can use once it knows port and token: refuses
// port 0 without sending anything ("HTTP {} {} failed: bridge port unknown; token not
// sent"), uses its own client (no proxy, no redirects) and the failure texts above.
boost::asio::awaitable<core::Result<nlohmann::json>> loopback_bridge_call(std::uint16_t port, std::string token,
                                                                          std::string method, std::string path,
                                                                          std::optional<nlohmann::json> body,
                                                                          std::chrono::milliseconds timeout,
                                                                          std::stop_token cancel = {});

// "HTTP {} {} failed: {}", "parse response: {}" and "HTTP {} {}: {}" of one answered
// or failed request (method, URL).
core::Result<nlohmann::json> read_json_answer(const std::string& method, const std::string& url,
                                              const core::Result<core::http::Response>& answer);

}  // namespace halvane::connector
