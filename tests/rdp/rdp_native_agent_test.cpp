// What agents do with native sessions, on a private X display with no window manager:
// captures compared against known pictures (the host's own pixels, the control's
// framebuffer when the host shows nothing), the input status, and approved input
// delivered once: through the control's SendKeys or as XTEST events, recorded by an X
// client listening to XI2 raw events and, through the FreeRDP-backed control, by the
// RDP test server at the far end.

#include "native_fixture.h"
#include "peers/rdp_test_server/rdp_test_server.h"
#include "rdp/native_agent.h"

#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <png.h>

#include <cstring>

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;
using rdp::NativeRdpKey;

// A control that also offers its framebuffer and SendKeys, as the FreeRDP-backed one
// does; both answer what the test sets.
struct InputControl : DispatchObject, rdp::NativeFramebufferSource, rdp::NativeSendKeysInterface {
  // Empty until a test fills it, which stands for a control with no picture to offer.
  rdp::NativeFramebuffer picture;
  // The HRESULT that send_keys returns: 0 is S_OK, 1 is S_FALSE.
  std::uint32_t answer = 0;
  // Counts deliveries across the whole test, so an unchanged count proves that a blocked or
  // repeated grant never reached the control.
  int calls = 0;
  std::vector<std::int16_t> key_up;
  std::vector<std::int32_t> key_data;
  rdp::NativeFramebuffer framebuffer() override { return picture; }
  std::uint32_t send_keys(std::span<const std::int16_t> up, std::span<const std::int32_t> data) override {
    ++calls;
    // The spans belong to the caller, so their contents are copied. Each call replaces the last
    // sequence, while the call count goes on.
    key_up.assign(up.begin(), up.end());
    key_data.assign(data.begin(), data.end());
    return answer;
  }
};

// RGBA bytes, four to a pixel, rows from the top with no padding between them.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  // Gives 0xRRGGBB and drops the alpha. There is no bounds check: in a 64x48 picture the last
  // valid point is (63, 47), which starts at byte (47 * 64 + 63) * 4 = 12284.
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    const auto* p = rgba.data() + (std::size_t(y) * width + x) * 4;
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
  }
};

// Four quadrants: red, green / blue, white.
Picture quadrants(std::uint32_t w, std::uint32_t h) {
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // The halves use integer division, so 64x48 changes colour at x = 32 and y = 24; an odd side
      // gives its extra pixel to the right or bottom part.
      const std::uint32_t rgb = y < h / 2 ? (x < w / 2 ? 0xFF0000 : 0x00FF00) : (x < w / 2 ? 0x0000FF : 0xFFFFFF);
      auto* px = p.rgba.data() + (std::size_t(y) * w + x) * 4;
      px[0] = std::uint8_t(rgb >> 16);
      px[1] = std::uint8_t(rgb >> 8);
      px[2] = std::uint8_t(rgb);
      // Opaque alpha, because tests compare the whole buffer with a decoded capture, alpha
      // included.
      px[3] = 255;
    }
  return p;
}

// Reads through libpng's simplified API. A failure is recorded in the running test and does not
// throw; bad base64 or an unreadable header gives an empty Picture, on which at() must not be
// called.
Picture decode_png(const std::string& base64) {
  auto bytes = core::base64_decode(base64);
  EXPECT_TRUE(bytes);
  Picture p;
  if (!bytes) return p;
  png_image image;
  // libpng wants the structure zeroed and the version set before the first read call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) {
    ADD_FAILURE() << image.message;
    return p;
  }
  // The format has to be set after the header is read and before PNG_IMAGE_SIZE, which works out
  // the buffer size from it.
  image.format = PNG_FORMAT_RGBA;
  p.width = image.width;
  p.height = image.height;
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, the layout Picture expects.
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) ADD_FAILURE() << image.message;
  return p;
}

// An X client of its own that sees every key and button event the server makes,
// whichever window they go to.
class RawInputRecorder {
 public:
  struct Raw {
    // The XI2 event type, and the keycode or button number that came with it.
    int type = 0, detail = 0;
    bool operator==(const Raw&) const = default;
  };
  // Uses a connection separate from the application's, so reading events here takes none from it.
  // Any failure leaves ready_ false, and a test must check ready() before it calls wait().
  RawInputRecorder() : d_(XOpenDisplay(nullptr)) {
    // Asks for XInput 2.2; XIQueryVersion overwrites both numbers with what the server agrees to.
    int event = 0, error = 0, major = 2, minor = 2;
    if (!d_ || !XQueryExtension(d_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(d_, &major, &minor) != Success)
      return;
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    for (int t : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease}) XISetMask(mask, t);
    XIEventMask em{XIAllMasterDevices, int(sizeof mask), mask};
    // Raw events are delivered to root windows, so that is where they are selected.
    XISelectEvents(d_, DefaultRootWindow(d_), &em, 1);
    // Waits until the server has taken the selection. Without it, input injected over another
    // connection could come first and be missed.
    XSync(d_, False);
    ready_ = true;
  }
  ~RawInputRecorder() {
    if (d_) XCloseDisplay(d_);
  }
  bool ready() const { return ready_; }
  // The events seen so far, once `count` have come or the limit passed.
  std::vector<Raw> wait(std::size_t count, std::chrono::milliseconds limit = 20s) {
    // Events pile up in seen_ and are never cleared, so the count is a total since construction:
    // after four key events, wait(6) waits for two more. Expecting nothing costs the whole limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen_.size() < count && std::chrono::steady_clock::now() < deadline) {
      // XNextEvent blocks on an empty queue and would overrun the deadline, so it is called only
      // when something is pending.
      if (!XPending(d_)) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      XEvent ev;
      XNextEvent(d_, &ev);
      // The body of a generic event has to be fetched with XGetEventData and given back with
      // XFreeEventData; the opcode check leaves out generic events of other extensions.
      if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == opcode_ && XGetEventData(d_, &ev.xcookie)) {
        auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        seen_.push_back({raw->evtype, raw->detail});
        XFreeEventData(d_, &ev.xcookie);
      }
    }
    return seen_;
  }

 private:
  Display* d_;
  // The major opcode the server gave to XInput, used to recognise its events.
  int opcode_ = 0;
  bool ready_ = false;
  std::vector<Raw> seen_;
};

