/*
 * Signs a connect request from the stored configuration, status and device identity, and returns
 * it as JSON without opening a connection itself. The request's role decides the defaults for
 * client id, mode and scopes and which device token is used; the nonce comes from the caller.
 */
#include "connector/prepare_connect.h"

#include "connector/config.h"
#include "connector/device_identity.h"
#include "connector/one_shot.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/white_space.h"

namespace halvane::connector {

namespace {
constexpr std::string_view kLogTarget = legacy::kConnectorCommandsLog;

bool present(const std::optional<std::string>& v) { return v && !core::trim_white_space(*v).empty(); }
}  // namespace

boost::asio::awaitable<core::Result<nlohmann::ordered_json>> prepare_gateway_connect(const ConnectorAppState& state,
                                                                                     PrepareRequest req,
                                                                                     boost::asio::thread_pool& blocking) {
  auto stored = co_await load_stored_connector(state, blocking);
  if (!stored) co_return core::err(stored.error());
  const auto& config = stored->config;
  const ConnectorStatus& status = stored->status;
  const DeviceIdentity& identity = stored->identity;
  // Trimmed and lowered before it is compared and signed, so " Operator " is handled and signed as
  // "operator".
  std::string role = core::unicode_lower(core::trim_white_space(req.role));
  if (role.empty()) co_return core::err("role is required");
  std::vector<std::string> scopes;
  for (const auto& s : req.scopes) {
    auto t = core::trim_white_space(s);
    // Blank entries are dropped here, so a list holding only " " counts as empty and gets the
    // operator defaults below.
    if (!t.empty()) scopes.emplace_back(t);
  }
  std::string client_id(core::trim_white_space(req.client_id));
  std::string client_mode(core::trim_white_space(req.client_mode));
  std::optional<std::string> device_token;
  if (role == "node") {
    if (client_id.empty()) client_id = "node-host";
    if (client_mode.empty()) client_mode = "node";
    // The configured token goes first here, whereas gateway_rpc prefers the one in the status.
    device_token = present(config->device_token) ? config->device_token : status.device_token;
  } else if (role == "operator") {
    if (client_id.empty()) client_id = "cli";
    if (client_mode.empty()) client_mode = "cli";
    // Requested scopes win, then those recorded in the status, and read plus write only when both
    // are empty.
    if (scopes.empty())
      scopes = status.operator_scopes.empty() ? std::vector<std::string>{"operator.read", "operator.write"}
                                              : status.operator_scopes;
    // Falls back to the node's device token when no operator token is held. The log line below
    // names which source was used, never the token.
    device_token = status.operator_device_token ? status.operator_device_token : status.device_token;
    std::string joined;
    // Two scopes "a" and "b" are logged as "a,b"; the comma is added only once joined holds text.
    for (const auto& s : scopes) joined += (joined.empty() ? "" : ",") + s;
    log::info(kLogTarget, "[connector] preparing operator relay connect (device_token_source={}, scopes={})",
              status.operator_device_token ? "operator" : status.device_token ? "node-fallback" : "none", joined);
  } else {
    co_return core::err("Unsupported role '" + role + "'");
  }
  SignParams sign;
  sign.nonce = req.nonce;
  sign.scopes = scopes;
  // The values after trimming and defaulting are the ones signed, not the raw request fields.
  sign.client_id = client_id;
  sign.client_mode = client_mode;
  sign.role = role;
  std::string display(core::trim_white_space(config->display_name));
  // An absent device token is passed on as it is, next to the configured gateway token.
  auto prepared = sign_connect_payload_with_scopes(identity, config->auth_token, sign, device_token,
                                                   display.empty() ? "Halvane" : display);
  co_return prepared_connect_json(prepared);
}

}  // namespace halvane::connector
