#include "connector/gateway_status.h"

#include "connector/config.h"

#include <nlohmann/json.hpp>

namespace halvane::connector {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::vector<OpenClawGatewayAgent> agent_catalogue() {
  return {
      {"dev-analysis", "GPT-5.5 Thinking (Analysis)", "openai-codex/gpt-5.5", true},
      {"dev-live", "GPT-5.5 Thinking (Live)", "openai-codex/gpt-5.5", false},
      {"dev-analysis-pro", "GPT-5.5 Pro Thinking (Analysis)", "openai-codex/gpt-5.5-pro", false},
      {"dev-live-pro", "GPT-5.5 Pro Thinking (Live)", "openai-codex/gpt-5.5-pro", false},
  };
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string openclaw_endpoint(std::string url) {
  replace_all(url, "wss://", "https://");
  replace_all(url, "ws://", "http://");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/v1";
}

boost::asio::awaitable<OpenClawGatewayStatus> build_openclaw_status(const ConnectorAppState& state) {
  bool connected;
  {
    auto read = co_await state.status->lock.read();
    connected = state.status->value.status == "connected";
  }
  auto read = co_await state.config->lock.read();
  OpenClawGatewayStatus s;
  if (connected) {
    const auto& config = state.config->value;
    s.gateway_ready = s.chat_completions_enabled = s.available = true;
    s.endpoint = openclaw_endpoint(config ? config->gateway_url : std::string());
    s.agent_id = "dev-analysis";
    s.model = "openai-codex/gpt-5.5";
    s.agents = agent_catalogue();
    s.message = std::string(kGatewayConnectedMessage);
  }
  co_return s;
}

std::string openclaw_status_json(const OpenClawGatewayStatus& s) {
  nlohmann::ordered_json agents = nlohmann::ordered_json::array();
  for (const auto& a : s.agents) {
    agents.push_back({{"id", a.id}, {"name", optional_text(a.name)}, {"model", optional_text(a.model)},
                      {"isDefault", a.is_default}});
  }
  nlohmann::ordered_json j;
  j["installed"] = s.installed;
  j["gatewayReady"] = s.gateway_ready;
  j["chatCompletionsEnabled"] = s.chat_completions_enabled;
  j["available"] = s.available;
  j["endpoint"] = optional_text(s.endpoint);
  j["agentId"] = s.agent_id;
  j["model"] = optional_text(s.model);
  j["agents"] = std::move(agents);
  j["configPath"] = optional_text(s.config_path);
  j["message"] = s.message;
  return j.dump();
}

}  // namespace halvane::connector
