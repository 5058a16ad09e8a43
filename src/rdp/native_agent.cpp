/*
 * Lets an agent look at a native RDP session and send mouse or key input to it on X11, with checks
 * around each step. A capture reads the host window's pixels and stores a record of window
 * position, remote desktop size and event revision; input is accepted only while that record still
 * matches. Delivery has two stages: prepare_native_delivery takes the ticket, checks it and moves
 * the focus, then deliver_native_input repeats the checks and sends through XTest or the control's
 * own SendKeys. The stages share the session map, the broker's permission switches and the
 * remembered focus window. Refusals before sending come back as "blocked", while a failure after
 * sending has begun is "unknown" and must not be retried blindly.
 */
#include "rdp/native_agent.h"

#include "core/base64.h"
#include "core/log.h"
#include "core/uuid.h"
#include "core/valid_utf8.h"
#include "platform/png.h"
#include "rdp/session.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <set>

namespace halvane::rdp {

namespace {

using platform::HResultError;
using platform::Variant;

constexpr const char* kSessionNotFound = "Native RDP session not found";
constexpr const char* kTargetChanged = "TARGET_CHANGED: connection not found";
// Returned when the frame id is not in the session's capture history, for instance because newer
// captures pushed it out. kFrameStale instead means the record was found but no longer describes
// the screen.
constexpr const char* kFrameUnknown = "STALE_FRAME: capture this connection again";
constexpr const char* kFrameStale =
    "STALE_FRAME: viewport, position or remote display changed; recapture, do not rescale blindly";
constexpr const char* kModeNotAllowed = "INPUT_MODE_NOT_ALLOWED";
constexpr const char* kKeyboardRevoked = "INPUT_MODE_NOT_ALLOWED: keyboard permission revoked";
constexpr const char* kFocusChanged = "FOCUS_REQUIRED: native focus changed before delivery; no input sent";

Display* dpy() { return static_cast<Display*>(detail::ui_x_display()); }

// X errors of the calls in its scope are caught rather than ending the process.
class XErrorTrap {
 public:
  // The push here must be matched by exactly one pop. The destructor pops only when failed() has
  // not done so, which means failed() may be called at most once per trap. Traps nest, so helpers
  // holding one can call others that open their own.
  XErrorTrap() : display_(gdk_display_get_default()) { gdk_x11_display_error_trap_push(display_); }
  ~XErrorTrap() {
    if (!popped_) gdk_x11_display_error_trap_pop_ignored(display_);
  }
  // Waits for the server's answers and tells whether any call failed.
  bool failed() {
    popped_ = true;
    return gdk_x11_display_error_trap_pop(display_) != 0;
  }