std::vector<NativeRdpKey> keys(std::initializer_list<std::tuple<int, bool, bool>> list) {
  std::vector<NativeRdpKey> out;
  // The code is passed on unchecked, so tests can build sequences with 0 or 128 that the planners
  // have to refuse.
  for (auto [code, pressed, extended] : list) out.push_back({std::uint16_t(code), pressed, extended});
  return out;
}
// Press, then release, of a plain key: a complete sequence of two events.
std::vector<NativeRdpKey> tap(int code) { return keys({{code, true, false}, {code, false, false}}); }

class NativeAgentTest : public RdpNativeTest {
 protected:
  void SetUp() override {
    RdpNativeTest::SetUp();
    agent_control->enabled = true;
    fake_.make = [this] {
      auto c = std::make_shared<InputControl>();
      // The session side owns the control through the shared pointer; control_ merely looks at it
      // and follows the latest one made. Tests that replace make leave control_ null.
      control_ = c.get();
      return std::shared_ptr<DispatchObject>(c);
    };
  }
  void TearDown() override {
    // Removed first: an injector set by a test may hold references to that test's locals, which
    // are gone by now.
    rdp::set_native_input_injector(nullptr);
    RdpNativeTest::TearDown();
  }

  // A connected fake control's session, its host placed at (x, y) of the main window.
  rdp::NativeRdpSession& open_fake(const std::string& id, int x = 10, int y = 20, int w = 64, int h = 48) {
    // 1 stands for a completed connection; a test sets 2 for one that is still under way.
    fake_.connected = 1;
    use_fake({"AdvancedSettings2"}, true);
    auto a = ui_call("rdp_native_connect", fake_args(id));
    EXPECT_TRUE(a.ok) << a.text;
    // The host gets its size here, so a capture right after open_fake has a viewport to read.
    place(id, x, y, w, h);
    return rdp::native_sessions().at(id);
  }
  void place(const std::string& id, int x, int y, int w, int h) {
    auto placed = ui_call("rdp_native_set_bounds",
                          {{"sessionId", id}, {"x", x}, {"y", y}, {"width", w}, {"height", h}, {"visible", true}});
    EXPECT_TRUE(placed.ok) << placed.text;
    // Returns once the server has handled the requests sent on this connection, so what follows
    // sees the new geometry. False keeps queued events.
    XSync(xdisplay(), False);
  }
  // Paints the picture into the window.
  void paint(unsigned long window, const Picture& p) {
    Display* d = xdisplay();
    // The bytes go from RGBA to blue, green, red and an unused fourth byte, as a little-endian
    // 32-bit TrueColor image wants them.
    std::vector<char> bgrx(p.rgba.size());
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
      bgrx[i] = char(p.rgba[i + 2]);
      bgrx[i + 1] = char(p.rgba[i + 1]);
      bgrx[i + 2] = char(p.rgba[i]);
    }
    XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), DefaultDepth(d, DefaultScreen(d)), ZPixmap,
                                 0, bgrx.data(), p.width, p.height, 32, int(p.width * 4));
    GC gc = XCreateGC(d, window, 0, nullptr);
    XPutImage(d, window, gc, image, 0, 0, 0, 0, p.width, p.height);
    XFreeGC(d, gc);
    // The pixels belong to the vector. XDestroyImage would free them too, so the pointer is
    // detached first.
    image->data = nullptr;
    XDestroyImage(image);
    // The next capture must find the pixels already drawn.
    XSync(d, False);
  }
  void focus(unsigned long window) {
    // Also takes PointerRoot in place of a window, which moves the focus away from the
    // application's windows. A real window has to be viewable, or the server answers BadMatch.
    XSetInputFocus(xdisplay(), window, RevertToParent, CurrentTime);
    XSync(xdisplay(), False);
  }
  // Asks the X server itself, so it shows where the focus really is and not what a session
  // remembers.
  unsigned long focused() {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(xdisplay(), &f, &revert);
    return f;
  }

  nlohmann::json capture(const std::string& id) {
    auto a = ui_call("rdp_native_capture", {{"sessionId", id}});
    EXPECT_TRUE(a.ok) << a.text;
    // A failed capture gives null JSON. Turning its frameId into a string then throws, so the test
    // stops there instead of going on with an empty id.
    return a.ok ? a.json() : nlohmann::json();
  }
  std::string capture_error(const std::string& id) {
    auto a = ui_call("rdp_native_capture", {{"sessionId", id}});
    EXPECT_FALSE(a.ok);
    return a.message();
  }

  // A pending agent request for `action` and a grant of `input` on it.
  std::string approve(const std::string& session, const std::string& frame, rdp::GrantInput input,
                      bool foreground_keyboard = false) {
    // A fresh id for each grant, so several can be pending side by side in one test.
    const std::string request = "req-" + std::to_string(++requests_);
    // Read before the input is moved into the grant below.
    const bool mouse = std::holds_alternative<rdp::GrantMouse>(input);
    // Delivery looks the request up again and compares its action, so the entry has to match the
    // kind of input and still be there when the ticket is used.
    agent_control->pending->value[request] =
        std::make_shared<control::PendingAgentRequest>(control::PendingAgentRequest{mouse ? "rdp.mouse" : "rdp.keys"});
    auto ticket = rdp::issue_input_grant(*broker, request, session, frame, std::move(input), foreground_keyboard);
    EXPECT_TRUE(ticket) << (ticket ? "" : ticket.error());
    return ticket ? ticket.value() : std::string();
  }
  // A blocked delivery is still a successful command: the outcome is in deliveryStatus, and an
  // error answer fails the test.
  nlohmann::json deliver(const std::string& ticket) {
    auto a = ui_call("rdp_native_deliver_input", {{"ticket", ticket}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? a.json() : nlohmann::json();
  }
  // Compared as a whole object, so a blocked answer must carry these three fields and nothing
  // else, such as a provider or a SendKeys result.
  static nlohmann::json blocked(const std::string& error) {
    return {{"deliveryStatus", "blocked"}, {"error", error}, {"verificationStatus", "not_verified"}};
  }

  // Not owned; valid while the session keeps its control.
  InputControl* control_ = nullptr;
  int requests_ = 0;
};

TEST_F(NativeAgentTest, CaptureIsTheHostsOwnPictureOrTheControlsFramebufferOverABlankHost) {
  auto& s = open_fake("n1");
  const Picture known = quadrants(64, 48);

  // The host shows nothing (it is black): the control's framebuffer stands in.
  control_->picture = {64, 48, std::string(known.rgba.begin(), known.rgba.end())};
  auto image = capture("n1");
  EXPECT_EQ(image["captureMethod"], "WM_PRINT_CLIENT_CHILDREN");
  EXPECT_EQ(image["possiblyBlank"], false);
  EXPECT_EQ(image["loginReady"], false);
  EXPECT_EQ(image["width"], 64);
  EXPECT_EQ(image["height"], 48);
  EXPECT_EQ(image["type"], "image");
  EXPECT_EQ(image["mimeType"], "image/png");
  EXPECT_EQ(image["nativeRdpIncluded"], true);
  EXPECT_EQ(image["connectionGeneration"], s.connection_generation);
  // The length of a UUID written with its hyphens.
  EXPECT_EQ(image["frameId"].get<std::string>().size(), 36u);
  Picture got = decode_png(image["data"]);
  EXPECT_EQ(got.rgba, known.rgba);

  // The host's own pixels, when it shows any; a framebuffer of another picture is not looked at.
  const Picture painted = quadrants(64, 48);
  Picture flipped = painted;
  // Reversing the bytes turns the picture around and reverses the channels too. Its first pixel
  // becomes white where the painted one is red, so a capture taken from the framebuffer by mistake
  // would not match.
  std::reverse(flipped.rgba.begin(), flipped.rgba.end());
  control_->picture = {64, 48, std::string(flipped.rgba.begin(), flipped.rgba.end())};
  paint(s.host_window, painted);
  image = capture("n1");
  EXPECT_EQ(image["captureMethod"], "PrintWindow");
  got = decode_png(image["data"]);
  EXPECT_EQ(got.width, 64u);
  EXPECT_EQ(got.rgba, painted.rgba);
  // Opposite corners, to catch a flipped picture or swapped red and blue.
  EXPECT_EQ(got.at(0, 0), 0xFF0000u);
  EXPECT_EQ(got.at(63, 47), 0xFFFFFFu);

  // Neither shows anything: still a picture, said to be possibly blank.
  control_->picture = {};
  // Clearing puts the window's background back, so the host is black again as at the start.
  XClearWindow(xdisplay(), s.host_window);
  XSync(xdisplay(), False);
  image = capture("n1");
  EXPECT_EQ(image["captureMethod"], "WM_PRINT_CLIENT_CHILDREN");
  EXPECT_EQ(image["possiblyBlank"], true);
  // The bytes are still a readable PNG, and its pixels are black.
  EXPECT_EQ(decode_png(image["data"]).at(5, 5), 0u);
}

TEST_F(NativeAgentTest, CaptureRefusesUnconnectedHiddenOrOversizedViewportsAndKeepsEightFrames) {
  auto& s = open_fake("n1");
  // An unknown id is refused before anything else is looked at.
  EXPECT_EQ(capture_error("zz"), "Native RDP session not found");
  fake_.connected = 2;
  EXPECT_EQ(capture_error("n1"), "Native RDP has not completed connection");
  fake_.connected = 1;
  // Unmapped behind the session's back: the check has to notice the real window state, not the
  // last bounds it was given.
  XUnmapWindow(xdisplay(), s.host_window);
  XSync(xdisplay(), False);
  EXPECT_EQ(capture_error("n1"), "Show the RDP tab and close local dialogs before capture/input");

  struct Case {
    int w, h;
    bool ok;
  };
  // 2001 * 2000 is 4,002,000 pixels, just over the limit, and 2000 * 2000 is exactly 4,000,000 and
  // passes. 8193x1 is tiny in area, so its refusal shows that a single side is limited too.
  for (auto c : std::vector<Case>{{2001, 2000, false}, {8193, 1, false}, {2000, 2000, true}}) {
    // Also asks for the host to be visible again after the unmapping above.
    place("n1", 0, 0, c.w, c.h);
    auto a = ui_call("rdp_native_capture", {{"sessionId", "n1"}});
    EXPECT_EQ(a.ok, c.ok) << c.w << "x" << c.h << ": " << a.text;
    if (!c.ok) { EXPECT_EQ(a.message(), "Native RDP viewport is empty or too large (max 4 megapixels)"); }
  }
  // A side past the screen cannot be read from the server: the control's picture stands in.
  EXPECT_EQ(s.captures.size(), 1u);

  place("n1", 0, 0, 32, 32);
  std::vector<std::string> frames;
  // With the large capture from above these make ten frames for eight places. That one and
  // frames[0] drop out, so frames[1] is now the oldest.
  for (int i = 0; i < 9; ++i) frames.push_back(capture("n1")["frameId"]);
  ASSERT_EQ(s.captures.size(), 8u);
  EXPECT_EQ(s.captures.front().frame_id, frames[1]);
  EXPECT_EQ(s.captures.back().frame_id, frames[8]);
  // A dropped frame is reported as unknown, with another text than one whose viewport has changed.
  EXPECT_EQ(rdp::check_capture_frame(s, frames[0]).error(), "STALE_FRAME: capture this connection again");
  EXPECT_TRUE(rdp::check_capture_frame(s, frames[1]).ok());
}

TEST_F(NativeAgentTest, FramesGoStaleWithAgeGeometryAndRemoteChanges) {
  const std::string stale =
      "STALE_FRAME: viewport, position or remote display changed; recapture, do not rescale blindly";
  struct Case {
    const char* what;
    // Applied between the capture and the check, so each row has one cause for going stale.
    std::function<void(rdp::NativeRdpSession&)> change;
    bool still_fresh;
  };
  // The first two rows bracket the age limit: 120.5 s still passes and 121 s does not, as when the
  // age is cut to whole seconds and compared with 120. The other rows change a single unit of
  // position or size, or bump the remote revision.
  const std::vector<Case> cases{
      {"120.5 s old", [](auto& s) { s.captures.back().captured_at -= 120500ms; }, true},
      {"121 s old", [](auto& s) { s.captures.back().captured_at -= 121s; }, false},
      {"moved", [this](auto&) { place("n1", 11, 20, 64, 48); }, false},
      {"resized", [this](auto&) { place("n1", 10, 20, 65, 48); }, false},
      {"remote size", [](auto& s) { s.desktop_width += 2; }, false},
      {"remote event", [](auto& s) { s.events->revision.fetch_add(1); }, false},
  };
  for (const auto& c : cases) {
    // open_fake runs in each row to put the host back at (10, 20) with 64x48 and to take a new
    // reference to the session.
    auto& s = open_fake("n1");
    const std::string frame = capture("n1")["frameId"];
    c.change(s);
    auto r = rdp::check_capture_frame(s, frame);
    EXPECT_EQ(r.ok(), c.still_fresh) << c.what;
    if (!r.ok()) { EXPECT_EQ(r.error(), stale) << c.what; }
  }
}

TEST_F(NativeAgentTest, InputStatusReportsProvidersPermissionsAndFocus) {
  // Set before connecting, so the control has its secured settings and hook mode from the start.
  fake_.secured_name = "SecuredSettings2";
  fake_.hook_mode = 1;
  auto& s = open_fake("n1");
  auto a = ui_call("rdp_native_input_status", {{"sessionId", "n1"}});
  ASSERT_TRUE(a.ok) << a.text;
  auto status = a.json();
  EXPECT_EQ(status["keyboardHookMode"], 1);
  EXPECT_EQ(status["keysProvider"], "MicrosoftSendKeys");
  EXPECT_EQ(status["mouseProvider"], "foregroundOptIn");
  EXPECT_EQ(status["backgroundInputSupported"], false);
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["disconnectReason"], 0);
  EXPECT_EQ(status["loginReady"], false);
  EXPECT_EQ(status["remoteRevision"], 0);
  EXPECT_EQ(status["connectionGeneration"], s.connection_generation);
  EXPECT_EQ(status["verificationStatus"], "not_verified");
  // Nothing of the application has the focus yet, so the class is null and the flags are false.
  EXPECT_EQ(status["focus"], (nlohmann::json{{"focusClass", nullptr},
                                             {"foregroundHost", false},
                                             {"foregroundOwner", false},
                                             {"nativeFocus", false}}));

  // Switching the foreground keyboard on changes only its own two keys.
  broker->foreground_keyboard_enabled = true;
  focus(s.host_window);
  auto after = ui_call("rdp_native_input_status", {{"sessionId", "n1"}}).json();
  // The two keys that may differ are put back and the focus is taken out of both sides, since it
  // was moved here too. Equality then proves that the rest stayed the same.
  auto changed = after;
  changed["keysProvider"] = "MicrosoftSendKeys";
  changed["foregroundKeyboardEnabled"] = false;
  changed.erase("focus");
  status.erase("focus");
  EXPECT_EQ(changed, status);
  EXPECT_EQ(after["keysProvider"], "foregroundKeyboard");
  // The focus is in the host itself, so the host counts as in front and the owner window does not.
  EXPECT_EQ(after["focus"], (nlohmann::json{{"focusClass", rdp::kNativeHostClass},
                                            {"foregroundHost", true},
                                            {"foregroundOwner", false},
                                            {"nativeFocus", true}}));
  EXPECT_EQ(s.focus_window, s.host_window) << "the snapshot remembers the focus it saw in the host";

  auto missing = ui_call("rdp_native_input_status", {{"sessionId", "zz"}});
  EXPECT_EQ(missing.message(), "Native RDP session not found");
}

