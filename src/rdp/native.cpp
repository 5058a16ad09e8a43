/*
 * Runs remote desktop sessions inside X11 pop-up windows by driving a control object through
 * property and method names. Creating a session makes the window, obtains a control from the
 * factory, advises an event sink, sets the properties, calls Connect and then files the record in
 * the session map. Placement, resizing, queries and closing look the record up again by session
 * id. The map has no lock and belongs to the UI thread; coroutines on other threads reach it by
 * posting a job and awaiting the answer. A mutex-guarded set of ids mirrors the map's keys for
 * callers that may not touch the map.
 */
#include "rdp/native.h"

#include "core/log.h"
#include "core/uuid.h"
#include "platform/app_windows.h"
#include "rdp/commands.h"
#include "rdp/known_certs.h"
#include "rdp/session.h"
#include "rdp/system_keys.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

namespace halvane::rdp {

namespace {

using platform::Dispatch;
using platform::DispatchPtr;
using platform::HResultError;
using platform::InvokeKind;
using platform::Variant;

// Precondition: `r` holds the error alternative; with a Variant inside, std::get throws
// std::bad_variant_access.
std::string text_of(const std::variant<Variant, HResultError>& r) { return std::get<HResultError>(r).text(); }

// Null when GDK has no display or runs on another backend such as Wayland, so callers test it
// before any Xlib call. The connection belongs to GDK and must not be closed here.
Display* ui_display() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  return gdk_x11_display_get_xdisplay(d);
}

// Guards the slot below. An empty function in the slot means the default FreeRDP control.
std::mutex factory_mutex;
NativeControlFactory& factory_slot() {
  static NativeControlFactory f;
  return f;
}

// The event sink advised on the control.
class NativeRdpEventSink final : public Dispatch {
 public:
  explicit NativeRdpEventSink(std::shared_ptr<NativeRdpEventState> state) : state_(std::move(state)) {}
  // Events arrive by numeric id through invoke, so name lookup is refused.
  std::variant<platform::DispId, HResultError> get_ids_of_names(std::string_view) override {
    return platform::hresult_error(platform::kENotImpl);
  }
  std::variant<Variant, HResultError> invoke(platform::DispId id, InvokeKind, std::span<const Variant> args) override {
    switch (id) {
      case kOnLoginComplete: state_->login_complete = true; break;
      case kOnDisconnected: {
        // -1 stands for a reason that is absent or does not convert to an integer.
        std::int32_t reason = -1;
        if (!args.empty()) {
          auto v = platform::variant_to_int32(args[0]);
          if (auto i = std::get_if<std::int32_t>(&v)) reason = *i;
        }
        state_->last_disconnect_reason = reason;
        log::info(kRdpLog, "[rdp:native] disconnected reason={}", reason);
        state_->login_complete = false;
        // The revision is bumped after the reason and the login flag are stored, so a reader that
        // sees the new revision also sees the values belonging to it.
        state_->revision.fetch_add(1);
        break;
      }
      case kOnRemoteDesktopSizeChange: state_->revision.fetch_add(1); break;
      default: break;
    }
    // Ids not handled above are answered with an empty success as well, so an event the sink does
    // not know is no failure to the control.
    return Variant{};
  }

