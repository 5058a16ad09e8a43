#pragma once
// Input for an RDP server as fast-path input events (MS-RDPBCGR 2.2.8.1.2.2): the
// front end's session commands one by one, and an agent's input request as a whole
// checked sequence. The events are plain values; the protocol stack encodes them into
// the PDU. Pure and thread-safe.

#include "core/result.h"
#include "rdp/session_messages.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvane::rdp {

// Keyboard event flags, in fast-path terms (not the slow-path KBD_FLAGS_*).
namespace kbd_flags {
inline constexpr std::uint16_t kRelease = 0x01;
inline constexpr std::uint16_t kExtended = 0x02;
}  // namespace kbd_flags

// Mouse event flags: the TS_POINTER_EVENT pointerFlags (PTR_FLAGS_*).
namespace ptr_flags {
inline constexpr std::uint16_t kWheelNegative = 0x0100;
inline constexpr std::uint16_t kWheel = 0x0200;
inline constexpr std::uint16_t kMove = 0x0800;
inline constexpr std::uint16_t kButton1 = 0x1000;  // left
inline constexpr std::uint16_t kButton2 = 0x2000;  // right
inline constexpr std::uint16_t kButton3 = 0x4000;  // middle
inline constexpr std::uint16_t kDown = 0x8000;
// The wheel rotation: 9-bit two's complement whose sign bit is kWheelNegative.
inline constexpr std::uint16_t kWheelRotationMask = 0x01FF;
}  // namespace ptr_flags

// Synchronize event flags: the lock keys that are on.
namespace sync_flags {
inline constexpr std::uint16_t kScrollLock = 0x01;
inline constexpr std::uint16_t kNumLock = 0x02;
inline constexpr std::uint16_t kCapsLock = 0x04;
}  // namespace sync_flags

struct FastPathEvent {
  enum class Kind { Keyboard, Mouse, Synchronize };
  Kind kind = Kind::Keyboard;
  std::uint16_t flags = 0;
  std::uint8_t key_code = 0;    // Keyboard only
  std::uint16_t x = 0, y = 0;  // Mouse only
  friend bool operator==(const FastPathEvent&, const FastPathEvent&) = default;
};

// Key: key code = the scancode's low 8 bits, kRelease when not pressed, kExtended
// when extended. MouseButton: button 0 left, 1 middle, 2 right, any other no button
// flag; kDown when pressed. MouseMove: kMove. Wheel: kWheel with the delta as rotation
// (kWheelNegative set by a negative delta), a delta outside -256..255 clamped to it.
// Every other command has no input event.
std::optional<FastPathEvent> session_command_events(const RdpSessionCommand& command);

// Error codes of build_fastpath_input; the agent's reply carries them as they are.
inline constexpr char kKeySequenceLimit[] = "KEY_SEQUENCE_LIMIT";
inline constexpr char kInvalidScanCode[] = "INVALID_SCAN_CODE";
inline constexpr char kUnbalancedKeys[] = "UNBALANCED_KEYS";
inline constexpr char kPointOutsideFrame[] = "POINT_OUTSIDE_FRAME";
inline constexpr char kInvalidWheel[] = "INVALID_WHEEL";
inline constexpr char kInvalidMouseAction[] = "INVALID_MOUSE_ACTION";

inline constexpr std::size_t kMinAgentKeys = 2;
inline constexpr std::size_t kMaxAgentKeys = 20;
inline constexpr int kMaxAgentWheelDelta = 1200;
inline constexpr int kWheelStep = 120;

// The events of one agent input against a frame of the given size, or the code of the
// first fault; a fault discards the whole input, so nothing half-done reaches the
// server.
//   Keys: 2..20 keys (kKeySequenceLimit); each scan code 1..127 (kInvalidScanCode);
//     keys held per (scan code, extended) must be pressed before released and all
//     released at the end (kUnbalancedKeys). One keyboard event per key as above.
//   ManualKeys: one synchronize event with the requested lock keys first, then the
//     keys as for Keys.
//   Mouse: x < frame_width and y < frame_height (kPointOutsideFrame); delta within
//     -1200..1200 whatever the button (kInvalidWheel); then a move to (x, y) and for
//     "left" / "right" a press and a release of that button, for "wheel" the delta in
//     steps of at most 120 (none for 0); any other button text kInvalidMouseAction.
core::Result<std::vector<FastPathEvent>> build_fastpath_input(const BackgroundInput& input,
                                                              std::uint16_t frame_width,
                                                              std::uint16_t frame_height);

// True when no pixel has any red, green or blue (alpha is ignored): a capture that is
// probably not yet painted. A trailing partial pixel counts with its colour bytes; an
// empty image is blank.
bool is_possibly_blank(std::span<const std::uint8_t> rgba);

}  // namespace halvane::rdp