 private:
  GdkDisplay* display_;
  bool popped_ = false;
};

// What the system says of a window handle that names no window.
std::string invalid_window_text() {
  return HResultError{platform::hresult_from_win32(1400), "Invalid window handle."}.text();
}

// `w` lies inside `ancestor` (not the window itself).
bool is_descendant(Display* d, Window ancestor, Window w) {
  // Walks up the parent chain from `w` until it meets `ancestor` or the root. The limit of 64
  // levels bounds the number of server round trips. A window that has vanished makes XQueryTree
  // fail, which counts as not inside.
  if (!d || !ancestor || !w || w == ancestor) return false;
  XErrorTrap trap;
  for (int depth = 0; w && depth < 64; ++depth) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
    // XQueryTree allocates the child list even though only the parent is wanted here, so it has to
    // be freed at each level.
    if (children) XFree(children);
    if (parent == ancestor) return true;
    if (!parent || parent == root) return false;
    w = parent;
  }
  return false;
}

bool host_or_inside(Display* d, Window host, Window w) { return w && (w == host || is_descendant(d, host, w)); }

// The window holding the keyboard focus, 0 for none.
Window focus_window(Display* d) {
  if (!d) return 0;
  Window f = 0;
  int revert = 0;
  XGetInputFocus(d, &f, &revert);
  // None and PointerRoot are special focus values and not real windows. Folding both into 0 lets
  // callers test a single value and keeps PointerRoot from being passed on as a window id.
  if (f == None || f == PointerRoot) return 0;
  return f;
}

// The top-level window in front: the one that holds the focus.
Window foreground_window(Display* d) {
  Window f = focus_window(d);
  return f ? detail::x_root_child_of(d, f) : 0;
}

bool is_owner_window(Display* d, Window owner, Window w) {
  // The second comparison uses the same x_root_child_of lookup as foreground_window, so a front
  // window found through that lookup can still be matched when the owner is nested inside it.
  return w && owner && (w == owner || w == detail::x_root_child_of(d, owner));
}

bool viewable(Display* d, Window w) {
  if (!d || !w) return false;
  // The window may be destroyed by the time it is asked about. The trap turns that X error into a
  // plain false. IsViewable also requires all ancestors to be mapped, so a window on a hidden
  // parent does not pass.
  XErrorTrap trap;
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// A window takes input unless a modal window of the application sits over it.
bool window_enabled(Window w) {
  // Looks through the application's GTK toplevels for a visible modal one whose transient parent
  // has the X id `w`. Only that direct parent counts as disabled; a modal window without a
  // transient parent disables nothing.
  bool enabled = true;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) {
    GtkWindow* window = GTK_WINDOW(l->data);
    if (!gtk_window_get_modal(window) || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
    GtkWindow* parent = gtk_window_get_transient_for(window);
    if (!parent) continue;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(parent));
    if (gw && GDK_IS_X11_WINDOW(gw) && gdk_x11_window_get_xid(gw) == w) {
      enabled = false;
      break;
    }
  }
  // Frees only the list nodes. The toplevel widgets in it still belong to GTK.
  g_list_free(list);
  return enabled;
}

// Makes the host the window in front.
bool activate_host(Display* d, Window host) {
  XErrorTrap trap;
  XRaiseWindow(d, host);
  XSetInputFocus(d, host, RevertToParent, CurrentTime);
  // Setting the focus to a window that is not viewable raises a BadMatch error on the server.
  // Waiting for the answers here turns that into a false result instead of a silent miss.
  return !trap.failed();
}

void set_focus(Display* d, Window w) {
  XErrorTrap trap;
  // Errors are dropped on purpose of the interface: there is no result, so a caller has to read
  // the focus back to learn whether the change took hold, as prepare_native_delivery does.
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  (void)trap.failed();
}

// The deepest shown window at a root point.
Window window_at(Display* d, int x, int y) {
  const Window root = DefaultRootWindow(d);
  Window at = root, child = 0;
  XErrorTrap trap;
  for (int depth = 0; depth < 64; ++depth) {
    int nx = 0, ny = 0;
    // Each call names the mapped child of `at` that contains the point, and the loop goes down one
    // level until there is none. With host H inside top-level T, `at` goes root, T, H. If nothing
    // covers the root at that point, the function returns 0.
    if (!XTranslateCoordinates(d, root, at, x, y, &nx, &ny, &child) || !child) break;
    at = child;
  }
  return at == root ? 0 : at;
}

NativeRdpSession* find_session(const std::string& id) {
  auto& map = native_sessions();
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

// ---- pixels ----

int mask_shift(unsigned long mask) { return mask ? std::countr_zero(mask) : 0; }

// The host's pixels as R, G, B, A; false when the server would not give them.
bool grab_host_pixels(Display* d, Window host, std::uint32_t width, std::uint32_t height,
                      std::vector<std::uint8_t>& rgba) {
  // `rgba` must already hold width * height * 4 bytes. Only the colour bytes are written; alpha is
  // left for the caller to fill in.
  XErrorTrap trap;
  XImage* image = XGetImage(d, host, 0, 0, width, height, AllPlanes, ZPixmap);
  // failed() stands first so that the trap is popped before any return. XGetImage raises BadMatch
  // when the window is not viewable or the rectangle reaches outside it, for example after a
  // resize since the size was read.
  if (trap.failed() || !image) {
    if (image) XDestroyImage(image);
    return false;
  }
  const int rs = mask_shift(image->red_mask), gs = mask_shift(image->green_mask), bs = mask_shift(image->blue_mask);
  // Common 32-bit layout with bytes in the order blue, green, red, unused. It can be copied
  // directly with the outer two colour bytes swapped, which avoids an XGetPixel call for each
  // pixel.
  const bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                    image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* out = rgba.data() + std::size_t(y) * width * 4;
    if (bgrx) {
      // Rows are found through bytes_per_line because the server may pad them, so the input stride
      // need not equal width * 4.
      const auto* in = reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t(y) * image->bytes_per_line;
      for (std::uint32_t x = 0; x < width; ++x) {
        out[x * 4] = in[x * 4 + 2];
        out[x * 4 + 1] = in[x * 4 + 1];
        out[x * 4 + 2] = in[x * 4];
      }
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(image, int(x), int(y));
      out[x * 4] = std::uint8_t((p & image->red_mask) >> rs);
      out[x * 4 + 1] = std::uint8_t((p & image->green_mask) >> gs);
      out[x * 4 + 2] = std::uint8_t((p & image->blue_mask) >> bs);
    }
  }
  XDestroyImage(image);
  return true;
}

// The control's own picture drawn over the grab from the top left corner.
void draw_framebuffer(const NativeFramebuffer& fb, std::uint32_t width, std::uint32_t height,
                      std::vector<std::uint8_t>& rgba) {
  // A buffer shorter than its stated size is ignored, since the row copies below would read past
  // its end. The multiplication is done in size_t so large dimensions do not wrap at 32 bits.
  if (fb.rgba.size() < std::size_t(fb.width) * fb.height * 4) return;
  // Only the overlap of both pictures is copied. With an 800 pixel wide framebuffer and a 1024
  // pixel wide host, each row copies 3200 bytes while the output still advances by 4096, and the
  // right-hand part stays as it was.
  const std::uint32_t w = std::min(width, fb.width), h = std::min(height, fb.height);
  for (std::uint32_t y = 0; y < h; ++y)
    std::copy_n(reinterpret_cast<const std::uint8_t*>(fb.rgba.data()) + std::size_t(y) * fb.width * 4,
                std::size_t(w) * 4, rgba.data() + std::size_t(y) * width * 4);
}

// ---- input ----

std::mutex injector_mutex;
// The stored function is shared between callers and must be touched only while injector_mutex is
// held, as inject and set_native_input_injector do.
NativeInputInjector& injector_slot() {
  static NativeInputInjector f;
  return f;
}

// Sends the records in order and returns how many leading ones were accepted, stopping at the
// first refusal. Callers compare that count with the number they passed to detect a partly
// delivered sequence. Without a display or the XTest extension the count is 0.
std::size_t xtest_inject(std::span<const NativeInputRecord> records) {
  Display* d = dpy();
  if (!d) return 0;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return 0;
  std::size_t accepted = 0;
  for (const auto& r : records) {
    bool ok = true;
    switch (r.kind) {
      case NativeInputRecord::Kind::Key:
        // X keycodes on evdev keyboards are the key number plus 8, so scan code 30 becomes keycode
        // 38. The record carries no extended flag; plan_foreground_keys refuses extended keys
        // before they get here.
        ok = XTestFakeKeyEvent(d, unsigned(r.scan_code) + 8, r.release ? False : True, CurrentTime) != 0;
        break;
      case NativeInputRecord::Kind::Move:
        ok = XTestFakeMotionEvent(d, DefaultScreen(d), r.screen_x, r.screen_y, CurrentTime) != 0;
        break;
      case NativeInputRecord::Kind::Button:
        ok = XTestFakeButtonEvent(d, r.button, r.release ? False : True, CurrentTime) != 0;
        break;
      case NativeInputRecord::Kind::Wheel: {
        // One notch per 120 units, as the wheel buttons 4 (away) and 5 (towards).
        const unsigned button = r.mouse_data > 0 ? 4 : 5;
        // A delta of 240 gives two notches and 60 is raised to one, so a small movement is not
        // lost. Zero gives none, yet the record still counts as accepted. Each notch is a full
        // press and release of the wheel button.
        const int notches = r.mouse_data == 0 ? 0 : std::max(1, std::abs(r.mouse_data) / 120);
        for (int i = 0; ok && i < notches; ++i)
          ok = XTestFakeButtonEvent(d, button, True, CurrentTime) && XTestFakeButtonEvent(d, button, False, CurrentTime);
        break;
      }
    }
    if (!ok) break;
    ++accepted;
  }
  // XTest requests are buffered on the client side. The sync pushes them out and waits until the
  // server has processed them, so focus or pointer queries made afterwards see their effect.
  XSync(d, False);
  return accepted;
}

std::size_t inject(std::span<const NativeInputRecord> records) {
  NativeInputInjector f;
  {
    // Only the copy is made under the lock and the call happens after it is released. An injector
    // may therefore call set_native_input_injector without deadlocking, and a slow one does not
    // block other threads.
    std::lock_guard g(injector_mutex);
    f = injector_slot();
  }
  return f ? f(records) : xtest_inject(records);
}

// Any key or the given pointer buttons held down now.
bool keys_down(Display* d, std::span<const KeySym> only, unsigned button_mask) {
  char keymap[32] = {};
  XQueryKeymap(d, keymap);
  bool any = false;
  // An empty `only` means that any key counts. Otherwise just the listed keysyms are looked up, so
  // ordinary letters held down do not matter.
  if (only.empty()) {
    for (char byte : keymap) any = any || byte != 0;
  } else {
    for (KeySym sym : only) {
      const KeyCode code = XKeysymToKeycode(d, sym);
      // The keymap holds one bit per keycode: keycode 37 is bit 5 of byte 4. Keysyms absent from
      // the current layout map to keycode 0 and are skipped.
      if (code && (keymap[code / 8] & (1 << (code % 8)))) any = true;
    }
  }
  Window root = 0, child = 0;
  int rx, ry, wx, wy;
  unsigned int mask = 0;
  if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask) && (mask & button_mask))
    any = true;
  return any;
}

