// The desktop page end to end in the real halvane window under Xvfb, driven by
// WebKitWebDriver: the fitted desktop whole on screen at two window sizes (FreeRDP's
// shadow server sharing a display of its own), Ctrl+Alt+Del, full screen and a
// reconnect that asks for the password again (our own RDP server, which reports every
// key), a refused certificate and an unreachable server, and the native mode: its
// pop-up laid over the tab and drawn into the window's own picture that an agent asks
// for through `halvane mcp`.
// Screenshots go to FRONTEND_SCREENSHOT_DIR.

#include "mcp_client.h"
#include "peers/rdp_shadow/rdp_shadow_peer.h"
#include "peers/rdp_test_server/rdp_test_server.h"
#include "ui_driver.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>
#include <tuple>
#include <memory>

using namespace halvane;
using namespace halvane::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kShots = FRONTEND_SCREENSHOT_DIR;
const std::string kForm = "//form[@aria-label='원격 데스크톱 연결']";
const std::string kCertDialog = "//div[@role='dialog'][@aria-label='인증서 확인']";
const std::string kBody = "//div[contains(@class,'desktop-body')][not(@hidden)]";
const std::string kReconnect = kBody + "//form[@aria-label='다시 연결']";

std::string field_in(const std::string& scope, const std::string& label) {
  return scope + "//div[contains(concat(' ', @class, ' '), ' field ')][label[normalize-space(.)='" + label + "']]//input";
}
std::string status_is(const std::string& st) { return kBody + "//span[contains(@class,'session-status')][contains(@class,'st-" + st + "')]"; }

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = rgba.data() + (std::size_t(y) * width + x) * 4;
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
  }
};

Picture decode_png(const std::string& bytes) {
  Picture p;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return p;
  image.format = PNG_FORMAT_RGBA;
  p.width = image.width;
  p.height = image.height;
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) return Picture{};
  return p;
}

bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 24) return false;
  return true;
}

struct App {
  TempHome home;
  Xvfb x;
  std::string driver_log = (home.path() / "webdriver.log").string();
  std::unique_ptr<WebDriver> wd;
  std::unique_ptr<Ui> ui;

