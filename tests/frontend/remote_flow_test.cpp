// Terminals, files and desktops end to end in the real halvane window under Xvfb,
// driven by WebKitWebDriver against real peers: OpenSSH servers on loopback (one as the
// jump host of the other), FreeRDP's shadow server sharing a display of its own, and our
// own RDP server for the clipboard and Display Control channels.
// Screenshots of the main views go to FRONTEND_SCREENSHOT_DIR.

#include "peers/rdp_shadow/rdp_shadow_peer.h"
#include "peers/rdp_test_server/rdp_test_server.h"
#include "peers/sshd/sshd_peer.h"
#include "ui_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>

using namespace halvane;
using namespace halvane::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kShots = FRONTEND_SCREENSHOT_DIR;

// XPath of the control of the field labelled `label` inside the element `scope`.
std::string field_in(const std::string& scope, const std::string& label, const std::string& control = "input") {
  return scope + "//div[contains(concat(' ', @class, ' '), ' field ')][label[normalize-space(.)='" + label + "']]//" +
         control;
}

const std::string kKeyDialog = "//div[@role='dialog'][@aria-label='서버 키 확인']";
const std::string kCertDialog = "//div[@role='dialog'][@aria-label='인증서 확인']";
const std::string kTerminalRows = "//div[contains(@class,'session-body')][not(@hidden)]//div[contains(@class,'xterm-rows')]";
const std::string kTransfers = "//section[@aria-label='전송 목록']";

struct App {
  TempHome home;
  Xvfb x;
  std::string driver_log = (home.path() / "webdriver.log").string();
  std::unique_ptr<WebDriver> wd;
  std::unique_ptr<Ui> ui;
  std::string main_handle;

  ::testing::AssertionResult start() {
    wd = std::make_unique<WebDriver>(home, x, driver_log);
    ui = std::make_unique<Ui>(*wd);
    if (ui->wait_for_main_view().empty())
      return ::testing::AssertionFailure() << "the main view never appeared\n" << diagnostics();
    main_handle = wd->cmd("GET", "/window").get<std::string>();
    return ::testing::AssertionSuccess();
  }
  bool open(const std::string& page) { return ui->click("//nav[@aria-label='주 메뉴']/button[contains(., '" + page + "')]"); }
  void shoot(const std::string& view) { EXPECT_TRUE(ui->screenshot(kShots, shot_name(view))) << view; }

  std::string diagnostics() {
    std::string out;
    if (ui) out += "url: " + wd->cmd("GET", "/url").dump() + "\nalerts:\n" + joined(ui->alerts()) + "page:\n" + ui->page_text() + "\n";
    std::string log = read_file(home.data_dir() / "app.log");
    if (log.size() > 6000) log = log.substr(log.size() - 6000);
    return out + "app.log (end):\n" + log;
  }