TEST_F(NativeAgentTest, InputStatusWithoutSecuredSettingsHasNoHookMode) {
  // A bare control, with neither a framebuffer nor SendKeys.
  fake_.make = [] { return std::make_shared<DispatchObject>(); };
  fake_.connected = 1;
  use_fake({"AdvancedSettings2"}, false);
  ASSERT_TRUE(ui_call("rdp_native_connect", fake_args("n1")).ok);
  auto a = ui_call("rdp_native_input_status", {{"sessionId", "n1"}});
  ASSERT_TRUE(a.ok) << a.text;
  // Null, not 0, so a mode that cannot be read is not taken for a real one.
  EXPECT_TRUE(a.json()["keyboardHookMode"].is_null());
  EXPECT_EQ(a.json()["connected"], true);
}

TEST_F(NativeAgentTest, SendKeysDeliveryChecksEverythingAndUsesAGrantOnce) {
  auto& s = open_fake("n1");
  const std::string frame = capture("n1")["frameId"];

  // Before the remote login, or without the application in front, nothing is sent.
  focus(PointerRoot);
  // The focus is wrong here as well, yet the login is what gets reported: it is checked first.
  EXPECT_EQ(deliver(approve("n1", frame, tap(30))),
            blocked("LOGIN_REQUIRED: complete remote login locally (event sink must be available)"));
  s.events->login_complete = true;
  EXPECT_EQ(deliver(approve("n1", frame, tap(30))), blocked("FOCUS_REQUIRED: bring Halvane to the foreground locally"));
  // The main window in front is enough; the host need not have the focus before delivery.
  focus(xid(main_));
  EXPECT_EQ(deliver(approve("n1", "never-captured", tap(30))), blocked("STALE_FRAME: capture this connection again"));
  EXPECT_EQ(deliver(approve("zz", frame, tap(30))), blocked("TARGET_CHANGED: connection not found"));
  // All five refusals came before the control was called.
  EXPECT_EQ(control_->calls, 0);

  // Alt+Tab through SendKeys: the arrays as the control takes them.
  const auto alt_tab = keys({{56, true, false}, {15, true, false}, {15, false, false}, {56, false, false}});
  // Tab is pressed and released while Alt is held, which is what sets the context bit checked
  // below.
  const std::string ticket = approve("n1", frame, alt_tab);
  auto sent = deliver(ticket);
  EXPECT_EQ(sent["deliveryStatus"], "sent") << sent.dump();
  EXPECT_EQ(sent["provider"], "MicrosoftSendKeys");
  EXPECT_EQ(sent["sendKeysHRESULT"], "0x00000000");
  EXPECT_TRUE(sent["error"].is_null());
  EXPECT_EQ(sent["beforeFrameId"], frame);
  EXPECT_EQ(sent["sessionId"], "n1");
  EXPECT_EQ(sent["connectionGeneration"], s.connection_generation);
  EXPECT_EQ(sent["verificationStatus"], "not_verified");
  EXPECT_EQ(sent["operatorReleaseMayBeRequired"], false);
  EXPECT_EQ(sent["focus"]["foregroundHost"], true) << "delivery brought the host in front";
  EXPECT_EQ(sent["focus"]["nativeFocus"], true);
  // 0 for a press and -1 for a release, the COM form of false and true.
  EXPECT_EQ(control_->key_up, (std::vector<std::int16_t>{0, 0, -1, -1}));
  // Laid out like the lParam of a key message: repeat count 1 in the low word, scan code from bit
  // 16, Alt held in bit 29, previous state and release in bits 30 and 31. Tab (0x0F) is 0x200F0001
  // going down under Alt and 0xE00F0001 coming up.
  EXPECT_EQ(control_->key_data, (std::vector<std::int32_t>{0x00380001, 0x200F0001, std::int32_t(0xE00F0001),
                                                           std::int32_t(0xE0380001)}));
  // Delivery moved the real X focus from the main window to the host.
  EXPECT_EQ(focused(), s.host_window);

  // The same ticket again: gone.
  EXPECT_EQ(deliver(ticket), blocked("Input grant missing or already consumed"));

  // A control that answers S_FALSE: unknown, never retried, permissions untouched.
  broker->foreground_mouse_enabled = true;
  // S_FALSE counts as success in COM, but here anything other than 0 leaves the outcome open. The
  // frame from before is used again: a ticket works once, a frame can back several.
  control_->answer = 1;
  auto unknown = deliver(approve("n1", frame, tap(30)));
  EXPECT_EQ(unknown["deliveryStatus"], "unknown");
  EXPECT_EQ(unknown["error"], "DELIVERY_UNKNOWN: SendKeys returned 0x00000001; do not retry");
  EXPECT_EQ(unknown["sendKeysHRESULT"], "0x00000001");
  EXPECT_EQ(unknown["mousePolicyRevoked"], false);
  EXPECT_TRUE(broker->foreground_mouse_enabled.load());
  // One call for Alt+Tab and one for this grant, so there was no second try.
  EXPECT_EQ(control_->calls, 2);

  // The request answered meanwhile; the picture moved; a modal dialog over the owner.
  control_->answer = 0;
  const std::string orphan = approve("n1", frame, tap(30));
  // The ticket itself is still unused; its request is what has gone, and that alone blocks it.
  agent_control->pending->value.clear();
  EXPECT_EQ(deliver(orphan), blocked("Input approval request expired or target action changed"));
  GtkWidget* dialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(main_));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show(dialog);
  EXPECT_EQ(deliver(approve("n1", frame, tap(30))), blocked("MODAL_BLOCKED"));
  // Closed before the next delivery, which would otherwise report the dialog again and not the
  // moved host.
  gtk_widget_destroy(dialog);
  place("n1", 12, 20, 64, 48);
  EXPECT_EQ(deliver(approve("n1", frame, tap(30))),
            blocked("STALE_FRAME: viewport, position or remote display changed; recapture, do not rescale blindly"));
  // Still the two calls from before: none of these refusals reached SendKeys.
  EXPECT_EQ(control_->calls, 2);

  // A revocation after approval.
  const std::string revoked = approve("n1", capture("n1")["frameId"], tap(30));
  // A revoked ticket gives the same answer as a used one, since neither is in the broker any more.
  rdp::revoke_all_input_grants(*broker);
  EXPECT_EQ(deliver(revoked), blocked("Input grant missing or already consumed"));
}

