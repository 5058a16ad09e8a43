#include "rdp/frame_events.h"

#include "core/base64.h"
#include "core/legacy_names.h"
#include "core/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace halvane::rdp {

namespace {

constexpr auto kLog = legacy::kRdpSessionLog;

std::string prefixed(std::string_view prefix, std::string_view session_id) {
  std::string name;
  name.reserve(prefix.size() + session_id.size());
  name.append(prefix).append(session_id);
  return name;
}

nlohmann::json optional_number(const std::optional<std::uint16_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::string frame_event_name(std::string_view session_id) { return prefixed(kFrameEventPrefix, session_id); }
std::string pointer_event_name(std::string_view session_id) { return prefixed(kPointerEventPrefix, session_id); }
std::string desktop_size_event_name(std::string_view session_id) {
  return prefixed(kDesktopSizeEventPrefix, session_id);
}
std::string error_event_name(std::string_view session_id) { return prefixed(kErrorEventPrefix, session_id); }
std::string disconnected_event_name(std::string_view session_id) {
  return prefixed(kDisconnectedEventPrefix, session_id);
}

bool is_frame_event_name(std::string_view name) { return name.starts_with(kFrameEventPrefix); }

void FrameBacklog::queued(std::string_view event_name) {
  std::lock_guard g(m_);
  auto it = queued_.find(event_name);
  if (it == queued_.end()) it = queued_.emplace(std::string(event_name), 0).first;
  ++it->second;
}

void FrameBacklog::taken(std::string_view event_name) {
  std::lock_guard g(m_);
  auto it = queued_.find(event_name);
  if (it == queued_.end()) return;
  if (--it->second == 0) queued_.erase(it);
}

bool FrameBacklog::waiting(std::string_view event_name) const {
  std::lock_guard g(m_);
  return queued_.find(event_name) != queued_.end();
}

FrameBacklog& frame_backlog() {
  static FrameBacklog backlog;
  return backlog;
}

void emit_graphics_update(core::EventSink& sink, std::string_view event_name, const DesktopImageView& image,
                          std::span<const PendingUpdateRect> rects, std::uint64_t generation, bool full) {
  const std::size_t W = image.width, H = image.height;
  if (W == 0 || H == 0) return;
  // Checked before any copying: a full frame is megabytes of work to throw away.
  if (!core::is_valid_event_name(event_name)) return;
  try {
    auto frames = nlohmann::json::array();
    // One buffer for every rectangle of the event; it keeps its capacity, so a run of
    // rectangles costs one allocation.
    std::vector<std::uint8_t> bytes;
    for (const auto& r : rects) {
      const std::size_t x = std::min(r.left, W - 1);
      const std::size_t y = std::min(r.top, H - 1);
      if (r.right < x || r.bottom < y) continue;
      const std::size_t width = std::min(r.right, W - 1) - x + 1;
      const std::size_t height = std::min(r.bottom, H - 1) - y + 1;
      const std::size_t row_bytes = width * 4;

      const std::size_t needed = row_bytes * height;
      bytes.clear();
      // No more than the image holds: a view shorter than its size claims must not
      // make us reserve the claimed size.
      bytes.reserve(std::min(needed, image.size_bytes));
      for (std::size_t row = y; row < y + height; ++row) {
        const std::size_t start = (row * W + x) * 4;
        // Rows only move further into the image, so the first one past its end ends
        // the copy.
        if (start > image.size_bytes || image.size_bytes - start < row_bytes) break;
        bytes.insert(bytes.end(), image.pixels + start, image.pixels + start + row_bytes);
      }
      if (bytes.size() < needed) {
        log::debug(kLog, "[rdp] dropping incomplete graphics update rect={}x{} bytes={}", width, height,
                   bytes.size());
        continue;
      }
      nlohmann::json element;
      element["x"] = static_cast<std::uint16_t>(x);
      element["y"] = static_cast<std::uint16_t>(y);
      element["width"] = static_cast<std::uint16_t>(width);
      element["height"] = static_cast<std::uint16_t>(height);
      element["data"] = core::base64_encode(bytes);
      frames.push_back(std::move(element));
    }
    if (frames.empty()) return;
    nlohmann::json payload;
    payload["generation"] = generation;
    payload["full"] = full;
    payload["frames"] = std::move(frames);
    sink.emit(event_name, payload);
  } catch (...) {
    // Out of memory for a frame: the next update or full-frame request repaints it.
  }
}

PointerUpdate PointerUpdate::default_pointer() { return PointerUpdate{.kind = kPointerDefault}; }

PointerUpdate PointerUpdate::hidden() { return PointerUpdate{.kind = kPointerHidden}; }

PointerUpdate PointerUpdate::position(std::uint16_t x, std::uint16_t y) {
  return PointerUpdate{.kind = kPointerPosition, .x = x, .y = y};
}

PointerUpdate PointerUpdate::bitmap(std::uint16_t width, std::uint16_t height, std::uint16_t hotspot_x,
                                    std::uint16_t hotspot_y, std::span<const std::uint8_t> rgba) {
  return PointerUpdate{.kind = kPointerBitmap,
                       .width = width,
                       .height = height,
                       .hotspot_x = hotspot_x,
                       .hotspot_y = hotspot_y,
                       .data = core::base64_encode(rgba)};
}

void emit_pointer_update(core::EventSink& sink, std::string_view event_name, const PointerUpdate& pointer) {
  if (!core::is_valid_event_name(event_name)) return;
  try {
    nlohmann::json payload;
    payload["kind"] = pointer.kind;
    payload["x"] = optional_number(pointer.x);
    payload["y"] = optional_number(pointer.y);
    payload["width"] = optional_number(pointer.width);
    payload["height"] = optional_number(pointer.height);
    payload["hotspot_x"] = optional_number(pointer.hotspot_x);
    payload["hotspot_y"] = optional_number(pointer.hotspot_y);
    payload["data"] = pointer.data ? nlohmann::json(*pointer.data) : nlohmann::json(nullptr);
    sink.emit(event_name, payload);
  } catch (...) {
  }
}

void emit_desktop_size(core::EventSink& sink, std::string_view event_name, std::uint16_t width,
                       std::uint16_t height, std::uint64_t generation) {
  if (!core::is_valid_event_name(event_name)) return;
  try {
    nlohmann::json payload;
    payload["width"] = width;
    payload["height"] = height;
    payload["generation"] = generation;
    sink.emit(event_name, payload);
  } catch (...) {
  }
}

}  // namespace halvane::rdp