  // Keys typed into whatever has the focus, as a person types them; "\n" is Enter.
  bool keys(const std::string& text) {
    json actions = json::array();
    for (char c : text) {
      std::string v = c == '\n' ? "\xee\x80\x87" : std::string(1, c);  // U+E007 Enter
      actions.push_back({{"type", "keyDown"}, {"value", v}});
      actions.push_back({{"type", "keyUp"}, {"value", v}});
    }
    auto r = wd->cmd("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
    return !(r.is_object() && r.contains("error"));
  }

  std::string terminal_text() {
    auto r = wd->run(
        "const rows = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
        "return rows ? [...rows.children].map((d) => d.textContent).join('\\n') : '';",
        json::array({kTerminalRows}));
    return r.is_string() ? r.get<std::string>() : "";
  }
  bool wait_terminal(const std::string& needle, std::chrono::milliseconds timeout = kUiWait) {
    return poll_until([&] { return terminal_text().find(needle) != std::string::npos; }, timeout);
  }

  // Switches to the window whose address query holds `needle`; false when none opens.
  bool switch_to_window(const std::string& needle) {
    return poll_until([&] {
      for (auto& h : wd->handles()) {
        wd->switch_to(h);
        auto q = wd->run("return location.search;");
        if (q.is_string() && q.get<std::string>().find(needle) != std::string::npos) return true;
      }
      wd->switch_to(main_handle);
      return false;
    });
  }
  void back_to_main() { wd->switch_to(main_handle); }

  // Answers the server-key prompt about `host_part` ("127.0.0.1:2222"): the fingerprint shown.
  std::string trust_key_for(const std::string& host_part) {
    std::string dialog = kKeyDialog + "[contains(., '" + host_part + "')]";
    if (ui->wait_for(dialog).empty()) return "";
    std::string shown = ui->text_of(dialog + "//code[contains(@class,'fingerprint')]");
    shoot("host-key-" + std::to_string(++prompts));
    if (!ui->click(dialog + button("신뢰하고 연결"))) return "";
    return shown;
  }
  int prompts = 0;

  // Fills in the connect form for a direct connection (and the jump hosts' forms).
  ::testing::AssertionResult fill_ssh(std::uint16_t port, const TestUser& user) {
    if (!open("터미널")) return ::testing::AssertionFailure() << "no terminal page";
    const std::string form = "//form[@aria-label='SSH 연결']";
    std::pair<const char*, std::string> values[] = {
        {"호스트", "127.0.0.1"}, {"포트", std::to_string(port)}, {"사용자 이름", user.name}, {"비밀번호", user.password}};
    for (auto& [label, value] : values)
      if (!ui->type(field_in(form, label), value)) return ::testing::AssertionFailure() << "could not type " << label;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult connected() {
    bool done = poll_until([&] {
      return !ui->find("//div[contains(@class,'session-bar')]//span[contains(@class,'st-connected')]").empty() ||
             !ui->find("//div[contains(@class,'session-body')]//*[@role='alert']").empty();
    });
    auto failed = ui->texts_of("//div[contains(@class,'session-body')]//*[@role='alert']");
    if (!done || !failed.empty())
      return ::testing::AssertionFailure() << "ssh_connect did not connect: " << joined(failed) << diagnostics();
    return ::testing::AssertionSuccess();
  }
};

std::set<std::string> fingerprints(const SshdPeer& peer) {
  return {peer.host_key_fingerprint(HostKeyType::Ed25519), peer.host_key_fingerprint(HostKeyType::Ecdsa),
          peer.host_key_fingerprint(HostKeyType::Rsa)};
}

// A file of `size` bytes: a random block repeated, each copy starting with its own
// number, so that a piece written at the wrong offset shows.
void write_pattern(const fs::path& path, std::size_t size) {
  std::mt19937 rng(7);
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = static_cast<char>(rng());
  std::ofstream out(path, std::ios::binary);
  for (std::size_t left = size, number = 0; left > 0; ++number) {
    std::memcpy(block.data(), &number, sizeof number);
    std::size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || ba.compare(0, static_cast<std::size_t>(fa.gcount()), bb, 0, static_cast<std::size_t>(fb.gcount())) != 0)
      return false;
  }
  return true;
}

}  // namespace