TEST_F(NativeAgentTest, AControlWithoutSendKeysLeavesTheOutcomeUnknown) {
  fake_.make = [] { return std::make_shared<DispatchObject>(); };
  fake_.connected = 1;
  use_fake({"AdvancedSettings2"}, true);
  ASSERT_TRUE(ui_call("rdp_native_connect", fake_args("n1")).ok);
  place("n1", 0, 0, 40, 40);
  auto& s = rdp::native_sessions().at("n1");
  // Login, focus and a current frame are all in order, so delivery gets as far as asking the
  // control for SendKeys.
  s.events->login_complete = true;
  focus(s.host_window);
  auto r = deliver(approve("n1", capture("n1")["frameId"], tap(30)));
  // Unknown and not blocked, because the attempt failed after the checks had passed.
  EXPECT_EQ(r["deliveryStatus"], "unknown");
  EXPECT_EQ(r["error"], "No such interface supported (0x80004002)");
  // SendKeys was never reached, so there is no result to show; the code in the error is
  // E_NOINTERFACE.
  EXPECT_TRUE(r["sendKeysHRESULT"].is_null());
}

TEST_F(NativeAgentTest, ForegroundKeysAndMouseArriveAsXtestEvents) {
  // Opened before any input is sent, as events are recorded from here on and the counts below are
  // totals.
  RawInputRecorder raw;
  ASSERT_TRUE(raw.ready()) << "the X server has no XInput 2";
  auto& s = open_fake("n1", 100, 50, 200, 150);
  s.events->login_complete = true;
  focus(xid(main_));
  std::string frame = capture("n1")["frameId"];

  // A keyboard grant after the operator switched the keyboard off.
  EXPECT_EQ(deliver(approve("n1", frame, tap(30), true)), blocked("INPUT_MODE_NOT_ALLOWED: keyboard permission revoked"));
  broker->foreground_keyboard_enabled = true;
  // Scan code 28 is Enter: permission is on by now, so the key itself is what gets refused.
  EXPECT_EQ(deliver(approve("n1", frame, tap(28), true)),
            blocked("UNSUPPORTED_INPUT: foreground keyboard PoC allows printable keys, Escape and Ctrl+A only; "
                    "Win/Alt/system shortcuts are blocked"));
  // Mouse input without the operator's permission.
  EXPECT_EQ(deliver(approve("n1", frame, rdp::GrantMouse{"left", 5, 5, 0})), blocked("INPUT_MODE_NOT_ALLOWED"));
  // Waits out the full 200 ms, so a late event from the refused deliveries would still show up.
  EXPECT_TRUE(raw.wait(1, 200ms).empty()) << "nothing reached the X server";

  auto typed = deliver(approve("n1", frame, keys({{29, true, false}, {30, true, false}, {30, false, false},
                                                  {29, false, false}}), true));
  EXPECT_EQ(typed["deliveryStatus"], "sent") << typed.dump();
  EXPECT_EQ(typed["provider"], "foregroundKeyboard");
  EXPECT_TRUE(typed["sendKeysHRESULT"].is_null());
  using Raw = RawInputRecorder::Raw;
  // X keycodes are the scan codes plus 8 for these keys: Ctrl 29 becomes 37 and A 30 becomes 38.
  EXPECT_EQ(raw.wait(4), (std::vector<Raw>{{XI_RawKeyPress, 37}, {XI_RawKeyPress, 38}, {XI_RawKeyRelease, 38},
                                           {XI_RawKeyRelease, 37}}));

  broker->foreground_mouse_enabled = true;
  // (199, 149) is the last pixel of the 200x150 host, the furthest point that is accepted.
  auto clicked = deliver(approve("n1", frame, rdp::GrantMouse{"right", 199, 149, 0}));
  EXPECT_EQ(clicked["deliveryStatus"], "sent") << clicked.dump();
  EXPECT_EQ(clicked["provider"], "foregroundMouse");
  // Four key events from before, plus the press and release of this click. X numbers the right
  // button 3.
  EXPECT_EQ(raw.wait(6).size(), 6u);
  EXPECT_EQ(raw.wait(6)[4], (Raw{XI_RawButtonPress, 3}));
  EXPECT_EQ(raw.wait(6)[5], (Raw{XI_RawButtonRelease, 3}));
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // The pointer must have ended at the host's place on the screen plus the point in the grant.
  XQueryPointer(xdisplay(), DefaultRootWindow(xdisplay()), &root, &child, &rx, &ry, &wx, &wy, &mask);
  auto [hx, hy] = screen_position(s.host_window);
  EXPECT_EQ(std::make_pair(rx, ry), std::make_pair(hx + 199, hy + 149));

  // -240 is two notches of 120. X sends a notch towards the user as a press and release of button
  // 5, so four events bring the total to ten, with the presses at indexes 6 and 8.
  auto wheel = deliver(approve("n1", frame, rdp::GrantMouse{"wheel", 0, 0, -240}));
  EXPECT_EQ(wheel["deliveryStatus"], "sent") << wheel.dump();
  const auto all = raw.wait(10);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[6], (Raw{XI_RawButtonPress, 5})) << "two notches towards the user";
  EXPECT_EQ(all[8], (Raw{XI_RawButtonPress, 5}));

  // Points and actions the provider refuses before anything is sent.
  struct Case {
    rdp::GrantMouse mouse;
    const char* error;
  };
  // 200 and 150 are the first points past the right and bottom edges. A click must have a wheel
  // delta of 0, a wheel turn is held to 1200 either way, and "middle" is not an accepted button.
  for (const auto& c : std::vector<Case>{{{"left", 200, 0, 0}, "Point is outside the current RDP client viewport"},
                                         {{"left", 0, 150, 0}, "Point is outside the current RDP client viewport"},
                                         {{"left", -1, 0, 0}, "Point is outside the current RDP client viewport"},
                                         {{"wheel", 0, 0, 1201}, "Invalid mouse action"},
                                         {{"left", 0, 0, 5000}, "Invalid mouse action"},
                                         {{"middle", 0, 0, 0}, "Invalid mouse action"}})
    EXPECT_EQ(deliver(approve("n1", frame, c.mouse)), blocked(c.error)) << c.mouse.button << c.mouse.x;
  // Both ends of the wheel range are themselves accepted.
  for (int delta : {1200, -1200})
    EXPECT_EQ(deliver(approve("n1", frame, rdp::GrantMouse{"wheel", 0, 0, delta}))["deliveryStatus"], "sent");

  // Another window over the point.
  GtkWidget* over = top_level(150, 100, 60, 60);
  XSync(xdisplay(), False);
  // A new frame leaves the covering window as the one reason to refuse. The host's point (70, 70)
  // is (170, 120) in the main window, under the small window.
  frame = capture("n1")["frameId"];
  EXPECT_EQ(deliver(approve("n1", frame, rdp::GrantMouse{"left", 70, 70, 0})),
            blocked("MODAL_BLOCKED: point belongs to another window"));
  gtk_widget_destroy(over);
}

