#include "rdp/frame_events.h"

#include "core/base64.h"
#include "core/legacy_names.h"
#include "core/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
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

nlohmann::ordered_json optional_number(const std::optional<std::uint16_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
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
  auto it = queued_.find(event_name);
  return it != queued_.end() && it->second >= kFramesInFlight;
}

FrameBacklog& frame_backlog() {
  static FrameBacklog backlog;
  return backlog;
}

namespace {

// Event texts of earlier frames, kept for the next ones: a full frame is megabytes, and
// a text whose pages are already mapped and of the right size is written without the
// page faults and zero-filling of a fresh one. A few suffice: a session holds back its
// next frame while one waits for the window.
class TextPool {
 public:
  std::unique_ptr<std::string> take() {
    std::lock_guard g(m_);
    if (free_.empty()) return std::make_unique<std::string>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void give(std::string* s) noexcept {
    std::unique_ptr<std::string> owned(s);
    try {
      std::lock_guard g(m_);
      if (free_.size() < kKept && owned->capacity() <= kLargestKept) free_.push_back(std::move(owned));
    } catch (...) {
    }
  }

 private:
  static constexpr std::size_t kKept = 4;
  static constexpr std::size_t kLargestKept = 64u << 20;
  std::mutex m_;
  std::vector<std::unique_ptr<std::string>> free_;
};

TextPool& text_pool() {
  // Never destroyed: texts may come back from a window after static destruction began.
  static auto* pool = new TextPool;
  return *pool;
}

core::EventText pooled_text(std::unique_ptr<std::string> s) {
  return core::EventText(s.release(), [](const std::string* t) { text_pool().give(const_cast<std::string*>(t)); });
}

struct FrameRect {
  std::size_t x, y, width, height;
};

char* put(char* o, std::string_view s) {
  std::memcpy(o, s.data(), s.size());
  return o + s.size();
}

char* put_number(char* o, std::uint64_t v) { return std::to_chars(o, o + 20, v).ptr; }

// The rectangle's rows as one base64 stream. Rows whose length is not a multiple of 3
// leave up to 2 bytes over, which are joined with the start of the next row.
char* put_rect_base64(char* o, const DesktopImageView& image, const FrameRect& r) {
  const std::size_t row_bytes = r.width * 4;
  if (r.x == 0 && r.width == image.width)  // whole rows: the rectangle is one run of bytes
    return core::base64_encode_into({image.pixels + r.y * row_bytes, row_bytes * r.height}, o);
  std::uint8_t carry[3];
  std::size_t carried = 0;
  for (std::size_t row = r.y; row < r.y + r.height; ++row) {
    const std::uint8_t* p = image.pixels + (row * image.width + r.x) * 4;
    std::size_t n = row_bytes;
    if (carried) {
      const std::size_t fill = std::min<std::size_t>(3 - carried, n);
      std::memcpy(carry + carried, p, fill);
      carried += fill;
      p += fill;
      n -= fill;
      if (carried < 3) continue;
      o = core::base64_encode_into({carry, 3}, o);
      carried = 0;
    }
    const std::size_t whole = n / 3 * 3;
    o = core::base64_encode_into({p, whole}, o);
    carried = n - whole;
    std::memcpy(carry, p + whole, carried);
  }
  return carried ? core::base64_encode_into({carry, carried}, o) : o;
}

}  // namespace

void emit_graphics_update(core::EventSink& sink, std::string_view event_name, const DesktopImageView& image,
                          std::span<const PendingUpdateRect> rects, std::uint64_t generation, bool full) {
  const std::size_t W = image.width, H = image.height;
  if (W == 0 || H == 0) return;
  // Checked before any work: a full frame is megabytes of work to throw away.
  if (!core::is_valid_event_name(event_name)) return;
  try {
    // The rectangles that survive clipping and lie whole within the bytes the view holds.
    std::vector<FrameRect> kept;
    kept.reserve(rects.size());
    for (const auto& r : rects) {
      const std::size_t x = std::min(r.left, W - 1);
      const std::size_t y = std::min(r.top, H - 1);
      if (r.right < x || r.bottom < y) continue;
      const std::size_t width = std::min(r.right, W - 1) - x + 1;
      const std::size_t height = std::min(r.bottom, H - 1) - y + 1;
      // Rows only move further into the image, so the last one decides.
      const std::size_t last_start = ((y + height - 1) * W + x) * 4;
      if (last_start > image.size_bytes || image.size_bytes - last_start < width * 4) {
        log::debug(kLog, "[rdp] dropping incomplete graphics update rect={}x{} image bytes={}", width, height,
                   image.size_bytes);
        continue;
      }
      kept.push_back({x, y, width, height});
    }
    if (kept.empty()) return;

    // The payload written as text in its documented key order, sized beforehand:
    //   {"generation":G,"full":B,"frames":[{"x":X,"y":Y,"width":W,"height":H,"data":"..."},...]}
    // Base64 needs no escaping inside a JSON string.
    static constexpr std::string_view kHead = "{\"generation\":", kFull = ",\"full\":", kFrames = ",\"frames\":[",
                                      kX = "{\"x\":", kY = ",\"y\":", kWidth = ",\"width\":",
                                      kHeight = ",\"height\":", kData = ",\"data\":\"", kEnd = "\"}";
    std::size_t size = kHead.size() + 20 + kFull.size() + 5 + kFrames.size() + 2;
    for (const auto& r : kept)
      size += 1 + kX.size() + kY.size() + kWidth.size() + kHeight.size() + 4 * 5 + kData.size() +
              core::base64_encoded_size(r.width * r.height * 4) + kEnd.size();
    auto text = text_pool().take();
    if (text->size() != size) text->resize(size);
    char* o = text->data();
    o = put(o, kHead);
    o = put_number(o, generation);
    o = put(o, kFull);
    o = put(o, full ? "true" : "false");
    o = put(o, kFrames);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const auto& r = kept[i];
      if (i) *o++ = ',';
      o = put(o, kX);
      o = put_number(o, r.x);
      o = put(o, kY);
      o = put_number(o, r.y);
      o = put(o, kWidth);
      o = put_number(o, r.width);
      o = put(o, kHeight);
      o = put_number(o, r.height);
      o = put(o, kData);
      o = put_rect_base64(o, image, r);
      o = put(o, kEnd);
    }
    o = put(o, "]}");
    text->resize(static_cast<std::size_t>(o - text->data()));
    sink.emit_text(event_name, pooled_text(std::move(text)));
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
    nlohmann::ordered_json payload;
    payload["kind"] = pointer.kind;
    payload["x"] = optional_number(pointer.x);
    payload["y"] = optional_number(pointer.y);
    payload["width"] = optional_number(pointer.width);
    payload["height"] = optional_number(pointer.height);
    payload["hotspot_x"] = optional_number(pointer.hotspot_x);
    payload["hotspot_y"] = optional_number(pointer.hotspot_y);
    payload["data"] = pointer.data ? nlohmann::ordered_json(*pointer.data) : nlohmann::ordered_json(nullptr);
    sink.emit(event_name, payload);
  } catch (...) {
  }
}

void emit_desktop_size(core::EventSink& sink, std::string_view event_name, std::uint16_t width,
                       std::uint16_t height, std::uint64_t generation) {
  if (!core::is_valid_event_name(event_name)) return;
  try {
    nlohmann::ordered_json payload;
    payload["width"] = width;
    payload["height"] = height;
    payload["generation"] = generation;
    sink.emit(event_name, payload);
  } catch (...) {
  }
}

}  // namespace halvane::rdp