// Connect through a jump host, trusting each server's key at its prompt; run a command
// and read its output; take the session into a window of its own and back; open the
// monitor window.
TEST(RemoteFlow, TerminalThroughAJumpHostWithDetachedWindowAndMonitor) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  SshdPeer jump, target;
  App a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.fill_ssh(target.port(), users[0]));
  ASSERT_TRUE(a.ui->click(button("점프 호스트 추가")));
  const std::string hop = "//fieldset[@aria-label='점프 호스트 1']";
  ASSERT_TRUE(a.ui->type(field_in(hop, "점프 호스트"), "127.0.0.1"));
  ASSERT_TRUE(a.ui->type(field_in(hop, "점프 포트"), std::to_string(jump.port())));
  ASSERT_TRUE(a.ui->type(field_in(hop, "점프 사용자"), users[1].name));
  ASSERT_TRUE(a.ui->type(field_in(hop, "점프 비밀번호"), users[1].password));
  a.shoot("connect-form");
  ASSERT_TRUE(a.ui->click("//form[@aria-label='SSH 연결']" + button("연결")));

  // The jump host's key first, then the target's under its path through the jump host.
  const std::string jump_at = "127.0.0.1:" + std::to_string(jump.port());
  std::string first = a.trust_key_for(jump_at);
  ASSERT_FALSE(first.empty()) << "no prompt for the jump host's key\n" << a.diagnostics();
  EXPECT_TRUE(fingerprints(jump).count(first)) << first;
  std::string second = a.trust_key_for("127.0.0.1@" + jump_at + ":" + std::to_string(target.port()));
  ASSERT_FALSE(second.empty()) << "no prompt for the target's key\n" << a.diagnostics();
  EXPECT_TRUE(fingerprints(target).count(second)) << second;
  ASSERT_TRUE(a.connected());
  std::string known = read_file(a.home.path() / ".tidewell" / "known_hosts");
  EXPECT_NE(known.find("[127.0.0.1]:" + std::to_string(jump.port())), std::string::npos) << known;

  // A command typed into the terminal, and its output.
  ASSERT_TRUE(a.wait_terminal("$")) << "no prompt\n" << a.terminal_text() << a.diagnostics();
  ASSERT_TRUE(a.keys("echo hal$((6*7))vane\n"));
  ASSERT_TRUE(a.wait_terminal("hal42vane")) << a.terminal_text() << a.diagnostics();
  // The shell's window size is the terminal's as the pane fits it.
  int rows = a.wd->run("return document.querySelector('.session-body:not([hidden]) .xterm-rows').children.length;").get<int>();
  ASSERT_TRUE(a.keys("stty size\n"));
  EXPECT_TRUE(a.wait_terminal("\n" + std::to_string(rows) + " ")) << rows << " rows shown\n" << a.terminal_text();
  a.shoot("terminal");

  // Detached: the session's window shows what came before and takes input of its own.
  ASSERT_TRUE(a.ui->click(button("창으로 분리")));
  ASSERT_TRUE(a.ui->wait_text("이 세션은 분리된 창에서 열려 있습니다")) << a.diagnostics();
  ASSERT_TRUE(a.switch_to_window("detachedWindow=")) << "the session window never opened";
  EXPECT_TRUE(poll_until([&] { return a.wd->run("return document.title;").get<std::string>().find("127.0.0.1") != std::string::npos; }))
      << a.wd->run("return document.title;");
  ASSERT_TRUE(poll_until([&] {
    auto t = a.wd->run("const r = document.querySelector('.xterm-rows'); return r ? r.textContent : '';");
    return t.is_string() && t.get<std::string>().find("hal42vane") != std::string::npos;
  })) << "the session window did not replay the output";
  ASSERT_TRUE(a.keys("echo det$((1+1))ached\n"));
  ASSERT_TRUE(poll_until([&] {
    auto t = a.wd->run("const r = document.querySelector('.xterm-rows'); return r ? r.textContent : '';");
    return t.is_string() && t.get<std::string>().find("det2ached") != std::string::npos;
  })) << "typing in the session window reached no shell";
  a.shoot("detached-window");
  // The window goes away under the click, so its answer is not waited for.
  std::string back = a.ui->find(button("주 창으로 돌려보내기"));
  ASSERT_FALSE(back.empty());
  a.wd->cmd("POST", "/element/" + back + "/click");
  a.back_to_main();
  ASSERT_TRUE(poll_until([&] { return a.wd->handles().size() == 1; })) << "the session window stayed open";
  ASSERT_TRUE(a.wait_terminal("det2ached")) << "the main window's terminal missed the detached window's output";

  // The monitor window of the session.
  ASSERT_TRUE(a.ui->click(button("모니터")));
  ASSERT_TRUE(a.switch_to_window("sessionId=")) << "the monitor window never opened";
  ASSERT_FALSE(a.ui->wait_for("//section[@aria-label='프로세스']//tbody/tr").empty())
      << "no monitor sample\n" << a.diagnostics();
  EXPECT_NE(a.ui->text_of("//section[@aria-label='부하']"), "") << a.diagnostics();
  a.shoot("monitor");
  a.wd->cmd("DELETE", "/window");
  a.back_to_main();

  ASSERT_TRUE(a.ui->click(button("연결 끊기")));
  EXPECT_TRUE(a.ui->wait_text("열린 터미널이 없습니다"));
}

// One command over two servers of the batch pool, each server's result in its row,
// and the command in the history window.
TEST(RemoteFlow, BatchRunOverTwoServersAndItsHistory) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  SshdPeer one, two;
  App a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.open("일괄 실행"));
  const std::string list = users[0].name + "@127.0.0.1:" + std::to_string(one.port()) + ", " + users[0].name +
                           "@127.0.0.1:" + std::to_string(two.port());
  ASSERT_TRUE(a.ui->type(field("서버 목록", "textarea"), list));
  ASSERT_TRUE(a.ui->type(field("비밀번호"), users[0].password));
  ASSERT_TRUE(a.ui->click(button("서버 연결")));
  const std::string rows = "//table[@aria-label='서버별 결과']/tbody/tr";
  ASSERT_TRUE(poll_until([&] { return a.ui->find_all(rows + "[contains(., '연결됨')]").size() == 2 || !a.ui->alerts().empty(); }))
      << a.diagnostics();
  ASSERT_TRUE(a.ui->alerts().empty()) << joined(a.ui->alerts());
  ASSERT_TRUE(a.ui->type(field("실행할 명령", "textarea"), "echo batch-$((2+3)); hostname >/dev/null"));
  ASSERT_TRUE(a.ui->click(button("선택한 서버에서 실행")));
  ASSERT_TRUE(poll_until([&] { return a.ui->find_all(rows + "[contains(., 'batch-5')]").size() == 2; }))
      << joined(a.ui->texts_of(rows)) << a.diagnostics();
  EXPECT_EQ(a.ui->find_all(rows + "/td[@data-status='success'][normalize-space(.)='성공']").size(), 2u) << joined(a.ui->texts_of(rows));
  a.shoot("batch");

  ASSERT_TRUE(a.ui->click(button("명령 기록")));
  ASSERT_TRUE(a.switch_to_window("cmdHistory")) << "the history window never opened";
  EXPECT_FALSE(a.ui->wait_for("//table[@aria-label='명령 기록']//tr[contains(., 'batch-$((2+3))')][contains(., '2/2 성공')]").empty())
      << a.ui->page_text();
  a.shoot("command-history");
}