TEST_F(NativeAgentTest, APartlySentForegroundSequenceSwitchesForegroundInputOff) {
  auto& s = open_fake("n1", 0, 0, 100, 100);
  s.events->login_complete = true;
  focus(s.host_window);
  const std::string frame = capture("n1")["frameId"];
  broker->foreground_mouse_enabled = true;
  broker->foreground_keyboard_enabled = false;
  std::vector<rdp::NativeInputRecord> seen;
  // Stands in for the X server: it keeps a copy of the records and claims that two went in.
  rdp::set_native_input_injector([&](std::span<const rdp::NativeInputRecord> records) {
    seen.assign(records.begin(), records.end());
    return std::size_t(2);
  });
  // Approved beforehand and for another kind of input, to show that the revocation below reaches
  // it too.
  const std::string other = approve("n1", frame, tap(30));
  auto r = deliver(approve("n1", frame, rdp::GrantMouse{"left", 99, 0, 0}));
  EXPECT_EQ(r["deliveryStatus"], "unknown");
  // The three records are move, press and release. With two inserted the button may still be down,
  // hence the hint about a local release.
  EXPECT_EQ(r["error"],
            "DELIVERY_UNKNOWN: inserted 2/3 events; mouse permission revoked. A synthetic button may require local "
            "operator release; do not retry automatically");
  EXPECT_EQ(r["mousePolicyRevoked"], true);
  EXPECT_EQ(r["keyboardPolicyRevoked"], false);
  EXPECT_EQ(r["operatorReleaseMayBeRequired"], true);
  EXPECT_FALSE(broker->foreground_mouse_enabled.load());
  EXPECT_EQ(deliver(other), blocked("Input grant missing or already consumed")) << "every grant was revoked";
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, rdp::NativeInputRecord::Kind::Move);
  EXPECT_EQ(seen[1].kind, rdp::NativeInputRecord::Kind::Button);
  EXPECT_EQ(seen[2].release, true);
  const int screen_width = DisplayWidth(xdisplay(), DefaultScreen(xdisplay()));
  // Coordinates are scaled so that the last screen column is 65535. The host sits at the screen's
  // left edge, so its x of 99 is also the screen's.
  EXPECT_EQ(seen[0].dx, 99 * 65535 / (screen_width - 1));
  EXPECT_EQ(seen[0].dy, 0);
  // The tag marks each record as the application's own input.
  for (const auto& rec : seen) EXPECT_EQ(rec.tag, rdp::kNativeInputTag);

  broker->foreground_keyboard_enabled = true;
  // A key sequence of which only the press went in.
  rdp::set_native_input_injector([](std::span<const rdp::NativeInputRecord>) { return std::size_t(1); });
  // Space is an allowed key, so the plan is accepted and just the injection falls short: the press
  // went in and its release did not.
  r = deliver(approve("n1", frame, tap(57), true));
  EXPECT_EQ(r["deliveryStatus"], "unknown");
  EXPECT_EQ(r["provider"], "foregroundKeyboard");
  EXPECT_EQ(r["error"],
            "DELIVERY_UNKNOWN: inserted 1/2 key events; permission revoked. Synthetic keys may require local operator "
            "release; never retry automatically");
  EXPECT_EQ(r["keyboardPolicyRevoked"], true);
  // Reports what this delivery took away, and it used the keyboard.
  EXPECT_EQ(r["mousePolicyRevoked"], false);
  EXPECT_FALSE(broker->foreground_keyboard_enabled.load());
}