 private:
  std::shared_ptr<NativeRdpEventState> state_;
};

// Fails with the control's error when it has no such event interface, and with the E_POINTER text
// when the lookup succeeds but yields a null point. The returned connection holds a reference to
// the control, because the raw point lives only as long as the control does.
core::Result<NativeEventConnection> advise_event_sink(const DispatchPtr& control,
                                                      const std::shared_ptr<NativeRdpEventState>& state) {
  auto point = control->find_connection_point(kRdpEventsIid);
  if (auto e = std::get_if<HResultError>(&point)) return core::err(e->text());
  auto* cp = std::get<platform::ConnectionPoint*>(point);
  if (!cp) return core::err(platform::hresult_error(platform::kEPointer).text());
  NativeEventConnection c;
  c.point = cp;
  c.point_owner = control;
  c.sink = std::make_shared<NativeRdpEventSink>(state);
  c.cookie = cp->advise(c.sink);
  return c;
}

// Works even after the session has dropped its own control reference, since point_owner still
// holds one; the reset then lets that go. Does nothing on an empty optional.
void unadvise(std::optional<NativeEventConnection>& c) {
  if (c && c->point) (void)c->point->unadvise(c->cookie);
  c.reset();
}

void destroy_host(unsigned long window) {
  if (Display* d = ui_display(); d && window) {
    // Xlib only buffers the request; the flush makes the window vanish now instead of at some
    // later call.
    XDestroyWindow(d, window);
    XFlush(d);
  }
}

// Server, user, size and port must be accepted or the attempt ends with that error; optional
// settings only log when a control lacks them. Connect is invoked last, so the settings are in
// place before the connection starts. The advanced-settings object is returned for the session to
// keep, as later placement and resizing write SmartSizing through it.
core::Result<DispatchPtr> configure_native_rdp(Dispatch& control, const NativeConnectRequest& r) {
  if (auto p = put_dispatch_property(control, "Server", r.host); !p) return core::err(p.error());
  if (auto p = put_dispatch_property(control, "UserName", r.username); !p) return core::err(p.error());
  // An absent or empty domain is not written at all, leaving the control's own default; an empty
  // password below is treated likewise.
  if (r.domain && !r.domain->empty())
    if (auto p = put_dispatch_property(control, "Domain", *r.domain); !p) return core::err(p.error());
  if (auto p = put_dispatch_property(control, "DesktopWidth", std::int32_t(r.width)); !p) return core::err(p.error());
  if (auto p = put_dispatch_property(control, "DesktopHeight", std::int32_t(r.height)); !p)
    return core::err(p.error());
  put_optional_property(control, "ColorDepth", std::int32_t(32));
  auto advanced = get_advanced_settings(control);
  if (!advanced) return core::err(advanced.error());
  Dispatch& a = **advanced;
  if (auto p = put_dispatch_property(a, "RDPPort", std::int32_t(r.port)); !p) return core::err(p.error());
  if (!r.password.empty())
    if (auto p = put_dispatch_property(a, "ClearTextPassword", r.password); !p) return core::err(p.error());
  put_optional_property(a, "SmartSizing", platform::VariantBool{true});
  put_optional_property(a, "RedirectClipboard", platform::VariantBool{r.clipboard_redirect});
  put_optional_property(a, "EnableCredSspSupport", platform::VariantBool{true});
  put_optional_property(a, "AuthenticationLevel", std::int32_t(2));
  put_optional_property(a, "AllowBackgroundInput", platform::VariantBool{true});
  put_optional_property(a, "EnableWindowsKey", std::int32_t(1));
  put_optional_property(a, "GrabFocusOnConnect", platform::VariantBool{true});
  // Keyboard capture is a convenience: without it the session still connects, so each failure in
  // this chain is logged as a warning and not returned.
  if (auto secured = get_secured_settings(control); !secured) {
    log::warn(kRdpLog, "[rdp:native] remote Windows-key capture unavailable: {}", secured.error());
  } else if (auto p = put_dispatch_property(**secured, "KeyboardHookMode", std::int32_t(1)); !p) {
    log::warn(kRdpLog, "[rdp:native] failed to enable remote Windows-key capture: {}", p.error());
  } else {
    // The value is read back because a control may accept the write without applying it. The log
    // then shows "Ok(1)" when it took effect, or Err with the reason when the read or the
    // conversion failed.
    std::string readback;
    auto v = get_dispatch_property(**secured, "KeyboardHookMode");
    if (!v) {
      readback = fmt::format("Err(\"{}\")", v.error());
    } else {
      auto i = platform::variant_to_int32(*v);
      if (auto n = std::get_if<std::int32_t>(&i))
        readback = fmt::format("Ok({})", *n);
      else
        readback = fmt::format("Err(\"{}\")", std::get<HResultError>(i).text());
    }
    log::info(kRdpLog, "[rdp:native] keyboardHookMode requested=1 readback={}", readback);
  }
  if (auto c = invoke_dispatch_method(control, "Connect"); !c) return core::err(c.error());
  return std::move(advanced).value();
}

}  // namespace