  ::testing::AssertionResult start() {
    wd = std::make_unique<WebDriver>(home, x, driver_log);
    ui = std::make_unique<Ui>(*wd);
    if (ui->wait_for_main_view().empty())
      return ::testing::AssertionFailure() << "the main view never appeared\n" << diagnostics();
    return ::testing::AssertionSuccess();
  }
  bool open(const std::string& page) { return ui->click("//nav[@aria-label='주 메뉴']/button[contains(., '" + page + "')]"); }
  void shoot(const std::string& view) { EXPECT_TRUE(ui->screenshot(kShots, shot_name(view))) << view; }
  std::string diagnostics() {
    std::string out;
    if (ui) out += "alerts:\n" + joined(ui->alerts()) + "page:\n" + ui->page_text() + "\n";
    std::string log = read_file(home.data_dir() / "app.log");
    if (log.size() > 6000) log = log.substr(log.size() - 6000);
    return out + "app.log (end):\n" + log;
  }
  bool window_size(int width, int height) {
    auto r = wd->cmd("POST", "/window/rect", {{"width", width}, {"height", height}});
    return !(r.is_object() && r.contains("error"));
  }
  // Fills in the connect form and sends it; `native` ticks the native mode.
  ::testing::AssertionResult connect(std::uint16_t port, const std::string& user, const std::string& password,
                                     bool native = false) {
    if (!open("데스크톱")) return ::testing::AssertionFailure() << "no desktop page";
    std::pair<const char*, std::string> values[] = {
        {"호스트", "127.0.0.1"}, {"포트", std::to_string(port)}, {"사용자 이름", user}, {"비밀번호", password}};
    for (auto& [label, value] : values)
      if (!ui->type(field_in(kForm, label), value)) return ::testing::AssertionFailure() << "could not type " << label;
    if (native && !ui->click(kForm + "//label[contains(., '네이티브 모드')]/input"))
      return ::testing::AssertionFailure() << "no native mode offered\n" << diagnostics();
    if (!ui->click(kForm + button("연결"))) return ::testing::AssertionFailure() << "no connect button";
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult trust_certificate() {
    if (ui->wait_for(kCertDialog).empty()) return ::testing::AssertionFailure() << "no certificate prompt\n" << diagnostics();
    std::string shown = ui->text_of(kCertDialog + "//code[contains(@class,'fingerprint')]");
    if (shown.rfind("SHA256:", 0) != 0) return ::testing::AssertionFailure() << "no fingerprint shown: " << shown;
    if (!ui->click(kCertDialog + button("신뢰하고 연결"))) return ::testing::AssertionFailure() << "no trust button";
    return ::testing::AssertionSuccess();
  }
  std::string session_id() {
    auto r = wd->run("const b = document.querySelector('.desktop-body:not([hidden])'); return b ? b.dataset.sessionId : '';");
    return r.is_string() ? r.get<std::string>() : "";
  }
  // Whether any control of the page holds `text` as its value.
  bool page_holds_value(const std::string& text) {
    auto r = wd->run("return [...document.querySelectorAll('input, textarea')].some((i) => i.value === arguments[0]);",
                     json::array({text}));
    return r.is_boolean() && r.get<bool>();
  }
};

// An outside AI client of the running application, through `halvane mcp`.
struct AgentClient : McpToolClient {
  using McpToolClient::McpToolClient;
  // The window's own picture as the agent gets it, with the answer's own members.
  std::pair<Picture, json> window_picture() {
    auto answer = call("halvane_capture_screenshot", {{"scope", "app"}});
    const json& r = answer.value("result", json::object());
    if (r.value("isError", false) || !r.contains("content")) return {Picture{}, answer};
    for (const auto& block : r["content"])
      if (block.value("type", "") == "image") return {decode_png(base64_decode(block.value("data", ""))), answer};
    return {Picture{}, answer};
  }
};

// A loopback port that nothing listens on (bound, then closed).
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

// "Fit to window" scales the whole 1024x768 desktop into the tab: at 1400x900 and at
// 1100x700 the desktop's bottom row is on screen inside the desktop area, and a click on
// it reaches the server at y=767.
TEST(DesktopFlow, FittedDesktopIsWholeOnScreenAtTwoWindowSizes) {
  if (auto why = rdp_shadow_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  RdpShadowPeer peer;
  peer.fill(0x2060c0);
  // The known pattern: a red bottom row band with a green last row.
  peer.fill_rect(0, 760, 1024, 7, 0xe02020);
  peer.fill_rect(0, 767, 1024, 1, 0x20e020);
  App a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.window_size(1400, 900));
  ASSERT_TRUE(a.connect(peer.port(), peer.options().username, peer.options().password));
  ASSERT_TRUE(a.trust_certificate());
  ASSERT_FALSE(a.ui->wait_for(status_is("connected")).empty()) << a.diagnostics();

  auto pixel = [&](int px, int py) -> std::uint32_t {
    auto r = a.wd->run(
        "const c = document.querySelector('.desktop-body:not([hidden]) canvas');"
        "if (!c || !c.width) return -1;"
        "const d = c.getContext('2d').getImageData(arguments[0], arguments[1], 1, 1).data;"
        "return (d[0] << 16) | (d[1] << 8) | d[2];",
        json::array({px, py}));
    return r.is_number_integer() && r.get<long>() >= 0 ? static_cast<std::uint32_t>(r.get<long>()) : 0xffffffffu;
  };
  ASSERT_TRUE(poll_until([&] { return near(pixel(512, 767), 0x20e020) && near(pixel(512, 763), 0xe02020); }))
      << "the desktop's bottom rows never arrived: " << std::hex << pixel(512, 767) << "\n" << a.diagnostics();

  // Where the canvas's bottom row lies, whether it is inside the area and the window,
  // and what the page has at that point.
  struct Layout {
    int desktop_w = 0, desktop_h = 0;
    double bottom_x = 0, bottom_y = 0;  // the page pixel in the middle of the canvas's bottom row
    bool inside = false, on_top = false;
    std::string text;
  };
  auto layout = [&] {
    auto r = a.wd->run(
        "const c = document.querySelector('.desktop-body:not([hidden]) canvas');"
        "const area = c.closest('.desktop-area').getBoundingClientRect(); const b = c.getBoundingClientRect();"
        // The page pixel (whole numbers, as a pointer moves) in the canvas's bottom row.
        "const x = Math.round(b.left + b.width / 2), y = Math.ceil(b.bottom) - 1;"
        "const inside = b.top >= area.top - 0.5 && b.bottom <= area.bottom + 0.5 && b.left >= area.left - 0.5 &&"
        "  b.right <= area.right + 0.5 && b.bottom <= window.innerHeight + 0.5 && b.right <= window.innerWidth + 0.5;"
        "return [c.width, c.height, x, y, inside, document.elementFromPoint(x, y) === c,"
        "  `canvas ${b.top}..${b.bottom} area ${area.top}..${area.bottom} window ${window.innerHeight}`];");
    Layout l;
    if (!r.is_array() || r.size() != 7) return l;
    l = Layout{r[0].get<int>(), r[1].get<int>(), r[2].get<double>(), r[3].get<double>(), r[4].get<bool>(), r[5].get<bool>(),
               r[6].get<std::string>()};
    return l;
  };

  const std::pair<int, int> sizes[] = {{1400, 900}, {1100, 700}};
  for (auto [ww, wh] : sizes) {
    SCOPED_TRACE(std::to_string(ww) + "x" + std::to_string(wh));
    ASSERT_TRUE(a.window_size(ww, wh));
    // The layout settles after the window's new size (and any resize of the remote
    // desktop the server turns down).
    Layout l;
    std::string before;
    ASSERT_TRUE(poll_until([&] {
      l = layout();
      std::string now = l.text;
      bool still = now == before;
      before = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return still && l.desktop_h > 0 && a.wd->run("return window.innerHeight;").get<int>() <= wh;
    })) << l.text;
    EXPECT_EQ(l.desktop_w, 1024);
    ASSERT_EQ(l.desktop_h, 768) << "the shadow server's desktop is 1024x768";
    EXPECT_TRUE(l.inside) << "the fitted desktop is cut off: " << l.text;
    EXPECT_TRUE(l.on_top) << "the desktop's bottom row is not what the page shows there: " << l.text;
    a.shoot("fit-" + std::to_string(ww) + "x" + std::to_string(wh));

    // A click on the bottom row reaches the server there.
    ASSERT_TRUE(a.ui->pointer_to(l.bottom_x, l.bottom_y, true));
    EXPECT_TRUE(poll_until([&] {
      auto p = peer.pointer_position();
      return p.second == 767 && std::abs(p.first - 512) <= 2;
    })) << peer.pointer_position().first << "," << peer.pointer_position().second << " " << l.text;
  }
}

// Ctrl+Alt+Del from its button reaches the server as the three keys; full screen gives
// the desktop the whole screen and gives it back; an ended desktop connects again with
// the same settings once the password is typed anew, which the page does not keep.
TEST(DesktopFlow, CtrlAltDelFullScreenAndReconnectWithThePasswordAskedAgain) {
  RdpTestServer server;
  App a;
  ASSERT_TRUE(a.start());
  const std::string password = "Desk-Pass-1";
  ASSERT_TRUE(a.connect(server.port(), "tester", password));
  ASSERT_TRUE(a.trust_certificate());
  ASSERT_TRUE(server.wait_line("activated ")) << a.diagnostics();
  ASSERT_FALSE(a.ui->wait_for(status_is("connected")).empty()) << a.diagnostics();
  EXPECT_FALSE(a.page_holds_value(password)) << "the page kept the password after the connect";

  std::size_t mark = server.line_count();
  ASSERT_TRUE(a.ui->click(kBody + button("Ctrl+Alt+Del")));
  ASSERT_TRUE(poll_until([&] {
    std::size_t keys = 0;
    auto lines = server.lines();
    for (std::size_t i = mark; i < lines.size(); ++i) keys += lines[i].rfind("key ", 0) == 0;
    return keys >= 6;
  })) << ::testing::PrintToString(server.lines());
  {
    // "key FLAGS CODE": presses of Ctrl, Alt and the extended Delete, then the releases
    // in reverse (KBD_FLAGS_RELEASE 0x8000, KBD_FLAGS_EXTENDED 0x0100).
    std::vector<std::pair<unsigned, unsigned>> keys;
    auto lines = server.lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      unsigned flags = 0, code = 0;
      if (std::sscanf(lines[i].c_str(), "key %u %u", &flags, &code) == 2) keys.emplace_back(flags & 0x8100, code);
    }
    const std::vector<std::pair<unsigned, unsigned>> want = {{0x0000, 0x1d}, {0x0000, 0x38}, {0x0100, 0x53},
                                                             {0x8100, 0x53}, {0x8000, 0x38}, {0x8000, 0x1d}};
    EXPECT_EQ(keys, want) << ::testing::PrintToString(server.lines());
  }

