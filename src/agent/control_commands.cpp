/*
 * Carries out the operator's gate switches and hands the front end's answers back to waiting
 * agents. The pending table is the meeting point: a request is taken out under the write lock by
 * whoever answers it, either the resolve call or the drain on switching off, so it gets one answer
 * at most. Replies pass through a size limit and redaction before the agent sees them.
 */
#include "agent/control_commands.h"

#include "agent/redaction.h"
#include "core/log.h"

#include <utility>
#include <vector>

namespace halvane::agent {

namespace {

// The flags go down before the grants are voided, so a grant issued in between is still caught by
// the revocation.
void revoke_foreground_input(rdp::InputBroker& broker) {
  broker.foreground_keyboard_enabled.store(false);
  broker.foreground_mouse_enabled.store(false);
  rdp::revoke_all_input_grants(broker);
}

}  // namespace

boost::asio::awaitable<void> set_agent_control_enabled(AgentStates s, bool enabled) {
  // Set first, so that new requests are already refused while the older ones are being drained.
  s.control.enabled.exchange(enabled);
  if (!enabled) {
    // The grant lock and the agent RDP table lock are each taken and released before
    // the request table is locked.
    revoke_foreground_input(s.broker);
    co_await revoke_agent_rdp_readiness(s.rdp);
    s.events.emit(kAgentControlRevokedEvent, nullptr);
    auto held = co_await s.control.pending->lock.write();
    // The table is emptied in one step while the lock is held. A late resolve call waits for the
    // lock, finds nothing and reports the request as gone.
    auto drained = std::exchange(s.control.pending->value, {});
    for (auto& [id, request] : drained) {
      s.events.emit(kAgentControlExpiredEvent, id);
      if (request) control::answer_agent_request(*request, {nullptr, kDisabledWhileRunningText});
    }
  }
  log::info(kAgentControlLogTarget, "[mcp] app control {}", enabled ? "enabled" : "disabled");
}

boost::asio::awaitable<void> set_agent_control_locked(AgentStates s, bool locked) {
  s.control.locked.exchange(locked);
  if (locked) {
    // Unlike switching off, locking leaves the foreground permissions set. Unlocking does not
    // bring the voided grants back.
    rdp::revoke_all_input_grants(s.broker);
    co_await revoke_agent_rdp_readiness(s.rdp);
  }
}

control::AgentReply agent_reply_for(const std::string& action, nlohmann::json result) {
  // Measured on the unredacted result, so the limit applies to what the front end sent, not to the
  // shorter text left after redaction.
  if (result.dump().size() > kAgentReplyLimit) return {nullptr, kReplyTooLargeText};
  if (action == "load_all_ai_keys") {
    // Here every value is masked whatever its member name, since the names need not look secret.
    // For example {"x":"abc"} becomes {"x":"[REDACTED]"}.
    if (!result.is_object()) return {nullptr, std::nullopt};
    nlohmann::json masked = nlohmann::json::object();
    for (auto& [k, v] : result.items()) masked[k] = kRedacted;
    return {std::move(masked), std::nullopt};
  }
  return {redact_secrets(std::move(result)), std::nullopt};
}

boost::asio::awaitable<core::Result<void>> resolve_agent_control_request(AgentControlState& control,
                                                                         std::string request_id,
                                                                         std::optional<nlohmann::json> result,
                                                                         std::optional<std::string> error) {
  std::shared_ptr<control::PendingAgentRequest> request;
  {
    auto held = co_await control.pending->lock.write();
    auto it = control.pending->value.find(request_id);
    if (it != control.pending->value.end()) {
      request = std::move(it->second);
      control.pending->value.erase(it);
    }
  }
  if (!request) co_return core::err(kRequestGoneText);
  if (error) {
    control::answer_agent_request(*request, {nullptr, std::move(error)});
  } else {
    control::answer_agent_request(*request, agent_reply_for(request->action, result ? std::move(*result) : nullptr));
  }
  co_return core::Result<void>{};
}

}  // namespace halvane::agent
