#pragma once
// What the evidence tests share: entries built in one line, and a model on loopback
// reached the way the diagnostics' model call reaches it.

#include "ai/llm_client.h"
#include "diag/evidence_store.h"
#include "diag/v3c_analysis.h"
#include "peers/model_server/model_server.h"
#include "store/ai_keys.h"

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>

namespace halvane::testing {

// An entry of `host` with the command "cmd", Ok (or failed without output), collected
// at `at_ms` with the class its section and cmd id have.
inline diag::EvidenceEntry evidence_entry(std::string host, std::string section, std::string cmd_id,
                                          std::string stdout_text, bool ok = true, std::uint64_t at_ms = 0) {
  diag::EvidenceEntry e;
  e.host = std::move(host);
  e.section = std::move(section);
  e.cmd_id = std::move(cmd_id);
  e.command = "cmd";
  e.stdout_text = std::move(stdout_text);
  e.status = ok ? diag::EvidenceStatus::ok() : diag::EvidenceStatus::of(diag::EvidenceStatus::Kind::NoOutput);
  e.collected_at_ms = at_ms;
  e.freshness_class = diag::freshness_class_of(e.section, e.cmd_id);
  return e;
}

// A chat-completions reply whose message says `content`.
inline peers::ModelAnswer model_says(const std::string& content) {
  return peers::ModelServer::json_answer(
      peers::ModelServer::completion({{"role", "assistant"}, {"content", content}}));
}

// The model call to `model` (the environment naming it, nothing saved but the
// defaults) and the clock `now`.
inline diag::V3cDeps model_deps(const peers::ModelServer& model,
                                std::function<std::chrono::steady_clock::time_point()> now) {
  diag::V3cDeps d;
  ai::LlmSettings settings;
  const std::string base = model.base_url();
  settings.env = [base](std::string_view name) -> std::optional<std::string> {
    if (name == "OPENAI_BASE_URL") return base;
    if (name == "OPENAI_API_KEY") return std::string("sk-test");
    return std::nullopt;
  };
  settings.saved = {{"OpenAI_endpoint", std::string(store::kOpenAiBaseUrl)},
                    {"OpenAI_model", std::string(store::kDefaultOpenAiModel)}};
  d.call_model = [settings](ai::LlmJsonRequest request) { return ai::call_llm_json(std::move(request), settings); };
  d.now = std::move(now);
  return d;
}

// The environment names `model` as the endpoint (as the registered commands read it)
// while this lives.
struct ModelEnvironment {
  explicit ModelEnvironment(const peers::ModelServer& model) {
    ::setenv("OPENAI_BASE_URL", model.base_url().c_str(), 1);
    ::setenv("OPENAI_API_KEY", "sk-test", 1);
  }
  ~ModelEnvironment() {
    ::unsetenv("OPENAI_BASE_URL");
    ::unsetenv("OPENAI_API_KEY");
  }
};

}  // namespace halvane::testing
