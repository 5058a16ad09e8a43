#pragma once
// What an agent does with a native session: capture what the host shows (a PNG with a
// frame id, remembered in the session's capture history), read how input would be
// delivered now, and deliver one operator-approved input (an InputBroker grant) once,
// with a "sent", "unknown" or "blocked" outcome. Input reaches the session through one
// of three providers: the control's own SendKeys, or synthetic events of the local
// keyboard or pointer (XTEST), which need the host in front and holding focus.
//
// Everything here runs on the UI thread unless said otherwise; window handles are X
// window ids of the UI thread's display. Without a window manager "the foreground
// window" is the top-level window that holds the input focus.

#include "control/agent_control.h"
#include "core/result.h"
#include "rdp/input_broker.h"
#include "rdp/native.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace halvane::rdp {

// ---- session helpers ----

struct NativeFrameSignature {
  NativeWindowRect window;
  std::uint32_t desktop_width = 0, desktop_height = 0;
  std::uint64_t event_revision = 0;
};

inline constexpr std::size_t kNativeCaptureHistory = 8;
inline constexpr std::chrono::seconds kNativeFrameMaxAge{120};
inline constexpr std::uint32_t kNativeCaptureMaxSide = 8192;
inline constexpr std::uint64_t kNativeCaptureMaxPixels = 4'000'000;
inline constexpr std::size_t kNativeCaptureMaxPng = 8'388'608;

// "Connected" exactly 1 and the host shown; else the reason.
core::Result<void> check_native_connected(NativeRdpSession& session);
core::Result<NativeFrameSignature> native_frame_signature(const NativeRdpSession& session);
// The host's client width and height.
core::Result<std::pair<std::uint32_t, std::uint32_t>> host_client_size(unsigned long host);
// Any pixel with a non-zero red, green or blue byte.
bool has_visible_pixels(std::span<const std::uint8_t> rgba);

// ---- capture ----

struct NativeCapture {
  std::vector<std::uint8_t> rgba;  // width x height, R G B A, alpha 255
  std::uint32_t width = 0, height = 0;
  std::string capture_method;  // "PrintWindow" (the host's own pixels) or "WM_PRINT_CLIENT_CHILDREN"
  std::string frame_id, connection_generation;
  bool login_ready = false;
};
// Grabs the host's pixels (the control's framebuffer over them when the host shows
// nothing) and records the frame in the session's history.
core::Result<NativeCapture> capture_native_window(const std::string& session_id);
// Any thread (a blocking worker): the image result object.
core::Result<nlohmann::json> encode_native_capture(const NativeCapture& capture);

// ---- focus ----

// {"focusClass", "foregroundHost", "foregroundOwner", "nativeFocus"}; may update the
// remembered focus window.
nlohmann::json native_focus_snapshot(NativeRdpSession& session);
bool is_usable_focus_target(const NativeRdpSession& session, unsigned long window);
void remember_native_focus(NativeRdpSession& session, unsigned long window);

// ---- status ----

core::Result<nlohmann::json> native_input_status(InputBroker& broker, const std::string& session_id);

// ---- delivery ----

core::Result<void> check_capture_frame(const NativeRdpSession& session, const std::string& frame_id);
core::Result<void> check_native_input_ready(NativeRdpSession& session);
// The first step: takes the grant out of the broker, checks it and brings the host in
// front with the control focused.
core::Result<InputGrant> prepare_native_delivery(InputBroker& broker, control::AgentControlState& agent_control,
                                                 const std::string& ticket);
// The second step: checks again and sends. The result object, or the blocked object.
nlohmann::json deliver_native_input(InputBroker& broker, control::AgentControlState& agent_control,
                                    const InputGrant& grant);
nlohmann::json blocked_delivery(const std::string& error);

// ---- providers ----

inline constexpr const char* kProviderSendKeys = "MicrosoftSendKeys";
inline constexpr const char* kProviderForegroundKeyboard = "foregroundKeyboard";
inline constexpr const char* kProviderForegroundMouse = "foregroundMouse";
// Carried by every synthetic event this program makes; nothing compares it.
inline constexpr std::uint32_t kNativeInputTag = 0x48564C4E;

struct SendKeysPlan {
  std::vector<std::int16_t> key_up;     // VARIANT_BOOL: 0 press, -1 release
  std::vector<std::int32_t> key_data;   // repeat 1, scan << 16, extended << 24, alt << 29, release bits 30-31
};
core::Result<SendKeysPlan> plan_send_keys(std::span<const NativeRdpKey> keys);

// One synthetic input event as it is handed to the injector.
struct NativeInputRecord {
  enum class Kind { Key, Move, Button, Wheel } kind = Kind::Key;
  std::uint16_t scan_code = 0;  // Key
  bool release = false;         // Key, Button
  std::int32_t screen_x = 0, screen_y = 0;  // Move, Button, Wheel: where, in root coordinates
  std::int32_t dx = 0, dy = 0;               // the same point over the virtual desktop, 0..65535
  std::uint32_t button = 0;                  // Button: 1 left, 3 right
  std::int32_t mouse_data = 0;               // Wheel: the delta
  std::uint32_t tag = kNativeInputTag;
};
core::Result<std::vector<NativeInputRecord>> plan_foreground_keys(std::span<const NativeRdpKey> keys);

// Sends every record in order and answers how many were accepted (the first refused
// one ends the run). The default sends through XTEST on the UI thread's display;
// tests put in one that refuses part of a sequence. Null restores the default.
using NativeInputInjector = std::function<std::size_t(std::span<const NativeInputRecord>)>;
void set_native_input_injector(NativeInputInjector injector);

// What a provider did: refused (nothing sent), or sent with an ok or a DELIVERY_UNKNOWN
// result.
struct ProviderOutcome {
  bool sent = false;
  core::Result<void> result;
};
// The SendKeys HRESULT, or why the method could not be reached.
core::Result<std::uint32_t> send_keys_via_control(platform::Dispatch& control, std::span<const NativeRdpKey> keys);
// The "sendKeysHRESULT" text and whether the result counts as delivered.
std::pair<std::string, core::Result<void>> check_send_keys_result(std::uint32_t hresult);
ProviderOutcome send_foreground_keys(unsigned long host, std::span<const NativeRdpKey> keys);
ProviderOutcome send_foreground_mouse(unsigned long host, unsigned long owner, std::int32_t x, std::int32_t y,
                                      const std::string& button, std::int32_t delta);
core::Result<std::pair<std::int32_t, std::int32_t>> normalize_virtual_desktop_point(std::int64_t x, std::int64_t y,
                                                                                    std::int64_t left,
                                                                                    std::int64_t top,
                                                                                    std::int64_t width,
                                                                                    std::int64_t height);

}  // namespace halvane::rdp