bool printable_main_block(std::uint16_t scan) {
  // The gaps in these ranges matter as much as the ranges: 14 and 15 (Backspace, Tab), 28 (Enter),
  // 29 (Ctrl), 42 and 54 (Shift) and 56 (Alt) are all left out. Codes 1 and 57 are Escape and
  // Space.
  return scan == 1 || scan == 57 || (scan >= 2 && scan <= 13) || (scan >= 16 && scan <= 27) ||
         (scan >= 30 && scan <= 41) || (scan >= 43 && scan <= 53);
}

bool exact_ctrl_a(std::span<const NativeRdpKey> keys) {
  if (keys.size() != 4) return false;
  // Ctrl down, A down, A up, Ctrl up, in exactly this order and with nothing before or after. Ctrl
  // is otherwise outside the allowed block, so this comparison is its only way in.
  const std::array<std::pair<std::uint16_t, bool>, 4> want{{{29, true}, {30, true}, {30, false}, {29, false}}};
  for (std::size_t i = 0; i < 4; ++i)
    if (keys[i].extended || keys[i].scan_code != want[i].first || keys[i].pressed != want[i].second) return false;
  return true;
}

nlohmann::json delivery_result(const InputGrant& grant, const std::string& generation, bool sent,
                               const std::optional<std::string>& error, nlohmann::json focus, bool keyboard_revoked,
                               bool mouse_revoked, bool release, const char* provider,
                               const std::optional<std::string>& hresult) {
  nlohmann::json r;
  r["beforeFrameId"] = grant.frame_id;
  r["connectionGeneration"] = generation;
  // Anything short of full success is "unknown" and not "failed", because by now some events may
  // have reached the remote side. Cases where nothing was sent are reported by blocked_delivery
  // instead.
  r["deliveryStatus"] = sent ? "sent" : "unknown";
  r["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  r["focus"] = std::move(focus);
  r["keyboardPolicyRevoked"] = keyboard_revoked;
  r["mousePolicyRevoked"] = mouse_revoked;
  r["operatorReleaseMayBeRequired"] = release;
  r["provider"] = provider;
  r["sendKeysHRESULT"] = hresult ? nlohmann::json(*hresult) : nlohmann::json(nullptr);
  r["sessionId"] = grant.session_id;
  r["verificationStatus"] = "not_verified";
  return r;
}

const char* request_kind(const InputGrant& grant) {
  return std::holds_alternative<GrantMouse>(grant.input) ? "rdp.mouse" : "rdp.keys";
}

}  // namespace

// ---- session helpers ----

core::Result<void> check_native_connected(NativeRdpSession& s) {
  // This test must come first, since the control is dereferenced right after it. Callers such as
  // capture_native_window also rely on it before they use the control themselves.
  if (!s.control) return core::err("Native RDP has not completed connection");
  auto v = get_dispatch_property(*s.control, "Connected");
  if (!v) return core::err(v.error());
  auto i = platform::variant_to_int32(*v);
  if (auto e = std::get_if<HResultError>(&i)) return core::err(e->text());
  // Only the exact value 1 passes; any other state of the Connected property is refused. The host
  // must also be viewable, because a hidden tab can neither be captured nor take the focus.
  if (std::get<std::int32_t>(i) != 1) return core::err("Native RDP has not completed connection");
  if (!viewable(dpy(), s.host_window)) return core::err("Show the RDP tab and close local dialogs before capture/input");
  return {};
}

// Builds the state that ties input to a picture. It is read once when a capture is stored and
// again when its frame id is checked, so moving or resizing the host, or a new event revision, is
// enough to invalidate the frame.
core::Result<NativeFrameSignature> native_frame_signature(const NativeRdpSession& s) {
  Display* d = dpy();
  if (!d || !s.host_window) return core::err(invalid_window_text());
  XErrorTrap trap;
  XWindowAttributes a{};
  int x = 0, y = 0;
  Window child = 0;
  if (!XGetWindowAttributes(d, s.host_window, &a) ||
      !XTranslateCoordinates(d, s.host_window, DefaultRootWindow(d), 0, 0, &x, &y, &child))
    return core::err(invalid_window_text());
  NativeFrameSignature sig;
  // The window is kept as left, top, right and bottom edges in root coordinates. A 1280x720 host
  // at (100, 50) becomes {100, 50, 1380, 770}.
  sig.window = {x, y, x + a.width, y + a.height};
  sig.desktop_width = s.desktop_width;
  sig.desktop_height = s.desktop_height;
  sig.event_revision = s.events ? s.events->revision.load() : 0;
  return sig;
}

