// A whole 1920x1080 desktop repainted 60 times a second for 30 s, shown in the real
// window: our RDP test server animates the screen in a new colour every update while
// the page draws. Frames must keep arriving, the memory of the program and of its web
// process must level off instead of growing with every update, and the canvas must end
// on the server's last picture. The page's drawing rate and the time from the server's
// update to the canvas are printed (figures worth quoting come from a Release build).
// On the way, the desktop's events show that their payloads reach the page with their
// keys in the order the back end wrote them.

#include "peers/rdp_test_server/rdp_test_server.h"
#include "ui_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

using namespace halvane::testing;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kCertDialog = "//div[@role='dialog'][@aria-label='인증서 확인']";
const std::string kCanvas = "document.querySelector('.desktop-body:not([hidden]) canvas')";

std::string field_in(const std::string& scope, const std::string& label) {
  return scope + "//div[contains(concat(' ', @class, ' '), ' field ')][label[normalize-space(.)='" + label + "']]//input";
}

// Resident memory of the driver's descendants (the program and its WebKit processes,
// which WebKit may start in groups of their own) by command name, in KiB.
std::map<std::string, long> resident_kib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && state != 'Z')
      parent[static_cast<pid_t>(std::stol(name))] = static_cast<pid_t>(ppid);
  }
  auto descends = [&](pid_t pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      auto it = parent.find(pid);
      if (it == parent.end()) return false;
      if (it->second == root) return true;
      pid = it->second;
    }
    return false;
  };
  std::map<std::string, long> out;
  for (const auto& [pid, ppid] : parent) {
    if (!descends(pid)) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, name;
    long rss = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    }
    if (!name.empty()) out[name] = std::max(out[name], rss);
  }
  return out;
}

struct App {
  TempHome home;
  Xvfb x;
  std::unique_ptr<WebDriver> wd;
  std::unique_ptr<Ui> ui;

  ::testing::AssertionResult start() {
    wd = std::make_unique<WebDriver>(home, x, (home.path() / "webdriver.log").string());
    ui = std::make_unique<Ui>(*wd);
    if (ui->wait_for_main_view().empty()) return ::testing::AssertionFailure() << "no main view\n" << diagnostics();
    return ::testing::AssertionSuccess();
  }
  std::string diagnostics() {
    std::string out;
    if (ui) out += "alerts:\n" + joined(ui->alerts()) + "page:\n" + ui->page_text() + "\n";
    std::string log = read_file(home.data_dir() / "app.log");
    if (log.size() > 6000) log = log.substr(log.size() - 6000);
    std::string driver = read_file(home.path() / "webdriver.log");
    if (driver.size() > 3000) driver = driver.substr(driver.size() - 3000);
    return out + "app.log (end):\n" + log + "\nwebdriver.log (end):\n" + driver + "\nlast script answer: " + last_answer;
  }
  // The canvas's pixel as 0xRRGGBB, or nothing before there is a picture.
  std::optional<std::uint32_t> pixel(int px, int py) {
    auto r = wd->run("const c = " + kCanvas + "; if (!c || !c.width) return -1;"
                     "const d = c.getContext('2d').getImageData(arguments[0], arguments[1], 1, 1).data;"
                     "return (d[0] << 16) | (d[1] << 8) | d[2];",
                     json::array({px, py}));
    if (!r.is_number_integer() || r.get<long>() < 0) return std::nullopt;
    return static_cast<std::uint32_t>(r.get<long>());
  }
  std::pair<int, int> canvas_size() {
    auto r = wd->run("const c = " + kCanvas + "; return c ? [c.width, c.height] : [0, 0];");
    return {r[0].get<int>(), r[1].get<int>()};
  }
  long frames_drawn() {
    auto r = wd->run("const c = " + kCanvas + "; return c ? Number(c.dataset.frames || 0) : -1;");
    if (!r.is_number()) last_answer = r.dump().substr(0, 500);
    return r.is_number() ? r.get<long>() : 0;
  }
  std::string last_answer;
};

