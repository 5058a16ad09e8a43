/*
 * Handles the end of an operator prompt and the recording of commands in the history. A prompt
 * leaves the pending map either through an answer that takes it or through the hold's cleanup, and
 * the map's lock decides which comes first. Recording resolves the session before it appends an
 * entry.
 */
#include "bridge/state.h"

#include "bridge/history.h"
#include "core/log.h"
#include "core/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace halvane::bridge {

PromptHold::~PromptHold() {
  if (!armed_) return;
  // Cleared at once, before the removal task has waited for the lock, so an answer arriving in
  // between can already see that nobody is waiting.
  prompt_->active = false;
  // Everything is passed as a parameter, since those live in the coroutine's frame; captures would
  // die with this destructor.
  auto forget = [](std::shared_ptr<core::AsyncLocked<PendingPromptMap>> prompts, std::string id,
                   std::shared_ptr<PendingPrompt> prompt) -> asio::awaitable<void> {
    auto held = co_await prompts->lock.lock();
    auto it = prompts->value.find(id);
    // The pointer comparison protects a different prompt stored under the same id.
    if (it != prompts->value.end() && it->second == prompt) prompts->value.erase(it);
  };
  asio::co_spawn(executor_, forget(std::move(prompts_), std::move(request_id_), std::move(prompt_)), asio::detached);
}

// Finding and erasing happen under one lock, so of two answers to the same id one gets the prompt
// and the other null.
asio::awaitable<std::shared_ptr<PendingPrompt>> OpenClawBridgeState::take_pending_prompt(const std::string& request_id) {
  std::shared_ptr<PendingPrompt> prompt;
  auto held = co_await pending_prompts->lock.lock();
  auto it = pending_prompts->value.find(request_id);
  if (it != pending_prompts->value.end()) {
    prompt = std::move(it->second);
    pending_prompts->value.erase(it);
  }
  co_return prompt;
}

asio::awaitable<std::string> OpenClawBridgeState::mask_sudo_passwords(std::string_view text) {
  co_return co_await ssh::mask_known_sudo_passwords(*sudo_broker, text);
}

asio::awaitable<void> OpenClawBridgeState::record_bridge_history(const std::string& session_id,
                                                                 const std::string& command, const std::string& output,
                                                                 const std::optional<std::string>& error,
                                                                 std::uint64_t elapsed_ms) {
  std::optional<OpenClawBridgeSessionMeta> meta;
  {
    auto held = co_await sessions->lock.read();
    auto it = sessions->value.find(session_id);
    // Copied so that the sessions lock is free before the masking and appending below.
    if (it != sessions->value.end()) meta = it->second;
  }
  if (!meta) {
    const std::string shown = co_await log_command_preview(*sudo_broker, command, 80);
    log::warn(kBridgeLogTarget, "[bridge-history] skip record: session={} not found cmd={}",
              core::escape_control_chars(redact_bridge_secrets(session_id)), shown);
    co_return;
  }
  BridgeHistoryEntry entry;
  entry.target = meta->host;
  entry.session_id = session_id;
  entry.instance_name = meta->instance_name;
  entry.connected_host = meta->connected_host;
  entry.command = command;
  entry.stdout_text = output;
  entry.error = error;
  entry.elapsed_ms = elapsed_ms;
  // `seq` is still 0 here; the counter is handed over along with the entry.
  co_await append_bridge_history(*history, *seq_counter, entry);
}

}  // namespace halvane::bridge
