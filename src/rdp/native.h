#pragma once
// Native mode: an RDP session shown by the RDP control in a pop-up host window of the
// application, driven only by member name through the dispatch layer
// (platform/dispatch.h). The control, its host window and every object taken from it
// belong to the UI thread (the thread running the GTK main loop); commands run on the
// runtime and hand their work to it with run_on_ui_thread, awaiting one result.
//
// On this platform the control is served by the built-in FreeRDP stack
// (native_control.cpp) and painted into an X11 pop-up transient for its owner window.
// Log target: the RDP log; lines carry "[rdp:native]".

#include "core/events.h"
#include "core/result.h"
#include "platform/dispatch.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace halvane::core {
class Runtime;
}

namespace halvane::rdp {

class KnownCertificates;

inline constexpr const char* kNativeCancelledText = "Native RDP UI-thread operation was cancelled";
inline constexpr const char* kRdpControlClsid = "{A0C63C30-F08D-4AB4-907C-34905D770C7D}";
inline constexpr const char* kRdpEventsIid = "{336D5562-EFA8-482E-8CB3-C5C0FC7A7DB6}";
// The window class of the pop-up that hosts the control.
inline constexpr const char* kNativeHostClass = "HalvaneRdpHost";

// Event ids of the control's event interface.
inline constexpr platform::DispId kOnLoginComplete = 3;
inline constexpr platform::DispId kOnDisconnected = 4;
inline constexpr platform::DispId kOnRemoteDesktopSizeChange = 12;

// What the event sink writes and the commands read: shared by the record and the sink.
struct NativeRdpEventState {
  std::atomic<std::uint64_t> revision{0};
  std::atomic<std::int32_t> last_disconnect_reason{0};
  std::atomic<bool> login_complete{false};
};

struct NativeWindowRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const NativeWindowRect&) const = default;
};

struct NativeCaptureRecord {
  std::string frame_id;
  std::chrono::steady_clock::time_point captured_at;
  NativeWindowRect window;
  std::uint32_t desktop_width = 0, desktop_height = 0;
  std::uint64_t event_revision = 0;
};

// The control's advised event sink.
struct NativeEventConnection {
  platform::ConnectionPoint* point = nullptr;  // owned by the control...
  platform::DispatchPtr point_owner;           // ...which this keeps alive, as a held point would
  platform::DispatchPtr sink;
  std::uint32_t cookie = 0;
};

struct NativeRdpSession {
  std::string connection_generation;
  platform::DispatchPtr control;
  platform::DispatchPtr advanced_settings;
  std::shared_ptr<NativeRdpEventState> events;
  unsigned long host_window = 0;   // X window id of the pop-up
  unsigned long owner_window = 0;  // X window id of the owner's top-level window
  std::uint32_t desktop_width = 0, desktop_height = 0;
  std::optional<NativeEventConnection> sink;
  std::deque<NativeCaptureRecord> captures;
  unsigned long focus_window = 0;
};

// The UI thread's sessions. Touch only on the UI thread.
std::map<std::string, NativeRdpSession>& native_sessions();

namespace detail {
// The UI thread's X display (a Display*), or null where the UI is not on X.
void* ui_x_display();
// The child of the root window that holds `window` (the window itself without a window
// manager, its frame with one); 0 when it cannot be had.
unsigned long x_root_child_of(void* display, unsigned long window);
// Queues `job` on the UI thread's loop (it runs at once when called on that thread);
// `dropped` runs in its place when the loop drops the job without running it.
void post_ui_job(std::function<void()> job, std::function<void()> dropped);
}  // namespace detail

// Runs `work` on the UI thread and awaits its result; a job the loop drops answers
// kNativeCancelledText.
template <class T>
boost::asio::awaitable<core::Result<T>> run_on_ui_thread(std::function<core::Result<T>()> work) {
  namespace asio = boost::asio;
  auto exec = co_await asio::this_coro::executor;
  auto initiate = [&work, exec](auto handler) {
    using H = decltype(handler);
    struct Op {
      std::function<core::Result<T>()> work;
      std::optional<H> handler;
      bool ran = false;
    };
    auto op = std::make_shared<Op>();
    op->work = std::move(work);
    op->handler.emplace(std::move(handler));
    auto finish = [op, exec](core::Result<T> r) {
      asio::post(exec, [op, r = std::optional<core::Result<T>>(std::move(r))]() mutable {
        auto h = std::move(*op->handler);
        op->handler.reset();
        std::move(h)(std::move(r));
      });
    };
    detail::post_ui_job([op, finish] { op->ran = true; finish(op->work()); },
                        [op, finish] {
                          if (!op->ran) finish(core::err(kNativeCancelledText));
                        });
  };
  std::optional<core::Result<T>> r =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<core::Result<T>>)>(
          initiate, asio::use_awaitable);
  co_return std::move(*r);
}

// ---- by-name access to the control and its settings objects (UI thread) ----