std::map<std::string, NativeRdpSession>& native_sessions() {
  static std::map<std::string, NativeRdpSession> map;
  return map;
}

namespace detail {

namespace {
// Exactly one of the two callbacks runs for a job: `ran` is set before `job` is called, and
// `dropped` is called only while it is still false.
struct UiJob {
  std::function<void()> job, dropped;
  bool ran = false;
};
}  // namespace

void post_ui_job(std::function<void()> job, std::function<void()> dropped) {
  auto* data = new UiJob{std::move(job), std::move(dropped)};
  auto run = +[](gpointer p) -> gboolean {
    auto* j = static_cast<UiJob*>(p);
    j->ran = true;
    j->job();
    return G_SOURCE_REMOVE;
  };
  // GLib calls this when the source is destroyed, whether after the job ran or because the context
  // was torn down first. It is the one place that frees the job.
  auto done = +[](gpointer p) {
    auto* j = static_cast<UiJob*>(p);
    if (!j->ran) j->dropped();
    delete j;
  };
  GMainContext* ui = g_main_context_default();
  // On the UI thread the job has finished by the time this function returns. No source exists in
  // this case, so the cleanup GLib would do is called by hand.
  if (g_main_context_is_owner(ui)) {
    run(data);
    done(data);
    return;
  }
  // Always through the loop: a worker that found the loop idle could otherwise acquire
  // it and run the job on its own thread.
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority; at the default one the job does not wait behind
  // redraws and other idle work.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run, data, done);
  g_source_attach(source, ui);
  // The context took its own reference on attach, so this drops only the local one.
  g_source_unref(source);
}

}  // namespace detail

// ---- by-name access ----

core::Result<platform::DispId> dispatch_id_by_name(Dispatch& object, const std::string& name) {
  // The id is looked up on each access and not cached, as ids belong to the particular object
  // asked.
  auto id = object.get_ids_of_names(name);
  if (auto e = std::get_if<HResultError>(&id))
    return core::err(fmt::format("RDP property/method '{}' is unavailable: {}", name, e->text()));
  return std::get<platform::DispId>(id);
}

core::Result<Variant> get_dispatch_property(Dispatch& object, const std::string& name) {
  auto id = dispatch_id_by_name(object, name);
  // A failed lookup passes on unchanged, so "is unavailable" tells a missing member apart from one
  // that exists but refused the read.
  if (!id) return core::err(id.error());
  auto r = object.invoke(*id, InvokeKind::PropertyGet, {});
  if (std::holds_alternative<HResultError>(r))
    return core::err(fmt::format("Failed to read RDP property '{}': {}", name, text_of(r)));
  return std::get<Variant>(std::move(r));
}

core::Result<void> put_dispatch_property(Dispatch& object, const std::string& name, const Variant& value) {
  auto id = dispatch_id_by_name(object, name);
  if (!id) return core::err(id.error());
  auto r = object.invoke(*id, InvokeKind::PropertyPut, std::span<const Variant>(&value, 1));
  if (std::holds_alternative<HResultError>(r))
    return core::err(fmt::format("Failed to set RDP property '{}': {}", name, text_of(r)));
  return {};
}

core::Result<Variant> invoke_dispatch_method(Dispatch& object, const std::string& name,
                                             std::span<const Variant> args) {
  auto id = dispatch_id_by_name(object, name);
  if (!id) return core::err(id.error());
  auto r = object.invoke(*id, InvokeKind::Method, args);
  if (std::holds_alternative<HResultError>(r))
    return core::err(fmt::format("Failed to invoke RDP method '{}': {}", name, text_of(r)));
  return std::get<Variant>(std::move(r));
}

