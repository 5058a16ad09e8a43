#pragma once
// The assistant's model commands:
//  - `invoke_llm_json` (task): one call_llm_json with the caller's prompt, model, token
//    limit and temperature; answers {"content", "finish_reason", "model"} or fails with
//    the client's message;
//  - `ai_chat_stream` (task): one chat turn through the agent gateway, read from the
//    registered ai::GatewayLink (copied, so the connector's configuration is not held
//    while the turn runs); the answer goes out as "ai-chunk-", "ai-done-" and
//    "ai-error-" events, and the command resolves with null once the turn has ended, or
//    fails with its message;
//  - `ai_chat_abort` (inline): marks the chat aborted and stops its running turns at
//    once; resolves with null without waiting for them.

#include "ipc/dispatcher.h"

#include <string_view>

namespace halvane::ai {

inline constexpr std::string_view kGatewayNotConnectedText =
    "Gateway에 연결되어 있지 않습니다. Settings → Gateway에서 연결해 주세요.";
inline constexpr std::string_view kGatewayConfigMissingText = "Gateway connected but config not available";

void add_model_commands(ipc::CommandTable& table);

}  // namespace halvane::ai
