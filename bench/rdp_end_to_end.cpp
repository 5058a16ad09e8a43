// The built-in RDP client end to end against one FreeRDP shadow server (its private
// Xvfb, network level authentication; tests/peers/rdp_shadow), side by side in the same
// run with two references on the same server:
//
//   bare      a plain FreeRDP client written here: the settings our client sets (TLS
//             and NLA, 32 bpp, software GDI in RGBA32, the channels
//             freerdp_client_load_addins loads for them), the certificate accepted in
//             VerifyX509Certificate, and nothing done on a paint but looking at the
//             picture;
//   xfreerdp  FreeRDP's own X client (/cert:ignore, the same size, depth and
//             channels) in a window on a second Xvfb that this program reads with
//             XGetImage.
//
// Time to the first picture: from the start of the connect (our connect call, the
// bare client's thread, xfreerdp's spawn) until five points of the client's picture
// (the centre and four near the corners) have shown the colour the shared screen was
// painted in. Ours is read from its "rdp-frame-" events, the bare client's from its
// GDI buffer at EndPaint, xfreerdp's from its window on the screen. Also printed: when
// the connection sequence was done (our connect answered, the bare client's
// PostConnect, xfreerdp's window exists), the first frame event / EndPaint that
// painted anything, and the first picture less the connected time: the server holds
// some connection sequences up by whole 100 ms steps, for every client alike, and that
// difference leaves them out. Measured twice per client and round:
//   - still screen: nothing changes on the shared screen, so the picture comes when
//     the server sends it of its own accord or because the client asked for it;
//   - changing spot: a 16x16 spot away from the sample points changes every 10 ms, as
//     a clock or a blinking cursor would, and the server sends its screen with the
//     next change it captures.
//
// Then, on the second connection, updates while the shared screen animates: a thread
// repaints it in a new colour as fast as the X server takes it, first the whole
// screen, then a 256x256 square in the middle, SECONDS each. Counted per second: our
// "rdp-frame-" events and the bare client's EndPaints that painted anything; and for
// all three clients the pictures, the changes of colour seen at the centre
// (xfreerdp's screen is read about once a millisecond, far faster than the server
// sends).
//
// A warm-up round is not counted; then ROUNDS rounds, each running the three clients
// one after another in an order that rotates from round to round. Medians, and for the
// times the fastest run too (a stall only ever adds time); ratios are ours over the
// reference (time: below 1 is faster; rates: above 1 is more).
//
//   bench_rdp_end_to_end [ROUNDS] [SECONDS] [WIDTHxHEIGHT]   (defaults 7, 3, 1920x1080)

#include "core/events.h"
#include "core/runtime.h"
#include "peers/rdp_shadow/rdp_shadow_peer.h"
#include "platform/child_process.h"
#include "rdp/known_certs.h"
#include "rdp/rdp_client.h"
#include "rdp/session.h"
#include "run_to_completion.h"
#include "support/temp_home.h"

#include <freerdp/addin.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace halvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPoints = 5;  // [0] is the centre
using Colours = std::array<std::optional<std::uint32_t>, kPoints>;

struct Point {
  int x = 0, y = 0;
};

std::array<Point, kPoints> sample_points(int w, int h) {
  return {{{w / 2, h / 2}, {8, 8}, {w - 9, 8}, {8, h - 9}, {w - 9, h - 9}}};
}

// Lossless codecs carry the colour exactly; the slack only keeps a rounding display
// path from hiding a picture.
bool same_colour(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16})
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 4) return false;
  return true;
}

