#include "rdp/fastpath_input.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvane::rdp {

namespace {

using Kind = FastPathEvent::Kind;

FastPathEvent key_event(std::uint16_t scancode, bool pressed, bool extended) {
  std::uint16_t flags = 0;
  if (!pressed) flags |= kbd_flags::kRelease;
  if (extended) flags |= kbd_flags::kExtended;
  // Fast-path carries an 8-bit key code; the extended bit says what the 0xE0 prefix
  // (0x1xx in our scancodes) said.
  return {.kind = Kind::Keyboard, .flags = flags, .key_code = static_cast<std::uint8_t>(scancode & 0xFF)};
}

FastPathEvent mouse_event(std::uint16_t flags, std::uint16_t x, std::uint16_t y) {
  return {.kind = Kind::Mouse, .flags = flags, .x = x, .y = y};
}

FastPathEvent button_event(std::uint8_t button, bool pressed, std::uint16_t x, std::uint16_t y) {
  std::uint16_t flags = 0;
  switch (button) {
    case 0: flags = ptr_flags::kButton1; break;
    case 1: flags = ptr_flags::kButton3; break;
    case 2: flags = ptr_flags::kButton2; break;
    default: break;  // no pointer flag for other buttons; the event still goes out
  }
  if (pressed) flags |= ptr_flags::kDown;
  return mouse_event(flags, x, y);
}

FastPathEvent wheel_event(int delta, std::uint16_t x, std::uint16_t y) {
  // The rotation field is 9 bits of two's complement, so -256..255 is all it can say.
  // A larger delta is clamped rather than wrapped: wrapping would turn a fast scroll
  // into one the other way.
  delta = std::clamp(delta, -256, 255);
  std::uint16_t flags = ptr_flags::kWheel;
  if (delta < 0) flags |= ptr_flags::kWheelNegative;
  flags |= static_cast<std::uint16_t>(delta) & ptr_flags::kWheelRotationMask;
  return mouse_event(flags, x, y);
}

core::Result<void> append_keys(const std::vector<NativeRdpKey>& keys, std::vector<FastPathEvent>& out) {
  if (keys.size() < kMinAgentKeys || keys.size() > kMaxAgentKeys) return core::err(kKeySequenceLimit);
  std::vector<std::pair<std::uint16_t, bool>> held;
  for (const auto& k : keys) {
    if (k.scan_code < 1 || k.scan_code > 127) return core::err(kInvalidScanCode);
    const std::pair id{k.scan_code, k.extended};
    auto at = std::find(held.begin(), held.end(), id);
    if (k.pressed) {
      if (at != held.end()) return core::err(kUnbalancedKeys);
      held.push_back(id);
    } else {
      if (at == held.end()) return core::err(kUnbalancedKeys);
      held.erase(at);
    }
    out.push_back(key_event(k.scan_code, k.pressed, k.extended));
  }
  // A key left down would stay down on the server after the agent has gone.
  if (!held.empty()) return core::err(kUnbalancedKeys);
  return {};
}

core::Result<std::vector<FastPathEvent>> events_of(const background_input::Keys& in, std::uint16_t,
                                                    std::uint16_t) {
  std::vector<FastPathEvent> out;
  if (auto r = append_keys(in.keys, out); !r) return core::err(r.error());
  return out;
}

core::Result<std::vector<FastPathEvent>> events_of(const background_input::ManualKeys& in, std::uint16_t,
                                                    std::uint16_t) {
  std::uint16_t locks = 0;
  if (in.scroll_lock) locks |= sync_flags::kScrollLock;
  if (in.num_lock) locks |= sync_flags::kNumLock;
  if (in.caps_lock) locks |= sync_flags::kCapsLock;
  std::vector<FastPathEvent> out{{.kind = Kind::Synchronize, .flags = locks}};
  if (auto r = append_keys(in.keys, out); !r) return core::err(r.error());
  return out;
}

core::Result<std::vector<FastPathEvent>> events_of(const background_input::Mouse& in, std::uint16_t width,
                                                    std::uint16_t height) {
  if (in.x >= width || in.y >= height) return core::err(kPointOutsideFrame);
  if (in.delta < -kMaxAgentWheelDelta || in.delta > kMaxAgentWheelDelta) return core::err(kInvalidWheel);
  std::vector<FastPathEvent> out{mouse_event(ptr_flags::kMove, in.x, in.y)};
  const std::string_view button = in.button;
  if (button == "left" || button == "right") {
    const std::uint8_t b = button == "left" ? 0 : 2;
    out.push_back(button_event(b, true, in.x, in.y));
    out.push_back(button_event(b, false, in.x, in.y));
  } else if (button == "wheel") {
    for (int rest = in.delta; rest != 0;) {
      const int step = std::clamp(rest, -kWheelStep, kWheelStep);
      out.push_back(wheel_event(step, in.x, in.y));
      rest -= step;
    }
  } else {
    return core::err(kInvalidMouseAction);
  }
  return out;
}

}  // namespace

std::optional<FastPathEvent> session_command_events(const RdpSessionCommand& command) {
  return std::visit(
      [](const auto& c) -> std::optional<FastPathEvent> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, command::Key>) {
          return key_event(c.scancode, c.pressed, c.extended);
        } else if constexpr (std::is_same_v<T, command::MouseButton>) {
          return button_event(c.button, c.pressed, c.x, c.y);
        } else if constexpr (std::is_same_v<T, command::MouseMove>) {
          return mouse_event(ptr_flags::kMove, c.x, c.y);
        } else if constexpr (std::is_same_v<T, command::Wheel>) {
          return wheel_event(c.delta, c.x, c.y);
        } else {
          return std::nullopt;
        }
      },
      command);
}

core::Result<std::vector<FastPathEvent>> build_fastpath_input(const BackgroundInput& input,
                                                              std::uint16_t frame_width,
                                                              std::uint16_t frame_height) {
  return std::visit([&](const auto& in) { return events_of(in, frame_width, frame_height); }, input);
}

bool is_possibly_blank(std::span<const std::uint8_t> rgba) {
  // Eight bytes are two whole pixels; the mask keeps their colour bytes whatever the
  // machine's byte order, since it is laid out in memory like the pixels.
  static constexpr std::uint8_t kColourBytes[8] = {0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00};
  std::uint64_t mask;
  std::memcpy(&mask, kColourBytes, sizeof mask);

  const std::uint8_t* p = rgba.data();
  std::size_t left = rgba.size();
  // Blocks keep the inner loop free of branches (so it vectorises) while a painted
  // desktop is still told apart within its first few KiB.
  constexpr std::size_t kBlockWords = 512;
  while (left >= 8) {
    const std::size_t words = std::min(left / 8, kBlockWords);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < words; ++i) {
      std::uint64_t w;
      std::memcpy(&w, p + i * 8, sizeof w);
      seen |= w;
    }
    if ((seen & mask) != 0) return false;
    p += words * 8;
    left -= words * 8;
  }
  for (std::size_t i = 0; i < left; ++i)
    if (i % 4 != 3 && p[i] != 0) return false;
  return true;
}

}  // namespace halvane::rdp
