#pragma once
// One chat turn sent to the agent gateway's OpenAI-compatible chat-completions
// endpoint: the request (URL, headers, body, time-out), the choice between a gateway
// agent and a plain model, the system prompt, and the send, whose answer goes to the
// front end as events through ChatReplyReader (chat_stream.h).
//
// A turn with an agent id ("openclaw:<agent>", "openclaw/<agent>", "agent:<agent>") is
// addressed to that agent and not streamed (900 s); any other is a streamed completion
// (180 s). The time-outs bound the whole exchange, the reading of the body included.
// `ai_chat_abort` ends either kind at once.
//
// Logs under legacy::kAiChatLog ("[ai_stream]", "[ai]"). The gateway token is never
// logged.

#include "core/events.h"
#include "core/http/http_client.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::ai {

inline constexpr std::string_view kDefaultChatModel = "openclaw:main";
inline constexpr std::uint32_t kDefaultMaxCompletionTokens = 16384;
inline constexpr std::chrono::seconds kStreamedTurnTimeout{180};
inline constexpr std::chrono::seconds kAgentTurnTimeout{900};

// The built-in system prompt: Korean, 161 lines.
extern const std::string_view kBuiltinChatSystemPrompt;

// One message as the front end sends it; `content` (a string or an array of content
// parts) is forwarded unchanged.
struct ChatMessage {
  std::string role;
  nlohmann::json content;
};

// Optional sampling settings; absent fields are not sent.
struct InferenceParams {
  std::optional<double> temperature;
  std::optional<std::uint32_t> top_k;
  std::optional<double> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> tool_choice;
};

// Readers of the command arguments: an object with these keys (others ignored) or an
// array in key order (two values for a message, five for the parameters). They throw
// ipc::ValueError with the reader's message.
ChatMessage read_chat_message(const nlohmann::json& v);
InferenceParams read_inference_params(const nlohmann::json& v);

// "openclaw" or "main" in any ASCII case, or a name beginning "openclaw:", "openclaw/"
// or "agent:" (case as written): a model the gateway itself resolves.
bool is_openclaw_model(std::string_view model);
// The trimmed rest after "openclaw:", "openclaw/" or "agent:" when it is not empty.
std::optional<std::string> gateway_agent_id(std::string_view model);
// The HTTP(S) base of the gateway's WebSocket URL: "wss://" becomes "https://",
// "ws://" becomes "http://", trailing "/" go, "/v1" follows.
std::string gateway_chat_endpoint(std::string_view gateway_url);

// The gateway chat's system prompt file in the profile folder: .tidewell/settings/system_prompt.txt.
std::optional<std::filesystem::path> chat_system_prompt_path();
// The file's text trimmed, read anew on every call; kBuiltinChatSystemPrompt when
// there is no profile folder, no file, a file that is not UTF-8 or only white space.
// Blocking (one small file).
std::string chat_system_prompt();

struct ChatTurn {
  std::string chat_id;
  std::string endpoint;  // gateway_chat_endpoint's form
  std::string api_key;   // the gateway token
  std::vector<ChatMessage> messages;
  std::string model;
  std::optional<InferenceParams> params;
  std::optional<std::string> request_user;
};

// The request of one turn; `system_text` is the system message's content, used only for
// a model that is not the gateway's own.
core::http::Request build_gateway_chat_request(const ChatTurn& turn, std::string_view system_text);

// The system message's content: the prompt, "\n\nTODAY: " and today's local date.
std::string chat_system_message(std::string_view prompt);

// Sends the turn and reads its answer into events on `app`. Success when the turn
// ended normally, by the operator's abort, or after a broken stream that had already
// delivered text; otherwise the failure message. `app` must outlive the call.
boost::asio::awaitable<core::Result<void>> stream_chat_completion(core::EventSink& app, ChatTurn turn);

}  // namespace halvane::ai
