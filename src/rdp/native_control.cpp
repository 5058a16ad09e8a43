// The RDP control of native mode on this platform: a dispatch object with the members
// the native-mode code uses (Server, UserName, Domain, DesktopWidth, DesktopHeight,
// ColorDepth, Connected, AdvancedSettings2..9, SecuredSettings3, Connect, Disconnect,
// UpdateSessionDisplaySettings) and the event interface's connection point, served by
// the built-in FreeRDP client. Its session runs on the runtime as any built-in session
// does (the known-certificates decision included); frames land in the control's
// framebuffer and are painted into the host window on the UI thread.
//
// Keyboard and pointer input that the host window is sent (focus on it, the pointer over
// it) goes to the session, as the control's own window would take it.
//
// The control's members run on the UI thread; the session's events arrive on the
// session's thread and reach the control's state through the framebuffer mutex or as
// UI-thread jobs.

#include "core/base64.h"
#include "core/events.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "rdp/frame_events.h"
#include "rdp/known_certs.h"
#include "rdp/native.h"
#include "rdp/rdp_client.h"
#include "rdp/session.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <map>
#include <mutex>

namespace halvane::rdp {

namespace {

using platform::DispatchObject;
using platform::DispatchPtr;
using platform::HResultError;
using platform::Variant;

// Disconnect reasons the control reports.
constexpr std::int32_t kReasonLocal = 1;
constexpr std::int32_t kReasonRemote = 2;
constexpr std::int32_t kReasonConnectFailed = 0x904;

struct ControlCore {
  // UI thread.
  std::string server, username, domain, password;
  std::int32_t width = 1024, height = 768, port = 3389, color_depth = 32, auth_level = 2, keyboard_hook = 0;
  bool redirect_clipboard = false, smart_sizing = false, credssp = true, background_input = false,
       grab_focus = false;
  std::int32_t windows_key = 0;
  std::int32_t connected = 0;
  std::uint64_t attempt = 0;
  std::optional<RdpSessionHandle> handle;
  platform::ConnectionPoint events;
  Display* display = nullptr;
  Window host = 0;
  core::Runtime* runtime = nullptr;
  std::string session_id;
  core::EventSink* app_events = nullptr;
  std::uint32_t shown_width = 0, shown_height = 0;
  bool paint_queued = false;  // guarded by fb_mutex

  std::mutex fb_mutex;
  NativeFramebuffer fb;