TEST(NativeInputPlans, KeySequencesAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    std::vector<NativeRdpKey> keys;
    // The plan for the control's SendKeys, which takes any balanced sequence.
    const char* send_keys;    // nullptr: accepted
    // The plan for foreground typing, which puts a short list of allowed keys on top of the same
    // checks.
    const char* foreground;   // nullptr: accepted
  };
  const char* unsupported =
      "UNSUPPORTED_INPUT: foreground keyboard PoC allows printable keys, Escape and Ctrl+A only; Win/Alt/system "
      "shortcuts are blocked";
  std::vector<NativeRdpKey> twenty, twenty_one;
  // Ten taps of scan codes 2 to 11 make exactly twenty events, all printable, so both planners
  // accept them.
  for (int i = 0; i < 10; ++i) {
    auto t = tap(2 + i);
    twenty.insert(twenty.end(), t.begin(), t.end());
  }
  twenty_one = twenty;
  // This press also lacks its release, yet the length is what gets reported: the count is checked
  // before the balance.
  twenty_one.push_back({30, true, false});
  // Scan codes 0 and 128 lie just outside the valid 1..127. Ctrl+A passes in the foreground when A
  // is released before Ctrl; the crosswise release is balanced, so SendKeys takes it, but it is
  // not the allowed pattern.
  const std::vector<Case> cases{
      {"none", {}, "SendKeys requires 1..20 events", "SendKeys requires 1..20 events"},
      {"twenty", twenty, nullptr, nullptr},
      {"twenty-one", twenty_one, "SendKeys requires 1..20 events", "SendKeys requires 1..20 events"},
      {"scan 0", tap(0), "Invalid physical scan code", "Invalid physical scan code"},
      {"scan 128", tap(128), "Invalid physical scan code", "Invalid physical scan code"},
      {"release first", keys({{30, false, false}}), "Key-up without key-down", "Key-up without key-down"},
      {"pressed twice", keys({{30, true, false}, {30, true, false}}), "Duplicate key-down", "Duplicate key-down"},
      {"left down", keys({{30, true, false}}), "All keys must be released in this atomic sequence",
       "All keys must be released in this atomic sequence"},
      {"extended and plain are two keys", keys({{29, true, true}, {29, false, false}}), "Key-up without key-down",
       "Key-up without key-down"},
      {"shift+a", keys({{42, true, false}, {30, true, false}, {30, false, false}, {42, false, false}}), nullptr,
       unsupported},
      {"ctrl+a", keys({{29, true, false}, {30, true, false}, {30, false, false}, {29, false, false}}), nullptr,
       nullptr},
      {"ctrl+a released crosswise", keys({{29, true, false}, {30, true, false}, {29, false, false}, {30, false, false}}),
       nullptr, unsupported},
      {"enter", tap(28), nullptr, unsupported},
      {"space", tap(57), nullptr, nullptr},
      {"escape", tap(1), nullptr, nullptr},
      {"extended letter", keys({{30, true, true}, {30, false, true}}), nullptr, unsupported},
  };
  for (const auto& c : cases) {
    auto a = rdp::plan_send_keys(c.keys);
    EXPECT_EQ(a.ok(), c.send_keys == nullptr) << c.what;
    // The error is read only from a failed plan with a text to compare; the check above has
    // already recorded a mismatch.
    if (!a.ok() && c.send_keys) { EXPECT_EQ(a.error(), c.send_keys) << c.what; }
    auto b = rdp::plan_foreground_keys(c.keys);
    EXPECT_EQ(b.ok(), c.foreground == nullptr) << c.what;
    if (!b.ok() && c.foreground) { EXPECT_EQ(b.error(), c.foreground) << c.what; }
  }
  auto plan = rdp::plan_foreground_keys(keys({{57, true, false}, {57, false, false}}));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[1].release, true);
  // An extended key carries bit 24.
  auto ext = rdp::plan_send_keys(keys({{0x4B, true, true}, {0x4B, false, true}}));
  ASSERT_TRUE(ext.ok());
  // 0x01000000 for the extended flag, 0x4B shifted to 0x004B0000 and a repeat count of 1.
  EXPECT_EQ(ext->key_data[0], 0x014B0001);
}