void put_optional_property(Dispatch& object, const std::string& name, const Variant& value) {
  if (auto r = put_dispatch_property(object, name, value); !r)
    log::debug(kRdpLog, "[rdp:native] optional setting skipped: {}", r.error());
}

namespace {
// Tries the names in the order given and returns the first that yields a non-null object. A
// property that fails to read, holds another type or holds null is skipped, and its own error is
// lost in favour of `missing`. With a control offering AdvancedSettings7 and older, the tries for
// 9 and 8 fail and 7 is returned.
core::Result<DispatchPtr> first_dispatch_property(Dispatch& control, std::span<const char* const> names,
                                                  const char* missing) {
  for (const char* name : names) {
    auto v = get_dispatch_property(control, name);
    if (!v) continue;
    if (auto d = std::get_if<DispatchPtr>(&*v); d && *d) return *d;
  }
  return core::err(missing);
}
}  // namespace

core::Result<DispatchPtr> get_advanced_settings(Dispatch& control) {
  static constexpr std::array<const char*, 9> names{"AdvancedSettings9", "AdvancedSettings8", "AdvancedSettings7",
                                                    "AdvancedSettings6", "AdvancedSettings5", "AdvancedSettings4",
                                                    "AdvancedSettings3", "AdvancedSettings2", "AdvancedSettings"};
  return first_dispatch_property(control, names,
                                 "Microsoft RDP advanced-settings automation interface is unavailable");
}

core::Result<DispatchPtr> get_secured_settings(Dispatch& control) {
  static constexpr std::array<const char*, 3> names{"SecuredSettings3", "SecuredSettings2", "SecuredSettings"};
  return first_dispatch_property(control, names, "Microsoft RDP secured-settings automation interface is unavailable");
}

core::Result<bool> read_native_connected(Dispatch& control) {
  auto v = get_dispatch_property(control, "Connected");
  if (!v) return core::err(v.error());
  auto i = platform::variant_to_int32(*v);
  if (auto e = std::get_if<HResultError>(&i))
    return core::err(fmt::format("Microsoft RDP Connected property has an invalid type: {}", e->text()));
  return std::get<std::int32_t>(i) != 0;
}

// Disconnect comes first, while control and window still exist. Handles are cleared as they are
// released, so a second call on the same record does nothing harmful. The sink is unadvised after
// the control reference is dropped, which works because the connection holds a reference of its
// own.
void teardown_native_session(NativeRdpSession& s) {
  if (s.control) (void)invoke_dispatch_method(*s.control, "Disconnect");
  destroy_host(s.host_window);
  s.host_window = 0;
  s.control.reset();
  s.advanced_settings.reset();
  s.events.reset();
  unadvise(s.sink);
  s.captures.clear();
}

// ---- control factory ----

void set_native_control_factory(NativeControlFactory factory) {
  // Takes effect with the next session created; controls already running stay as they are.
  std::lock_guard g(factory_mutex);
  factory_slot() = std::move(factory);
}

// ---- host ----

namespace {
std::mutex registered_mutex;
// Mirrors the keys of the session map under a lock, so other threads can ask about an id without
// touching the map.
std::set<std::string>& registered_ids() {
  static std::set<std::string> ids;
  return ids;
}
void set_registered(const std::string& id, bool on) {
  std::lock_guard g(registered_mutex);
  if (on)
    registered_ids().insert(id);
  else
    registered_ids().erase(id);
}
}  // namespace

bool native_session_registered(const std::string& session_id) {
  std::lock_guard g(registered_mutex);
  return registered_ids().count(session_id) != 0;
}

core::Result<bool> init_native_host() {
  static std::once_flag logged;
  std::call_once(logged, [] { log::info(kRdpLog, "[rdp:native] native mode is served by the built-in RDP stack"); });
  // False means that there is no X display to host a control; that is an answer, not an error.
  return ui_display() != nullptr;
}