core::Result<std::pair<std::uint32_t, std::uint32_t>> host_client_size(unsigned long host) {
  Display* d = dpy();
  if (!d || !host) return core::err(invalid_window_text());
  XErrorTrap trap;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, host, &a)) return core::err(invalid_window_text());
  return std::pair<std::uint32_t, std::uint32_t>(std::uint32_t(std::max(a.width, 0)),
                                                 std::uint32_t(std::max(a.height, 0)));
}

bool has_visible_pixels(std::span<const std::uint8_t> rgba) {
  // Looks at red, green and blue only, so an all-black picture counts as empty whatever its alpha
  // bytes are. An empty buffer gives false as well.
  for (std::size_t i = 0; i + 2 < rgba.size(); i += 4)
    if (rgba[i] || rgba[i + 1] || rgba[i + 2]) return true;
  return false;
}

// ---- capture ----

core::Result<NativeCapture> capture_native_window(const std::string& session_id) {
  NativeRdpSession* s = find_session(session_id);
  if (!s) return core::err(kSessionNotFound);
  if (auto c = check_native_connected(*s); !c) return core::err(c.error());
  auto size = host_client_size(s->host_window);
  if (!size) return core::err(size.error());
  const auto [width, height] = *size;
  // The sides are checked before the area, and the area is computed in 64 bits so the product
  // cannot wrap. The buffer below is sized from these values, which makes this the bound on its
  // memory.
  if (width < 1 || height < 1 || width > kNativeCaptureMaxSide || height > kNativeCaptureMaxSide ||
      std::uint64_t(width) * height > kNativeCaptureMaxPixels)
    return core::err("Native RDP viewport is empty or too large (max 4 megapixels)");
  Display* d = dpy();
  if (!d) return core::err("RDP capture DC unavailable");

  NativeCapture capture;
  capture.width = width;
  capture.height = height;
  // Starting from zeros matters: if the grab fails and the control has no picture either, the
  // result is plain black and encode_native_capture marks it as possibly blank.
  capture.rgba.assign(std::size_t(width) * height * 4, 0);
  const bool grabbed = grab_host_pixels(d, s->host_window, width, height, capture.rgba);
  if (grabbed && has_visible_pixels(capture.rgba)) {
    capture.capture_method = "PrintWindow";
  } else {
    // The host shows nothing: the control's own picture, where it keeps one.
    if (auto fb = native_control_framebuffer(*s->control)) draw_framebuffer(*fb, width, height, capture.rgba);
    capture.capture_method = "WM_PRINT_CLIENT_CHILDREN";
  }
  // Makes the image fully opaque. The grab leaves alpha at 0 and the framebuffer copy brings its
  // own alpha, and either could make the encoded PNG look transparent.
  for (std::size_t i = 3; i < capture.rgba.size(); i += 4) capture.rgba[i] = 255;

  capture.frame_id = core::uuid_v4();
  auto sig = native_frame_signature(*s);
  if (!sig) return core::err(sig.error());
  // Drops the oldest record so the history stays bounded. A frame id that has fallen out is then
  // answered with kFrameUnknown, and the agent has to capture again.
  if (s->captures.size() >= kNativeCaptureHistory) s->captures.pop_front();
  NativeCaptureRecord record;
  record.frame_id = capture.frame_id;
  record.captured_at = std::chrono::steady_clock::now();
  record.window = sig->window;
  record.desktop_width = sig->desktop_width;
  record.desktop_height = sig->desktop_height;
  record.event_revision = sig->event_revision;
  s->captures.push_back(std::move(record));
  capture.connection_generation = s->connection_generation;
  capture.login_ready = s->events && s->events->login_complete.load();
  return capture;
}

core::Result<nlohmann::json> encode_native_capture(const NativeCapture& c) {
  // Only a hint for the reader of the result, since a remote screen that really is black sets it
  // too. The image is still returned.
  const bool blank = !has_visible_pixels(c.rgba);
  auto png = platform::encode_png_rgba(c.width, c.height, c.rgba);
  if (!png) return core::err(png.error());
  // The limit applies to the compressed PNG. Base64 turns 3 bytes into 4 characters, so a file at
  // the 8 MiB limit grows to about 10.7 MiB in the JSON.
  if (png->size() > kNativeCaptureMaxPng) return core::err("Native capture exceeds 8 MiB; reduce the RDP viewport");
  nlohmann::json r;
  r["captureMethod"] = c.capture_method;
  r["connectionGeneration"] = c.connection_generation;
  r["data"] = core::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
  r["frameId"] = c.frame_id;
  r["height"] = c.height;
  r["loginReady"] = c.login_ready;
  r["mimeType"] = "image/png";
  r["nativeRdpIncluded"] = true;
  r["possiblyBlank"] = blank;
  r["type"] = "image";
  r["width"] = c.width;
  return r;
}

// ---- focus ----

bool is_usable_focus_target(const NativeRdpSession& s, unsigned long w) {
  // A remembered window may have been destroyed, hidden or covered by a modal dialog since it was
  // stored, so all conditions are tested again each time it is about to get the focus.
  Display* d = dpy();
  return d && w && host_or_inside(d, s.host_window, w) && viewable(d, w) && window_enabled(w);
}

// Keeps the innermost window inside the host that last had the focus, so prepare_native_delivery
// can return to it. If an inner window was remembered and the focus later sits on the host itself,
// the inner one is kept; focus in a different branch replaces it. Windows outside the host are
// ignored.
void remember_native_focus(NativeRdpSession& s, unsigned long w) {
  Display* d = dpy();
  if (!d || !w || !host_or_inside(d, s.host_window, w)) return;
  // A deeper remembered window stays when focus sits on one of its ancestors.
  if (s.focus_window && is_descendant(d, w, s.focus_window)) return;
  s.focus_window = w;
}

