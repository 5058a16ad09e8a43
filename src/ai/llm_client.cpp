/*
 * Sends one prompt to a chat-completions endpoint and reduces the reply to text, finish reason and
 * model name. The one-argument call_llm_json gathers the environment and saved keys and passes
 * them to the two-argument one, which resolves the target, picks the model, builds the body, sends
 * it and gives a 2xx body to read_llm_reply. The public_service flag set while resolving steers
 * both the model choice and the shape of the body. Failures travel back as core::Result texts.
 */
#include "ai/llm_client.h"

#include "ai/chat_stream.h"
#include "ai/log_preview.h"
#include "core/env.h"
#include "core/http/http_client.h"
#include "core/json/bounded.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/text.h"
#include "core/white_space.h"
#include "store/store_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace halvane::ai {

namespace {

using nlohmann::json;

constexpr std::string_view kLegacyLocalModelWords[] = {"qwen", "gemma", "exaone", "deepseek"};
// Bounds the time-out so its milliseconds cannot overflow.
constexpr std::uint64_t kLongestTimeoutSeconds = std::uint64_t{10} * 365 * 24 * 3600;

// Takes null and non-object values so that lookups can be chained: if "message" is missing, asking
// it for "content" gives null again. A reply of an unexpected shape therefore reads as absent
// fields instead of throwing.
const json* member(const json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

const std::string* string_at(const json* v) { return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr; }

const std::string* non_empty_string_at(const json* v) {
  const std::string* s = string_at(v);
  return s && !s->empty() ? s : nullptr;
}

// Calling an empty std::function would throw, so settings without a reader count as an environment
// with nothing set.
std::optional<std::string> env_value(const LlmSettings& s, std::string_view name) {
  return s.env ? s.env(name) : std::nullopt;
}

// A saved entry that holds something; an empty text counts as not saved.
std::optional<std::string> saved_value(const LlmSettings& s, const char* name) {
  auto it = s.saved.find(name);
  if (it == s.saved.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool is_on(std::string_view v) {
  const std::string lower = core::ascii_lower(v);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

// "qwen3.5" matches anywhere in the name, "qwen35-" only at its start: "Org/Qwen3.5-9B" and
// "qwen35-9b" match, "my-qwen35-9b" does not.
bool is_qwen35(const std::string& model) {
  const std::string lower = core::unicode_lower(model);
  return lower.find("qwen3.5") != std::string::npos || lower.starts_with("qwen35-");
}

// Lists names only, so the log shows the shape of a message without its text. Each key is dumped
// as a JSON string, which quotes and escapes it; anything but an object gives "[]".
std::string key_list(const json* message) {
  std::string out = "[";
  if (message && message->is_object()) {
    bool first = true;
    for (auto it = message->begin(); it != message->end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  return out + "]";
}

// The body of the reply: up to kMaxLlmReplyBytes for a success status, up to
// kErrorBodyLimit otherwise.
struct ReplyBody {
  int status = 0;
  std::string bytes;
  // Set when on_body itself stopped at the limit, which tells a deliberate stop from a connection
  // that broke.
  bool capped = false;
  bool success() const { return status >= 200 && status <= 299; }
};

}  // namespace

std::string normalize_llm_base_url(std::string_view url) {
  std::string s(core::trim_white_space(url));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.ends_with("/chat/completions")) s.resize(s.size() - std::string_view("/chat/completions").size());
  if (s.ends_with("/models")) s.resize(s.size() - std::string_view("/models").size());
  if (!s.ends_with("/v1")) s += "/v1";
  return s;
}

core::Result<LlmTarget> resolve_llm_target(const LlmSettings& settings) {
  LlmTarget t;
  // Address, model and key are each looked up on their own, environment before saved settings, so
  // an address from the environment can be used with a saved key.
  std::optional<std::string> base = env_value(settings, "OPENAI_BASE_URL");
  if (!base) base = env_value(settings, "OPENAI_ENDPOINT");
  if (!base) base = saved_value(settings, "OpenAI_endpoint");
  t.base_url = normalize_llm_base_url(base ? *base : kOpenAiPublicBaseUrl);

  std::optional<std::string> model = env_value(settings, "OPENAI_MODEL");
  if (!model) model = saved_value(settings, "OpenAI_model");
  t.configured_model = model ? *model : std::string(kDefaultLlmModel);

  std::optional<std::string> key = env_value(settings, "OPENAI_API_KEY");
  if (!key) key = saved_value(settings, "OpenAI");
  if (!key) key = saved_value(settings, "OpenAI_api_key");
  // Needs the resolved base_url, so it must follow the address lookup. It comes after the other
  // key sources so that a configured key wins over the placeholder.
  if (!key && t.base_url.find(kMakerProxyHost) != std::string::npos) key = std::string(kMakerProxyPlaceholderKey);
  if (!key) return core::err(std::string(kLlmKeyMissingText));
  t.api_key = std::move(*key);

  t.public_service = t.base_url.find(kOpenAiPublicHost) != std::string::npos;
  const std::optional<std::string> insecure = env_value(settings, "VYR_AI_ALLOW_INVALID_CERTS");
  // Certificate checks stay on unless the variable says 1, on, yes or true in any ASCII case;
  // another value, such as "enabled", does not turn them off.
  t.accept_invalid_certificates = insecure && is_on(*insecure);
  return t;
}

std::string llm_model_to_send(const LlmTarget& target, const std::optional<std::string>& requested) {
  std::string model = requested ? *requested : target.configured_model;
  // Any other server gets the name as given, since it may well host such a model.
  if (!target.public_service) return model;
  const std::string lower = core::unicode_lower(model);
  const bool legacy_local = std::any_of(std::begin(kLegacyLocalModelWords), std::end(kLegacyLocalModelWords),
                                        [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  if (!legacy_local) return model;
  log::info(legacy::kAiCommandsLog, "[invoke_llm_json] remapping legacy local model {} to configured OpenAI model {}",
            model, target.configured_model);
  return target.configured_model;
}

json llm_request_body(const LlmTarget& target, const std::string& model, const LlmJsonRequest& request) {
  json message = json::object();
  message["role"] = "user";
  message["content"] = request.prompt;
  json messages = json::array();
  messages.push_back(std::move(message));

  json body = json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = false;
  const std::uint32_t max_tokens = request.max_tokens.value_or(kDefaultLlmMaxTokens);
  // The public service gets its limit as max_completion_tokens and no temperature at all, so a
  // temperature set by the caller has no effect there.
  if (target.public_service) {
    body["max_completion_tokens"] = max_tokens;
  } else {
    body["max_tokens"] = max_tokens;
    const double temperature = request.temperature.value_or(kDefaultLlmTemperature);
    // JSON has no form for NaN or infinity, so such a value goes out as null.
    body["temperature"] = std::isfinite(temperature) ? json(temperature) : json(nullptr);
  }
  // Sent for these models even when the caller left thinking unset, so the default is an explicit
  // false and not the server's own choice.
  if (is_qwen35(model)) body["chat_template_kwargs"] = {{"enable_thinking", request.thinking.value_or(false)}};
  if (request.response_format) body["response_format"] = *request.response_format;
  return body;
}

std::string strip_think_blocks(std::string text) {
  if (text.find("<think>") == std::string::npos) return text;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find("<think>", pos);
    if (open == std::string::npos) break;
    // The 7 and 8 are the lengths of the two tags. In "a<think>x</think>b" open is 1, the search
    // for the end starts at 8 and finds 9, and pos becomes 17, leaving "ab". A block that is never
    // closed ends the loop and stays in the text.
    const std::size_t close = text.find("</think>", open + 7);
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    pos = close + 8;
  }
  out.append(text, pos, std::string::npos);
  return std::string(core::trim_white_space(out));
}

core::Result<LlmJsonResult> read_llm_reply(std::string_view body, bool thinking, const std::string& model_sent) {
  json reply;
  try {
    reply = core::json::parse_bounded(body);
  } catch (const json::exception& e) {
    return core::err(std::string("JSON parse error: ") + e.what());
  }
  const json* choices = member(&reply, "choices");
  // A reply that is no object, or whose "choices" is missing, not an array or empty, gets the same
  // message. Checking for empty also makes the access to element 0 valid; further choices are
  // ignored.
  if (!choices || !choices->is_array() || choices->empty()) return core::err(std::string(kNoChoicesText));
  const json& choice = (*choices)[0];
  const json* message = member(&choice, "message");
  const json* content = member(message, "content");
  const std::string* reasoning_content = string_at(member(message, "reasoning_content"));

  if (thinking) {
    const char* content_type = !content || content->is_null() ? "null" : content->is_string() ? "string" : "other";
    const std::size_t content_len = content && content->is_string() ? content->get_ref<const std::string&>().size() : 0;
    const std::size_t reasoning_len = reasoning_content ? reasoning_content->size() : 0;
    log::info(legacy::kAiCommandsLog,
              "[invoke_llm_json] thinking response: keys={} content_type={} content_len={} reasoning_len={}",
              key_list(message), content_type, content_len, reasoning_len);
    if (reasoning_len != 0)
      log::info(legacy::kAiCommandsLog, "[invoke_llm_json] reasoning_content preview: {}",
                preview_bytes(*reasoning_content, 200));
  }

  LlmJsonResult result;
  // Null, non-text or empty content leaves result.content empty, and so does text that is nothing
  // but a think block. In thinking mode both cases go on to the fallbacks below.
  if (const std::string* text = non_empty_string_at(content)) result.content = strip_think_blocks(*text);
  // "reasoning" is tried before "reasoning_content", and either is taken as it stands, without
  // stripping. When nothing is found, or thinking is off, empty content is still returned as a
  // success.
  if (result.content.empty() && thinking) {
    if (const std::string* r = non_empty_string_at(member(message, "reasoning"))) {
      log::info(legacy::kAiCommandsLog,
                "[invoke_llm_json] content empty in thinking mode, using 'reasoning' field ({}ch)", r->size());
      result.content = *r;
    } else if (const std::string* rc = non_empty_string_at(member(message, "reasoning_content"))) {
      log::info(legacy::kAiCommandsLog,
                "[invoke_llm_json] content empty in thinking mode, using 'reasoning_content' field ({}ch)",
                rc->size());
      result.content = *rc;
    } else {
      log::warn(legacy::kAiCommandsLog,
                "[invoke_llm_json] content empty in thinking mode and no reasoning fallback found");
    }
  }
  const std::string* finish = string_at(member(&choice, "finish_reason"));
  result.finish_reason = finish ? *finish : "unknown";
  const std::string* model = string_at(member(&reply, "model"));
  result.model = model ? *model : model_sent;
  log::info(legacy::kAiCommandsLog, "[invoke_llm_json] done model={} finish={} content_len={}", result.model,
            result.finish_reason, result.content.size());
  return result;
}

boost::asio::awaitable<core::Result<LlmJsonResult>> call_llm_json(LlmJsonRequest request, LlmSettings settings) {
  // Resolving copies the chosen key out of the map, so it must come before the wipe. The wipe in
  // turn comes before the error check, so the map is cleared on failure too.
  core::Result<LlmTarget> resolved = resolve_llm_target(settings);
  // The saved map holds every provider's key; only the one chosen is needed from here.
  for (auto& [name, value] : settings.saved) core::wipe(value);
  if (!resolved) co_return core::err(resolved.error());
  LlmTarget& target = *resolved;

  const std::string model = llm_model_to_send(target, request.model);
  const std::uint32_t max_tokens = request.max_tokens.value_or(kDefaultLlmMaxTokens);
  // Logged as requested; the request itself gets at least 1 ms and at most 315,360,000 s.
  const std::uint64_t timeout = request.timeout_seconds.value_or(kDefaultLlmTimeoutSeconds);
  const bool thinking = request.thinking.value_or(false);
  log::info(legacy::kAiCommandsLog,
            "[invoke_llm_json] model={} max_tokens={} prompt_len={} timeout={}s has_schema={} thinking={}", model,
            max_tokens, request.prompt.size(), timeout, request.response_format.has_value(), thinking);
  const json body = llm_request_body(target, model, request);

  core::http::ClientOptions options;
  if (target.accept_invalid_certificates) {
    options.accept_invalid_certificates = true;
    log::warn(legacy::kAiCommandsLog,
              "[invoke_llm_json] TLS certificate validation disabled by VYR_AI_ALLOW_INVALID_CERTS");
  }
  core::http::HttpClient client(options);

  // Shared between the two callbacks, which move away with the request, and this coroutine, which
  // reads the result after the send.
  auto reply = std::make_shared<ReplyBody>();
  core::http::Request req;
  req.method = "POST";
  req.url = target.base_url + "/chat/completions";
  req.headers = {{"Authorization", "Bearer " + target.api_key}, {"Content-Type", "application/json"}};
  // The header has its own copy by now; wiping any earlier would spoil the token that is sent.
  core::wipe(target.api_key);
  // With the default handler, dump throws on invalid UTF-8 in the prompt; here the bad bytes are
  // replaced and the call goes on.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  // A zero time-out would mean none at all to the client; it is the shortest one here.
  req.timeout = timeout == 0 ? std::chrono::milliseconds(1)
                             : std::chrono::milliseconds(std::min(timeout, kLongestTimeoutSeconds) * 1000);
  req.max_body = kMaxLlmReplyBytes;
  // on_body relies on this status to choose its limit. While it is still 0, a piece counts as part
  // of an error body.
  req.on_head = [reply](int status) { reply->status = status; };
  req.on_body = [reply](std::string_view piece) -> std::optional<std::string> {
    if (reply->success()) {
      reply->bytes.append(piece);
      return std::nullopt;
    }
    // Cannot wrap, because the error branch never stores more than the limit. With 65536 allowed
    // and 60000 held, room is 5536: a piece of 8000 is cut to that and sets capped, while a piece
    // of exactly 5536 is kept whole and does not.
    const std::size_t room = kErrorBodyLimit - reply->bytes.size();
    if (piece.size() <= room) {
      reply->bytes.append(piece);
      return std::nullopt;
    }
    reply->bytes.append(piece.substr(0, room));
    reply->capped = true;
    return std::string("error body read up to its limit");
  };

  core::Result<core::http::Response> outcome = co_await client.send(std::move(req));
  if (!outcome) co_return core::err("Request failed: " + outcome.error());
  const int status = outcome->status;
  // The status is judged before body_error, because stopping an error body at its limit also ends
  // the transfer early; the other order would hide the server's status and message.
  if (status < 200 || status > 299) {
    // A body that broke off reads as empty; one cut at the limit is kept.
    const std::string text =
        outcome->body_error && !reply->capped ? std::string() : error_body_text(reply->bytes, reply->capped);
    co_return core::err("LLM API error " + core::http::status_text(status) + ": " + text);
  }
  if (outcome->body_error) co_return core::err("Request failed: " + *outcome->body_error);
  // Tested before parsing, since JSON cut at the cap would otherwise be reported as a parse error.
  if (outcome->body_capped) co_return core::err(std::string(kLlmReplyTooLargeText));
  co_return read_llm_reply(reply->bytes, thinking, model);
}

boost::asio::awaitable<core::Result<LlmJsonResult>> call_llm_json(LlmJsonRequest request) {
  LlmSettings settings;
  settings.env = [](std::string_view name) { return core::env_var_trimmed(name); };
  {
    // The lock lives only in this block, so it is released before the network call and a slow
    // reply does not keep others from the key file.
    auto lock = co_await store::file_lock(store::kAiKeysFileName).lock();
    settings.saved = store::load_ai_keys();
  }
  core::Result<LlmJsonResult> result = co_await call_llm_json(std::move(request), std::move(settings));
  co_return result;
}

}  // namespace halvane::ai