// Nothing enters the session map until Connect has been accepted, so on any failure an existing
// session with the same id keeps running and only the new window is destroyed.
core::Result<void> create_native_rdp_host(const NativeConnectRequest& r, const NativeControlSite& app) {
  auto main = platform::find_app_window("main");
  if (!main) return core::err("The main application window is unavailable");
  auto main_id = top_level_window_id(*main);
  if (!main_id) return core::err(fmt::format("Failed to obtain the main window HWND: {}", main_id.error()));
  (void)init_native_host();
  Display* d = ui_display();
  if (!d) return core::err("AtlAxWinInit rejected ActiveX hosting initialization: no X display can host the control");

  XSetWindowAttributes attrs{};
  // The window manager leaves such a window alone: no frame and no placement policy, so the root
  // coordinates given in place_native_window apply exactly.
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(d, DefaultScreen(d));
  // A side of 0 is a BadValue error in X, hence the minimum of 1. The window starts unmapped and
  // stays invisible until place_native_window maps it.
  Window host = XCreateWindow(d, DefaultRootWindow(d), 0, 0, std::max<std::uint32_t>(r.width, 1),
                              std::max<std::uint32_t>(r.height, 1), 0, CopyFromParent, InputOutput, CopyFromParent,
                              CWOverrideRedirect | CWBackPixel, &attrs);
  if (!host) return core::err("Failed to create the Microsoft RDP ActiveX window");
  XSetTransientForHint(d, host, *main_id);
  XStoreName(d, host, kRdpControlClsid);
  // XClassHint has non-const members, but XSetClassHint only reads the strings.
  XClassHint hint{const_cast<char*>("halvane"), const_cast<char*>(kNativeHostClass)};
  XSetClassHint(d, host, &hint);
  XFlush(d);

  NativeControlFactory factory;
  {
    // The factory is copied under the lock and called outside it, so a factory that itself
    // replaces the factory does not deadlock.
    std::lock_guard g(factory_mutex);
    factory = factory_slot();
  }
  // Runtime, certificates and event target come from the caller; the fields that depend on this
  // window and session are filled in here.
  NativeControlSite site = app;
  site.display = d;
  site.host_window = host;
  site.session_id = r.session_id;
  auto control = factory ? factory(site) : create_freerdp_control(site);
  if (!control) {
    destroy_host(host);
    return core::err(fmt::format("AtlAxGetControl failed for the Microsoft RDP control: {}", control.error()));
  }
  if (!*control) {
    destroy_host(host);
    return core::err("AtlAxGetControl returned a null RDP control");
  }
  // The sink is advised before configuring, because that step ends in Connect and early events
  // would otherwise be missed. A control without the event interface is still used, with a
  // warning.
  auto events = std::make_shared<NativeRdpEventState>();
  std::optional<NativeEventConnection> sink;
  if (auto c = advise_event_sink(*control, events); !c)
    log::warn(kRdpLog, "[rdp:native] login/display event sink unavailable: {}", c.error());
  else
    sink = std::move(*c);
  auto advanced = configure_native_rdp(**control, r);
  if (!advanced) {
    destroy_host(host);
    unadvise(sink);
    return core::err(advanced.error());
  }
  NativeRdpSession s;
  // A fresh id for each connection tells a replacement apart from the earlier session under the
  // same session id.
  s.connection_generation = core::uuid_v4();
  s.control = std::move(*control);
  s.advanced_settings = std::move(*advanced);
  s.events = std::move(events);
  s.host_window = host;
  s.owner_window = *main_id;
  s.desktop_width = r.width;
  s.desktop_height = r.height;
  s.sink = std::move(sink);
  auto& map = native_sessions();
  auto it = map.find(r.session_id);
  // Registered before the record is stored, so an id in the map is never reported as absent to
  // another thread.
  set_registered(r.session_id, true);
  if (it == map.end()) {
    map.emplace(r.session_id, std::move(s));
  } else {
    // The new record takes the slot before the old one is torn down, so a lookup made while the
    // old control disconnects already finds the new session.
    NativeRdpSession old = std::move(it->second);
    it->second = std::move(s);
    teardown_native_session(old);
  }
  return {};
}

