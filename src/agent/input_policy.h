#pragma once
// The operator's RDP input policy: the foreground mouse and keyboard permissions (never
// stored), background mode (stored in rdp_background_policy.enc and applied only once
// the file is written), and the approval of one foreground agent input as a one-use
// grant in the input broker.

#include "agent/state.h"
#include "core/result.h"
#include "rdp/input_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace halvane::agent {

inline constexpr const char* kEnableMcpFirstText = "Enable MCP locally first";
inline constexpr const char* kEnableAndUnlockFirstText = "Enable MCP and unlock the app locally first";
inline constexpr const char* kMouseNotAllowedText =
    "INPUT_MODE_NOT_ALLOWED: enable foreground mouse locally; local cursor will be used";
inline constexpr const char* kInputModeChangedText = "INPUT_MODE_CHANGED: approve the selected provider again";
inline constexpr const char* kBackgroundPreferenceUnavailableText = "Background preference unavailable";

// {foregroundMouseEnabled, foregroundKeyboardEnabled, backgroundEnabled,
// backgroundPersistent: true, persistent: false}.
nlohmann::json rdp_input_policy(const rdp::InputBroker& broker);

// Switching on needs MCP app control on; switching off always works. Either way every
// outstanding grant is voided.
core::Result<void> set_foreground_mouse_enabled(const AgentControlState& control, rdp::InputBroker& broker,
                                                bool enabled);
core::Result<void> set_foreground_keyboard_enabled(const AgentControlState& control, rdp::InputBroker& broker,
                                                   bool enabled);

using EncryptFn = std::function<core::Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;

// Writes {"version":1,"backgroundEnabled":b} sealed by `encrypt` over the policy file,
// then sets the broker's flag; on any failure the flag stays as it was. Blocking.
core::Result<void> write_rdp_background_policy(rdp::InputBroker& broker, bool enabled, const EncryptFn& encrypt);

// The input of a grant as the front end sends it: {"kind":"keys","keys":[...]} or
// {"kind":"mouse","x","y","button","delta"?}. Throws ipc::ValueError.
rdp::GrantInput read_grant_input(const nlohmann::json& v);

struct GrantRequest {
  std::string request_id, session_id, frame_id;
  rdp::GrantInput input;
  bool expected_foreground_keyboard = false;
};

// Checks the pending request ("rdp.keys" or "rdp.mouse" after the input), the mouse
// permission and the keyboard expectation, then stores the grant; answers its ticket.
core::Result<std::string> grant_rdp_input(AgentControlState& control, rdp::InputBroker& broker, GrantRequest request);

}  // namespace halvane::agent