  void fire_disconnected(std::int32_t reason) {
    const Variant arg = reason;
    events.fire(kOnDisconnected, std::span<const Variant>(&arg, 1));
  }
  void paint();
  // An event the X server sent the host window.
  void host_event(const XEvent& ev);
};

// The hosts whose controls take the input their windows are sent, by window (UI thread).
std::map<Window, std::weak_ptr<ControlCore>>& input_hosts() {
  static std::map<Window, std::weak_ptr<ControlCore>> hosts;
  return hosts;
}

GdkFilterReturn host_event_filter(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* ev = static_cast<const XEvent*>(xevent);
  auto& hosts = input_hosts();
  auto it = hosts.find(ev->xany.window);
  if (it == hosts.end()) return GDK_FILTER_CONTINUE;
  if (auto core = it->second.lock()) core->host_event(*ev);
  return GDK_FILTER_REMOVE;
}

// The scan code of a key of the X server's keyboard (evdev keycodes: the Linux key
// code + 8, which for the main block is the set 1 scan code + 8).
std::optional<std::pair<std::uint16_t, bool>> scan_code_of_keycode(unsigned keycode) {
  if (keycode >= 9 && keycode <= 96) return std::pair<std::uint16_t, bool>(std::uint16_t(keycode - 8), false);
  static const std::map<unsigned, std::uint16_t> extended{
      {104, 0x1C}, {105, 0x1D}, {106, 0x35}, {107, 0x37}, {108, 0x38}, {110, 0x47}, {111, 0x48},
      {112, 0x49}, {113, 0x4B}, {114, 0x4D}, {115, 0x4F}, {116, 0x50}, {117, 0x51}, {118, 0x52},
      {119, 0x53}, {133, 0x5B}, {134, 0x5C}, {135, 0x5D}};
  auto it = extended.find(keycode);
  if (it == extended.end()) return std::nullopt;
  return std::pair<std::uint16_t, bool>(it->second, true);
}

void ControlCore::host_event(const XEvent& ev) {
  if (ev.type == Expose) {
    if (ev.xexpose.count == 0) paint();
    return;
  }
  if (!handle || connected != 1) return;
  // The control draws the desktop 1:1 from the host's corner.
  auto at = [](int v) { return std::uint16_t(std::clamp(v, 0, 0xFFFF)); };
  RdpSessionCommand cmd;
  switch (ev.type) {
    case KeyPress:
    case KeyRelease: {
      auto key = scan_code_of_keycode(ev.xkey.keycode);
      if (!key) return;
      cmd = command::Key{key->first, ev.type == KeyPress, key->second};
      break;
    }
    case ButtonPress:
    case ButtonRelease: {
      const unsigned b = ev.xbutton.button;
      if (b == 4 || b == 5) {
        if (ev.type == ButtonRelease) return;
        cmd = command::Wheel{at(ev.xbutton.x), at(ev.xbutton.y), std::int16_t(b == 4 ? 120 : -120)};
      } else if (b >= 1 && b <= 3) {
        command::MouseButton m;
        m.x = at(ev.xbutton.x);
        m.y = at(ev.xbutton.y);
        m.button = std::uint8_t(b == 1 ? 0 : b == 2 ? 1 : 2);
        m.pressed = ev.type == ButtonPress;
        cmd = m;
      } else {
        return;
      }
      break;
    }
    case MotionNotify: cmd = command::MouseMove{at(ev.xmotion.x), at(ev.xmotion.y)}; break;
    default: return;
  }
  (void)send_session_command(handle->sender, std::move(cmd));
}

// A settings object of the control: its members write the control's state, which it
// keeps alive for as long as it is held.
struct SettingsObject final : DispatchObject {
  explicit SettingsObject(std::shared_ptr<ControlCore> c) : keep(std::move(c)) {}
  std::shared_ptr<ControlCore> keep;
};

// Receives the session's events for one connection attempt. The session's thread
// emits through a raw pointer until it ends, so these live as long as the process
// (one small object per connection).
class FrameSink final : public core::EventSink {
 public:
  FrameSink(std::weak_ptr<ControlCore> core, std::uint64_t attempt) : core_(std::move(core)), attempt_(attempt) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override;