// The animation's colours: consecutive ones differ in every channel, none is near
// black (the colour of a picture nothing was painted into yet).
std::uint32_t animation_colour(std::uint64_t i) {
  const auto r = 0x30 + (i * 37) % 200, g = 0x30 + (i * 91) % 200, b = 0x30 + (i * 53) % 200;
  return static_cast<std::uint32_t>((r << 16) | (g << 8) | b);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What one client showed of the shared screen, fed from whichever thread sees it.
class Watch {
 public:
  Watch(std::uint32_t first_colour, Clock::time_point start) : first_colour_(first_colour), start_(start) {}

  // `counts`: a paint of the client's own (ours: an event; bare: an EndPaint), not a
  // look at its screen from outside.
  void saw(Clock::time_point t, const Colours& c, bool counts) {
    std::lock_guard g(m_);
    if (counts) {
      updates_.push_back(t);
      if (!first_update_) first_update_ = t;
    }
    for (int i = 0; i < kPoints; ++i)
      if (c[i] && same_colour(*c[i], first_colour_)) shown_[i] = true;
    if (!whole_ && std::all_of(shown_.begin(), shown_.end(), [](bool b) { return b; })) whole_ = t;
    if (c[0] && (!centre_ || !same_colour(*c[0], *centre_))) {
      centre_ = c[0];
      changes_.push_back(t);
    }
  }

  // The connection sequence is done (ours: the connect answered; bare: PostConnect;
  // xfreerdp: its window is mapped).
  void connected(Clock::time_point t) {
    std::lock_guard g(m_);
    if (!connected_) connected_ = t;
  }
  double connected_ms() {
    std::lock_guard g(m_);
    return connected_ ? ms_between(start_, *connected_) : NAN;
  }

  bool whole() {
    std::lock_guard g(m_);
    return whole_.has_value();
  }
  double whole_ms() {
    std::lock_guard g(m_);
    return whole_ ? ms_between(start_, *whole_) : NAN;
  }
  double first_update_ms() {
    std::lock_guard g(m_);
    return first_update_ ? ms_between(start_, *first_update_) : NAN;
  }
  // Per second within [a, b].
  double update_rate(Clock::time_point a, Clock::time_point b) { return rate(updates_, a, b); }
  double picture_rate(Clock::time_point a, Clock::time_point b) { return rate(changes_, a, b); }

 private:
  double rate(const std::vector<Clock::time_point>& v, Clock::time_point a, Clock::time_point b) {
    std::lock_guard g(m_);
    const auto n = std::count_if(v.begin(), v.end(), [&](auto t) { return t >= a && t <= b; });
    return static_cast<double>(n) / std::chrono::duration<double>(b - a).count();
  }

  std::mutex m_;
  std::uint32_t first_colour_;
  Clock::time_point start_;
  std::array<bool, kPoints> shown_{};
  std::optional<Clock::time_point> whole_, first_update_, connected_;
  std::optional<std::uint32_t> centre_;
  std::vector<Clock::time_point> updates_, changes_;
};

enum class Scene { Whole, Square, Spot };
constexpr std::array<Scene, 2> kScenes{Scene::Whole, Scene::Square};
const char* scene_name(Scene s) { return s == Scene::Whole ? "whole screen" : "256x256 square"; }

// Repaints the shared screen in new colours: the whole of it or the square as fast as
// the X server takes them, the spot every 10 ms.
class Animator {
 public:
  Animator(testing::RdpShadowPeer& peer, Scene scene) {
    const int w = peer.options().width, h = peer.options().height;
    thread_ = std::thread([this, &peer, scene, w, h] {
      std::uint64_t i = 0;
      while (!stop_.load()) {
        const auto c = animation_colour(++i);
        if (scene == Scene::Whole) {
          peer.fill(c);
        } else if (scene == Scene::Square) {
          peer.fill_rect(w / 2 - 128, h / 2 - 128, 256, 256, c);
        } else {
          peer.fill_rect(w / 4, h / 4, 16, 16, c);
          std::this_thread::sleep_for(10ms);
        }
      }
      fills_ = i;
    });
  }
  ~Animator() { stop(); }
  // The number of repaints.
  std::uint64_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return fills_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::uint64_t fills_ = 0;
  std::thread thread_;
};

struct Figures {
  double connected_ms = NAN;
  double first_update_ms = NAN;  // ours and bare only
  double whole_ms = NAN;
  std::array<double, kScenes.size()> updates{NAN, NAN}, pictures{NAN, NAN}, fills{NAN, NAN};
};

struct Setup {
  testing::RdpShadowPeer* peer;
  double seconds;
  std::uint16_t width, height;
};

// What every client does once started: its first picture, then, when `spot` is given
// (the changing-spot connection), the spot stops and the scenes run. `look` runs on
// this thread while it waits (it reads xfreerdp's screen; the other clients report by
// themselves and it only sleeps).
Figures drive(const Setup& s, Animator* spot, Watch& watch, const std::function<void()>& look) {
  Figures f;
  const auto give_up = Clock::now() + 30s;
  while (!watch.whole() && Clock::now() < give_up) look();
  if (spot) spot->stop();
  if (!watch.whole()) throw std::runtime_error("no first picture within 30 s");
  f.whole_ms = watch.whole_ms();
  f.first_update_ms = watch.first_update_ms();
  f.connected_ms = watch.connected_ms();
  if (!spot) return f;
  for (std::size_t i = 0; i < kScenes.size(); ++i) {
    // The first quarter second is left out: it still holds the picture before.
    const auto start = Clock::now();
    Animator animator(*s.peer, kScenes[i]);
    const auto from = start + 250ms;
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
    while (Clock::now() < until) look();
    const auto end = Clock::now();
    const auto fills = animator.stop();
    f.updates[i] = watch.update_rate(from, end);
    f.pictures[i] = watch.picture_rate(from, end);
    f.fills[i] = static_cast<double>(fills) / std::chrono::duration<double>(end - start).count();
  }
  return f;
}

void sleep_a_little() { std::this_thread::sleep_for(5ms); }

// ---- ours ----

// The colour at `p` in one rectangle of a frame event, if it covers `p`: only the
// base64 around the pixel is decoded, so looking costs the session thread next to
// nothing.
std::optional<std::uint32_t> pixel_in(const nlohmann::json& rect, Point p) {
  const int x = rect.at("x"), y = rect.at("y"), w = rect.at("width"), h = rect.at("height");
  if (p.x < x || p.y < y || p.x >= x + w || p.y >= y + h) return std::nullopt;
  const std::string& data = rect.at("data").get_ref<const std::string&>();
  const std::size_t offset = (std::size_t(p.y - y) * w + (p.x - x)) * 4;
  const std::size_t group = offset / 3;
  if (data.size() < group * 4 + 8) return std::nullopt;
  auto value = [](char ch) -> std::uint32_t {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    return ch == '+' ? 62 : ch == '/' ? 63 : 0;
  };
  std::uint8_t bytes[6];
  for (int g = 0; g < 2; ++g) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 6) | value(data[group * 4 + g * 4 + k]);
    bytes[g * 3] = std::uint8_t(v >> 16);
    bytes[g * 3 + 1] = std::uint8_t(v >> 8);
    bytes[g * 3 + 2] = std::uint8_t(v);
  }
  const std::uint8_t* px = bytes + (offset - group * 3);  // red, green, blue, alpha
  return (std::uint32_t(px[0]) << 16) | (std::uint32_t(px[1]) << 8) | px[2];
}

