#pragma once
// call_llm_json: the one non-streamed call to an OpenAI-compatible chat-completions
// endpoint. One user prompt goes out; the model's text, the finish reason and the
// model name come back.
//
// Every call reads the environment (OPENAI_BASE_URL, OPENAI_ENDPOINT, OPENAI_MODEL,
// OPENAI_API_KEY, VYR_AI_ALLOW_INVALID_CERTS, each through core::env_var_trimmed) and
// the saved AI provider settings (store::load_ai_keys, under the store's file lock of
// ai_keys.enc) again, builds its own HTTP client and drops it; calls share nothing, so
// any number may run at once on the runtime. Nothing is retried.
//
// Failures are message texts: kLlmKeyMissingText, "Request failed: {}" (the client's
// text), "LLM API error {}: {}" (status number and reason phrase, then the body text,
// read up to 64 KiB), "JSON parse error: {}", "No choices in response".
//
// Log lines carry "[invoke_llm_json]" and go to legacy::kAiCommandsLog. Keys are never
// logged; reasoning previews are masked before they are cut.

#include "core/legacy_names.h"
#include "core/result.h"
#include "store/ai_keys.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::ai {

inline constexpr std::string_view kOpenAiPublicBaseUrl = store::kOpenAiBaseUrl;
inline constexpr std::string_view kOpenAiPublicHost = "api.openai.com";
inline constexpr std::string_view kDefaultLlmModel = store::kDefaultOpenAiModel;
// The maker's LLM proxy, and what is sent to it as the key when none is configured: a
// placeholder the proxy is set up to accept, not a credential. Never logged.
inline constexpr std::string_view kMakerProxyHost = legacy::kMakerProxyHost;
inline constexpr std::string_view kMakerProxyPlaceholderKey = "no-api-key";

inline constexpr std::string_view kLlmKeyMissingText =
    "OpenAI API key is not configured. Set OPENAI_API_KEY or save provider key 'OpenAI'.";
inline constexpr std::string_view kNoChoicesText = "No choices in response";

inline constexpr std::uint32_t kDefaultLlmMaxTokens = 8192;
inline constexpr double kDefaultLlmTemperature = 0.1;
inline constexpr std::uint64_t kDefaultLlmTimeoutSeconds = 60;
// A success reply's body is read up to this many bytes; a longer one ends the transfer
// there and the call fails with kLlmReplyTooLargeText (no answer is that long, and the
// reply would otherwise be held whole).
inline constexpr std::size_t kMaxLlmReplyBytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::string_view kLlmReplyTooLargeText = "LLM reply refused: its body passed 16 MiB";

struct LlmJsonRequest {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  std::optional<std::uint64_t> timeout_seconds;
  // Copied unchanged into the body as "response_format" (a JSON-schema envelope).
  std::optional<nlohmann::json> response_format;
  // "enable_thinking" for a Qwen 3.5 model, and the reasoning-field fallbacks.
  std::optional<bool> thinking;
};

struct LlmJsonResult {
  std::string content;
  std::string finish_reason;
  std::string model;
};

// A trimmed environment value, or nothing (core::env_var_trimmed's contract).
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// What one call reads: the environment and the saved settings map.
struct LlmSettings {
  EnvReader env;
  store::AiKeyMap saved;
};

// Where a call goes and how, from the settings.
struct LlmTarget {
  std::string base_url;          // normalised, ends in "/v1"
  std::string api_key;           // a secret
  std::string configured_model;  // OPENAI_MODEL, saved "OpenAI_model" or the default
  bool public_service = false;   // OpenAI's own API
  bool accept_invalid_certificates = false;
};

// Trim, drop trailing "/", cut one "/chat/completions", then one "/models", and end in
// "/v1".
std::string normalize_llm_base_url(std::string_view url);
// Fails with kLlmKeyMissingText when no key applies.
core::Result<LlmTarget> resolve_llm_target(const LlmSettings& settings);
// The caller's model or the configured one; on OpenAI's public service a local model's
// name ("qwen", "gemma", "exaone", "deepseek") is replaced by the configured model.
std::string llm_model_to_send(const LlmTarget& target, const std::optional<std::string>& requested);
nlohmann::json llm_request_body(const LlmTarget& target, const std::string& model, const LlmJsonRequest& request);
// The result of a 2xx reply body (content clean-up, thinking fallbacks, diagnostics).
core::Result<LlmJsonResult> read_llm_reply(std::string_view body, bool thinking, const std::string& model_sent);
// "(?s)<think>.*?</think>" removed and the rest trimmed, when the text holds "<think>";
// otherwise the text as it is.
std::string strip_think_blocks(std::string text);

boost::asio::awaitable<core::Result<LlmJsonResult>> call_llm_json(LlmJsonRequest request);
// The same over settings the caller read.
boost::asio::awaitable<core::Result<LlmJsonResult>> call_llm_json(LlmJsonRequest request, LlmSettings settings);

}  // namespace halvane::ai