 private:
  std::weak_ptr<ControlCore> core_;
  std::uint64_t attempt_;
};

FrameSink* new_frame_sink(std::weak_ptr<ControlCore> core, std::uint64_t attempt) {
  static std::mutex m;
  static std::vector<std::unique_ptr<FrameSink>> sinks;
  std::lock_guard g(m);
  sinks.push_back(std::make_unique<FrameSink>(std::move(core), attempt));
  return sinks.back().get();
}

void on_ui(std::weak_ptr<ControlCore> weak, std::uint64_t attempt, std::function<void(ControlCore&)> fn) {
  detail::post_ui_job(
      [weak, attempt, fn] {
        auto core = weak.lock();
        if (core && core->attempt == attempt) fn(*core);
      },
      [] {});
}

void ControlCore::paint() {
  std::lock_guard g(fb_mutex);
  paint_queued = false;
  if (!display || !host || fb.width == 0 || fb.height == 0) return;
  // The host's visual is the default 24-bit TrueColor one: B, G, R, X in memory.
  std::vector<char> bgrx(fb.rgba.size());
  for (std::size_t i = 0; i + 3 < fb.rgba.size(); i += 4) {
    bgrx[i] = fb.rgba[i + 2];
    bgrx[i + 1] = fb.rgba[i + 1];
    bgrx[i + 2] = fb.rgba[i];
    bgrx[i + 3] = 0;
  }
  const int screen = DefaultScreen(display);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0,
                               bgrx.data(), fb.width, fb.height, 32, int(fb.width * 4));
  if (!image) return;
  GC gc = XCreateGC(display, host, 0, nullptr);
  XPutImage(display, host, gc, image, 0, 0, 0, 0, fb.width, fb.height);
  XFreeGC(display, gc);
  image->data = nullptr;  // ours
  XDestroyImage(image);
  XFlush(display);
}

void FrameSink::emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept {
  try {
    auto core = core_.lock();
    if (!core) return;
    if (name.starts_with("rdp-desktop-size-")) {
      const auto w = payload.at("width").get<std::uint32_t>(), h = payload.at("height").get<std::uint32_t>();
      {
        std::lock_guard g(core->fb_mutex);
        core->fb.width = w;
        core->fb.height = h;
        core->fb.rgba.assign(std::size_t(w) * h * 4, '\0');
        for (std::size_t i = 3; i < core->fb.rgba.size(); i += 4) core->fb.rgba[i] = char(255);
      }
      on_ui(core_, attempt_, [w, h](ControlCore& c) {
        const bool changed = c.shown_width != 0 && (c.shown_width != w || c.shown_height != h);
        c.shown_width = w;
        c.shown_height = h;
        if (changed) c.events.fire(kOnRemoteDesktopSizeChange, {});
      });
    } else if (name.starts_with("rdp-frame-")) {
      bool queue = false;
      {
        std::lock_guard g(core->fb_mutex);
        for (const auto& r : payload.at("frames")) {
          const auto x = r.at("x").get<std::uint32_t>(), y = r.at("y").get<std::uint32_t>();
          const auto w = r.at("width").get<std::uint32_t>(), h = r.at("height").get<std::uint32_t>();
          auto bytes = core::base64_decode(r.at("data").get<std::string>());
          if (!bytes || bytes->size() < std::size_t(w) * h * 4) continue;
          if (x + w > core->fb.width || y + h > core->fb.height) continue;
          for (std::uint32_t row = 0; row < h; ++row)
            std::copy_n(bytes->data() + std::size_t(row) * w * 4, std::size_t(w) * 4,
                        core->fb.rgba.data() + (std::size_t(y + row) * core->fb.width + x) * 4);
        }
        queue = !std::exchange(core->paint_queued, true);
      }
      if (queue) on_ui(core_, attempt_, [](ControlCore& c) { c.paint(); });
    } else if (name.starts_with("rdp-error-")) {
      log::warn(kRdpLog, "[rdp:native] session ended: {}", payload.is_string() ? payload.get<std::string>() : "");
    } else if (name.starts_with("rdp-disconnected-")) {
      on_ui(core_, attempt_, [](ControlCore& c) {
        c.connected = 0;
        c.handle.reset();
        c.fire_disconnected(kReasonRemote);
      });
    }
  } catch (...) {
  }
}

boost::asio::awaitable<void> run_connect(std::weak_ptr<ControlCore> weak, std::uint64_t attempt, RdpApp app,
                                         std::shared_ptr<RdpConnectParams> params, core::EventSink* app_events) {
  auto handle = co_await connect_rdp_session(app, *params);
  if (!handle) {
    const std::string reason = handle.error();
    log::warn(kRdpLog, "[rdp:native] connection failed: {}", reason);
    // The page learns why, as from the built-in client's connect: a stopped
    // certificate's text carries the offered and the known fingerprints.
    if (app_events) app_events->emit(error_event_name(params->session_id), nlohmann::json(reason));
    on_ui(weak, attempt, [](ControlCore& c) {
      c.connected = 0;
      c.fire_disconnected(kReasonConnectFailed);
    });
    co_return;
  }
  auto h = std::make_shared<RdpSessionHandle>(std::move(handle.value()));
  detail::post_ui_job(
      [weak, attempt, h] {
        auto core = weak.lock();
        if (!core || core->attempt != attempt) {
          shutdown_rdp_session(*h);
          return;
        }
        core->handle = std::move(*h);
        core->connected = 1;
        core->events.fire(kOnLoginComplete, {});
      },
      [h] { shutdown_rdp_session(*h); });
}

class FreeRdpControl final : public DispatchObject, public NativeFramebufferSource, public NativeSendKeysInterface {
 public:
  explicit FreeRdpControl(const NativeControlSite& site) : core_(std::make_shared<ControlCore>()) {
    core_->display = static_cast<Display*>(site.display);
    core_->host = site.host_window;
    core_->runtime = site.runtime;
    core_->session_id = site.session_id;
    core_->app_events = site.events;
    // The control takes the keyboard and pointer input its window is sent, and redraws
    // what an exposure lost.
    if (core_->display && core_->host) {
      XSelectInput(core_->display, core_->host,
                   ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask);
      static bool filtering = false;
      if (!std::exchange(filtering, true)) gdk_window_add_filter(nullptr, host_event_filter, nullptr);
      input_hosts()[core_->host] = core_;
    }
    auto c = core_.get();
    text_property("Server", c->server);
    text_property("UserName", c->username);
    text_property("Domain", c->domain);
    int_property("DesktopWidth", c->width);
    int_property("DesktopHeight", c->height);
    int_property("ColorDepth", c->color_depth);
    add_property("Connected", [c]() -> std::variant<Variant, HResultError> { return Variant(c->connected); });
    advanced_ = std::make_shared<SettingsObject>(core_);
    auto* a = static_cast<DispatchObject*>(advanced_.get());
    int_property(*a, "RDPPort", c->port);
    a->add_property("ClearTextPassword", nullptr, [c](const Variant& v) -> std::optional<HResultError> {
      auto s = std::get_if<std::string>(&v);
      if (!s) return platform::hresult_error(platform::kDispETypeMismatch);
      c->password = *s;
      return std::nullopt;
    });
    bool_property(*a, "SmartSizing", c->smart_sizing);
    bool_property(*a, "RedirectClipboard", c->redirect_clipboard);
    bool_property(*a, "EnableCredSspSupport", c->credssp);
    int_property(*a, "AuthenticationLevel", c->auth_level);
    bool_property(*a, "AllowBackgroundInput", c->background_input);
    int_property(*a, "EnableWindowsKey", c->windows_key);
    bool_property(*a, "GrabFocusOnConnect", c->grab_focus);
    for (int n = 2; n <= 9; ++n)
      add_property(fmt::format("AdvancedSettings{}", n),
                   [this]() -> std::variant<Variant, HResultError> { return Variant(advanced_); });
    secured_ = std::make_shared<SettingsObject>(core_);
    int_property(*static_cast<DispatchObject*>(secured_.get()), "KeyboardHookMode", c->keyboard_hook);
    add_property("SecuredSettings3", [this]() -> std::variant<Variant, HResultError> { return Variant(secured_); });
    add_method("Connect", [this](std::span<const Variant>) { return connect(); });
    add_method("Disconnect", [c](std::span<const Variant>) -> std::variant<Variant, HResultError> {
      ++c->attempt;
      const bool was = c->connected != 0;
      if (c->handle) shutdown_rdp_session(*c->handle);
      c->handle.reset();
      c->connected = 0;
      if (was) c->fire_disconnected(kReasonLocal);
      return Variant{};
    });
    add_method("UpdateSessionDisplaySettings",
               [c](std::span<const Variant> args) -> std::variant<Variant, HResultError> {
                 if (args.size() != 7) return platform::hresult_error(platform::kDispEBadParamCount);
                 auto w = std::get_if<std::uint32_t>(&args[0]), h = std::get_if<std::uint32_t>(&args[1]);
                 if (!w || !h) return platform::hresult_error(platform::kDispETypeMismatch);
                 if (!c->handle) return platform::hresult_error(platform::kEFail);
                 RdpSessionCommand cmd = command::Resize{std::uint16_t(*w), std::uint16_t(*h)};
                 if (auto r = send_session_command(c->handle->sender, std::move(cmd)); !r)
                   return HResultError{platform::kEFail, r.error()};
                 return Variant{};
               });
  }
  ~FreeRdpControl() override {
    if (core_->handle) shutdown_rdp_session(*core_->handle);
    input_hosts().erase(core_->host);
  }