boost::asio::awaitable<core::Result<bool>> close_native_session(const std::string& session_id) {
  // The id is captured by value because the job runs on another thread. The coroutine starts
  // lazily, so the caller's string must stay alive until it is first resumed.
  std::function<core::Result<bool>()> work = [session_id]() -> core::Result<bool> {
    auto& map = native_sessions();
    auto it = map.find(session_id);
    if (it == map.end()) return false;
    // The record leaves the map and the id set before teardown, so nothing can look up a session
    // that is half dismantled.
    NativeRdpSession s = std::move(it->second);
    map.erase(it);
    set_registered(session_id, false);
    teardown_native_session(s);
    return true;
  };
  auto r = co_await run_on_ui_thread<bool>(std::move(work));
  co_return r;
}

boost::asio::awaitable<core::Result<std::optional<bool>>> native_connected_query(const std::string& session_id) {
  std::function<core::Result<std::optional<bool>>()> work = [session_id]() -> core::Result<std::optional<bool>> {
    auto& map = native_sessions();
    auto it = map.find(session_id);
    // No session is an empty optional inside a success, distinct from false (present but not
    // connected) and from an error (the property could not be read).
    if (it == map.end()) return std::optional<bool>();
    auto c = read_native_connected(*it->second.control);
    if (!c) return core::err(c.error());
    return std::optional<bool>(*c);
  };
  auto r = co_await run_on_ui_thread<std::optional<bool>>(std::move(work));
  co_return r;
}

// ---- placement ----

core::Result<void> place_native_window(const std::string& session_id, unsigned long calling, std::int32_t x,
                                       std::int32_t y, std::uint32_t width, std::uint32_t height, bool visible) {
  auto& map = native_sessions();
  auto it = map.find(session_id);
  if (it == map.end()) return core::err(fmt::format("Native RDP session '{}' was not found", session_id));
  auto& s = it->second;
  Display* d = ui_display();
  if (!d) return core::err("Failed to position the native RDP window: no X display");
  if (!visible || width == 0 || height == 0) {
    // Only the current owner can hide the pop-up. A late hide from a window that has since lost
    // the session is accepted and ignored, so it does not blank the session in its new place.
    if (s.owner_window == calling) {
      XUnmapWindow(d, s.host_window);
      XFlush(d);
    }
    return {};
  }
  // The session follows whichever window last asked to show it; the transient hint keeps the
  // pop-up stacked above that window.
  if (s.owner_window != calling) {
    XSetTransientForHint(d, s.host_window, calling);
    s.owner_window = calling;
  }
  int sx = 0, sy = 0;
  Window child = 0;
  // `x` and `y` are relative to the calling window, while the pop-up is a child of the root. With
  // the caller's origin at (100, 50) on the root, (10, 20) becomes (110, 70).
  if (!XTranslateCoordinates(d, calling, DefaultRootWindow(d), x, y, &sx, &sy, &child))
    return core::err("Failed to translate the native RDP window position: the window is on another screen");
  // X window sides are 16-bit on the wire; 32767 is the largest a server takes.
  constexpr std::uint32_t kMaxSide = 32767;
  XMoveResizeWindow(d, s.host_window, sx, sy, std::min(width, kMaxSide), std::min(height, kMaxSide));
  XMapRaised(d, s.host_window);
  XFlush(d);
  // The pop-up may now differ in size from the remote desktop, which this call does not change, so
  // scaling is asked for again.
  if (s.advanced_settings) put_optional_property(*s.advanced_settings, "SmartSizing", platform::VariantBool{true});
  return {};
}

