#pragma once
// The events that carry one RDP session's picture to the windows:
//   "rdp-frame-<session id>"         pixels of changed rectangles of the desktop image;
//   "rdp-pointer-<session id>"       the remote pointer's shape or position;
//   "rdp-desktop-size-<session id>"  the desktop's size and generation.
// The session's end is announced under "rdp-error-<id>" and "rdp-disconnected-<id>".
//
// Every emitter is fire-and-forget and never fails its caller: a name the event rules
// refuse (core::is_valid_event_name, e.g. a session id with a space), a payload that
// cannot be built, or a sink that cannot deliver drops the event silently.
//
// Key order: every payload reaches the windows with its keys in the order listed below.
// Frame payloads are written as text (core::EventSink::emit_text) straight from the
// image, base64 and all, with no JSON value in between.
//
// Called only from the session's own thread, which owns the desktop image; nothing
// here locks or keeps the image beyond the call.

#include "core/events.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane::rdp {

inline constexpr char kFrameEventPrefix[] = "rdp-frame-";
inline constexpr char kPointerEventPrefix[] = "rdp-pointer-";
inline constexpr char kDesktopSizeEventPrefix[] = "rdp-desktop-size-";
inline constexpr char kErrorEventPrefix[] = "rdp-error-";
inline constexpr char kDisconnectedEventPrefix[] = "rdp-disconnected-";

std::string frame_event_name(std::string_view session_id);
std::string pointer_event_name(std::string_view session_id);
std::string desktop_size_event_name(std::string_view session_id);
std::string error_event_name(std::string_view session_id);
std::string disconnected_event_name(std::string_view session_id);

bool is_frame_event_name(std::string_view name);

// Frame events on their way to a window. A consumer that queues frame events for later
// delivery (the desktop shell, for its main loop) marks each one queued when the sink
// hands it over and taken once the window has it. A session sends no further frame of
// that name while kFramesInFlight of them are still queued: it keeps the damage of the
// meantime and sends it, merged, as its next frame. A window slower than the server
// then costs at most kFramesInFlight pending frames, not a queue that grows with every
// update, while the next frame is already on its way as the window takes the last
// one (delivery to a web view is a chain of copies between processes, each of which
// would otherwise wait for the whole chain). Sinks that never mark anything (tests,
// native mode's own framebuffer) are not held back. Thread-safe.
inline constexpr std::size_t kFramesInFlight = 2;

class FrameBacklog {
 public:
  void queued(std::string_view event_name);
  void taken(std::string_view event_name);
  // True while kFramesInFlight frames of that name are queued.
  bool waiting(std::string_view event_name) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::size_t, std::less<>> queued_;
};
FrameBacklog& frame_backlog();

// One changed rectangle of the desktop image, inclusive pixel coordinates. Producers
// may hand in coordinates beyond the image or with right < left; the emitter clips.
struct PendingUpdateRect {
  std::size_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const PendingUpdateRect&, const PendingUpdateRect&) = default;
};

// The desktop image as the session holds it: `height` rows of `width` * 4 bytes red,
// green, blue, alpha, top to bottom, no padding. `size_bytes` is what `pixels` really
// holds; a rectangle whose rows reach past it is dropped, never read out of bounds.
struct DesktopImageView {
  const std::uint8_t* pixels = nullptr;
  std::size_t size_bytes = 0;
  std::uint16_t width = 0, height = 0;
};

// Emits {generation, full, frames:[{x, y, width, height, data}]} under `event_name`,
// one element per rectangle that survives clipping, in the order given; `data` is
// standard padded base64 of the rectangle's rows. Per rectangle: left and top are
// clamped to the last column and row; a rectangle whose right (bottom) lies before
// the clamped left (top) is skipped; right and bottom are cut at the image's edge. A
// rectangle that cannot be copied whole is dropped (debug log) while the others are
// still sent. Nothing is emitted for a 0-wide or 0-high image, an invalid name, or
// when no element remains.
void emit_graphics_update(core::EventSink& sink, std::string_view event_name, const DesktopImageView& image,
                          std::span<const PendingUpdateRect> rects, std::uint64_t generation, bool full);

inline constexpr char kPointerDefault[] = "default";
inline constexpr char kPointerHidden[] = "hidden";
inline constexpr char kPointerPosition[] = "position";
inline constexpr char kPointerBitmap[] = "bitmap";

// The payload of a pointer event: {kind, x, y, width, height, hotspot_x, hotspot_y,
// data}, absent values as null. Build it with the factories, which set exactly the
// fields their kind carries.
struct PointerUpdate {
  std::string kind;
  std::optional<std::uint16_t> x, y;
  std::optional<std::uint16_t> width, height;
  std::optional<std::uint16_t> hotspot_x, hotspot_y;
  std::optional<std::string> data;  // standard base64 of width * height RGBA pixels

  static PointerUpdate default_pointer();
  static PointerUpdate hidden();
  static PointerUpdate position(std::uint16_t x, std::uint16_t y);
  // `rgba`: the decoded shape, rows of width * 4 bytes, transparency in alpha; carried
  // unchanged.
  static PointerUpdate bitmap(std::uint16_t width, std::uint16_t height, std::uint16_t hotspot_x,
                              std::uint16_t hotspot_y, std::span<const std::uint8_t> rgba);
};

void emit_pointer_update(core::EventSink& sink, std::string_view event_name, const PointerUpdate& pointer);

// Emits {width, height, generation}.
void emit_desktop_size(core::EventSink& sink, std::string_view event_name, std::uint16_t width,
                       std::uint16_t height, std::uint64_t generation);

}  // namespace halvane::rdp
