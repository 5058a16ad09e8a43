/*
 * Turns a chat turn from the front end into an HTTP request to an OpenAI-style chat completions
 * endpoint and runs it. The JSON readers check messages and inference parameters; the model name
 * then decides between a plain model, which gets a system message, and an OpenClaw one, which does
 * not. A name that also carries an agent id is sent unstreamed with extra headers. The sending
 * coroutine registers the turn for abort, builds the request, attaches a reply reader and lets
 * that reader produce the result.
 */
#include "ai/gateway_chat.h"

#include "ai/chat_stream.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "core/white_space.h"
#include "ipc/args.h"
#include "platform/known_folders.h"

#include <fmt/format.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>

namespace halvane::ai {

namespace {

using nlohmann::json;

// An absent member and an explicit null both give nullopt. A value that cannot be read is still an
// error, rethrown with the member's name added, since the inner message does not know it.
template <class T>
std::optional<T> optional_member(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  try {
    return ipc::ArgTraits<T>::read(*it);
  } catch (const ipc::ValueError& e) {
    throw ipc::ValueError(std::string(e.what()) + " for field `" + key + "`");
  }
}

template <class T>
std::optional<T> optional_element(const json& v) {
  if (v.is_null()) return std::nullopt;
  return ipc::ArgTraits<T>::read(v);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never scanned again. `from`
  // must not be empty: an empty string matches everywhere and the loop would not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A number as the settings log has always written it: the shortest form that reads
// back the same, with ".0" on a whole number.
std::string number_text(double v) {
  std::string s = fmt::format("{}", v);
  // The "n" catches "nan" and "inf", and the "e" exponents such as 1e+20, none of which may get
  // ".0" added. So 1 becomes "1.0" and 0.7 stays as it is.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

template <class T, class F>
std::string shown(const std::optional<T>& v, F text) {
  return v ? "Some(" + text(*v) + ")" : std::string("None");
}

// As a JSON string literal, with inner quotes and control characters escaped. The replace handler
// puts U+FFFD for invalid UTF-8, where the default one would throw.
std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string today_local() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// "qwen3.5" counts anywhere in the name, "qwen35-" only at its start, both in any letter case.
// OpenClaw names are left out even when they contain one, as "openclaw:qwen3.5" does.
bool wants_thinking_kwargs(std::string_view model) {
  const std::string lower = core::unicode_lower(model);
  return (lower.find("qwen3.5") != std::string::npos || lower.starts_with("qwen35-")) && !is_openclaw_model(model);
}

}  // namespace

// Accepts an object with both fields or the array [role, content]. The role must read as a string,
// while the content is kept as whatever JSON it is and later sent on unchanged. Other members of
// an object are ignored.
ChatMessage read_chat_message(const json& v) {
  ChatMessage m;
  if (v.is_object()) {
    auto role = v.find("role");
    if (role == v.end()) throw ipc::ValueError("missing field `role`");
    auto content = v.find("content");
    if (content == v.end()) throw ipc::ValueError("missing field `content`");
    m.role = ipc::ArgTraits<std::string>::read(*role);
    m.content = *content;
    return m;
  }
  if (v.is_array()) {
    if (v.size() != 2)
      throw ipc::ValueError(fmt::format("invalid length {}, expected struct ChatMessage with 2 elements", v.size()));
    m.role = ipc::ArgTraits<std::string>::read(v[0]);
    m.content = v[1];
    return m;
  }
  throw ipc::ValueError("invalid type: " + ipc::describe_json_value(v) + ", expected struct ChatMessage");
}

InferenceParams read_inference_params(const json& v) {
  InferenceParams p;
  if (v.is_object()) {
    p.temperature = optional_member<double>(v, "temperature");
    p.top_k = optional_member<std::uint32_t>(v, "top_k");
    p.top_p = optional_member<double>(v, "top_p");
    p.max_tokens = optional_member<std::uint32_t>(v, "max_tokens");
    p.tool_choice = optional_member<std::string>(v, "tool_choice");
    return p;
  }
  // The positional form needs all five places in this order, with null for a parameter not set;
  // the object form may simply leave members out.
  if (v.is_array()) {
    if (v.size() != 5)
      throw ipc::ValueError(
          fmt::format("invalid length {}, expected struct InferenceParams with 5 elements", v.size()));
    p.temperature = optional_element<double>(v[0]);
    p.top_k = optional_element<std::uint32_t>(v[1]);
    p.top_p = optional_element<double>(v[2]);
    p.max_tokens = optional_element<std::uint32_t>(v[3]);
    p.tool_choice = optional_element<std::string>(v[4]);
    return p;
  }
  throw ipc::ValueError("invalid type: " + ipc::describe_json_value(v) + ", expected struct InferenceParams");
}

// The bare names match in any ASCII letter case, the prefixes only in lower case. This is wider
// than having an agent id: "openclaw" and "main" pass here, yet gateway_agent_id gives nothing for
// them, so such turns are streamed without a system message.
bool is_openclaw_model(std::string_view model) {
  return core::ascii_iequals(model, "openclaw") || core::ascii_iequals(model, "main") ||
         model.starts_with("openclaw:") || model.starts_with("openclaw/") || model.starts_with("agent:");
}

std::optional<std::string> gateway_agent_id(std::string_view model) {
  for (std::string_view prefix : {"openclaw:", "openclaw/", "agent:"}) {
    if (!model.starts_with(prefix)) continue;
    // A prefix followed only by white space names no agent. "agent: foo" gives "foo".
    const std::string_view rest = core::trim_white_space(model.substr(prefix.size()));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

std::string gateway_chat_endpoint(std::string_view gateway_url) {
  std::string url(gateway_url);
  replace_all(url, "wss://", "https://");
  replace_all(url, "ws://", "http://");
  return without_trailing_slashes(std::move(url)) + "/v1";
}

std::optional<std::filesystem::path> chat_system_prompt_path() {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  return *profile / legacy::kDataFolderName / "settings" / "system_prompt.txt";
}

// The file is read on each call, so an edit takes effect from the next turn that needs it. No
// profile folder, an unreadable file, invalid UTF-8 or nothing but white space all fall back to
// the built-in prompt.
std::string chat_system_prompt() {
  const auto path = chat_system_prompt_path();
  if (!path) return std::string(kBuiltinChatSystemPrompt);
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::string(kBuiltinChatSystemPrompt);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !core::is_valid_utf8(text)) return std::string(kBuiltinChatSystemPrompt);
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::string(kBuiltinChatSystemPrompt);
  log::info(legacy::kAiChatLog, "[ai] loaded external system prompt from {} ({} chars)", path->string(),
            trimmed.size());
  return std::string(trimmed);
}

std::string chat_system_message(std::string_view prompt) {
  return std::string(prompt) + "\n\nTODAY: " + today_local();
}

core::http::Request build_gateway_chat_request(const ChatTurn& turn, std::string_view system_text) {
  const std::optional<std::string> agent = gateway_agent_id(turn.model);
  // The three prefixes are brought to one form: "agent:foo" is requested as "openclaw/foo".
  // Without an agent id the name goes out as given.
  const std::string request_model = agent ? "openclaw/" + *agent : turn.model;

  json messages = json::array();
  if (!is_openclaw_model(turn.model)) messages.push_back({{"role", "system"}, {"content", system_text}});
  for (const auto& m : turn.messages) messages.push_back({{"role", m.role}, {"content", m.content}});

  json body = json::object();
  body["model"] = request_model;
  body["messages"] = std::move(messages);
  body["stream"] = !agent;
  // Set before the parameters are applied, so that max_tokens overwrites it below. An agent turn
  // carries a limit only when the caller gave one.
  if (!agent) body["max_completion_tokens"] = kDefaultMaxCompletionTokens;
  if (turn.request_user && !core::trim_white_space(*turn.request_user).empty()) body["user"] = *turn.request_user;
  if (wants_thinking_kwargs(turn.model)) {
    body["chat_template_kwargs"] = {{"enable_thinking", true}};
    log::info(legacy::kAiChatLog, "[ai_stream] chat_id={} applying qwen3.5 thinking chat_template_kwargs",
              turn.chat_id);
  }
  if (turn.params) {
    const InferenceParams& p = *turn.params;
    if (p.temperature) body["temperature"] = *p.temperature;
    if (p.top_k) body["top_k"] = *p.top_k;
    if (p.top_p) body["top_p"] = *p.top_p;
    if (p.max_tokens) body["max_completion_tokens"] = *p.max_tokens;
    if (p.tool_choice) {
      body["tool_choice"] = *p.tool_choice;
      log::info(legacy::kAiChatLog, "[ai_stream] chat_id={} tool_choice={}", turn.chat_id, *p.tool_choice);
    }
    auto whole = [](std::uint32_t n) { return std::to_string(n); };
    log::info(legacy::kAiChatLog, "[ai_stream] chat_id={} inference_params: temp={} top_k={} top_p={} max_tokens={} tool_choice={}",
              turn.chat_id, shown(p.temperature, number_text), shown(p.top_k, whole), shown(p.top_p, number_text),
              shown(p.max_tokens, whole), shown(p.tool_choice, quoted));
  }

  core::http::Request req;
  req.method = "POST";
  req.url = without_trailing_slashes(turn.endpoint) + "/chat/completions";
  req.headers = {{"Authorization", "Bearer " + turn.api_key}, {"Content-Type", "application/json"}};
  if (agent) {
    req.headers.push_back({"x-openclaw-agent-id", *agent});
    // Built from the agent and the chat id, so the key stays the same across the turns of one chat
    // and differs between chats.
    req.headers.push_back({"x-openclaw-session-key", "agent:" + *agent + ":vyr-app:" + turn.chat_id});
  }
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  req.timeout = agent ? kAgentTurnTimeout : kStreamedTurnTimeout;
  return req;
}

// `turn` is taken by value and lives in the coroutine's frame across the wait for the reply. `app`
// is only referenced and must outlive the coroutine.
boost::asio::awaitable<core::Result<void>> stream_chat_completion(core::EventSink& app, ChatTurn turn) {
  // Registered before anything is sent: an abort from here on ends this turn, and one
  // left from an earlier turn of the chat is cleared.
  ChatAbortRegistry::Turn running = ChatAbortRegistry::instance().begin_turn(turn.chat_id);
  const std::optional<std::string> agent = gateway_agent_id(turn.model);
  const std::string system_text = is_openclaw_model(turn.model) ? std::string() : chat_system_message(chat_system_prompt());
  core::http::Request request = build_gateway_chat_request(turn, system_text);
  // The system message is counted when it is sent: three chat messages are logged as msgs=4 for a
  // plain model and as 3 for an OpenClaw one.
  const std::size_t sent_messages = turn.messages.size() + (is_openclaw_model(turn.model) ? 0 : 1);
  log::info(legacy::kAiChatLog,
            "[ai_stream] chat_id={} sending request, msgs={}, model={} request_model={} openclaw_agent={}",
            turn.chat_id, sent_messages, turn.model, agent ? "openclaw/" + *agent : turn.model,
            shown(agent, quoted));

  ChatReplyReader reader(app, turn.chat_id, agent, running.stop_token());
  // The reader and the stop token must be put on the request before it is moved into send. Reader
  // and request share the token of this turn, so one abort reaches both.
  reader.attach(request);
  request.cancel = running.stop_token();
  core::http::HttpClient client;
  core::Result<core::http::Response> outcome = co_await client.send(std::move(request));
  // A failed send is passed on as well: the reader sees every outcome and decides what the caller
  // gets.
  co_return reader.finish(std::move(outcome));
}

}  // namespace halvane::ai