  ASSERT_TRUE(a.ui->click(kBody + button("전체 화면")));
  EXPECT_TRUE(poll_until([&] {
    auto r = a.wd->run(
        "const f = document.fullscreenElement; if (!f || !f.classList.contains('desktop-body')) return false;"
        "const c = f.querySelector('canvas').getBoundingClientRect();"
        "return c.bottom <= window.innerHeight + 0.5 && c.right <= window.innerWidth + 0.5 && c.height > 0;");
    return r.is_boolean() && r.get<bool>();
  })) << a.diagnostics();
  a.shoot("desktop-full-screen");
  ASSERT_TRUE(a.ui->click(kBody + button("전체 화면 끝내기")));
  EXPECT_TRUE(poll_until([&] { return a.wd->run("return document.fullscreenElement === null;").get<bool>(); }));

  // The server ends the session: the tab offers to connect again and asks for the password.
  server.send("terminate");
  ASSERT_FALSE(a.ui->wait_for(status_is("ended")).empty()) << a.diagnostics();
  ASSERT_FALSE(a.ui->wait_for(kReconnect).empty()) << a.diagnostics();
  EXPECT_EQ(a.ui->value_of(field_in(kReconnect, "비밀번호")), "");
  a.shoot("desktop-reconnect");
  const std::string id = a.session_id();
  mark = server.line_count();
  ASSERT_TRUE(a.ui->type(field_in(kReconnect, "비밀번호"), password));
  ASSERT_TRUE(a.ui->click(kReconnect + button("다시 연결")));
  ASSERT_TRUE(server.wait_line("activated ", std::chrono::seconds(60), mark)) << a.diagnostics();
  ASSERT_FALSE(a.ui->wait_for(status_is("connected")).empty()) << a.diagnostics();
  EXPECT_EQ(a.session_id(), id) << "the reconnect opened another tab";
  EXPECT_EQ(a.ui->find_all("//div[@role='tablist'][@aria-label='데스크톱 세션']/button").size(), 1u);
  EXPECT_TRUE(a.ui->find(kReconnect).empty());
  EXPECT_FALSE(a.page_holds_value(password)) << "the page kept the password after the reconnect";
  EXPECT_TRUE(a.ui->alerts().empty()) << joined(a.ui->alerts());
}

