/*
 * Registers the model commands and adapts them to the LLM and gateway clients. Each handler reads
 * its arguments before starting any work, and the two tasks turn a failed core::Result into a
 * thrown CommandError. A streamed turn takes its endpoint and token from the gateway link, while
 * an abort goes through the shared ChatAbortRegistry and is matched by chat id alone.
 */
#include "ai/chat_commands.h"

#include "ai/chat_stream.h"
#include "ai/gateway_chat.h"
#include "ai/gateway_link.h"
#include "ai/llm_client.h"
#include "ai/log_preview.h"
#include "core/legacy_names.h"
#include "core/log.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace halvane::ai {

namespace {

using boost::asio::awaitable;
using ipc::Answer;
using ipc::CommandContext;
using ipc::CommandError;
using nlohmann::json;

// An empty array passes and gives an empty vector; a value of any other JSON type throws
// ValueError naming the type found.
std::vector<ChatMessage> read_messages(const json& v) {
  if (!v.is_array()) throw ipc::ValueError("invalid type: " + ipc::describe_json_value(v) + ", expected a sequence");
  std::vector<ChatMessage> out;
  out.reserve(v.size());
  for (const auto& m : v) out.push_back(read_chat_message(m));
  return out;
}

awaitable<Answer> invoke_llm_json_command(CommandContext& c) {
  LlmJsonRequest request;
  request.prompt = c.args().get<std::string>("prompt");
  request.model = c.args().opt<std::string>("model");
  request.max_tokens = c.args().opt<std::uint32_t>("maxTokens");
  request.temperature = c.args().opt<double>("temperature");
  core::Result<LlmJsonResult> result = co_await call_llm_json(std::move(request));
  if (!result) throw CommandError(result.error());
  nlohmann::ordered_json j;
  j["content"] = result->content;
  j["finish_reason"] = result->finish_reason;
  j["model"] = result->model;
  // The replace handler substitutes U+FFFD for invalid UTF-8 in the model's text; the default
  // strict handler would throw and lose the whole answer.
  co_return Answer::raw(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

awaitable<Answer> ai_chat_stream_command(CommandContext& c) {
  ChatTurn turn;
  turn.chat_id = c.args().get<std::string>("chatId");
  turn.messages = c.args().get_with("messages", read_messages);
  const std::optional<std::string> model = c.args().opt<std::string>("model");
  turn.params = c.args().opt_with("inferenceParams", read_inference_params);
  turn.request_user = c.args().opt<std::string>("requestUser");
  // The default applies only when no model was read; an empty string would be passed on as it
  // stands.
  turn.model = model ? *model : std::string(kDefaultChatModel);
  log::info(legacy::kAiCommandsLog, "[ai_chat_stream] chat_id={} messages={} model={} has_params={}", turn.chat_id,
            turn.messages.size(), turn.model, turn.params.has_value());

  // Without a registered link there is no connector to be connected to.
  if (!c.services().states->has<GatewayLink>()) throw CommandError(std::string(kGatewayNotConnectedText));
  GatewayEndpoint gateway = co_await c.state<GatewayLink>().read_gateway();
  if (!gateway.connected) throw CommandError(std::string(kGatewayNotConnectedText));
  if (!gateway.gateway_url) throw CommandError(std::string(kGatewayConfigMissingText));
  turn.endpoint = gateway_chat_endpoint(*gateway.gateway_url);
  log::info(legacy::kAiCommandsLog, "[ai_chat_stream] using Gateway endpoint: {}", turn.endpoint);
  // A missing token does not stop the turn: it goes on with an empty key, unlike a missing URL.
  turn.api_key = gateway.auth_token.value_or(std::string());

  // Copied because turn is moved into the stream call below, and the log lines after it still need
  // the id.
  const std::string chat_id = turn.chat_id;
  core::Result<void> result = co_await stream_chat_completion(c.events(), std::move(turn));
  if (!result) {
    // Only the log gets the masked text; the caller receives the error unmasked.
    log::error(legacy::kAiCommandsLog, "[ai_chat_stream] chat_id={} error: {}", chat_id, masked_for_log(result.error()));
    throw CommandError(result.error());
  }
  log::info(legacy::kAiCommandsLog, "[ai_chat_stream] chat_id={} completed", chat_id);
  co_return Answer::null();
}

Answer ai_chat_abort_command(CommandContext& c) {
  const auto chat_id = c.args().get<std::string>("chatId");
  log::info(legacy::kAiCommandsLog, "[ai_chat_abort] aborting chat_id={}", chat_id);
  ChatAbortRegistry::instance().abort(chat_id);
  return Answer::null();
}

}  // namespace

// The two coroutines are registered as tasks because they suspend on network work; abort returns a
// plain Answer without suspending, so it runs inline.
void add_model_commands(ipc::CommandTable& table) {
  table.add_task("invoke_llm_json", invoke_llm_json_command);
  table.add_task("ai_chat_stream", ai_chat_stream_command);
  table.add_inline("ai_chat_abort", ai_chat_abort_command);
}

}  // namespace halvane::ai