  std::variant<platform::ConnectionPoint*, HResultError> find_connection_point(std::string_view iid) override {
    if (iid != kRdpEventsIid) return HResultError{0x80040200, "No such connection point."};
    return &core_->events;
  }

  NativeFramebuffer framebuffer() override {
    std::lock_guard g(core_->fb_mutex);
    return core_->fb;
  }

  // Each key event goes to the session as a scan code, in order.
  std::uint32_t send_keys(std::span<const std::int16_t> key_up, std::span<const std::int32_t> key_data) override {
    if (key_up.size() != key_data.size() || key_up.empty()) return platform::kEFail;
    if (!core_->handle || core_->connected != 1) return platform::kEFail;
    for (std::size_t i = 0; i < key_up.size(); ++i) {
      const auto data = std::uint32_t(key_data[i]);
      command::Key key{std::uint16_t((data >> 16) & 0xFF), key_up[i] == 0, ((data >> 24) & 1) != 0};
      if (auto r = send_session_command(core_->handle->sender, RdpSessionCommand(key)); !r) return platform::kEFail;
    }
    return platform::kSOk;
  }

 private:
  std::variant<Variant, HResultError> connect() {
    auto c = core_.get();
    if (!c->runtime) return HResultError{platform::kEFail, "no runtime to run the session on"};
    if (c->server.empty()) return HResultError{platform::kEFail, "no server set"};
    const auto attempt = ++c->attempt;
    if (c->handle) shutdown_rdp_session(*c->handle);
    c->handle.reset();
    auto params = std::make_shared<RdpConnectParams>();
    // The caller's id: an approval that the person asked for this session applies.
    params->session_id = c->session_id.empty() ? "native-" + core::uuid_v4() : c->session_id;
    params->host = c->server;
    params->port = std::uint16_t(c->port);
    params->username = c->username;
    params->password = core::Wiped<std::string>(c->password);
    if (!c->domain.empty()) params->domain = c->domain;
    params->width = std::uint16_t(std::clamp(c->width, 200, 8192));
    params->height = std::uint16_t(std::clamp(c->height, 200, 8192));
    RdpApp app;
    app.events = new_frame_sink(core_, attempt);
    app.runtime = c->runtime;
    // AuthenticationLevel 2 ("warn") never accepts silently: the session's known
    // certificates decide, as for every built-in session.
    app.certificates = &known_certificates();
    c->connected = 2;
    c->runtime->spawn(run_connect(core_, attempt, app, params, c->app_events));
    return Variant{};
  }