Figures run_ours(const Setup& s, Animator* spot, core::Runtime& rt, const std::string& id, std::uint32_t colour) {
  core::EventHub hub;
  const std::string frame_name = "rdp-frame-" + id, end_name = "rdp-disconnected-" + id;
  const auto points = sample_points(s.width, s.height);
  std::atomic<bool> ended{false};
  std::optional<Watch> watch;
  hub.add_listener([&](const std::string& name, const nlohmann::json& payload) {
    if (name == end_name) ended.store(true);
    if (name != frame_name) return;
    const auto t = Clock::now();
    Colours c;
    for (const auto& rect : payload.at("frames"))
      for (int i = 0; i < kPoints; ++i)
        if (auto v = pixel_in(rect, points[i])) c[i] = v;
    watch->saw(t, c, true);
  });
  rdp::RdpApp app;
  app.events = &hub;
  app.runtime = &rt;
  app.certificates = &rdp::known_certificates();
  rdp::RdpConnectParams params;
  params.session_id = id;
  params.host = "127.0.0.1";
  params.port = s.peer->port();
  params.username = s.peer->options().username;
  params.password = core::Wiped<std::string>(s.peer->options().password);
  params.width = s.width;
  params.height = s.height;

  const auto t0 = Clock::now();
  watch.emplace(colour, t0);
  auto handle = bench::run(rt, rdp::connect_rdp_session(app, params));
  if (!handle) throw std::runtime_error("our connect failed: " + handle.error());
  watch->connected(Clock::now());
  std::optional<Figures> f;
  std::string failure;
  try {
    f = drive(s, spot, *watch, sleep_a_little);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  rdp::shutdown_rdp_session(handle.value());
  const auto limit = Clock::now() + 30s;
  while (!ended.load() && Clock::now() < limit) sleep_a_little();
  if (!rdp::wait_for_rdp_sessions(30s)) throw std::runtime_error("our session did not end");
  if (!f) throw std::runtime_error("ours: " + failure);
  return *f;
}

// ---- the bare FreeRDP client ----

class BareClient;

struct BareContext {
  rdpContext base;  // first: FreeRDP allocates ContextSize bytes and hands out rdpContext*
  BareClient* self;
};

class BareClient {
 public:
  BareClient(const Setup& s, Watch& watch) : s_(s), watch_(watch), points_(sample_points(s.width, s.height)) {
    wake_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { main(); });
  }
  ~BareClient() {
    stop_.store(true);
    SetEvent(wake_);
    thread_.join();
    CloseHandle(wake_);
  }
  std::string failure() {
    std::lock_guard g(m_);
    return failure_;
  }

 private:
  static BareClient* of(rdpContext* c) { return reinterpret_cast<BareContext*>(c)->self; }

  static BOOL pre_connect(freerdp* instance) {
    freerdp_register_addin_provider(freerdp_channels_load_static_addin_entry, 0);
    return freerdp_client_load_addins(instance->context->channels, instance->context->settings);
  }
  static BOOL post_connect(freerdp* instance) {
    of(instance->context)->watch_.connected(Clock::now());
    if (!gdi_init(instance, PIXEL_FORMAT_RGBA32)) return FALSE;
    instance->update->BeginPaint = begin_paint;
    instance->update->EndPaint = end_paint;
    return TRUE;
  }
  static BOOL authenticate(freerdp*, char**, char**, char**) { return TRUE; }
  static int accept_certificate(freerdp*, const BYTE*, size_t, const char*, UINT16, DWORD) { return 1; }
  static BOOL begin_paint(rdpContext* context) {
    HGDI_WND hwnd = context->gdi->primary->hdc->hwnd;
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
  }
  static BOOL end_paint(rdpContext* context) {
    HGDI_WND hwnd = context->gdi->primary->hdc->hwnd;
    if (hwnd->invalid->null || hwnd->ninvalid <= 0) return TRUE;
    const auto t = Clock::now();
    BareClient* self = of(context);
    const rdpGdi* gdi = context->gdi;
    Colours c;
    for (int i = 0; i < kPoints; ++i) {
      const auto [x, y] = self->points_[i];
      if (x >= int(gdi->width) || y >= int(gdi->height)) continue;
      const BYTE* px = gdi->primary_buffer + std::size_t(y) * gdi->stride + std::size_t(x) * 4;
      c[i] = (std::uint32_t(px[0]) << 16) | (std::uint32_t(px[1]) << 8) | px[2];
    }
    self->watch_.saw(t, c, true);
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
  }

  void fail(std::string text) {
    std::lock_guard g(m_);
    if (failure_.empty()) failure_ = std::move(text);
  }

  // Our client's settings, less its own business (the client name, keyboard, the
  // cleared time zone), which the server does not act on.
  bool configure(rdpSettings* st) {
    bool ok = true;
    auto b = [&](size_t id, bool v) { ok = ok && freerdp_settings_set_bool(st, id, v ? TRUE : FALSE); };
    auto u = [&](size_t id, UINT32 v) { ok = ok && freerdp_settings_set_uint32(st, id, v); };
    auto t = [&](size_t id, const char* v) { ok = ok && freerdp_settings_set_string(st, id, v); };
    t(FreeRDP_ServerHostname, "127.0.0.1");
    u(FreeRDP_ServerPort, s_.peer->port());
    t(FreeRDP_Username, s_.peer->options().username.c_str());
    t(FreeRDP_Password, s_.peer->options().password.c_str());
    u(FreeRDP_DesktopWidth, s_.width);
    u(FreeRDP_DesktopHeight, s_.height);
    u(FreeRDP_ColorDepth, 32);
    b(FreeRDP_RdpSecurity, false);
    b(FreeRDP_ExtSecurity, false);
    b(FreeRDP_TlsSecurity, true);
    b(FreeRDP_NlaSecurity, true);
    b(FreeRDP_NegotiateSecurityLayer, true);
    b(FreeRDP_ExternalCertificateManagement, true);
    b(FreeRDP_IgnoreCertificate, false);
    u(FreeRDP_PerformanceFlags, 0xEF);
    if (ok) freerdp_performance_flags_split(st);
    b(FreeRDP_BitmapCachePersistEnabled, false);
    b(FreeRDP_SoftwareGdi, true);
    b(FreeRDP_SupportDynamicChannels, true);
    b(FreeRDP_SupportDisplayControl, true);
    b(FreeRDP_RedirectClipboard, false);
    b(FreeRDP_AudioPlayback, false);
    return ok;
  }

  void main() {
    freerdp* instance = freerdp_new();
    if (!instance) return fail("freerdp_new failed");
    instance->ContextSize = sizeof(BareContext);
    instance->PreConnect = pre_connect;
    instance->PostConnect = post_connect;
    instance->Authenticate = authenticate;
    instance->VerifyX509Certificate = accept_certificate;
    if (!freerdp_context_new(instance)) {
      freerdp_free(instance);
      return fail("freerdp_context_new failed");
    }
    reinterpret_cast<BareContext*>(instance->context)->self = this;
    if (!configure(instance->context->settings)) {
      fail("settings refused");
    } else if (!freerdp_connect(instance)) {
      fail(std::string("connect failed: ") +
           freerdp_get_last_error_string(freerdp_get_last_error(instance->context)));
    } else {
      while (!stop_.load()) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD count = freerdp_get_event_handles(instance->context, handles, MAXIMUM_WAIT_OBJECTS - 1);
        if (count == 0) {
          fail("no handles to wait on");
          break;
        }
        handles[count++] = wake_;
        if (WaitForMultipleObjects(count, handles, FALSE, 1000) == WAIT_FAILED) {
          fail("wait failed");
          break;
        }
        if (stop_.load()) break;
        if (!freerdp_check_event_handles(instance->context) || freerdp_shall_disconnect(instance)) {
          fail("the connection ended");
          break;
        }
      }
      freerdp_disconnect(instance);
    }
    gdi_free(instance);
    freerdp_context_free(instance);
    freerdp_free(instance);
  }

  const Setup& s_;
  Watch& watch_;
  std::array<Point, kPoints> points_;
  HANDLE wake_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string failure_;
  std::thread thread_;
};

