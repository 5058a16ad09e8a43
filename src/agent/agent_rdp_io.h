#pragma once
// Working in an agent's background session: the operator marks it ready at a frame
// (granting the control lease), inputs are queued on the session and answered with a
// receipt, and captures come back as PNG images registered as frames.
//
// Input and capture carry the agent request's id when an agent asked for them (the
// request is checked), none when the local operator acts. Readiness is the operator's
// own step and takes no request.

#include "agent/state.h"
#include "core/result.h"
#include "core/runtime.h"
#include "rdp/input_broker.h"
#include "rdp/session_messages.h"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace halvane::agent {

inline constexpr const char* kUnlockAndEnableBackgroundText = "Unlock and enable background mode locally first";
inline constexpr const char* kManualKeysLocalOnlyText = "MANUAL_KEYS_REQUIRE_LOCAL_OPERATOR";
inline constexpr const char* kAppLockedCode = "APP_LOCKED";
inline constexpr const char* kInputNotQueuedText = "INPUT_NOT_QUEUED: session closed or queue full";
inline constexpr const char* kDeliveryUnknownText =
    "DELIVERY_UNKNOWN: session ended before input receipt; inspect job, do not retry";
inline constexpr const char* kCaptureBusyText = "BACKGROUND_CAPTURE_BUSY";
inline constexpr const char* kCaptureBusyOrClosedText = "BACKGROUND_CAPTURE_BUSY_OR_CLOSED";
inline constexpr const char* kCaptureTimedOutText = "Capture timed out (no input sent)";
inline constexpr const char* kCaptureSessionClosedText = "Session closed";
inline constexpr const char* kScreenshotTooLargeText = "Screenshot exceeds 8 MiB";

inline constexpr std::size_t kScreenshotLimit = 8'388'608;
inline constexpr std::chrono::seconds kCaptureWait{5};

// The `input` argument of rdp_agent_input: {"kind":"mouse","x","y","button","delta"},
// {"kind":"keys","keys"} or {"kind":"manualKeys","keys","capsLock","numLock",
// "scrollLock"}; every field required, no other field. A key is {scanCode, pressed,
// extended} or the array of those three. Throws ipc::ValueError.
rdp::BackgroundInput read_agent_input(const nlohmann::json& v);

struct AgentStatesRef {
  AgentControlState& control;
  rdp::InputBroker& broker;
  AgentRdpState& table;
};

boost::asio::awaitable<core::Result<void>> rdp_agent_ready(AgentStatesRef s, std::string session_id,
                                                           std::string frame_id, bool enabled);

// The session's receipt, or the failure text.
boost::asio::awaitable<core::Result<nlohmann::json>> rdp_agent_input(AgentStatesRef s, std::string session_id,
                                                                     std::string frame_id, rdp::BackgroundInput input,
                                                                     std::optional<std::string> request_id);

boost::asio::awaitable<core::Result<nlohmann::json>> rdp_agent_capture(AgentStatesRef s, core::Runtime& runtime,
                                                                       std::string session_id,
                                                                       std::optional<std::string> request_id);

// The capture result for a frame: RGBA PNG in base64 and the frame's figures.
core::Result<nlohmann::json> encode_agent_capture(const rdp::CapturedFrame& frame, const std::string& session_id,
                                                  const std::string& connection_id);

// 8-bit RGBA PNG of `width` x `height` pixels, rows top down.
core::Result<std::vector<std::uint8_t>> encode_png_rgba(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                                        std::uint32_t height);

}  // namespace halvane::agent
