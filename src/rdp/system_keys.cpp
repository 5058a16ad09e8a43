#include "rdp/system_keys.h"

#include "core/legacy_names.h"
#include "core/log.h"

#include <freerdp/locale/keyboard.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace halvane::rdp {

namespace {

constexpr const char* kSystemKeysLog = legacy::kRdpSystemKeysLog;
constexpr std::uint16_t kLeftWinScan = 0x5B, kRightWinScan = 0x5C;
constexpr auto kHookStartLimit = std::chrono::seconds(3);

struct HeldKey {
  std::uint16_t scan_code = 0;
  bool extended = false;
};

struct SystemKeyBinding {
  std::string session_id;
  CommandSender sender;
  std::map<std::uint32_t, HeldKey> held_keys;  // by X keycode
  unsigned long window = 0;
  bool left_win_down = false;
  bool right_win_down = false;
};

struct SystemKeyCaptureState {
  std::mutex m;
  std::optional<SystemKeyBinding> binding;
  std::optional<std::string> pending_session;
  std::uint64_t generation = 0;
};

SystemKeyCaptureState& capture_state() {
  static SystemKeyCaptureState s;
  return s;
}

// A std::mutex reports a broken lock by throwing.
bool try_lock(std::unique_lock<std::mutex>& g, std::string* error = nullptr) {
  try {
    g.lock();
    return true;
  } catch (const std::system_error& e) {
    if (error) *error = e.what();
    return false;
  }
}

void queue_key(SystemKeyBinding& b, std::uint16_t scan, bool pressed, bool extended) {
  (void)b.sender.send(command::Key{scan, pressed, extended});
}

// Under the state's lock, binding present.
void release_held_system_keys(SystemKeyBinding& b) {
  for (const auto& [keycode, key] : b.held_keys) queue_key(b, key.scan_code, false, key.extended);
  b.held_keys.clear();
  if (b.left_win_down) queue_key(b, kLeftWinScan, false, true);
  if (b.right_win_down) queue_key(b, kRightWinScan, false, true);
  b.left_win_down = b.right_win_down = false;
}

// ---- the hook thread ----

struct Hook {
  Display* display = nullptr;
  KeyCode super_left = 0, super_right = 0;
};

bool grab_failed = false;
Display* grabbing_display = nullptr;
XErrorHandler previous_handler = nullptr;

int on_grab_error(Display* d, XErrorEvent* e) {
  if (d == grabbing_display) {
    grab_failed = true;
    return 0;
  }
  return previous_handler ? previous_handler(d, e) : 0;
}

constexpr const char* kGrabTakenText =
    "Failed to install RDP Windows-key hook: another program grabs the Windows (Super) key";

// The passive grab of Super is held only while a session is bound or about to be: other
// programs may grab Super combinations the rest of the time. The hook thread alone
// grabs and ungrabs, on its own connection; others wake it through `wake_fd` and may
// wait for the round that follows their request.
struct GrabControl {
  std::mutex m;
  std::condition_variable cv;
  int wake_fd = -1;             // the hook thread's eventfd; -1 until it runs
  std::uint64_t requested = 0;  // rounds asked for
  std::uint64_t done = 0;       // rounds the hook thread finished
  bool held = false;            // the grab is in place
  bool failed = false;          // the last attempt to grab met another program's grab
};

GrabControl& grab_control() {
  static GrabControl g;
  return g;
}

// Asks the hook thread to bring the grab in line with the capture state; answers the
// round to wait for (0 when the hook does not run).
std::uint64_t request_grab_round() {
  auto& g = grab_control();
  std::lock_guard lock(g.m);
  if (g.wake_fd < 0) return 0;
  const std::uint64_t round = ++g.requested;
  const std::uint64_t one = 1;
  (void)!::write(g.wake_fd, &one, sizeof one);
  return round;
}

// Grabs (true) or ungrabs Super on the root window of `d`; false when another
// program's grab is in the way.
bool set_super_grab(Display* d, KeyCode left, KeyCode right, bool grab) {
  const Window root = DefaultRootWindow(d);
  grabbing_display = d;
  grab_failed = false;
  previous_handler = XSetErrorHandler(on_grab_error);
  for (KeyCode k : {left, right}) {
    if (!k) continue;
    if (grab)
      XGrabKey(d, k, AnyModifier, root, False, GrabModeAsync, GrabModeSync);
    else
      XUngrabKey(d, k, AnyModifier, root);
  }
  // A Super press that froze the keyboard under the grab must not outlive it.
  if (!grab) XUngrabKeyboard(d, CurrentTime);
  XSync(d, False);
  XSetErrorHandler(previous_handler);
  grabbing_display = nullptr;
  if (grab && grab_failed) {
    for (KeyCode k : {left, right})
      if (k) XUngrabKey(d, k, AnyModifier, root);
    XSync(d, False);
    return false;
  }
  return true;
}

// True when `window` is the focus window or one of its ancestors.
bool focus_within(Display* d, unsigned long window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window root = DefaultRootWindow(d);
  for (Window w = focus; w && w != root && w != PointerRoot;) {
    if (w == window) return true;
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return false;
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

// What FreeRDP's keyboard table says for an X keycode: the scan code and whether it is
// one of the extended set.
HeldKey scan_code_of(unsigned int keycode) {
  const DWORD rdp = freerdp_keyboard_get_rdp_scancode_from_x11_keycode(keycode);
  return HeldKey{static_cast<std::uint16_t>(rdp & 0xFF), (rdp & KBDEXT) != 0};
}

// One key event seen by the hook; true: sent to the session and kept from the desktop.
bool hook_key_event(Hook& hook, const XKeyEvent& ev, bool pressed) {
  auto& state = capture_state();
  unsigned long window = 0;
  {
    std::unique_lock g(state.m, std::defer_lock);
    if (!try_lock(g) || !state.binding) return false;
    window = state.binding->window;
  }
  if (!focus_within(hook.display, window)) return false;
  std::unique_lock g(state.m, std::defer_lock);
  if (!try_lock(g) || !state.binding || state.binding->window != window) return false;
  SystemKeyBinding& b = *state.binding;
  const bool left = ev.keycode == hook.super_left, right = ev.keycode == hook.super_right;
  const bool windows_key = left || right;
  const bool windows_held = b.left_win_down || b.right_win_down;
  bool was_held = false;
  if (!pressed) was_held = b.held_keys.erase(ev.keycode) > 0;
  if (!windows_key && !windows_held && !(!pressed && was_held)) return false;
  HeldKey key = scan_code_of(ev.keycode);
  if (left || right) {
    (left ? b.left_win_down : b.right_win_down) = pressed;
    if (key.scan_code == 0) key.scan_code = left ? kLeftWinScan : kRightWinScan;
    key.extended = true;
  } else {
    if (key.scan_code == 0) return false;
    if (pressed && windows_held) b.held_keys[ev.keycode] = key;
  }
  if (b.sender.send(command::Key{key.scan_code, pressed, key.extended}) == SendOutcome::Closed) {
    release_held_system_keys(b);
    state.binding.reset();
    g.unlock();
    (void)request_grab_round();
    return false;
  }
  return true;
}

// One round of the hook thread: a binding whose session has ended is dropped, then the
// grab is taken or given up to match whether a session is bound or pending.
void update_grab(Hook& hook, int wake) {
  std::uint64_t value = 0;
  (void)!::read(wake, &value, sizeof value);
  auto& g = grab_control();
  std::uint64_t round = 0;
  {
    std::lock_guard lock(g.m);
    round = g.requested;
  }
  bool want = false;
  {
    auto& state = capture_state();
    std::unique_lock lock(state.m, std::defer_lock);
    if (!try_lock(lock)) return;
    if (state.binding && !state.binding->sender.receiver_alive()) {
      log::info(kSystemKeysLog, "[rdp:system-keys] capture ended with session={}", state.binding->session_id);
      state.binding->held_keys.clear();
      state.binding.reset();
    }
    want = state.binding.has_value() || state.pending_session.has_value();
  }
  bool held = false, failed = false;
  {
    std::lock_guard lock(g.m);
    held = g.held;
  }
  if (want && !held) {
    held = set_super_grab(hook.display, hook.super_left, hook.super_right, true);
    failed = !held;
  } else if (!want && held) {
    set_super_grab(hook.display, hook.super_left, hook.super_right, false);
    held = false;
  }
  {
    std::lock_guard lock(g.m);
    g.held = held;
    g.failed = failed;
    g.done = std::max(g.done, round);
  }
  g.cv.notify_all();
}

void system_key_hook_thread(std::promise<core::Result<void>> report) {
  pthread_setname_np(pthread_self(), "rdp-system-key");
  // Started once per process; the connection is kept where it stays reachable, since a
  // display that went away cannot be closed cleanly.
  static Hook hook;
  hook.display = XOpenDisplay(nullptr);
  if (!hook.display) {
    report.set_value(core::err("Failed to install RDP Windows-key hook: cannot open the X display"));
    return;
  }
  freerdp_keyboard_init(0);
  hook.super_left = XKeysymToKeycode(hook.display, XK_Super_L);
  hook.super_right = XKeysymToKeycode(hook.display, XK_Super_R);
  if (!set_super_grab(hook.display, hook.super_left, hook.super_right, true)) {
    report.set_value(core::err(kGrabTakenText));
    XCloseDisplay(hook.display);
    return;
  }
  if (!hook.super_left && !hook.super_right) {
    report.set_value(core::err("Failed to install RDP Windows-key hook: the keyboard has no Windows (Super) key"));
    XCloseDisplay(hook.display);
    return;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    set_super_grab(hook.display, hook.super_left, hook.super_right, false);
    report.set_value(core::err(fmt::format("Failed to install RDP Windows-key hook: {}", std::strerror(errno))));
    XCloseDisplay(hook.display);
    return;
  }
  {
    auto& g = grab_control();
    std::lock_guard lock(g.m);
    g.wake_fd = wake;
    g.held = true;
  }
  report.set_value(core::Result<void>{});
  // The activation that started the hook may have been called off meanwhile.
  (void)request_grab_round();
  // Runs for the rest of the process: nothing ever asks the hook to stop. The loop
  // waits on the connection itself, so that a display that goes away (the desktop
  // session ends) ends the hook quietly instead of in Xlib's fatal I/O error, which
  // would exit the process.
  const int fd = ConnectionNumber(hook.display);
  for (;;) {
    if (!XPending(hook.display)) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
      if (p[1].revents & POLLIN) update_grab(hook, wake);
      continue;
    }
    XEvent ev;
    XNextEvent(hook.display, &ev);
    if (ev.type != KeyPress && ev.type != KeyRelease) continue;
    const bool sent = hook_key_event(hook, ev.xkey, ev.type == KeyPress);
    // A frozen keyboard (the grab's Super press) goes on with the grab held when the
    // key was sent, or has the press replayed to the focused window when it was not.
    XAllowEvents(hook.display, sent ? AsyncKeyboard : ReplayKeyboard, ev.xkey.time);
    XFlush(hook.display);
  }
  {
    auto& g = grab_control();
    std::lock_guard lock(g.m);
    g.wake_fd = -1;
    g.held = false;
  }
  ::close(wake);
  log::warn(kSystemKeysLog, "[rdp:system-keys] the X display went away; Windows-key capture ends");
}

core::Result<void> start_system_key_hook() {
  std::promise<core::Result<void>> report;
  auto outcome = report.get_future();
  try {
    std::thread(system_key_hook_thread, std::move(report)).detach();
  } catch (const std::system_error& e) {
    return core::err(fmt::format("Failed to start RDP Windows-key hook thread: {}", e.what()));
  }
  if (outcome.wait_for(kHookStartLimit) != std::future_status::ready)
    return core::err("RDP Windows-key hook initialization timed out: no report within 3 s");
  return outcome.get();
}

// ---- releases that reach our own windows after the grab ended ----

// A key release as GDK gets it: a core event, or (GTK 3 listens through XInput 2) an
// XI_KeyRelease whose data GDK has fetched before it runs the filters.
bool key_release_of(const XEvent* ev, unsigned int& keycode, Window& window) {
  if (ev->type == KeyRelease) {
    keycode = ev->xkey.keycode;
    window = ev->xkey.window;
    return true;
  }
  if (ev->type != GenericEvent || ev->xcookie.evtype != XI_KeyRelease || !ev->xcookie.data) return false;
  static const int xi_opcode = [d = ev->xcookie.display] {
    int opcode = -1, event = 0, error = 0;
    return XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ? opcode : -1;
  }();
  if (ev->xcookie.extension != xi_opcode) return false;
  const auto* device = static_cast<const XIDeviceEvent*>(ev->xcookie.data);
  keycode = static_cast<unsigned int>(device->detail);
  window = device->event;
  return true;
}

GdkFilterReturn release_filter(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* ev = static_cast<XEvent*>(xevent);
  unsigned int keycode = 0;
  Window event_window = 0;
  if (!key_release_of(ev, keycode, event_window)) return GDK_FILTER_CONTINUE;
  auto& state = capture_state();
  std::unique_lock g(state.m, std::defer_lock);
  if (!try_lock(g) || !state.binding) return GDK_FILTER_CONTINUE;
  SystemKeyBinding& b = *state.binding;
  auto held = b.held_keys.find(keycode);
  if (held == b.held_keys.end()) return GDK_FILTER_CONTINUE;
  // Only releases inside the bound window: the same test as the hook's.
  Display* d = ev->xany.display;
  const Window root = DefaultRootWindow(d);
  bool inside = false;
  for (Window w = event_window; w && w != root;) {
    if (w == b.window) {
      inside = true;
      break;
    }
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  if (!inside) return GDK_FILTER_CONTINUE;
  const HeldKey key = held->second;
  b.held_keys.erase(held);
  if (b.sender.send(command::Key{key.scan_code, false, key.extended}) == SendOutcome::Closed) {
    release_held_system_keys(b);
    state.binding.reset();
    g.unlock();
    (void)request_grab_round();
    return GDK_FILTER_CONTINUE;
  }
  return GDK_FILTER_REMOVE;
}

void install_release_filter() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
          gdk_window_add_filter(nullptr, release_filter, nullptr);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
}

}  // namespace

void deactivate_system_key_capture(const std::string& session_id) {
  auto& state = capture_state();
  std::unique_lock g(state.m, std::defer_lock);
  if (!try_lock(g)) return;
  const bool bound = state.binding && state.binding->session_id == session_id;
  const bool pending = state.pending_session && *state.pending_session == session_id;
  if (!bound && !pending) return;
  ++state.generation;
  state.pending_session.reset();
  if (state.binding) {
    release_held_system_keys(*state.binding);
    state.binding.reset();
  }
  g.unlock();
  (void)request_grab_round();
  log::info(kSystemKeysLog, "[rdp:system-keys] capture deactivated session={}", session_id);
}

void system_key_session_closed() { (void)request_grab_round(); }

core::Result<void> system_key_grab_result() {
  const std::uint64_t round = request_grab_round();
  auto& g = grab_control();
  std::unique_lock lock(g.m);
  if (round == 0) return {};
  if (!g.cv.wait_for(lock, kHookStartLimit, [&] { return g.done >= round; }))
    return core::err("RDP Windows-key hook initialization timed out: no report within 3 s");
  if (g.failed) return core::err(kGrabTakenText);
  return {};
}

core::Result<std::uint64_t> begin_system_key_activation(const std::string& session_id) {
  auto& state = capture_state();
  std::unique_lock g(state.m, std::defer_lock);
  std::string error;
  if (!try_lock(g, &error)) return core::err(fmt::format("RDP Windows-key capture lock failed: {}", error));
  const std::uint64_t generation = ++state.generation;
  if (state.binding) {
    release_held_system_keys(*state.binding);
    state.binding.reset();
  }
  state.pending_session = session_id;
  return generation;
}

void cancel_system_key_activation(const std::string& session_id, std::uint64_t generation) {
  auto& state = capture_state();
  std::unique_lock g(state.m, std::defer_lock);
  if (!try_lock(g)) return;
  if (state.generation != generation || !state.pending_session || *state.pending_session != session_id) return;
  state.pending_session.reset();
  g.unlock();
  (void)request_grab_round();
}

core::Result<void> system_key_hook_start_result() {
  static std::once_flag once;
  static core::Result<void> outcome;
  std::call_once(once, [] { outcome = start_system_key_hook(); });
  return outcome;
}

core::Result<void> finish_system_key_activation(const std::string& session_id, std::uint64_t generation,
                                                CommandSender sender, unsigned long window) {
  auto& state = capture_state();
  std::unique_lock g(state.m, std::defer_lock);
  std::string error;
  if (!try_lock(g, &error)) return core::err(fmt::format("RDP Windows-key capture lock failed: {}", error));
  if (state.generation != generation || !state.pending_session || *state.pending_session != session_id) {
    g.unlock();
    (void)request_grab_round();
    return {};
  }
  state.pending_session.reset();
  // The session may have ended while the hook was awaited: its close asked for a grab
  // round while this activation still wanted the grab, and no later round would come.
  if (!sender || !sender.receiver_alive()) {
    g.unlock();
    (void)request_grab_round();
    return core::err(fmt::format("RDP session input channel is closed: {}", session_id));
  }
  log::info(kSystemKeysLog, "[rdp:system-keys] capture activated session={}", session_id);
  SystemKeyBinding b;
  b.session_id = session_id;
  b.sender = std::move(sender);
  b.window = window;
  state.binding = std::move(b);
  g.unlock();
  install_release_filter();
  return {};
}

core::Result<unsigned long> top_level_window_id(void* gtk_window) {
  if (!gtk_window) return core::err("the calling window has no native window");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  if (!gdk) return core::err("the calling window is not realized");
  if (!GDK_IS_X11_WINDOW(gdk)) return core::err("the calling window is not an X11 window");
  return static_cast<unsigned long>(gdk_x11_window_get_xid(gdk));
}

std::optional<std::string> bound_system_key_session() {
  auto& state = capture_state();
  std::lock_guard g(state.m);
  if (!state.binding) return std::nullopt;
  return state.binding->session_id;
}

}  // namespace halvane::rdp