TEST(NativeInputPlans, PointsOverTheVirtualDesktopAndSendKeysAnswers) {
  // The offset from the desktop's origin is multiplied by 65535 and divided by the size minus 1,
  // so the last pixel, 1919 of 1920, lands exactly on 65535.
  EXPECT_EQ(rdp::normalize_virtual_desktop_point(1919, 0, 0, 0, 1920, 1080).value(), std::make_pair(65535, 0));
  EXPECT_EQ(rdp::normalize_virtual_desktop_point(0, 1079, 0, 0, 1920, 1080).value(), std::make_pair(0, 65535));
  // A monitor to the left gives a negative origin, which is subtracted first: -1920 becomes 0. The
  // y of 540 is cut, not rounded, to 32797.
  EXPECT_EQ(rdp::normalize_virtual_desktop_point(-1920, 540, -1920, 0, 3840, 1080).value(),
            std::make_pair(0, 540 * 65535 / 1079));
  // One past the right edge, one before the left, and a desktop one pixel wide, for which the
  // division by size minus 1 would be by zero.
  for (auto [x, y, w] : std::vector<std::tuple<int, int, int>>{{1920, 0, 1920}, {-1, 0, 1920}, {0, 0, 1}})
    EXPECT_EQ(rdp::normalize_virtual_desktop_point(x, y, 0, 0, w, 1080).error(), "Point outside virtual desktop");
  auto [ok_text, ok] = rdp::check_send_keys_result(0);
  EXPECT_EQ(ok_text, "0x00000000");
  EXPECT_TRUE(ok.ok());
  // The text comes back for failures too, so the answer can show the code; it is written as eight
  // hex digits without a sign.
  auto [fail_text, failed] = rdp::check_send_keys_result(0x80004005);
  EXPECT_EQ(fail_text, "0x80004005");
  EXPECT_EQ(failed.error(), "DELIVERY_UNKNOWN: SendKeys returned 0x80004005; do not retry");
}