// Hands sessions owned by `window` to the main window and returns how many there were. They are
// left hidden until placed again; the owner is updated even without a display.
std::uint32_t release_native_windows(unsigned long window, unsigned long main_window) {
  Display* d = ui_display();
  std::uint32_t n = 0;
  for (auto& [id, s] : native_sessions()) {
    if (s.owner_window != window) continue;
    if (d) {
      XUnmapWindow(d, s.host_window);
      XSetTransientForHint(d, s.host_window, main_window);
    }
    s.owner_window = main_window;
    ++n;
  }
  if (d) XFlush(d);
  return n;
}

core::Result<bool> update_native_display(const std::string& session_id, std::uint32_t width, std::uint32_t height) {
  auto& map = native_sessions();
  auto it = map.find(session_id);
  if (it == map.end()) return core::err(fmt::format("Native RDP session '{}' was not found", session_id));
  auto& s = it->second;
  width = clamp_desktop_width(width);
  height = clamp_desktop_height(height);
  // Compared after clamping, so a request that clamps to the present size answers true without
  // asking the control, connected or not.
  if (width == s.desktop_width && height == s.desktop_height) return true;
  auto connected = read_native_connected(*s.control);
  if (!connected) return core::err(connected.error());
  // False tells the caller that the size was not applied because the session is not connected; it
  // is not an error.
  if (!*connected) return false;
  if (s.advanced_settings) put_optional_property(*s.advanced_settings, "SmartSizing", platform::VariantBool{true});
  // Arguments go by position, with the size given twice: 1920x1080 is sent as 1920, 1080, 1920,
  // 1080, 0, 100, 100.
  const std::array<Variant, 7> args{width, height, width, height, std::uint32_t(0), std::uint32_t(100),
                                    std::uint32_t(100)};
  if (auto r = invoke_dispatch_method(*s.control, "UpdateSessionDisplaySettings", args); !r)
    return core::err(r.error());
  // Recorded only after the control accepted the size; recording it earlier would make a retry
  // after a failure return true at the equality check.
  s.desktop_width = width;
  s.desktop_height = height;
  log::info(kRdpLog, "[rdp:native] remote display resized to {}x{}", width, height);
  return true;
}

namespace {
// Climbs parent by parent until the next parent is the root. For a client inside a decoration
// inside a frame, the frame is returned. The root itself has no parent and gives 0, as does a
// failed query or a chain deeper than 64.
Window root_child_of(Display* d, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  for (int depth = 0; w && depth < 64; ++depth) {
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    // The child list is not needed, but XQueryTree allocates it on each call and the caller must
    // free it.
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return 0;
}
}  // namespace

namespace detail {
// Passed as void* so that the header needs no Xlib include.
void* ui_x_display() { return ui_display(); }
unsigned long x_root_child_of(void* display, unsigned long window) {
  return root_child_of(static_cast<Display*>(display), window);
}
}  // namespace detail

std::optional<std::string> window_label_at_cursor() {
  // Runs on the dispatcher's thread: a connection of its own, not the UI thread's.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  std::optional<std::string> answer;
  Window root = 0, child = 0;
  int rx, ry, wx, wy;
  unsigned int mask;
  // `child` is the root's direct child under the pointer, usually a window manager's frame; it is
  // 0 over the bare root, and the call fails when the pointer is on another screen.
  if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask) && child) {
    Window owner = 0;
    Window root_owner = child;
    // A session pop-up is a direct child of the root and belongs to no application window's tree.
    // Its transient hint leads to the owner, whose frame is then matched, so the pointer over a
    // session yields the label of the window showing it.
    if (XGetTransientForHint(d, child, &owner) && owner) root_owner = root_child_of(d, owner);
    for (auto& [label, handle] : platform::app_windows()) {
      // Each window is reduced to its own root child before comparing, since with a window manager
      // the pointer query reports the frame and not the application's window.
      auto id = top_level_window_id(handle);
      if (!id) continue;
      Window top = root_child_of(d, *id);
      if (top && (top == child || top == root_owner)) {
        answer = label;
        break;
      }
    }
  }
  XCloseDisplay(d);
  return answer;
}

}  // namespace halvane::rdp
