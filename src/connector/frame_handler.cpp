#include "connector/frame_handler.h"

#include "connector/redact.h"
#include "core/json/bounded.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/uuid.h"

#include <fmt/format.h>

namespace halvane::connector {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = legacy::kConnectorFramesLog;

std::string debug_text(const std::optional<std::string>& v) {
  return v ? "Some(" + json(*v).dump() + ")" : "None";
}

json success(const std::string& id, json payload) {
  return {{"type", "res"}, {"id", id}, {"ok", true}, {"payload", std::move(payload)}};
}

json failure(const std::string& id, const std::string& code, const std::string& message) {
  return {{"type", "res"}, {"id", id}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

json which_result(const ConnectorConfig& config) { return {{"bins", {{"bridge-cli", config.self_exe_path}}}}; }

std::string string_member(const json& obj, const char* key, std::string fallback = {}) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The frame as logged: command output is not logged whole, only its size.
std::string loggable(json frame) {
  if (auto* payload = frame.contains("params") ? &frame["params"]["payload"] : nullptr; payload && payload->is_object()) {
    for (const char* k : {"stdout", "stderr"})
      if (payload->contains(k) && (*payload)[k].is_string())
        (*payload)[k] = fmt::format("[{} bytes]", (*payload)[k].get<std::string>().size());
  }
  return frame.dump();
}

asio::awaitable<FrameOutcome> on_response(const WsFrame& f, const NodeContext& cx) {
  std::string keys;
  std::optional<std::string> keys_text;
  if (f.payload) {
    if (f.payload->is_object()) {
      for (auto it = f.payload->begin(); it != f.payload->end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
      keys_text = keys;
    } else {
      keys_text = f.payload->dump();
    }
  }
  log::info(kLogTarget, "[connector] got res frame: ok={}, error={}, payload_keys={}",
            f.ok ? (*f.ok ? "Some(true)" : "Some(false)") : "None",
            debug_text(f.error ? std::optional<std::string>(f.error->dump()) : std::nullopt), debug_text(keys_text));
  if (f.ok && *f.ok) {
    log::info(kLogTarget, "[connector] connected to gateway");
    if (f.payload) {
      std::optional<std::string> node_token;
      std::optional<std::pair<std::string, std::vector<std::string>>> operator_entry;
      const json& p = *f.payload;
      if (p.is_object()) {
        const auto token_at = "/auth/deviceToken"_json_pointer;
        const auto tokens_at = "/auth/deviceTokens"_json_pointer;
        if (p.contains(token_at) && p.at(token_at).is_string()) node_token = p.at(token_at).get<std::string>();
        if (p.contains(tokens_at)) operator_entry = build_device_auth_record(&p.at(tokens_at));
      }
      if (node_token || operator_entry) {
        if (operator_entry) {
          std::string scopes;
          for (const auto& s : operator_entry->second) scopes += (scopes.empty() ? "" : ",") + s;
          log::info(kLogTarget, "[connector] received bootstrap operator token (scopes={})", scopes);
        }
        auto store_tokens = [&](ConnectorStatus& s) {
          if (node_token) s.device_token = node_token;
          if (operator_entry) {
            s.operator_device_token = operator_entry->first;
            s.operator_scopes = operator_entry->second;
          }
        };
        co_await cx.status.update_quietly(store_tokens);
      }
    }
    auto connected = [](ConnectorStatus& s) {
      s.status = "connected";
      s.message = "Connected to gateway";
    };
    co_await cx.status.update(connected);
    co_return FrameOutcome::Continue;
  }
  std::string reason = "unknown error";
  if (f.error && f.error->is_object() && f.error->contains("message") && (*f.error)["message"].is_string())
    reason = (*f.error)["message"].get<std::string>();
  ConnectorStatus now = co_await cx.status.read();
  if (now.status == "connected") {
    log::warn(kLogTarget, "[connector] error res while connected (non-fatal): {}", reason);
    co_return FrameOutcome::Continue;
  }
  log::error(kLogTarget, "[connector] connect rejected: {}", reason);
  auto rejected = [&](ConnectorStatus& s) {
    s.status = "error";
    s.message = "Rejected: " + reason;
  };
  co_await cx.status.update(rejected);
  co_return FrameOutcome::Rejected;
}

asio::awaitable<void> on_request(const WsFrame& f, const NodeContext& cx, const FrameSender& sender) {
  std::string id = f.id.value_or("");
  std::string method = f.method.value_or("");
  if (method == "ping" || method == "heartbeat") {
    queue_gateway_frame(sender, success(id, json::object()));
  } else if (method == "system.which") {
    log::info(kLogTarget, "[connector] system.which request received");
    queue_gateway_frame(sender, success(id, which_result(*cx.config)));
  } else if (method == "system.run" || method == "node.invoke") {
    auto r = co_await handle_system_run(*cx.config, f, *cx.blocking, cx.limits);
    queue_gateway_frame(sender, r ? success(id, r.value()) : failure(id, "EXEC_FAILED", r.error()));
  } else {
    log::debug(kLogTarget, "[connector] unhandled method: {}", method);
    queue_gateway_frame(sender, failure(id, "METHOD_NOT_SUPPORTED", "Method " + method + " not supported by this node"));
  }
}

asio::awaitable<void> on_invoke(const json& payload, const NodeContext& cx, const FrameSender& sender) {
  std::string invoke_id = string_member(payload, "id");
  std::string command = string_member(payload, "command");
  std::string params_text = string_member(payload, "paramsJSON", "{}");
  log::info(kLogTarget, "{}",
            redact_connector_log(fmt::format("[connector] node.invoke.request: id={}, command={}, params={}",
                                             invoke_id, command, params_text)));
  json params = core::json::parse_bounded_or_discarded(params_text);
  if (params.is_discarded()) params = json::object();
  core::Result<json> outcome = core::err("");
  if (command == "system.which") {
    outcome = which_result(*cx.config);
  } else if (command == "system.run.prepare") {
    outcome = prepare_system_run(params);
  } else if (command == "system.run") {
    WsFrame request;
    request.type = "req";
    request.id = invoke_id;
    request.method = "system.run";
    request.params = params;
    outcome = co_await handle_system_run(*cx.config, request, *cx.blocking, cx.limits);
  } else {
    outcome = core::err("Unsupported command: " + command);
  }
  json result_params = {{"id", invoke_id}, {"nodeId", string_member(payload, "nodeId")}};
  if (outcome) {
    result_params["ok"] = true;
    result_params["payload"] = outcome.value();
  } else {
    result_params["ok"] = false;
    result_params["error"] = {{"code", "EXEC_FAILED"}, {"message", outcome.error()}};
  }
  json frame = {{"type", "req"}, {"id", core::uuid_v4()}, {"method", "node.invoke.result"}, {"params", result_params}};
  log::info(kLogTarget, "{}",
            redact_connector_log("[connector] sending node.invoke.response: " + loggable(frame)));
  queue_gateway_frame(sender, frame);
}

}  // namespace

std::optional<std::pair<std::string, std::vector<std::string>>> build_device_auth_record(const json* tokens) {
  if (!tokens || !tokens->is_array()) return std::nullopt;
  for (const auto& e : *tokens) {
    if (!e.is_object()) continue;
    if (string_member(e, "role", "\x01") != "operator") continue;
    auto t = e.find("deviceToken");
    if (t == e.end() || !t->is_string()) continue;
    std::vector<std::string> scopes;
    if (auto s = e.find("scopes"); s != e.end() && s->is_array())
      for (const auto& x : *s)
        if (x.is_string()) scopes.push_back(x.get<std::string>());
    return std::make_pair(t->get<std::string>(), std::move(scopes));
  }
  return std::nullopt;
}

json prepare_system_run(const json& params) {
  json argv = params.is_object() && params.contains("command") ? params["command"] : json::array();
  std::string text = string_member(params, "rawCommand");
  if (text.empty() && argv.is_array()) {
    for (const auto& e : argv)
      if (e.is_string()) text += (text.empty() ? "" : " ") + e.get<std::string>();
  }
  auto optional_text = [&](const char* k) {
    return params.is_object() && params.contains(k) && params[k].is_string() ? params[k] : json(nullptr);
  };
  log::info(kLogTarget, "{}",
            redact_connector_log(fmt::format("[connector] system.run.prepare: argv={}, commandText={}", argv.dump(), text)));
  return {{"plan",
           {{"argv", argv},
            {"commandText", text},
            {"cwd", optional_text("cwd")},
            {"agentId", optional_text("agentId")},
            {"sessionKey", optional_text("sessionKey")}}}};
}

asio::awaitable<FrameOutcome> handle_gateway_frame(WsFrame frame, const NodeContext& cx, const FrameSender& sender) {
  if (frame.type == "res") co_return co_await on_response(frame, cx);
  if (frame.type == "req") {
    co_await on_request(frame, cx, sender);
  } else if (frame.type == "event") {
    if (frame.event.value_or("") == "node.invoke.request") {
      if (frame.payload) co_await on_invoke(*frame.payload, cx, sender);
    } else {
      log::debug(kLogTarget, "[connector] event: {}", frame.event.value_or(""));
    }
  } else {
    log::debug(kLogTarget, "[connector] unknown frame type: {}", frame.type);
  }
  co_return FrameOutcome::Continue;
}

}  // namespace halvane::connector
