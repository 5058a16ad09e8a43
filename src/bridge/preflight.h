#pragma once
// The bridge's execution path for the diagnostics: one command on a session by its id,
// bounded by the caller's limit (raised to two minutes for a sudo command while no
// password the operator typed is known for the login, so a prompt can be answered),
// through the execution core or, with standard input, a short plain-exec ladder, and
// recorded in the bridge history.
//
// `BridgePreflight` is the diagnostics' view of the bridge (diag/bridge_port.h). Its
// derived state shares every table with the live one: the prompts (so a probe's sudo
// prompt can be answered), the history and its counter (so sequence numbers never
// clash), the sessions and connection caches, and the sudo broker (so a derived state
// can never reset the wrong-password breaker).

#include "bridge/server.h"
#include "bridge/state.h"
#include "diag/bridge_port.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace halvane::bridge {

inline constexpr std::uint64_t kSudoPreflightMinMs = 120'000;

// The core's limit in seconds for an effective limit in milliseconds: rounded up,
// raised to 5 and capped at 180.
std::uint64_t preflight_core_limit_secs(std::uint64_t effective_ms);

asio::awaitable<core::Result<std::string>> preflight_exec(const BridgeContext& context, const std::string& session_id,
                                                          const std::string& command,
                                                          const std::optional<std::string>& stdin_text,
                                                          std::uint64_t limit_ms);

// A state for one session's probes: every member shared with `live`.
std::shared_ptr<OpenClawBridgeState> derive_preflight_bridge_state(const OpenClawBridgeState& live);

class BridgePreflight final : public diag::PreflightBridge {
 public:
  explicit BridgePreflight(std::shared_ptr<OpenClawBridgeState> state) : state_(std::move(state)) {}

  asio::awaitable<core::Result<diag::PreflightOutput>> preflight_exec(ssh::AppHandle app, remote::SshState& ssh_state,
                                                                     const std::string& session_id,
                                                                     const std::string& command,
                                                                     const std::optional<std::string>& stdin_text,
                                                                     std::uint64_t limit_ms) override;
  std::shared_ptr<diag::PreflightBridge> derive_preflight_bridge_state() const override;
  asio::awaitable<std::optional<std::pair<std::string, std::uint16_t>>> session_host_port(
      const std::string& session_id) override;
  asio::awaitable<std::uint8_t> exec_capability(const std::string& server_key) override;
  ssh::SudoBroker& sudo_broker() override { return *state_->sudo_broker; }
  diag::EvidenceStoreMap& evidence_stores() override { return *state_->evidence_stores; }

  const std::shared_ptr<OpenClawBridgeState>& state() const { return state_; }

 private:
  std::shared_ptr<OpenClawBridgeState> state_;
};

}  // namespace halvane::bridge