// A real wheel (X button 5, as a mouse's notches come) turned fourteen notches over the
// desktop is fourteen notches on the server, however many pixels the page scrolls for one.
TEST(DesktopFlow, EveryWheelNotchReachesTheServer) {
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed";
  RdpTestServer server;
  App a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.connect(server.port(), "tester", "Wheel-1"));
  ASSERT_TRUE(a.trust_certificate());
  ASSERT_TRUE(server.wait_line("activated ")) << a.diagnostics();
  ASSERT_FALSE(a.ui->wait_for(status_is("connected")).empty()) << a.diagnostics();

  // The canvas's middle on the screen: the window's place plus the page point.
  auto rect = a.wd->cmd("GET", "/window/rect");
  auto mid = a.wd->run("const b = document.querySelector('.desktop-body:not([hidden]) canvas').getBoundingClientRect();"
                       "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];");
  const int sx = rect["x"].get<int>() + mid[0].get<int>(), sy = rect["y"].get<int>() + mid[1].get<int>();
  // What the page is told of each notch, for the failure message.
  a.wd->run("window.__wheels = []; addEventListener('wheel', (e) => __wheels.push([e.deltaY, e.deltaMode, e.wheelDeltaY]), true);");
  const std::size_t mark = server.line_count();
  const std::map<std::string, std::string> on_display = {{"DISPLAY", a.x.display()}};
  Child wheel({"/usr/bin/xdotool", "mousemove", std::to_string(sx), std::to_string(sy), "click", "--repeat", "14", "--delay",
               "40", "5"},
              on_display, (a.home.path() / "xdotool.txt").string());
  wheel.wait(std::chrono::seconds(30));

  // "mouse FLAGS X Y" with PTR_FLAGS_WHEEL (0x0200): the turn in nine bits, two's complement.
  auto turned = [&] {
    int total = 0;
    auto lines = server.lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      unsigned flags = 0, mx = 0, my = 0;
      if (std::sscanf(lines[i].c_str(), "mouse %u %u %u", &flags, &mx, &my) == 3 && (flags & 0x0200))
        total += (flags & 0x0100) ? int(flags & 0x01ff) - 0x200 : int(flags & 0x00ff);
    }
    return total;
  };
  EXPECT_TRUE(poll_until([&] { return turned() == -14 * 120; }, std::chrono::seconds(30)))
      << turned() << "\n" << a.wd->run("return JSON.stringify(window.__wheels);").dump() << "\n"
      << ::testing::PrintToString(server.lines()) << read_file(a.home.path() / "xdotool.txt");
  // And no more than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(turned(), -14 * 120);
}