// "RDP property/method '{}' is unavailable: {}" when the object lacks the member.
core::Result<platform::DispId> dispatch_id_by_name(platform::Dispatch& object, const std::string& name);
// "Failed to read RDP property '{}': {}"
core::Result<platform::Variant> get_dispatch_property(platform::Dispatch& object, const std::string& name);
// "Failed to set RDP property '{}': {}"
core::Result<void> put_dispatch_property(platform::Dispatch& object, const std::string& name,
                                         const platform::Variant& value);
// "Failed to invoke RDP method '{}': {}"
core::Result<platform::Variant> invoke_dispatch_method(platform::Dispatch& object, const std::string& name,
                                                       std::span<const platform::Variant> args = {});
// A setting some control versions lack: failure only logged at debug level.
void put_optional_property(platform::Dispatch& object, const std::string& name, const platform::Variant& value);
// The newest settings object the control offers: AdvancedSettings9 down to
// AdvancedSettings2, then AdvancedSettings.
core::Result<platform::DispatchPtr> get_advanced_settings(platform::Dispatch& control);
// SecuredSettings3, SecuredSettings2, SecuredSettings.
core::Result<platform::DispatchPtr> get_secured_settings(platform::Dispatch& control);
// True for any non-zero "Connected" (2, still connecting, counts).
core::Result<bool> read_native_connected(platform::Dispatch& control);
// Disconnect, destroy the window, unadvise; every failure ignored.
void teardown_native_session(NativeRdpSession& session);

// ---- the control behind the host ----

// Where the control paints and what it needs of the application.
struct NativeControlSite {
  void* display = nullptr;  // the UI thread's X display
  unsigned long host_window = 0;
  core::Runtime* runtime = nullptr;
  KnownCertificates* certificates = nullptr;
  // The caller's session id, under which the control's connections run (the
  // certificate approval asked for that id applies), and the application's events,
  // where a failed connect is announced as "rdp-error-<id>" with the built-in
  // client's text (a stopped certificate carries its fingerprints).
  std::string session_id;
  core::EventSink* events = nullptr;
};
using NativeControlFactory = std::function<core::Result<platform::DispatchPtr>(const NativeControlSite&)>;
// The FreeRDP-backed control (the default).
core::Result<platform::DispatchPtr> create_freerdp_control(const NativeControlSite& site);
// Replaces the control factory (tests host fake control versions); null restores the
// default.
void set_native_control_factory(NativeControlFactory factory);

// The framebuffer of a FreeRDP-backed control (RGBA rows), for capture when the host
// window cannot be read; empty for other controls.
struct NativeFramebuffer {
  std::uint32_t width = 0, height = 0;
  std::string rgba;
};
std::optional<NativeFramebuffer> native_control_framebuffer(platform::Dispatch& control);

// Interfaces a control may offer beside its dispatch members; a control object that
// derives from one offers it (asked for with dynamic_cast, as a client would ask the
// object for another interface).
//
// The picture the control last drew, in its own memory.
class NativeFramebufferSource {
 public:
  virtual ~NativeFramebufferSource() = default;
  virtual NativeFramebuffer framebuffer() = 0;
};
// The control's non-scriptable client interface: SendKeys with one key-up flag
// (VARIANT_BOOL) and one key-data word per key event, answered with an HRESULT.
inline constexpr const char* kNonScriptableClientIid = "{2F079C4C-87B2-4AFD-97AB-20CDB43038AE}";
class NativeSendKeysInterface {
 public:
  virtual ~NativeSendKeysInterface() = default;
  virtual std::uint32_t send_keys(std::span<const std::int16_t> key_up, std::span<const std::int32_t> key_data) = 0;
};

// ---- host (UI thread unless said otherwise) ----

struct NativeConnectRequest {
  std::string session_id, host, username, password;
  std::optional<std::string> domain;
  std::uint16_t port = 3389;
  std::uint32_t width = 0, height = 0;  // clamped already
  bool clipboard_redirect = false;
};
// Any thread: whether a native session of this id may exist (set while its record is in
// the map), so that the built-in client's commands only wait for the UI thread when
// there is a native session to close or ask.
bool native_session_registered(const std::string& session_id);

core::Result<bool> init_native_host();
core::Result<void> create_native_rdp_host(const NativeConnectRequest& request, const NativeControlSite& app);
// Worker side: removes and tears down the session of `session_id` on the UI thread;
// true when there was one.
boost::asio::awaitable<core::Result<bool>> close_native_session(const std::string& session_id);
// Worker side: no native session (nullopt), connected, or not connected.
boost::asio::awaitable<core::Result<std::optional<bool>>> native_connected_query(const std::string& session_id);

// ---- placement (UI thread) ----
core::Result<void> place_native_window(const std::string& session_id, unsigned long calling_window, std::int32_t x,
                                       std::int32_t y, std::uint32_t width, std::uint32_t height, bool visible);
std::uint32_t release_native_windows(unsigned long window, unsigned long main_window);
core::Result<bool> update_native_display(const std::string& session_id, std::uint32_t width, std::uint32_t height);
// Any thread: the label of the application window under the pointer.
std::optional<std::string> window_label_at_cursor();

}  // namespace halvane::rdp