// The file browser beside a terminal: a 100 MB file up and down with its progress
// shown, a long download cancelled half-way, a file dragged out to another program;
// the file tools reading and searching through the session; and a connection failure
// in the back end's words.
TEST(RemoteFlow, FilesUpAndDownWithProgressAndCancel) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  const TestUser& user = users[0];
  SshdPeer server;
  App a;
  ASSERT_TRUE(a.start());

  // Connected on first use of the server's key, which the page reports.
  ASSERT_TRUE(a.fill_ssh(server.port(), user));
  ASSERT_TRUE(a.ui->click("//form[@aria-label='SSH 연결']//label[contains(., '서버 키는 확인하고')]/input"));
  ASSERT_TRUE(a.ui->click("//form[@aria-label='SSH 연결']" + button("연결")));
  ASSERT_TRUE(a.connected());
  EXPECT_TRUE(a.ui->wait_text("처음 연결한 서버의 키를 저장했습니다")) << a.diagnostics();

  const fs::path remote_home = fs::path("/home") / user.name;
  const std::string big = "up-" + std::to_string(::getpid()) + ".bin";
  const fs::path local = a.home.path() / big;
  write_pattern(local, 100u << 20);
  const fs::path down = a.home.path() / "down";
  fs::create_directories(down);
  // The browser opens in the login's home folder.
  ASSERT_TRUE(poll_until([&] { return a.ui->value_of("//input[@aria-label='원격 경로']") == remote_home.string(); }))
      << a.ui->value_of("//input[@aria-label='원격 경로']") << a.diagnostics();

  // Every percentage the transfer list shows, recorded by the page as it renders.
  a.wd->run(
      "window.__percents = [];"
      "new MutationObserver(() => document.querySelectorAll('.transfer-percent').forEach((e) => window.__percents.push(e.textContent)))"
      ".observe(document.body, {subtree: true, childList: true, characterData: true});");
  auto percents_between = [&] {
    auto seen = a.wd->run("return window.__percents;");
    int between = 0;
    for (auto& p : seen)
      if (int v = std::atoi(p.get<std::string>().c_str()); v > 0 && v < 100) ++between;
    a.wd->run("window.__percents = [];");
    return between;
  };
  auto wait_status = [&](const std::string& name, const std::string& status) {
    std::string row = kTransfers + "//li[.//span[@class='transfer-name'][normalize-space(.)='" + name + "']]";
    poll_until([&] {
      std::string s = a.ui->text_of(row + "/@data-status");
      return s == status || s == "failed";
    }, std::chrono::seconds(180));
    return a.wd->run(
        "const r = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
        "return r ? r.getAttribute('data-status') + ' ' + r.textContent : 'no row';",
        json::array({row}));
  };

  // Up.
  ASSERT_TRUE(a.ui->type("//input[@id=//label[normalize-space(.)='올릴 로컬 파일 또는 폴더']/@for]", local.string()));
  ASSERT_TRUE(a.ui->click("//div[contains(@class,'sftp-local')]" + button("업로드")));
  auto up = wait_status(big, "completed");
  ASSERT_EQ(up.get<std::string>().rfind("completed", 0), 0u) << up << a.diagnostics();
  EXPECT_GT(percents_between(), 0) << "the upload showed no progress between 0 and 100%";
  EXPECT_TRUE(same_file(local, remote_home / big)) << "the uploaded copy differs";
  a.shoot("sftp-upload");

  // Down, from the listing (which shows the new file).
  ASSERT_TRUE(a.ui->type("//input[@id=//label[normalize-space(.)='내려받을 로컬 폴더']/@for]", down.string()));
  std::string row = "//div[@aria-label='원격 파일']//div[@role='row'][@data-name='" + big + "']";
  ASSERT_FALSE(a.ui->wait_for(row).empty()) << a.diagnostics();
  ASSERT_TRUE(a.ui->click(row + button("내려받기")));
  std::string down_row = kTransfers + "//li[.//span[contains(@aria-label,'내려받기')]]";
  ASSERT_TRUE(poll_until([&] { return a.ui->text_of(down_row + "/@data-status") == "completed" || a.ui->text_of(down_row + "/@data-status") == "failed"; },
                         std::chrono::seconds(180)));
  EXPECT_EQ(a.ui->text_of(down_row + "/@data-status"), "completed") << a.ui->text_of(down_row);
  EXPECT_GT(percents_between(), 0) << "the download showed no progress between 0 and 100%";
  EXPECT_TRUE(same_file(local, down / big)) << "the downloaded copy differs";
  ASSERT_TRUE(a.ui->click(button("끝난 전송 지우기")));

  // A download long enough to cancel: a sparse file of 4 GiB on the server.
  const std::string huge = "huge-" + std::to_string(::getpid()) + ".bin";
  std::ofstream(remote_home / huge).close();
  fs::resize_file(remote_home / huge, 4ull << 30);
  ASSERT_TRUE(a.ui->click(button("새로고침")));
  std::string huge_row = "//div[@aria-label='원격 파일']//div[@role='row'][@data-name='" + huge + "']";
  ASSERT_FALSE(a.ui->wait_for(huge_row).empty()) << a.diagnostics();
  ASSERT_TRUE(a.ui->click(huge_row + button("내려받기")));
  std::string running = kTransfers + "//li[@data-status='running'][.//span[@class='transfer-percent']]";
  ASSERT_FALSE(a.ui->wait_for(running).empty()) << "the long download never showed its progress\n" << a.diagnostics();
  a.shoot("sftp-transfer-running");
  ASSERT_TRUE(a.ui->click(running + button("취소")));
  auto cancelled = wait_status(huge, "cancelled");
  EXPECT_EQ(cancelled.get<std::string>().rfind("cancelled", 0), 0u) << cancelled << a.diagnostics();
  // A cancel is no failure: the back end's note on it is shown, not as an error.
  EXPECT_TRUE(a.ui->texts_of(kTransfers + "//*[@role='alert']").empty()) << joined(a.ui->texts_of(kTransfers + "//*[@role='alert']"));
  EXPECT_FALSE(a.ui->wait_for(kTransfers + "//li[@data-status='cancelled']//p[contains(., 'SFTP_TRANSFER_CANCELLED')]").empty());
  a.shoot("sftp-cancelled");

  std::error_code ec;
  fs::remove(remote_home / big, ec);
  fs::remove(remote_home / huge, ec);

  // Drag-out: a file dragged from the list onto another program's window arrives there
  // as a local copy of the remote file.
  const std::string small = "drag-" + std::to_string(::getpid()) + ".txt";
  write_file(remote_home / small, "dragged out of halvane\n");
  ASSERT_TRUE(a.ui->click(button("새로고침")));
  std::string small_row = "//div[@aria-label='원격 파일']//div[@role='row'][@data-name='" + small + "']";
  ASSERT_FALSE(a.ui->wait_for(small_row).empty()) << a.diagnostics();
  auto env = desktop_env(a.home, a.x);
  fs::path dropped = a.home.path() / "dropped.txt";
  // Left of the main window (1400 x 900, centred on the 1920 x 1080 screen), not over it.
  Child drop_target({DROP_TARGET_EXE, "drop-target-peer", "0", "760", "240", "300"}, env, dropped.string());
  ASSERT_TRUE(poll_until([&] { return read_file(dropped).find("ready") != std::string::npos; }, std::chrono::seconds(30)));
  auto geometry = [&](const std::string& title) {
    auto ids = visible_window_ids(env, title);
    std::string id = ids.empty() ? "" : ids.front();
    std::string shell = command_output({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}, env);
    std::map<std::string, int> v;
    std::size_t at = 0;
    while (at < shell.size()) {
      auto eol = shell.find('\n', at);
      std::string line = shell.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
      at = eol == std::string::npos ? shell.size() : eol + 1;
    }
    return v;
  };
  auto main_window = geometry("^Halvane$");
  auto target_window = geometry("^drop-target-peer$");
  ASSERT_TRUE(main_window.count("X") && target_window.count("X")) << "windows not found";
  auto where = a.wd->run(
      "const b = document.querySelector(arguments[0]).querySelector('.sftp-name').getBoundingClientRect();"
      "return [Math.round(b.left + 12), Math.round(b.top + b.height / 2)];",
      json::array({"[data-name='" + small + "']"}));
  int sx = main_window["X"] + where[0].get<int>(), sy = main_window["Y"] + where[1].get<int>();
  int tx = target_window["X"] + target_window["WIDTH"] / 2, ty = target_window["Y"] + target_window["HEIGHT"] / 2;
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    command_output(args, env);
  };
  xdo({"mousemove", std::to_string(sx), std::to_string(sy)});
  xdo({"mousedown", "1"});
  for (int step = 1; step <= 4; ++step) xdo({"mousemove", std::to_string(sx + 8 * step), std::to_string(sy + step)});
  ASSERT_TRUE(a.ui->wait_text("놓을 곳으로 끌어 가세요")) << "the drag never started\n" << a.diagnostics();
  for (int step = 1; step <= 6; ++step)
    xdo({"mousemove", std::to_string(sx + (tx - sx) * step / 6), std::to_string(sy + (ty - sy) * step / 6)});
  xdo({"mousemove", std::to_string(tx + 4), std::to_string(ty + 4)});
  xdo({"mouseup", "1"});
  ASSERT_TRUE(poll_until([&] { return read_file(dropped).find("file://") != std::string::npos; }, std::chrono::seconds(30)))
      << "nothing was dropped onto the other program: " << read_file(dropped) << a.diagnostics();
  std::string uri = read_file(dropped).substr(read_file(dropped).find("file://") + 7);
  uri = uri.substr(0, uri.find('\n'));
  EXPECT_EQ(read_file(uri), "dragged out of halvane\n") << uri;
  EXPECT_EQ(fs::path(uri).filename(), small);
  EXPECT_TRUE(a.ui->wait_text("끌어 놓았습니다")) << a.diagnostics();
  a.shoot("sftp-dragged-out");
  fs::remove(remote_home / small, ec);

  // The file tools beside the terminal: a file read through the session, and a search.
  const fs::path notes = remote_home / ("notes-" + std::to_string(::getpid()) + ".txt");
  write_file(notes, "first line\nneedle-123 is here\n");
  ASSERT_TRUE(a.ui->click(button("파일 보기·찾기")));
  ASSERT_TRUE(a.ui->type("//input[@aria-label='읽을 파일 경로']", notes.string()));
  ASSERT_TRUE(a.ui->click("//div[@aria-label='원격 파일 보기']" + button("읽기")));
  ASSERT_TRUE(poll_until([&] { return a.ui->text_of("//pre[@aria-label='파일 내용']").find("needle-123 is here") != std::string::npos; }))
      << a.ui->text_of("//pre[@aria-label='파일 내용']") << a.diagnostics();
  ASSERT_TRUE(a.ui->type("//input[@aria-label='찾을 폴더']", notes.parent_path().string()));
  ASSERT_TRUE(a.ui->type("//input[@aria-label='찾을 패턴']", "needle-[0-9]+"));
  ASSERT_TRUE(a.ui->click("//div[@aria-label='원격 파일 보기']" + button("찾기")));
  std::string hit = "//ul[@aria-label='검색 결과']/li[contains(., '" + notes.string() + ":2')]";
  EXPECT_FALSE(a.ui->wait_for(hit).empty()) << joined(a.ui->texts_of("//ul[@aria-label='검색 결과']/li")) << a.diagnostics();
  a.shoot("file-tools");
  fs::remove(notes, ec);

  // A wrong password fails in the tab it was asked for, in the back end's words.
  ASSERT_TRUE(a.ui->click(button("새 연결")));
  ASSERT_TRUE(a.fill_ssh(server.port(), user));
  ASSERT_TRUE(a.ui->type(field_in("//form[@aria-label='SSH 연결']", "비밀번호"), "not the password"));
  ASSERT_TRUE(a.ui->click("//form[@aria-label='SSH 연결']" + button("연결")));
  const std::string failed = "//div[contains(@class,'session-body')][not(@hidden)]//p[@role='alert']";
  ASSERT_FALSE(a.ui->wait_for(failed).empty()) << a.diagnostics();
  std::string why = a.ui->text_of(failed);
  std::transform(why.begin(), why.end(), why.begin(), ::tolower);
  EXPECT_NE(why.find("auth"), std::string::npos) << a.ui->text_of(failed);
  EXPECT_NE(why.find("failed"), std::string::npos) << a.ui->text_of(failed);
  a.shoot("ssh-auth-failed");
}