// The error paths: a refused certificate sends nothing and says so; a server that does
// not answer fails the tab in the back end's words, with a reconnect offered.
TEST(DesktopFlow, RefusedCertificateAndUnreachableServer) {
  RdpTestServer server;
  App a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.connect(server.port(), "tester", "Refused-1"));
  ASSERT_FALSE(a.ui->wait_for(kCertDialog).empty()) << a.diagnostics();
  ASSERT_TRUE(a.ui->click(kCertDialog + button("취소")));
  ASSERT_FALSE(a.ui->wait_for(status_is("failed")).empty()) << a.diagnostics();
  EXPECT_TRUE(a.ui->wait_text("인증서를 신뢰하지 않아 연결하지 않았습니다."));
  EXPECT_FALSE(server.wait_line("activated ", std::chrono::seconds(2)));

  ASSERT_TRUE(a.ui->click("//section" + button("새 연결")));
  ASSERT_TRUE(a.connect(closed_port(), "tester", "Nobody-1"));
  ASSERT_TRUE(poll_until([&] { return a.ui->find_all("//div[contains(@class,'desktop-body')]").size() == 2; }));
  ASSERT_FALSE(a.ui->wait_for(status_is("failed")).empty()) << a.diagnostics();
  auto alerts = a.ui->alerts();
  ASSERT_FALSE(alerts.empty()) << a.diagnostics();
  EXPECT_FALSE(alerts.back().empty());
  EXPECT_FALSE(a.ui->wait_for(kReconnect).empty());
  a.shoot("desktop-unreachable");
}