Figures run_bare(const Setup& s, Animator* spot, std::uint32_t colour) {
  Watch watch(colour, Clock::now());
  BareClient client(s, watch);
  Figures f;
  try {
    f = drive(s, spot, watch, [&] {
      if (!client.failure().empty()) throw std::runtime_error(client.failure());
      sleep_a_little();
    });
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("bare client: ") + e.what());
  }
  if (!client.failure().empty()) throw std::runtime_error("bare client: " + client.failure());
  return f;
}

// ---- xfreerdp ----

// An Xvfb of its own for xfreerdp's window, as large as the desktop, so the window
// covers the screen wherever it is put.
class ClientDisplay {
 public:
  ClientDisplay(int w, int h) {
    auto xvfb = testing::start_xvfb(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), {"-br"});
    pid_ = xvfb.pid;
    name_ = xvfb.display;
    display_ = XOpenDisplay(name_.c_str());
    if (!display_) {
      stop_child(pid_);
      throw std::runtime_error("cannot open the client's display");
    }
  }
  ~ClientDisplay() {
    XCloseDisplay(display_);
    stop_child(pid_);
  }
  const std::string& name() const { return name_; }

  // Whether a window is mapped on the screen (xfreerdp maps its window once connected).
  bool has_window() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) return false;
    bool mapped = false;
    for (unsigned i = 0; i < n && !mapped; ++i) {
      XWindowAttributes a;
      mapped = XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable;
    }
    if (children) XFree(children);
    return mapped;
  }

  std::uint32_t pixel(Point p) {
    XImage* img = XGetImage(display_, DefaultRootWindow(display_), p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    const auto v = static_cast<std::uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return v;
  }

  static void stop_child(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + 5s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

Figures run_xfreerdp(const Setup& s, Animator* spot, ClientDisplay& screen, std::uint32_t colour) {
  const auto points = sample_points(s.width, s.height);
  const auto t0 = Clock::now();
  Watch watch(colour, t0);
  platform::ChildOptions o;
  o.caller_waits = true;
  // Our client's settings as xfreerdp spells them; the display comes from DISPLAY.
  auto pid = platform::spawn_child(
      {"/usr/bin/xfreerdp", "/v:127.0.0.1:" + std::to_string(s.peer->port()), "/u:" + s.peer->options().username,
       "/p:" + s.peer->options().password, "/sec:nla", "/cert:ignore", "/bpp:32",
       "/size:" + std::to_string(s.width) + "x" + std::to_string(s.height), "/dynamic-resolution", "-clipboard",
       "/log-level:ERROR"},
      o);
  if (!pid) throw std::runtime_error("cannot start xfreerdp: " + pid.error());
  pid_t child = *pid;
  bool whole = false;
  auto look = [&] {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      child = -1;
      throw std::runtime_error("xfreerdp ended early");
    }
    Colours c;
    // Until the first picture, every point; then the centre alone, so a look is one
    // round trip and the changes are not missed.
    if (!whole && screen.has_window()) watch.connected(Clock::now());
    for (int i = 0; i < (whole ? 1 : kPoints); ++i) c[i] = screen.pixel(points[i]);
    watch.saw(Clock::now(), c, false);
    whole = whole || watch.whole();
    std::this_thread::sleep_for(1ms);
  };
  std::optional<Figures> f;
  std::string failure;
  try {
    f = drive(s, spot, watch, look);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ClientDisplay::stop_child(child);
  if (!f) throw std::runtime_error("xfreerdp: " + failure);
  return *f;
}

// ---- the table ----

enum Client { kOurs, kBare, kXfreerdp, kClients };
const char* client_name(int c) { return c == kOurs ? "ours" : c == kBare ? "bare" : "xfreerdp"; }

double ratio(double a, double b) { return b > 0 ? a / b : NAN; }

double fastest(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = testing::rdp_shadow_unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench_rdp_end_to_end: %s\n", why.c_str());
    return 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 3.0;
  int width = 1920, height = 1080;
  if (argc > 3 && std::sscanf(argv[3], "%dx%d", &width, &height) != 2) {
    std::fprintf(stderr, "usage: bench_rdp_end_to_end [ROUNDS] [SECONDS] [WIDTHxHEIGHT]\n");
    return 2;
  }
  const bool have_xfreerdp = platform::find_program("/usr/bin/xfreerdp").ok();

  testing::TempHome home;  // our known-certificates file and xfreerdp's configuration
  testing::RdpShadowOptions options;
  options.width = static_cast<std::uint16_t>(width);
  options.height = static_cast<std::uint16_t>(height);
  testing::RdpShadowPeer peer(options);
  std::optional<ClientDisplay> screen;
  if (have_xfreerdp) {
    screen.emplace(width, height);
    ::setenv("DISPLAY", screen->name().c_str(), 1);
  }
  core::Runtime rt(4, 4);
  const Setup setup{&peer, seconds, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};

  // [0]: still screen, [1]: changing spot (and the scenes).
  std::array<std::array<std::vector<Figures>, kClients>, 2> figures;
  int run_number = 0;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms up
    for (int k = 0; k < kClients; ++k) {
      const int client = (k + round) % kClients;
      if (client == kXfreerdp && !have_xfreerdp) continue;
      for (int changing = 0; changing < 2; ++changing) {
        // A colour of this run's own, painted well before the connect, so the picture
        // that counts cannot be one left over from an earlier run.
        const std::uint32_t colour = animation_colour(1000 + ++run_number) | 0x800000;
        peer.fill(colour);
        std::this_thread::sleep_for(500ms);
        Figures f;
        try {
          std::optional<Animator> spot;
          if (changing) spot.emplace(peer, Scene::Spot);
          Animator* s = spot ? &*spot : nullptr;
          if (client == kOurs)
            f = run_ours(setup, s, rt, "bench" + std::to_string(run_number), colour);
          else if (client == kBare)
            f = run_bare(setup, s, colour);
          else
            f = run_xfreerdp(setup, s, *screen, colour);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "bench_rdp_end_to_end: %s\n", e.what());
          return 1;
        }
        // The warm-up's first connect is the process's first: it pays what FreeRDP sets
        // up once per process, as xfreerdp does on every run.
        std::printf("%s %-8s %-13s connected %6.0f ms, first update %6.0f ms, first picture %6.0f ms",
                    round == 0 ? "warm-up" : ("round " + std::to_string(round)).c_str(), client_name(client),
                    changing ? "changing spot" : "still screen", f.connected_ms, f.first_update_ms, f.whole_ms);
        if (changing)
          for (std::size_t i = 0; i < kScenes.size(); ++i)
            std::printf("; %s %.0f fills/s %.1f updates/s %.1f pictures/s", scene_name(kScenes[i]), f.fills[i],
                        f.updates[i], f.pictures[i]);
        std::printf("\n");
        std::fflush(stdout);
        if (round > 0) figures[changing][client].push_back(f);
      }
    }
  }

  auto values = [&](int changing, int client, auto pick) {
    std::vector<double> v;
    for (const auto& f : figures[changing][client]) v.push_back(pick(f));
    return v;
  };
  auto med = [&](int changing, int client, auto pick) { return median(values(changing, client, pick)); };
  auto best = [&](int changing, int client, auto pick) { return fastest(values(changing, client, pick)); };
  auto cell = [](double median_v, double fastest_v) {
    char buf[48];
    if (std::isnan(median_v))
      std::snprintf(buf, sizeof buf, "%15s", "-");
    else
      std::snprintf(buf, sizeof buf, "%6.0f (%6.0f)", median_v, fastest_v);
    return std::string(buf);
  };

  std::printf("\nRDP end to end, FreeRDP shadow server %dx%d with NLA, %d rounds\n", width, height, rounds);
  std::printf("time from the connect's start, ms: median (fastest); the last column is the first picture's time less\n"
              "the connected time, per run\n");
  std::printf("                         connected        first update    first picture  after connected\n");
  const auto connected = [](const Figures& f) { return f.connected_ms; };
  const auto first_update = [](const Figures& f) { return f.first_update_ms; };
  const auto whole = [](const Figures& f) { return f.whole_ms; };
  const auto after = [](const Figures& f) { return f.whole_ms - f.connected_ms; };
  for (int changing = 0; changing < 2; ++changing) {
    for (int client = 0; client < kClients; ++client) {
      if (figures[changing][client].empty()) continue;
      std::printf("  %-13s %-8s %s  %s  %s  %s\n", changing ? "changing spot" : "still screen", client_name(client),
                  cell(med(changing, client, connected), best(changing, client, connected)).c_str(),
                  cell(med(changing, client, first_update), best(changing, client, first_update)).c_str(),
                  cell(med(changing, client, whole), best(changing, client, whole)).c_str(),
                  cell(med(changing, client, after), best(changing, client, after)).c_str());
    }
    std::printf("  first picture, ours / xfreerdp: %.2fx median, %.2fx fastest (target <= 1.10); ours / bare: %.2fx "
                "median, %.2fx fastest\n",
                ratio(med(changing, kOurs, whole), med(changing, kXfreerdp, whole)),
                ratio(best(changing, kOurs, whole), best(changing, kXfreerdp, whole)),
                ratio(med(changing, kOurs, whole), med(changing, kBare, whole)),
                ratio(best(changing, kOurs, whole), best(changing, kBare, whole)));
  }

  std::printf("while the screen animates, per second, medians (updates: our frame events, the bare client's EndPaints "
              "that painted; pictures: colour changes seen at the centre)\n");
  for (std::size_t i = 0; i < kScenes.size(); ++i) {
    auto pick = [i](auto member) { return [i, member](const Figures& f) { return (f.*member)[i]; }; };
    const double fills = med(1, kOurs, pick(&Figures::fills));
    const double ou = med(1, kOurs, pick(&Figures::updates)), bu = med(1, kBare, pick(&Figures::updates));
    const double op = med(1, kOurs, pick(&Figures::pictures)), bp = med(1, kBare, pick(&Figures::pictures));
    const double xp = med(1, kXfreerdp, pick(&Figures::pictures));
    std::printf("  %-15s %6.0f fills/s\n", scene_name(kScenes[i]), fills);
    std::printf("    updates   ours %5.1f  bare %5.1f            ours / bare %.2fx (target >= 1.00)\n", ou, bu,
                ratio(ou, bu));
    std::printf("    pictures  ours %5.1f  bare %5.1f  xfreerdp %5.1f  ours / bare %.2fx, ours / xfreerdp %.2fx\n", op,
                bp, xp, ratio(op, bp), ratio(op, xp));
  }
  return 0;
}