nlohmann::json native_focus_snapshot(NativeRdpSession& s) {
  Display* d = dpy();
  const Window fg = foreground_window(d), focus = focus_window(d);
  const bool native_focus = d && focus && host_or_inside(d, s.host_window, focus);
  // Taking a snapshot can change the session: while the host is in front, the current focus is
  // stored as the window to return to later.
  if (native_focus && fg == s.host_window) remember_native_focus(s, focus);
  nlohmann::json focus_class = nullptr;
  if (native_focus) {
    XErrorTrap trap;
    XClassHint hint{};
    if (XGetClassHint(d, focus, &hint)) {
      std::string name = hint.res_class ? hint.res_class : "";
      std::string storage;
      // The name goes into the JSON only if the returned view still points at the original string,
      // meaning the helper did not switch to its substitute in `storage`. Otherwise the field
      // stays null.
      if (!name.empty() && core::valid_utf8_view(name, storage).data() == name.data()) focus_class = name;
    }
    // XGetClassHint hands over both strings, and each must be released separately. They start out
    // null, so a failed call frees nothing.
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  nlohmann::json r;
  r["focusClass"] = focus_class;
  r["foregroundHost"] = fg != 0 && fg == s.host_window;
  r["foregroundOwner"] = is_owner_window(d, s.owner_window, fg);
  r["nativeFocus"] = native_focus;
  return r;
}

// ---- status ----

core::Result<nlohmann::json> native_input_status(InputBroker& broker, const std::string& session_id) {
  NativeRdpSession* s = find_session(session_id);
  if (!s) return core::err(kSessionNotFound);
  nlohmann::json hook_mode = nullptr;
  // Optional information: if any step of this lookup fails, the mode simply stays null. A failed
  // read of the connection state below ends the whole call instead.
  if (auto secured = get_secured_settings(*s->control))
    if (auto v = get_dispatch_property(**secured, "KeyboardHookMode"))
      if (auto i = platform::variant_to_int32(*v); std::holds_alternative<std::int32_t>(i))
        hook_mode = std::get<std::int32_t>(i);
  auto connected = read_native_connected(*s->control);
  if (!connected) return core::err(connected.error());
  const bool keyboard = broker.foreground_keyboard_enabled.load();
  nlohmann::json r;
  r["backgroundInputSupported"] = false;
  r["connected"] = *connected;
  r["connectionGeneration"] = s->connection_generation;
  r["disconnectReason"] = s->events ? s->events->last_disconnect_reason.load() : 0;
  r["foregroundKeyboardEnabled"] = keyboard;
  r["foregroundMouseEnabled"] = broker.foreground_mouse_enabled.load();
  r["keyboardHookMode"] = hook_mode;
  // Names the route that keys would take under the present switch. The switch is read once above
  // so this field and foregroundKeyboardEnabled cannot disagree within one answer.
  r["keysProvider"] = keyboard ? kProviderForegroundKeyboard : kProviderSendKeys;
  r["loginReady"] = s->events && s->events->login_complete.load();
  r["mouseProvider"] = "foregroundOptIn";
  r["remoteRevision"] = s->events ? s->events->revision.load() : 0;
  r["verificationStatus"] = "not_verified";
  r["focus"] = native_focus_snapshot(*s);
  return r;
}

// ---- delivery ----

core::Result<void> check_capture_frame(const NativeRdpSession& s, const std::string& frame_id) {
  auto sig = native_frame_signature(s);
  if (!sig) return core::err(sig.error());
  auto it = std::find_if(s.captures.begin(), s.captures.end(), [&](auto& r) { return r.frame_id == frame_id; });
  if (it == s.captures.end()) return core::err(kFrameUnknown);
  const auto now = std::chrono::steady_clock::now();
  const bool too_old =
      now >= it->captured_at &&
      std::chrono::duration_cast<std::chrono::seconds>(now - it->captured_at) > kNativeFrameMaxAge;
  // Age alone is not enough. Agent coordinates refer to the captured picture, so a moved or
  // resized window, another remote resolution or a new event revision would make the same point
  // hit something else.
  if (too_old || !(it->window == sig->window) || it->desktop_width != sig->desktop_width ||
      it->desktop_height != sig->desktop_height || it->event_revision != sig->event_revision)
    return core::err(kFrameStale);
  return {};
}

// The strict test used just before sending. Here the host itself must be in front and hold the
// focus; the owner window being in front is not enough, unlike at the start of
// prepare_native_delivery.
core::Result<void> check_native_input_ready(NativeRdpSession& s) {
  if (auto c = check_native_connected(s); !c) return c;
  if (!s.events || !s.events->login_complete.load()) return core::err("LOGIN_REQUIRED");
  if (!window_enabled(s.owner_window) || !window_enabled(s.host_window)) return core::err("MODAL_BLOCKED");
  Display* d = dpy();
  const Window focus = focus_window(d);
  if (foreground_window(d) != s.host_window || !focus || !host_or_inside(d, s.host_window, focus))
    return core::err(kFocusChanged);
  return {};
}

// Turns a ticket into a grant that is ready to send and puts the focus where the input should
// land. Permission, approval and frame checks come first, so a refused request does not disturb
// the user's focus. The returned grant still has to pass the checks in deliver_native_input.
core::Result<InputGrant> prepare_native_delivery(InputBroker& broker, control::AgentControlState& agent,
                                                 const std::string& ticket) {
  auto taken = take_input_grant(broker, ticket);
  if (!taken) return core::err(taken.error());
  InputGrant grant = std::move(taken).value();
  if (auto c = check_input_grant(broker, grant); !c) return core::err(c.error());
  const bool mouse = std::holds_alternative<GrantMouse>(grant.input);
  if (mouse && !broker.foreground_mouse_enabled.load()) return core::err(kModeNotAllowed);
  if (grant.foreground_keyboard && !broker.foreground_keyboard_enabled.load()) return core::err(kKeyboardRevoked);
  // The plan is thrown away; it is built only to reject unsupported keys before any window is
  // raised. send_foreground_keys builds it again when it sends.
  if (!mouse && grant.foreground_keyboard)
    if (auto plan = plan_foreground_keys(std::get<std::vector<NativeRdpKey>>(grant.input)); !plan)
      return core::err(plan.error());
  if (auto a = control::check_agent_request_approval(agent, grant.request_id, request_kind(grant)); !a)
    return core::err(a.error());
  NativeRdpSession* s = find_session(grant.session_id);
  if (!s) return core::err(kTargetChanged);
  if (auto f = check_capture_frame(*s, grant.frame_id); !f) return core::err(f.error());
  if (auto c = check_native_connected(*s); !c) return core::err(c.error());
  if (!s->events || !s->events->login_complete.load())
    return core::err("LOGIN_REQUIRED: complete remote login locally (event sink must be available)");
  if (!window_enabled(s->owner_window) || !window_enabled(s->host_window)) return core::err("MODAL_BLOCKED");
  Display* d = dpy();
  if (!d) return core::err("FOCUS_REQUIRED: bring Halvane to the foreground locally");
  const Window fg = foreground_window(d);
  // Refuses to pull the focus away from another application. Only when the host or its owner
  // window is already in front may the host be activated below.
  if (fg != s->host_window && !is_owner_window(d, s->owner_window, fg))
    return core::err("FOCUS_REQUIRED: bring Halvane to the foreground locally");
  // Must happen before activation, which puts the focus on the host itself and would hide which
  // inner window the user had been working in.
  if (Window f = focus_window(d)) remember_native_focus(*s, f);
  if (fg != s->host_window && !activate_host(d, s->host_window))
    return core::err("FOCUS_REQUIRED: native host activation denied");

  // The control draws into the host itself: the host is the control's window.
  const Window control_window = s->host_window;
  Window target = control_window;
  // The remembered inner window is preferred, then the window that has the focus now, and finally
  // the host when neither is usable.
  if (is_usable_focus_target(*s, s->focus_window))
    target = s->focus_window;
  else if (Window now = focus_window(d); is_usable_focus_target(*s, now))
    target = now;
  set_focus(d, target);
  // set_focus reports nothing, so reading the focus back is what shows whether the change worked.
  // No focus at all gives 0, which host_or_inside rejects.
  const Window focused = focus_window(d);
  if (!host_or_inside(d, s->host_window, focused)) return core::err("FOCUS_REQUIRED: native control did not acquire focus");
  if (auto r = check_native_input_ready(*s); !r) return core::err(r.error());
  remember_native_focus(*s, focused);

  // Checked a second time because raising the host and moving the focus may themselves have
  // changed the window's position or led to a new event revision.
  if (auto f = check_capture_frame(*s, grant.frame_id); !f) return core::err(f.error());
  return grant;
}

nlohmann::json blocked_delivery(const std::string& error) {
  nlohmann::json r;
  r["deliveryStatus"] = "blocked";
  r["error"] = error;
  r["verificationStatus"] = "not_verified";
  return r;
}

nlohmann::json deliver_native_input(InputBroker& broker, control::AgentControlState& agent, const InputGrant& grant) {
  // Repeats the checks of prepare_native_delivery, since permission, approval, frame or focus may
  // have changed between the two calls. Every return up to the sending step is a blocked answer.
  if (auto c = check_input_grant(broker, grant); !c) return blocked_delivery(c.error());
  if (auto a = control::check_agent_request_approval(agent, grant.request_id, request_kind(grant)); !a)
    return blocked_delivery(a.error());
  NativeRdpSession* s = find_session(grant.session_id);
  if (!s) return blocked_delivery(kTargetChanged);
  if (auto f = check_capture_frame(*s, grant.frame_id); !f) return blocked_delivery(f.error());
  if (auto r = check_native_input_ready(*s); !r) return blocked_delivery(r.error());

  const char* provider = nullptr;
  bool sent = false, foreground = true;
  std::optional<std::string> error, hresult;
  if (auto* m = std::get_if<GrantMouse>(&grant.input)) {
    if (auto a = control::check_agent_request_approval(agent, grant.request_id, "rdp.mouse"); !a)
      return blocked_delivery(a.error());
    if (!broker.foreground_mouse_enabled.load()) return blocked_delivery(kModeNotAllowed);
    provider = kProviderForegroundMouse;
    auto outcome = send_foreground_mouse(s->host_window, s->owner_window, m->x, m->y, m->button, m->delta);
    // A false `sent` in the outcome means injection never began, so "blocked" is accurate. Once
    // injection has started, errors go through delivery_result and are reported as unknown.
    if (!outcome.sent) return blocked_delivery(outcome.result.error());
    sent = outcome.result.ok();
    if (!sent) error = outcome.result.error();
  } else {
    const auto& keys = std::get<std::vector<NativeRdpKey>>(grant.input);
    if (auto a = control::check_agent_request_approval(agent, grant.request_id, "rdp.keys"); !a)
      return blocked_delivery(a.error());
    if (auto plan = plan_send_keys(keys); !plan) return blocked_delivery(plan.error());
    if (!grant.foreground_keyboard) {
      provider = kProviderSendKeys;
      // SendKeys goes through the control and not through the desktop's input queue, so a failure
      // on this route does not switch off the foreground permissions below.
      foreground = false;
      auto hr = send_keys_via_control(*s->control, keys);
      if (!hr) {
        error = hr.error();
      } else {
        auto [text, outcome] = check_send_keys_result(*hr);
        hresult = text;
        sent = outcome.ok();
        if (!sent) error = outcome.error();
      }
    } else if (broker.foreground_keyboard_enabled.load()) {
      provider = kProviderForegroundKeyboard;
      auto outcome = send_foreground_keys(s->host_window, keys);
      if (!outcome.sent) return blocked_delivery(outcome.result.error());
      sent = outcome.result.ok();
      if (!sent) error = outcome.result.error();
    } else {
      return blocked_delivery(kKeyboardRevoked);
    }
  }

  bool mouse_revoked = false, keyboard_revoked = false, release = false;
  if (!sent && foreground) {
    // Part of the sequence may be in: a key or button may be left down.
    mouse_revoked = broker.foreground_mouse_enabled.exchange(false);
    keyboard_revoked = broker.foreground_keyboard_enabled.exchange(false);
    revoke_all_input_grants(broker);
    release = true;
    log::warn(kRdpLog, "[rdp:native] foreground input delivery incomplete; foreground input switched off: {}",
              error.value_or(""));
  }
  // Taken after sending, so the answer describes the focus as the input left it.
  auto focus = native_focus_snapshot(*s);
  return delivery_result(grant, s->connection_generation, sent, error, std::move(focus), keyboard_revoked,
                         mouse_revoked, release, provider, hresult);
}

// ---- providers ----

core::Result<SendKeysPlan> plan_send_keys(std::span<const NativeRdpKey> keys) {
  // Validates a key sequence and builds the two parallel arrays for SendKeys, one entry per event.
  // Every key must go down before it goes up and be released by the end, so a completed sequence
  // leaves nothing held. plan_foreground_keys uses the same validation.
  if (keys.empty() || keys.size() > 20) return core::err("SendKeys requires 1..20 events");
  SendKeysPlan plan;
  std::set<std::pair<std::uint16_t, bool>> held;
  bool alt_held = false;
  for (const auto& k : keys) {
    if (k.scan_code == 0 || k.scan_code > 127) return core::err("Invalid physical scan code");
    const auto pair = std::make_pair(k.scan_code, k.extended);
    // Laid out like the lParam of a Windows key message: repeat count 1, scan code from bit 16,
    // extended flag in bit 24 and Alt state in bit 29. Pressing scan code 30 without Alt gives
    // 0x001E0001.
    std::uint32_t data = 1u | (std::uint32_t(k.scan_code) << 16) | (std::uint32_t(k.extended) << 24) |
                         (std::uint32_t(alt_held) << 29);
    if (k.pressed) {
      // The extended flag is part of the pair, so left and right Ctrl are tracked as different
      // keys. A second press without a release is refused, which also rules out simulated
      // auto-repeat.
      if (!held.insert(pair).second) return core::err("Duplicate key-down");
      plan.key_up.push_back(0);
    } else {
      if (held.erase(pair) == 0) return core::err("Key-up without key-down");
      // Sets bits 30 and 31, previously down and now being released. The release of scan code 30
      // becomes 0xC01E0001, which is stored as a negative 32-bit number.
      data |= 0xC0000000u;
      plan.key_up.push_back(-1);
    }
    plan.key_data.push_back(std::int32_t(data));
    // Updated after the event's own data is built, so the Alt press itself has bit 29 clear while
    // the keys after it, and the Alt release, have it set.
    if (k.scan_code == 56) alt_held = k.pressed;
  }
  if (!held.empty()) return core::err("All keys must be released in this atomic sequence");
  return plan;
}

core::Result<std::vector<NativeInputRecord>> plan_foreground_keys(std::span<const NativeRdpKey> keys) {
  if (auto plan = plan_send_keys(keys); !plan) return core::err(plan.error());
  // Either the whole sequence is exactly Ctrl+A or each key comes from the printable block without
  // the extended flag. The two cannot be mixed, and Shift is not in the block either, so shifted
  // characters are refused.
  const bool allowed = exact_ctrl_a(keys) || std::all_of(keys.begin(), keys.end(), [](const NativeRdpKey& k) {
                         return !k.extended && printable_main_block(k.scan_code);
                       });
  if (!allowed)
    return core::err(
        "UNSUPPORTED_INPUT: foreground keyboard PoC allows printable keys, Escape and Ctrl+A only; Win/Alt/system "
        "shortcuts are blocked");
  std::vector<NativeInputRecord> records;
  for (const auto& k : keys) {
    NativeInputRecord r;
    r.kind = NativeInputRecord::Kind::Key;
    r.scan_code = k.scan_code;
    r.release = !k.pressed;
    records.push_back(r);
  }
  return records;
}

void set_native_input_injector(NativeInputInjector injector) {
  std::lock_guard g(injector_mutex);
  // Replaces the XTest route for all later injections. Setting an empty function brings XTest
  // back, because inject falls back to it when the slot holds none.
  injector_slot() = std::move(injector);
}

core::Result<std::uint32_t> send_keys_via_control(platform::Dispatch& control, std::span<const NativeRdpKey> keys) {
  auto plan = plan_send_keys(keys);
  if (!plan) return core::err(plan.error());
  // The control answers for its non-scriptable client interface itself.
  auto* input = dynamic_cast<NativeSendKeysInterface*>(&control);
  if (!input) return core::err(platform::hresult_error(platform::kENoInterface).text());
  return input->send_keys(plan->key_up, plan->key_data);
}

std::pair<std::string, core::Result<void>> check_send_keys_result(std::uint32_t hr) {
  const std::string digits = fmt::format("{:08X}", hr);
  // Only 0 counts as success. Even a value of 1 is returned as "0x00000001" together with a
  // DELIVERY_UNKNOWN error, as it does not show that the keys arrived.
  if (hr == 0) return {"0x" + digits, core::Result<void>()};
  return {"0x" + digits, core::err(fmt::format("DELIVERY_UNKNOWN: SendKeys returned 0x{}; do not retry", digits))};
}

ProviderOutcome send_foreground_keys(unsigned long host, std::span<const NativeRdpKey> keys) {
  auto plan = plan_foreground_keys(keys);
  if (!plan) return {false, core::err(plan.error())};
  Display* d = dpy();
  if (!d) return {false, core::err("FOCUS_REQUIRED: native RDP must remain foreground; no keys inserted")};
  // The empty list makes any held key count. A key or button the user is holding would mix with
  // the synthetic events, for instance turning a plain letter into a shortcut.
  if (keys_down(d, {}, Button1Mask | Button2Mask | Button3Mask))
    return {false, core::err("USER_INPUT_BUSY: release physical keys/buttons locally")};
  const Window focus = focus_window(d);
  // Injected keys go to whichever window has the focus and not to a named one, so front window and
  // focus are tested again as late as possible before sending.
  if (foreground_window(d) != host || !host_or_inside(d, host, focus) || !window_enabled(host))
    return {false, core::err("FOCUS_REQUIRED: native RDP must remain foreground; no keys inserted")};
  const std::size_t accepted = inject(*plan);
  // A short count still reports `sent` as true, even when it is 0, so the caller treats the
  // outcome as unknown and revokes the permissions. With 3 of 4 events accepted, a key may still
  // be down.
  if (accepted < plan->size())
    return {true, core::err(fmt::format("DELIVERY_UNKNOWN: inserted {}/{} key events; permission revoked. Synthetic "
                                        "keys may require local operator release; never retry automatically",
                                        accepted, plan->size()))};
  return {true, {}};
}

ProviderOutcome send_foreground_mouse(unsigned long host, unsigned long owner, std::int32_t x, std::int32_t y,
                                      const std::string& button, std::int32_t delta) {
  auto size = host_client_size(host);
  if (!size) return {false, core::err(size.error())};
  const auto [width, height] = *size;
  // x and y are relative to the host's top left corner, and the far edges are excluded: on a host
  // 1280 wide, 1279 is the last valid x. The sign is tested before the casts, since a negative
  // value would turn into a huge unsigned one.
  if (width > 8192 || height > 8192 || x < 0 || y < 0 || std::uint32_t(x) >= width || std::uint32_t(y) >= height)
    return {false, core::err("Point is outside the current RDP client viewport")};
  // The delta range allows at most ten notches of 120 units in either direction. It is checked for
  // clicks too, although only the wheel uses it.
  if (delta < -1200 || delta > 1200 || (button != "left" && button != "right" && button != "wheel"))
    return {false, core::err("Invalid mouse action")};
  Display* d = dpy();
  int sx = 0, sy = 0;
  {
    if (!d) return {false, core::err("RDP coordinate translation failed")};
    XErrorTrap trap;
    Window child = 0;
    if (!XTranslateCoordinates(d, host, DefaultRootWindow(d), x, y, &sx, &sy, &child))
      return {false, core::err("RDP coordinate translation failed")};
  }
  const Window fg = foreground_window(d);
  if (fg != host && !is_owner_window(d, owner, fg)) return {false, core::err("FOCUS_REQUIRED")};
  // Being in front does not mean nothing overlaps the host. The deepest window under the point
  // must be the host or lie inside it, otherwise the click would go to a dialog or another
  // program.
  if (!host_or_inside(d, host, window_at(d, sx, sy)))
    return {false, core::err("MODAL_BLOCKED: point belongs to another window")};
  static constexpr std::array<KeySym, 8> modifiers{XK_Control_L, XK_Control_R, XK_Alt_L,   XK_Alt_R,
                                                   XK_Shift_L,   XK_Shift_R,   XK_Super_L, XK_Super_R};
  // Only modifiers and buttons matter here, because they would turn a click into something else,
  // such as Ctrl+click or a drag. Other held keys do not block the mouse.
  if (keys_down(d, modifiers, Button1Mask | Button2Mask | Button3Mask))
    return {false, core::err("USER_INPUT_BUSY: release physical modifiers/buttons locally")};
  const int screen = DefaultScreen(d);
  auto point = normalize_virtual_desktop_point(sx, sy, 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen));
  if (!point) return {false, core::err(point.error())};

  std::vector<NativeInputRecord> records;
  NativeInputRecord at;
  at.screen_x = sx;
  // Both forms of the position are filled in: root pixels, which xtest_inject uses, and the 0 to
  // 65535 scale, available to an injector set in its place.
  at.screen_y = sy;
  at.dx = point->first;
  at.dy = point->second;
  NativeInputRecord move = at;
  move.kind = NativeInputRecord::Kind::Move;
  // The move has to come first, since XTest button events carry no position and act wherever the
  // pointer is. A click is therefore three records and a wheel action two.
  records.push_back(move);
  if (button == "wheel") {
    NativeInputRecord wheel = at;
    wheel.kind = NativeInputRecord::Kind::Wheel;
    wheel.mouse_data = delta;
    records.push_back(wheel);
  } else {
    NativeInputRecord down = at;
    down.kind = NativeInputRecord::Kind::Button;
    down.button = button == "left" ? 1 : 3;
    // Copied from the press so that the button and position match. The release is queued in the
    // same batch, so the button stays down only if injection stops between the two.
    NativeInputRecord up = down;
    up.release = true;
    records.push_back(down);
    records.push_back(up);
  }
  const std::size_t accepted = inject(records);
  if (accepted < records.size())
    return {true, core::err(fmt::format("DELIVERY_UNKNOWN: inserted {}/{} events; mouse permission revoked. A "
                                        "synthetic button may require local operator release; do not retry "
                                        "automatically",
                                        accepted, records.size()))};
  return {true, {}};
}

core::Result<std::pair<std::int32_t, std::int32_t>> normalize_virtual_desktop_point(std::int64_t x, std::int64_t y,
                                                                                    std::int64_t left,
                                                                                    std::int64_t top,
                                                                                    std::int64_t width,
                                                                                    std::int64_t height) {
  // A size below 2 is refused because the scale divides by width - 1 and height - 1. The right and
  // bottom limits are exclusive.
  if (y < top || x < left || width < 2 || height < 2 || x >= left + width || y >= top + height)
    return core::err("Point outside virtual desktop");
  // Maps the first pixel to 0 and the last to 65535. On a 1920 pixel wide screen, x = 1919 gives
  // 65535 and x = 960 gives 32784, rounded down. The 64-bit arguments leave room for the
  // multiplication before the division.
  return std::pair<std::int32_t, std::int32_t>(std::int32_t((x - left) * 65535 / (width - 1)),
                                               std::int32_t((y - top) * 65535 / (height - 1)));
}

}  // namespace halvane::rdp