// Native mode: the back end's pop-up shows the desktop over the tab (its picture is the
// size the tab gives it), the window's own picture that an agent asks for has the
// desktop drawn in where the tab shows it, and none of it once another page is shown;
// the server ending the session ends the tab.
TEST(DesktopFlow, NativeDesktopOverTheTabAndInTheWindowsPicture) {
  RdpTestServer server;
  App a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.open("에이전트"));
  ASSERT_TRUE(a.ui->click("//input[@role='switch'][@aria-label='MCP 앱 제어 허용']"));
  ASSERT_TRUE(a.connect(server.port(), "tester", "Native-1", true));
  ASSERT_TRUE(a.trust_certificate());
  ASSERT_TRUE(server.wait_line("activated ")) << a.diagnostics();
  ASSERT_FALSE(a.ui->wait_for(status_is("connected")).empty()) << a.diagnostics();
  EXPECT_TRUE(a.ui->find(kBody + "//canvas").empty()) << "a native desktop draws no canvas";
  server.send("fill 336699");
  const std::string id = a.session_id();

  // The slot the pop-up covers, in the page's pixels.
  auto slot = [&] {
    auto r = a.wd->run("const b = document.querySelector('.desktop-body:not([hidden]) .desktop-native').getBoundingClientRect();"
                       "return [Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)];");
    return std::array<int, 4>{r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
  };
  json cap;
  ASSERT_TRUE(poll_until([&] {
    auto s = slot();
    cap = a.wd->invoke("rdp_native_capture", {{"sessionId", id}});
    if (!cap.contains("ok")) return false;
    Picture p = decode_png(base64_decode(cap["ok"].value("data", "")));
    return cap["ok"]["width"] == s[2] && cap["ok"]["height"] == s[3] && p.width > 0 && near(p.at(p.width / 2, p.height / 2), 0x336699);
  })) << cap.dump().substr(0, 400) << "\n" << a.diagnostics();

  AgentClient agent(a.home);
  ASSERT_TRUE(agent.enabled()) << a.diagnostics();
  // The display follows the slot's size: on a loaded machine the server may answer that
  // resize only now, and the desktop is black until it has painted again at the new size.
  Picture shot;
  json answer;
  std::array<int, 4> s{};
  std::uint32_t centre = 0;
  EXPECT_TRUE(poll_until([&] {
    std::tie(shot, answer) = agent.window_picture();
    if (shot.width == 0) return false;
    s = slot();
    const double k = shot.width / a.wd->run("return window.innerWidth;").get<double>();
    centre = shot.at(std::uint32_t((s[0] + s[2] / 2) * k), std::uint32_t((s[1] + s[3] / 2) * k));
    return near(centre, 0x336699);
  })) << std::hex << centre << std::dec << " " << answer.dump().substr(0, 600) << "\n" << a.diagnostics();
  ASSERT_GT(shot.width, 0u) << answer.dump().substr(0, 600);
  EXPECT_FALSE(near(shot.at(5, 5), 0x336699)) << "the whole picture is the desktop";
  EXPECT_NE(answer.dump().find(id), std::string::npos) << answer.dump().substr(0, 600);
  write_file(kShots / (shot_name("native-window-picture") + ".png"),
             base64_decode(answer["result"]["content"][0].value("data", "")));

  // Another page: the pop-up is hidden, so neither a capture nor the window's picture has it.
  ASSERT_TRUE(a.open("터미널"));
  EXPECT_TRUE(poll_until([&] {
    auto c = a.wd->invoke("rdp_native_capture", {{"sessionId", id}});
    return c.contains("error") && c["error"].get<std::string>().find("Show the RDP tab") != std::string::npos;
  })) << a.diagnostics();
  auto [other, other_answer] = agent.window_picture();
  ASSERT_GT(other.width, 0u) << other_answer.dump().substr(0, 600);
  EXPECT_EQ(other_answer.dump().find(id), std::string::npos);

  ASSERT_TRUE(a.open("데스크톱"));
  server.send("terminate");
  ASSERT_FALSE(a.ui->wait_for(status_is("ended")).empty()) << a.diagnostics();
  EXPECT_FALSE(a.ui->wait_for(kReconnect).empty());
  a.shoot("native-ended");
}