TEST_F(NativeAgentTest, TheFreeRdpControlCapturesTheRemoteDesktopAndTypesIntoIt) {
  RdpTestServer server;
  auto a = ui_call("rdp_native_connect", {{"sessionId", "live"}, {"host", "127.0.0.1"}, {"port", server.port()},
                                          {"username", "tester"}, {"password", "any"}, {"width", 640},
                                          {"height", 480}});
  ASSERT_TRUE(a.ok) << a.text;
  auto& s = rdp::native_sessions().at("live");
  // The login finishes on another thread while the main loop must keep running, so the test pumps
  // it instead of blocking.
  ASSERT_TRUE(XDesktop::pump_until([&] { return s.events->login_complete.load(); })) << logs->all().size();
  place("live", 0, 0, 320, 240);
  focus(xid(main_));
  server.send("fill 336699");

  // The remote desktop's colour, as the host shows it.
  nlohmann::json image;
  // The fill reaches the host some time after the command is sent, so captures are repeated until
  // the colour shows. The last one stays in image, and its frame is used for the first delivery.
  EXPECT_TRUE(XDesktop::pump_until([&] {
    image = capture("live");
    // A blank picture means that the host has not drawn yet; decoding it would tell nothing.
    if (!image.is_object() || image["possiblyBlank"] != false) return false;
    const Picture p = decode_png(image["data"]);
    return p.width == 320 && p.height == 240 && p.at(160, 120) == 0x336699u;
  })) << image.dump().substr(0, 200);
  EXPECT_EQ(image["captureMethod"], "PrintWindow");
  EXPECT_EQ(image["loginReady"], true);

  auto status = ui_call("rdp_native_input_status", {{"sessionId", "live"}}).json();
  EXPECT_EQ(status["keyboardHookMode"], 1) << "set on connect and read back";
  EXPECT_EQ(status["loginReady"], true);

  // The waits below look at lines after this mark, so earlier output cannot satisfy them.
  const std::size_t mark = server.line_count();
  auto sent = deliver(approve("live", image["frameId"], tap(0x1E)));
  EXPECT_EQ(sent["deliveryStatus"], "sent") << sent.dump();
  EXPECT_EQ(sent["sendKeysHRESULT"], "0x00000000");
  // The server prints the RDP keyboard flags and the scan code: 16384 (0x4000) is a press, 32768
  // (0x8000) a release, and 30 is 0x1E.
  EXPECT_TRUE(server.wait_line("key 16384 30", 60s, mark));
  EXPECT_TRUE(server.wait_line("key 32768 30", 60s, mark)) << "the release";

  // Foreground input goes to the focused host, and the control takes it to the session.
  broker->foreground_keyboard_enabled = true;
  broker->foreground_mouse_enabled = true;
  // Taken anew, because the remote display may have changed since the first delivery.
  const std::string frame = capture("live")["frameId"];
  // A different key from the SendKeys one, so its lines cannot be mistaken for that delivery.
  auto typed = deliver(approve("live", frame, tap(0x1F), true));
  EXPECT_EQ(typed["deliveryStatus"], "sent") << typed.dump();
  EXPECT_TRUE(server.wait_line("key 16384 31", 60s, mark));
  EXPECT_TRUE(server.wait_line("key 32768 31", 60s, mark));
  auto clicked = deliver(approve("live", frame, rdp::GrantMouse{"left", 40, 30, 0}));
  EXPECT_EQ(clicked["deliveryStatus"], "sent") << clicked.dump();
  // 36864 is 0x9000, button 1 (0x1000) with the press flag (0x8000); the release that follows is
  // 0x1000 alone. The point arrives unscaled, as it was given in the grant.
  EXPECT_TRUE(server.wait_line("mouse 36864 40 30", 60s, mark)) << ::testing::PrintToString(server.lines());
  EXPECT_TRUE(server.wait_line("mouse 4096 40 30", 60s, mark));
}

}  // namespace
}  // namespace halvane::testing