std::string hex(std::uint32_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%06X", v);
  return b;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

TEST(RdpFrames, AFullScreenAnimationKeepsDrawingWithinBoundedMemoryAndEndsCurrent) {
  RdpTestServer server;
  App a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.ui->click("//nav[@aria-label='주 메뉴']/button[contains(., '데스크톱')]"));
  const std::string form = "//form[@aria-label='원격 데스크톱 연결']";
  std::pair<const char*, std::string> values[] = {
      {"호스트", "127.0.0.1"}, {"포트", std::to_string(server.port())}, {"사용자 이름", "tester"}, {"비밀번호", "any"}};
  for (auto& [label, value] : values) ASSERT_TRUE(a.ui->type(field_in(form, label), value)) << label;
  ASSERT_TRUE(a.ui->click(form + button("연결")));
  ASSERT_FALSE(a.ui->wait_for(kCertDialog).empty()) << "no certificate prompt\n" << a.diagnostics();
  ASSERT_TRUE(a.ui->click(kCertDialog + button("신뢰하고 연결")));
  ASSERT_TRUE(server.wait_line("activated ")) << a.diagnostics();
  ASSERT_TRUE(poll_until([&] { return a.canvas_size().first > 0; })) << a.diagnostics();
  // The page sizes the desktop to its tab once that has held still; then the server
  // makes it the whole 1920x1080.
  std::this_thread::sleep_for(2s);

  // Listeners of our own for the next desktop-size and frame events, keeping the key
  // order of their payloads as the page receives them.
  auto session = a.wd->run("return document.querySelector('.desktop-body:not([hidden])').dataset.sessionId;");
  ASSERT_TRUE(session.is_string()) << session.dump();
  const std::string id = session.get<std::string>();
  auto registered = a.wd->run_async(
      "const done = arguments[arguments.length - 1]; const id = arguments[0]; window.__orderSeen = {};"
      "const keep = (name, take) => window.__HALVANE__.listen(name, (e) => {"
      "  if (!window.__orderSeen[name]) window.__orderSeen[name] = take(e); });"
      "Promise.all([keep('rdp-desktop-size-' + id, (e) => Object.keys(e.payload)),"
      "  keep('rdp-frame-' + id, (e) => { const p = JSON.parse(e.payloadText);"
      "    return [Object.keys(p), Object.keys(p.frames[0])]; })]).then(() => done(true), (e) => done(String(e)));",
      json::array({id}));
  ASSERT_EQ(registered, json(true));

  std::size_t mark = server.line_count();
  server.send("reactivate 1920 1080");
  ASSERT_TRUE(poll_until([&] { return a.canvas_size() == std::pair(1920, 1080); }, 120s))
      << a.canvas_size().first << "x" << a.canvas_size().second << "\n" << a.diagnostics();
  server.send("fill 336699");
  ASSERT_TRUE(poll_until([&] { return a.pixel(1900, 1060) == 0x336699u; }, 120s))
      << "no first picture at 1920x1080: " << hex(a.pixel(1900, 1060).value_or(0)) << "\n" << a.diagnostics();
  EXPECT_FALSE(server.wait_line("layout ", 1s, mark)) << "the page resized the desktop back";

  auto order = a.wd->run("return window.__orderSeen;");
  EXPECT_EQ(order["rdp-desktop-size-" + id], json({"width", "height", "generation"})) << order.dump();
  EXPECT_EQ(order["rdp-frame-" + id], json({json({"generation", "full", "frames"}),
                                            json({"x", "y", "width", "height", "data"})}))
      << order.dump();

  // The page's own record of every batch of frames it draws: the wall-clock times each
  // one reached the page, went to the decoder, came back and was drawn, and the colour
  // drawn. (Sampling the canvas at every display frame instead would cost the page a
  // read-back of the canvas each time, which the figures would then measure.)
  a.wd->run("window.__HALVANE_FRAME_TIMING__ = [];");

  const pid_t group = a.wd->process_group();
  mark = server.line_count();
  const auto started = std::chrono::steady_clock::now();
  const long frames_before = a.frames_drawn();
  server.send("animate 1800 stamped");
  std::map<std::string, long> first_rss, peak_rss;
  std::vector<long> frames_at;  // every 5 s
  std::optional<std::string> done;
  for (int tick = 0; !done && tick < 600; ++tick) {
    done = server.wait_line("animated ", 1s, mark);
    auto rss = resident_kib(group);
    for (auto& [name, kib] : rss) {
      // The level after the first seconds is the baseline: the first frames allocate
      // what every later frame reuses.
      if (tick == 5 || !first_rss.count(name)) first_rss[name] = kib;
      peak_rss[name] = std::max(peak_rss[name], kib);
    }
    if (tick % 5 == 4) frames_at.push_back(a.frames_drawn());
  }
  ASSERT_TRUE(done) << "the animation never ended\n" << a.diagnostics();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint32_t last = std::stoul(done->substr(9), nullptr, 16);

  // Frames kept arriving: the count grew in every 5 s of the animation.
  for (std::size_t i = 0; i < frames_at.size(); ++i)
    EXPECT_GT(frames_at[i], i ? frames_at[i - 1] : frames_before)
        << "no frame drawn in the 5 s before " << (i + 1) * 5 << " s; " << a.last_answer;
  // The canvas ends on the server's last picture.
  EXPECT_TRUE(poll_until([&] { return a.pixel(960, 540) == last; }, 60s))
      << hex(a.pixel(960, 540).value_or(0)) << " != " << hex(last) << "\n" << a.diagnostics();
  const long frames_after = a.frames_drawn();

  // Memory levelled off. Queued frames would cost 11 MB each, 660 MB a second.
  for (const auto& [name, first] : first_rss) {
    const long growth = peak_rss[name] - first;
    std::cout << name << ": resident " << first / 1024 << " MiB after 5 s, peak " << peak_rss[name] / 1024 << " MiB\n";
    if (name == "halvane" || name.rfind("WebKitWebProces", 0) == 0) {
      EXPECT_LT(growth, 1024L * 1024) << name << " grew by " << growth / 1024 << " MiB";
    }
  }
  EXPECT_TRUE(first_rss.count("halvane")) << ::testing::PrintToString(first_rss);

  // The figures: updates the page drew per second, per colour the time from the server's
  // sending it to the page's drawing it into the canvas, and the steps of that time.
  std::map<std::uint32_t, double> sent_ms;
  for (const auto& line : server.lines()) {
    if (line.rfind("painted ", 0) != 0) continue;
    std::istringstream in(line.substr(8));
    std::string colour;
    long long us = 0;
    in >> colour >> us;
    sent_ms.emplace(std::stoul(colour, nullptr, 16), static_cast<double>(us) / 1000.0);
  }
  auto timing = a.wd->run("const t = window.__HALVANE_FRAME_TIMING__; window.__HALVANE_FRAME_TIMING__ = undefined; return t;");
  ASSERT_TRUE(timing.is_array()) << timing.dump().substr(0, 500);
  std::vector<double> latency;
  std::map<std::string, std::vector<double>> steps;  // where the time went, per drawn batch
  for (const auto& t : timing) {
    auto at = [&](const char* k) { return t.contains(k) && t[k].is_number() ? t[k].get<double>() : 0.0; };
    const double arrived = t["arrived"].empty() ? 0 : t["arrived"].back().get<double>();
    auto it = sent_ms.find(static_cast<std::uint32_t>(at("colour")));
    if (it != sent_ms.end()) {
      latency.push_back(at("drawn") - it->second);
      steps["server to page"].push_back(arrived - it->second);
    }
    const char* marks[] = {"sent", "received", "decoded", "replied", "drawn"};
    double previous = arrived;
    std::string from = "page";
    for (const char* k : marks) {
      if (at(k) <= 0) continue;  // a step the decoder in use does not report
      steps[from + " to " + k].push_back(at(k) - previous);
      previous = at(k);
      from = k;
    }
  }
  for (const auto& [step, v] : steps)
    std::cout << "  " << step << ": p50 " << percentile(v, 0.5) << " ms, p95 " << percentile(v, 0.95) << " ms\n";
  std::cout << "1800 full-screen updates of 1920x1080 sent in " << seconds << " s; the page drew "
            << (frames_after - frames_before) << " rectangles (" << (frames_after - frames_before) / seconds
            << " per s) in " << timing.size() << " batches; server-to-canvas latency of " << latency.size()
            << " colours p50 " << percentile(latency, 0.5) << " ms, p95 " << percentile(latency, 0.95) << " ms, p99 "
            << percentile(latency, 0.99) << " ms\n";
  EXPECT_FALSE(latency.empty());
}

}  // namespace