  void text_property(std::string name, std::string& field) { text_property(*this, std::move(name), field); }
  void int_property(std::string name, std::int32_t& field) { int_property(*this, std::move(name), field); }
  static void text_property(DispatchObject& o, std::string name, std::string& field) {
    o.add_property(
        std::move(name), [&field]() -> std::variant<Variant, HResultError> { return Variant(field); },
        [&field](const Variant& v) -> std::optional<HResultError> {
          auto s = std::get_if<std::string>(&v);
          if (!s) return platform::hresult_error(platform::kDispETypeMismatch);
          field = *s;
          return std::nullopt;
        });
  }
  static void int_property(DispatchObject& o, std::string name, std::int32_t& field) {
    o.add_property(
        std::move(name), [&field]() -> std::variant<Variant, HResultError> { return Variant(field); },
        [&field](const Variant& v) -> std::optional<HResultError> {
          auto i = platform::variant_to_int32(v);
          if (auto e = std::get_if<HResultError>(&i)) return *e;
          field = std::get<std::int32_t>(i);
          return std::nullopt;
        });
  }
  static void bool_property(DispatchObject& o, std::string name, bool& field) {
    o.add_property(
        std::move(name),
        [&field]() -> std::variant<Variant, HResultError> { return Variant(platform::VariantBool{field}); },
        [&field](const Variant& v) -> std::optional<HResultError> {
          auto b = std::get_if<platform::VariantBool>(&v);
          if (!b) return platform::hresult_error(platform::kDispETypeMismatch);
          field = b->value;
          return std::nullopt;
        });
  }

  std::shared_ptr<ControlCore> core_;
  DispatchPtr advanced_, secured_;
};

}  // namespace

core::Result<DispatchPtr> create_freerdp_control(const NativeControlSite& site) {
  return DispatchPtr(std::make_shared<FreeRdpControl>(site));
}

std::optional<NativeFramebuffer> native_control_framebuffer(platform::Dispatch& control) {
  if (auto* c = dynamic_cast<NativeFramebufferSource*>(&control)) return c->framebuffer();
  return std::nullopt;
}

}  // namespace halvane::rdp