// A desktop on the shadow server: its certificate approved at the prompt, its picture
// following the server's screen, keys and the pointer reaching the server, and the
// session drawing on while another page is shown.
TEST(RemoteFlow, DesktopWithCertificateApprovalFramesKeysAndPointer) {
  if (auto why = rdp_shadow_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  RdpShadowPeer peer;
  peer.fill(0x2060c0);
  App a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.open("데스크톱"));
  const std::string form = "//form[@aria-label='원격 데스크톱 연결']";
  std::pair<const char*, std::string> values[] = {{"호스트", "127.0.0.1"},
                                                  {"포트", std::to_string(peer.port())},
                                                  {"사용자 이름", peer.options().username},
                                                  {"비밀번호", peer.options().password}};
  for (auto& [label, value] : values) ASSERT_TRUE(a.ui->type(field_in(form, label), value)) << label;
  a.shoot("desktop-form");
  ASSERT_TRUE(a.ui->click(form + button("연결")));

  ASSERT_FALSE(a.ui->wait_for(kCertDialog).empty()) << "no certificate prompt\n" << a.diagnostics();
  std::string shown = a.ui->text_of(kCertDialog + "//code[contains(@class,'fingerprint')]");
  EXPECT_EQ(shown.rfind("SHA256:", 0), 0u) << shown;
  EXPECT_EQ(shown.size(), 7u + 32 * 3 - 1) << shown;
  a.shoot("desktop-certificate");
  ASSERT_TRUE(a.ui->click(kCertDialog + button("신뢰하고 연결")));

  // The picture: the pixel at the middle of the desktop as the canvas has it.
  auto pixel = [&](int x, int y) -> std::uint32_t {
    auto r = a.wd->run(
        "const c = document.querySelector('.desktop-body:not([hidden]) canvas');"
        "if (!c || !c.width) return -1;"
        "const d = c.getContext('2d').getImageData(arguments[0], arguments[1], 1, 1).data;"
        "return (d[0] << 16) | (d[1] << 8) | d[2];",
        json::array({x, y}));
    return r.is_number_integer() && r.get<long>() >= 0 ? static_cast<std::uint32_t>(r.get<long>()) : 0xffffffffu;
  };
  auto near = [](std::uint32_t a_, std::uint32_t b_) {
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>((a_ >> shift) & 0xff) - static_cast<int>((b_ >> shift) & 0xff)) > 24) return false;
    return true;
  };
  auto canvas_size = [&] {
    auto r = a.wd->run("const c = document.querySelector('.desktop-body:not([hidden]) canvas'); return c ? [c.width, c.height] : [0, 0];");
    return std::pair<int, int>(r[0].get<int>(), r[1].get<int>());
  };
  ASSERT_TRUE(poll_until([&] { return canvas_size().first > 0 && near(pixel(10, 10), 0x2060c0); }))
      << "no first picture; corner " << std::hex << pixel(10, 10) << "\n" << a.diagnostics();
  EXPECT_TRUE(a.ui->alerts().empty()) << joined(a.ui->alerts());
  auto [w, h] = canvas_size();
  peer.fill_rect(100, 100, 200, 150, 0xe02020);
  ASSERT_TRUE(poll_until([&] { return near(pixel(200, 175), 0xe02020); }))
      << "the canvas did not follow the server's screen: " << std::hex << pixel(200, 175);
  a.shoot("desktop");

  // Keys: an X client on the shared display reports what the server's screen receives.
  fs::path xev_out = a.home.path() / "xev.txt";
  Child xev({"/usr/bin/stdbuf", "-oL", "/usr/bin/xev", "-display", peer.display(), "-root", "-event", "keyboard"}, {},
            xev_out.string());
  // Where a desktop point lies on the page, as the canvas is shown.
  auto page_point = [&](int dx, int dy) {
    auto r = a.wd->run(
        "const c = document.querySelector('.desktop-body:not([hidden]) canvas'); const b = c.getBoundingClientRect();"
        "return [b.left + (arguments[0] + 0.5) * b.width / c.width, b.top + (arguments[1] + 0.5) * b.height / c.height];",
        json::array({dx, dy}));
    return std::pair<double, double>(r[0].get<double>(), r[1].get<double>());
  };
  auto [px, py] = page_point(w / 2, h / 2);
  ASSERT_TRUE(a.ui->pointer_to(px, py, true));  // the click gives the canvas the keyboard
  // xev says nothing until a key comes, so "q" is typed until it is seen (xev may still
  // be starting), then "z" once.
  ASSERT_TRUE(poll_until([&] {
    a.keys("q");
    return poll_until([&] { return read_file(xev_out).find("(keysym 0x71, q)") != std::string::npos; }, std::chrono::seconds(1));
  })) << "the typed keys never reached the server's screen\n" << read_file(xev_out) << a.diagnostics();
  ASSERT_TRUE(a.keys("z"));
  EXPECT_TRUE(poll_until([&] { return read_file(xev_out).find("(keysym 0x7a, z)") != std::string::npos; }))
      << read_file(xev_out);

  // The pointer: a point of the canvas is that point of the remote screen.
  auto [qx, qy] = page_point(321, 123);
  ASSERT_TRUE(a.ui->pointer_to(qx, qy));
  EXPECT_TRUE(poll_until([&] {
    auto p = peer.pointer_position();
    return std::abs(p.first - 321) <= 1 && std::abs(p.second - 123) <= 1;
  })) << peer.pointer_position().first << "," << peer.pointer_position().second;

  // In the background: another page is shown while the server's screen changes.
  ASSERT_TRUE(a.open("터미널"));
  peer.fill(0x20c040);
  ASSERT_TRUE(a.open("데스크톱"));
  EXPECT_TRUE(poll_until([&] { return near(pixel(10, 10), 0x20c040); })) << std::hex << pixel(10, 10);

  // The server goes away: the tab says so in the back end's words.
  peer.kill_server();
  EXPECT_FALSE(a.ui->wait_for("//div[contains(@class,'desktop-body')]//span[contains(@class,'st-ended')]").empty())
      << a.diagnostics();
  a.shoot("desktop-ended");
}

