// The remote pointer: FreeRDP's pointer callbacks decode each shape to RGBA and the
// session sends shapes, hiding and moves to the windows as pointer events.

#include "rdp/rdp_client_session.h"

#include <freerdp/codec/color.h>

#include <cstdlib>
#include <span>

namespace halvane::rdp::client {

// Turns FreeRDP's pointer callbacks into pointer events for the session's windows. A shape is
// decoded once into an RGBA buffer held by its ClientPointer, sent from there whenever it is set,
// and released when FreeRDP frees the pointer. The casts need FreeRDP to allocate pointers at
// ClientPointer's size, with the base struct first. Sets, hides, resets and moves all pass through
// one emitter, which stays silent for background sessions.
BOOL pointer_new(rdpContext* context, rdpPointer* base) {
  auto* p = reinterpret_cast<ClientPointer*>(base);
  // Cleared before any return, so pointer_free and pointer_set find either a null or a complete
  // buffer.
  p->rgba = nullptr;
  p->rgba_size = 0;
  // A shape without area counts as created but has no buffer; pointer_set later skips it.
  if (base->width == 0 || base->height == 0) return TRUE;
  // Four bytes per pixel with no row padding: a 32x32 shape takes 4096 bytes.
  const UINT32 size = base->width * base->height * 4;
  p->rgba = static_cast<BYTE*>(calloc(size, 1));
  if (!p->rgba) return FALSE;
  p->rgba_size = size;
  if (!freerdp_image_copy_from_pointer_data(p->rgba, PIXEL_FORMAT_RGBA32, 0, 0, 0, base->width, base->height,
                                            base->xorMaskData, base->lengthXorMask, base->andMaskData,
                                            base->lengthAndMask, base->xorBpp, &context->gdi->palette)) {
    // Reset to null after freeing, so a later pointer_free does not free the buffer twice.
    free(p->rgba);
    p->rgba = nullptr;
    p->rgba_size = 0;
    return FALSE;
  }
  return TRUE;
}

void pointer_free(rdpContext*, rdpPointer* base) {
  auto* p = reinterpret_cast<ClientPointer*>(base);
  free(p->rgba);
  p->rgba = nullptr;
}

namespace {

void emit_pointer(rdpContext* context, const PointerUpdate& update) {
  SessionRun* run = run_of(context);
  if (run->background) return;
  emit_pointer_update(*run->app.events, pointer_event_name(run->session_id), update);
}

}  // namespace

// The base's xPos and yPos travel with the size and pixels, each narrowed to 16 bits. The span
// only borrows the buffer, which pointer_free releases.
BOOL pointer_set(rdpContext* context, const rdpPointer* base) {
  const auto* p = reinterpret_cast<const ClientPointer*>(base);
  if (!p->rgba) return TRUE;
  emit_pointer(context, PointerUpdate::bitmap(static_cast<std::uint16_t>(base->width),
                                              static_cast<std::uint16_t>(base->height),
                                              static_cast<std::uint16_t>(base->xPos),
                                              static_cast<std::uint16_t>(base->yPos),
                                              std::span<const std::uint8_t>(p->rgba, p->rgba_size)));
  return TRUE;
}

BOOL pointer_set_null(rdpContext* context) {
  emit_pointer(context, PointerUpdate::hidden());
  return TRUE;
}

BOOL pointer_set_default(rdpContext* context) {
  emit_pointer(context, PointerUpdate::default_pointer());
  return TRUE;
}

BOOL pointer_set_position(rdpContext* context, UINT32 x, UINT32 y) {
  emit_pointer(context, PointerUpdate::position(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)));
  return TRUE;
}

}  // namespace halvane::rdp::client