// A desktop on our own RDP server with the clipboard shared: text copied here reaches
// the server, text the server copies can be pasted here, and a larger window resizes
// the remote desktop through Display Control.
TEST(RemoteFlow, DesktopClipboardBothWaysAndResize) {
  if (!fs::exists("/usr/bin/xclip")) GTEST_SKIP() << "xclip is not installed";
  RdpTestServer server;
  App a;
  ASSERT_TRUE(a.start());
  auto window_size = [&](int width, int height) {
    auto r = a.wd->cmd("POST", "/window/rect", {{"width", width}, {"height", height}});
    return !(r.is_object() && r.contains("error"));
  };
  ASSERT_TRUE(window_size(1100, 800));
  ASSERT_TRUE(a.open("데스크톱"));
  const std::string form = "//form[@aria-label='원격 데스크톱 연결']";
  std::pair<const char*, std::string> values[] = {
      {"호스트", "127.0.0.1"}, {"포트", std::to_string(server.port())}, {"사용자 이름", "tester"}, {"비밀번호", "any"}};
  for (auto& [label, value] : values) ASSERT_TRUE(a.ui->type(field_in(form, label), value)) << label;
  ASSERT_TRUE(a.ui->click(form + "//label[contains(., '클립보드 공유')]/input"));
  ASSERT_TRUE(a.ui->click(form + button("연결")));
  ASSERT_FALSE(a.ui->wait_for(kCertDialog).empty()) << "no certificate prompt\n" << a.diagnostics();
  ASSERT_TRUE(a.ui->click(kCertDialog + button("신뢰하고 연결")));
  ASSERT_TRUE(server.wait_line("activated ")) << a.diagnostics();
  ASSERT_TRUE(server.wait_line("client-formats")) << "the clipboard channel never started\n" << a.diagnostics();

  const std::map<std::string, std::string> on_display = {{"DISPLAY", a.x.display()}};
  // Here to there: another program on the window's display copies.
  const fs::path copied = a.home.path() / "copied.txt";
  std::ofstream(copied) << "copied here \xED\x95\x9C";
  std::size_t mark = server.line_count();
  Child owner({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", copied.string()}, on_display);
  EXPECT_EQ(server.wait_line("client-text ", std::chrono::seconds(60), mark), "client-text copied here \xED\x95\x9C")
      << ::testing::PrintToString(server.lines()) << a.diagnostics();

  // There to here: the server copies two lines; a program here pastes them.
  mark = server.line_count();
  server.send("clip " + RdpTestServer::escape("from the server\nsecond line"));
  ASSERT_TRUE(server.wait_line("clip-sent", std::chrono::seconds(60), mark)) << a.diagnostics();
  const fs::path pasted = a.home.path() / "pasted.txt";
  EXPECT_TRUE(poll_until([&] {
    std::error_code ec;
    fs::remove(pasted, ec);
    Child paste({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, on_display, pasted.string());
    paste.wait(std::chrono::seconds(10));
    return read_file(pasted) == "from the server\nsecond line";
  })) << read_file(pasted);
  a.shoot("desktop-clipboard");

  // A larger window: the desktop follows through Display Control, and the server's new
  // size reaches the canvas.
  auto canvas_width = [&] {
    auto r = a.wd->run("const c = document.querySelector('.desktop-body:not([hidden]) canvas'); return c ? c.width : 0;");
    return r.is_number_integer() ? r.get<int>() : 0;
  };
  const int before = canvas_width();
  mark = server.line_count();
  ASSERT_TRUE(window_size(1500, 950));
  auto layout = server.wait_line("layout ", std::chrono::seconds(60), mark);
  ASSERT_TRUE(layout) << ::testing::PrintToString(server.lines()) << a.diagnostics();
  const int wanted = std::stoi(layout->substr(7));
  EXPECT_GT(wanted, before) << *layout;
  EXPECT_TRUE(poll_until([&] { return canvas_width() == wanted; })) << canvas_width() << " vs " << *layout;
  a.shoot("desktop-resized");
}
