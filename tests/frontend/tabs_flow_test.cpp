// The terminal page's tabs and transfers end to end in the real halvane window under
// Xvfb, driven by WebKitWebDriver against OpenSSH on loopback: text another program
// put on the X clipboard pasted into the shell, the terminal's context menu, numbered
// and renamed tabs, split panes, a reconnect after the server ended the session (and
// one that fails), and transfers that ask before overwriting, queue, fail and retry,
// and leave a partial file that can be removed.
// Screenshots go to FRONTEND_SCREENSHOT_DIR.

#include "peers/sshd/sshd_peer.h"
#include "ui_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>

using namespace halvane;
using namespace halvane::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kShots = FRONTEND_SCREENSHOT_DIR;
const std::string kForm = "//form[@aria-label='SSH 연결']";
const std::string kVisibleBody = "//div[contains(@class,'session-body')][not(@hidden)]";
const std::string kTransfers = "//section[@aria-label='전송 목록']";
const std::string kMenu = "//div[@role='menu'][@aria-label='터미널 메뉴']";

std::string field_in(const std::string& scope, const std::string& label) {
  return scope + "//div[contains(concat(' ', @class, ' '), ' field ')][label[normalize-space(.)='" + label + "']]//input";
}
std::string tab(const std::string& label) {
  return "//span[contains(concat(' ', @class, ' '), ' tab ')][.//button[@role='tab'][starts-with(normalize-space(.), '● " + label +
         "')]]";
}

struct App {
  TempHome home;
  Xvfb x;
  std::unique_ptr<WebDriver> wd;
  std::unique_ptr<Ui> ui;
  std::map<std::string, std::string> on_display;

  ::testing::AssertionResult start() {
    wd = std::make_unique<WebDriver>(home, x, (home.path() / "webdriver.log").string());
    ui = std::make_unique<Ui>(*wd);
    on_display = {{"DISPLAY", x.display()}};
    if (ui->wait_for_main_view().empty()) return ::testing::AssertionFailure() << "the main view never appeared\n" << diagnostics();
    if (!ui->click("//nav[@aria-label='주 메뉴']/button[contains(., '터미널')]")) return ::testing::AssertionFailure() << "no terminal page";
    return ::testing::AssertionSuccess();
  }
  void shoot(const std::string& view) { EXPECT_TRUE(ui->screenshot(kShots, shot_name(view))) << view; }
  std::string diagnostics() {
    std::string out;
    if (ui) out += "alerts:\n" + joined(ui->alerts()) + "page:\n" + ui->page_text() + "\n";
    std::string log = read_file(home.data_dir() / "app.log");
    if (log.size() > 6000) log = log.substr(log.size() - 6000);
    return out + "app.log (end):\n" + log;
  }
  bool actions(const json& sources) {
    auto r = wd->cmd("POST", "/actions", {{"actions", sources}});
    wd->cmd("DELETE", "/actions");
    return !(r.is_object() && r.contains("error"));
  }
  // Keys typed into whatever has the focus; "\n" is Enter.
  bool keys(const std::string& text) {
    json a = json::array();
    for (char c : text) {
      std::string v = c == '\n' ? "\xee\x80\x87" : std::string(1, c);
      a.push_back({{"type", "keyDown"}, {"value", v}});
      a.push_back({{"type", "keyUp"}, {"value", v}});
    }
    return actions(json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", a}}}));
  }
  // Ctrl+Shift+<key>.
  bool chord(const std::string& key) {
    const std::string ctrl = "\xee\x80\x89", shift = "\xee\x80\x88";
    json a = json::array({{{"type", "keyDown"}, {"value", ctrl}}, {{"type", "keyDown"}, {"value", shift}},
                          {{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}},
                          {{"type", "keyUp"}, {"value", shift}}, {{"type", "keyUp"}, {"value", ctrl}}});
    return actions(json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", a}}}));
  }
  // A right click in the middle of the visible terminal.
  bool right_click_terminal() {
    std::string id = ui->wait_for(kVisibleBody + "//div[contains(@class,'terminal-host')]");
    if (id.empty()) return false;
    json origin = {{kElementKey, id}};
    json a = json::array({{{"type", "pointerMove"}, {"x", 0}, {"y", 0}, {"origin", origin}},
                          {{"type", "pointerDown"}, {"button", 2}}, {{"type", "pointerUp"}, {"button", 2}}});
    return actions(json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", a}}}));
  }
  // Replaces what a field holds by typing over all of it selected, as a person does
  // (a page's own state may hold on to a value that a bare clear leaves behind).
  bool retype(const std::string& xpath, const std::string& text) {
    std::string id = ui->wait_for(xpath);
    if (id.empty()) return false;
    json el = json::array({json::object({{kElementKey, id}})});
    wd->run("arguments[0].focus(); arguments[0].select();", el);
    auto r = wd->cmd("POST", "/element/" + id + "/value", {{"text", text}});
    if (r.is_object() && r.contains("error")) return false;
    return poll_until([&] { return wd->run("return arguments[0].value;", el) == json(text); }, std::chrono::seconds(10));
  }
  // The keyboard to the visible terminal (a click on a tab or button takes it away).
  void focus_terminal() { wd->run("document.querySelector('.session-body:not([hidden]) .xterm-helper-textarea').focus();"); }
  std::string terminal_text() {
    auto r = wd->run(
        "const rows = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
        "return rows ? [...rows.children].map((d) => d.textContent).join('\\n') : '';",
        json::array({kVisibleBody + "//div[contains(@class,'xterm-rows')]"}));
    return r.is_string() ? r.get<std::string>() : "";
  }
  bool wait_terminal(const std::string& needle) {
    return poll_until([&] { return terminal_text().find(needle) != std::string::npos; });
  }
  // Connects a new tab; the server's key is taken on first use.
  ::testing::AssertionResult connect(std::uint16_t port, const TestUser& user) {
    // The form shows until the first connection; later, behind "새 연결".
    ui->wait_for(kForm + " | " + button("새 연결"));
    if (ui->find(kForm).empty() && !ui->click(button("새 연결"))) return ::testing::AssertionFailure() << "no connect form";
    std::pair<const char*, std::string> values[] = {
        {"호스트", "127.0.0.1"}, {"포트", std::to_string(port)}, {"사용자 이름", user.name}, {"비밀번호", user.password}};
    for (auto& [label, value] : values)
      if (!ui->type(field_in(kForm, label), value)) return ::testing::AssertionFailure() << "could not type " << label;
    std::string ask = kForm + "//label[contains(., '서버 키는 확인하고')]/input";
    if (wd->run("return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.checked;", json::array({ask})) == json(true))
      ui->click(ask);
    std::size_t before = ui->find_all("//span[@data-status='connected']").size();
    if (!ui->click(kForm + button("연결"))) return ::testing::AssertionFailure() << "no connect button";
    // A loaded machine under the sanitizers can take minutes over a login.
    if (!poll_until([&] { return ui->find_all("//span[@data-status='connected']").size() > before || !ui->alerts().empty(); },
                    kStartWait) ||
        !ui->alerts().empty())
      return ::testing::AssertionFailure() << "did not connect\n" << diagnostics();
    return ::testing::AssertionSuccess();
  }
  // Puts `text` on the display's clipboard from another program, which keeps serving it.
  std::unique_ptr<Child> clip(const std::string& text) {
    const fs::path file = home.path() / ("clip-" + std::to_string(++clips) + ".txt");
    std::ofstream(file) << text;
    auto owner = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection", "clipboard", file.string()},
                                         on_display);
    // Served once another program can read it back.
    poll_until([&] { return clipboard() == text; }, std::chrono::seconds(20));
    return owner;
  }
  std::string clipboard() {
    const fs::path out = home.path() / "clipboard-out.txt";
    std::error_code ec;
    fs::remove(out, ec);
    Child reader({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, on_display, out.string());
    reader.wait(std::chrono::seconds(10));
    return read_file(out);
  }
  int clips = 0;
  std::vector<std::string> body_alerts() { return ui->texts_of(kVisibleBody + "//*[@role='alert']"); }
};

}  // namespace

// Text copied in another program pastes into the shell through the Paste button, the
// context menu and Ctrl+Shift+V, once each and with no error shown; the menu copies,
// selects and clears.
TEST(TabsFlow, PasteFromAnotherProgramAndTheContextMenu) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists("/usr/bin/xclip")) GTEST_SKIP() << "xclip is not installed";
  const auto& users = ensure_test_users();
  SshdPeer server;
  App a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.connect(server.port(), users[0]));
  ASSERT_TRUE(a.wait_terminal("$")) << a.terminal_text() << a.diagnostics();

  // Watches for an error flashing anywhere in the session, however briefly.
  a.wd->run("window.__alerts = [];"
            "new MutationObserver(() => document.querySelectorAll('.session-body [role=alert]').forEach((e) => window.__alerts.push(e.textContent)))"
            ".observe(document.body, {subtree: true, childList: true, characterData: true});");

  auto owner = a.clip("echo pa$((3+4))sted");
  ASSERT_EQ(a.clipboard(), "echo pa$((3+4))sted");
  ASSERT_TRUE(a.ui->click(kVisibleBody + button("붙여넣기")));
  ASSERT_TRUE(a.wait_terminal("echo pa$((3+4))sted")) << a.terminal_text() << a.diagnostics();
  ASSERT_TRUE(a.keys("\n"));
  ASSERT_TRUE(a.wait_terminal("pa7sted")) << a.terminal_text();
  a.shoot("pasted-from-another-program");

  owner = a.clip("echo ch$((2*3))ord");
  ASSERT_TRUE(a.chord("v"));
  ASSERT_TRUE(a.wait_terminal("echo ch$((2*3))ord")) << a.terminal_text();
  // Pasted once: the web view's own paste does not follow the key.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string line = a.terminal_text();
  EXPECT_EQ(line.find("echo ch$((2*3))ord"), line.rfind("echo ch$((2*3))ord")) << line;
  ASSERT_TRUE(a.keys("\n"));
  ASSERT_TRUE(a.wait_terminal("ch6ord")) << a.terminal_text();

  owner = a.clip("echo me$((5+5))nu");
  ASSERT_TRUE(a.right_click_terminal());
  ASSERT_FALSE(a.ui->wait_for(kMenu).empty()) << "no context menu\n" << a.diagnostics();
  EXPECT_EQ(a.ui->texts_of(kMenu + "/button"), (std::vector<std::string>{"복사", "붙여넣기", "모두 선택", "찾기", "화면 지우기"}));
  a.shoot("terminal-context-menu");
  ASSERT_TRUE(a.ui->click(kMenu + button("붙여넣기")));
  ASSERT_TRUE(a.wait_terminal("echo me$((5+5))nu")) << a.terminal_text();
  ASSERT_TRUE(a.keys("\n"));
  ASSERT_TRUE(a.wait_terminal("me10nu")) << a.terminal_text();
  owner.reset();

  // Select all, then copy: another program reads the terminal's text.
  ASSERT_TRUE(a.right_click_terminal());
  ASSERT_TRUE(a.ui->click(kMenu + button("모두 선택")));
  ASSERT_TRUE(a.right_click_terminal());
  ASSERT_TRUE(a.ui->click(kMenu + button("복사")));
  EXPECT_TRUE(poll_until([&] { return a.clipboard().find("me10nu") != std::string::npos; }, std::chrono::seconds(20)))
      << a.clipboard();
  // Clear: the output above the prompt goes.
  ASSERT_TRUE(a.right_click_terminal());
  ASSERT_TRUE(a.ui->click(kMenu + button("화면 지우기")));
  EXPECT_TRUE(poll_until([&] { return a.terminal_text().find("me10nu") == std::string::npos; })) << a.terminal_text();
  // Search: the menu's choice puts the cursor in the search box.
  ASSERT_TRUE(a.right_click_terminal());
  ASSERT_TRUE(a.ui->click(kMenu + button("찾기")));
  EXPECT_EQ(a.wd->run("return document.activeElement && document.activeElement.getAttribute('aria-label');"), json("터미널에서 찾기"));

  EXPECT_EQ(a.wd->run("return window.__alerts;"), json::array()) << a.diagnostics();

  // Another program offers more than a paste may take: refused in words, nothing sent.
  owner = a.clip(std::string(5u << 20, 'y'));
  ASSERT_TRUE(a.ui->click(kVisibleBody + button("붙여넣기")));
  ASSERT_TRUE(poll_until([&] { return !a.body_alerts().empty(); })) << a.diagnostics();
  EXPECT_NE(joined(a.body_alerts()).find("larger than"), std::string::npos) << joined(a.body_alerts());
  EXPECT_EQ(a.terminal_text().find("yyyyyyyy"), std::string::npos);
  // The window still answers.
  a.focus_terminal();
  ASSERT_TRUE(a.keys("expr 1000 - 1\n"));
  EXPECT_TRUE(a.wait_terminal("\n999")) << a.terminal_text();
}

// Two tabs to one server are told apart, one is renamed, both are shown side by side;
// the server ends one session and the tab reconnects in place with its settings; a
// reconnect to a server that is gone fails in its own tab, which then closes.
TEST(TabsFlow, NumberedTabsSplitAndReconnect) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  SshdPeer server;
  App a;
  ASSERT_TRUE(a.start());
  const std::string target = users[0].name + "@127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(a.connect(server.port(), users[0]));
  ASSERT_TRUE(a.connect(server.port(), users[0]));
  EXPECT_EQ(a.ui->texts_of("//div[@role='tablist']//button[@role='tab']"),
            (std::vector<std::string>{"● " + target, "● " + target + " (2)"}));

  // Rename the first; a blank name is not taken.
  ASSERT_TRUE(a.ui->click("//button[@aria-label='" + target + " 탭 이름 바꾸기']"));
  ASSERT_TRUE(a.ui->type("//input[@aria-label='새 탭 이름']", "web"));
  ASSERT_TRUE(a.ui->click("//form[@aria-label='탭 이름 바꾸기']" + button("확인")));
  ASSERT_FALSE(a.ui->wait_for(tab("web")).empty()) << a.diagnostics();

  // Side by side: both terminals visible at once.
  ASSERT_TRUE(a.ui->click(tab("web") + "//button[@role='tab']"));
  ASSERT_TRUE(a.ui->click("//select[@aria-label='나란히 볼 탭']/option[normalize-space(.)='" + target + " (2)']"));
  ASSERT_TRUE(a.ui->click(button("나란히 보기")));
  ASSERT_TRUE(poll_until([&] { return a.ui->find_all(kVisibleBody).size() == 2; })) << a.diagnostics();
  EXPECT_FALSE(a.ui->find("//div[contains(@class,'session-bodies')][contains(@class,'grouped')]").empty());
  a.shoot("split-panes");
  ASSERT_TRUE(a.ui->click(button("이 탭 따로 보기")));
  ASSERT_TRUE(poll_until([&] { return a.ui->find_all(kVisibleBody).size() == 1; }));

  // The server ends the session of "web": the tab is marked, not doubled.
  ASSERT_TRUE(a.ui->click(tab("web") + "//button[@role='tab']"));
  ASSERT_TRUE(a.wait_terminal("$")) << a.terminal_text();
  a.focus_terminal();
  ASSERT_TRUE(a.keys("kill -HUP $PPID\n"));
  ASSERT_FALSE(a.ui->wait_for(tab("web") + "[@data-status='ended']").empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(tab("web")).find("(끝남)"), std::string::npos) << a.ui->text_of(tab("web"));
  a.shoot("ended-tab");
  ASSERT_TRUE(a.ui->click(kVisibleBody + button("다시 연결")));
  ASSERT_FALSE(a.ui->wait_for(tab("web") + "[@data-status='connected']").empty()) << a.diagnostics();
  EXPECT_EQ(a.ui->find_all("//div[@role='tablist']//button[@role='tab']").size(), 2u);
  ASSERT_TRUE(a.wait_terminal("$")) << a.terminal_text();
  a.focus_terminal();
  ASSERT_TRUE(a.keys("expr 2000 + 22\n"));
  ASSERT_TRUE(a.wait_terminal("\n2022")) << a.terminal_text() << a.diagnostics();
  a.shoot("reconnected-tab");

  // Ended again, with the server gone: the reconnect fails in the tab it was asked
  // for, which "close ended tabs" then closes; the other session is left running.
  a.focus_terminal();
  ASSERT_TRUE(a.keys("kill -HUP $PPID\n"));
  ASSERT_FALSE(a.ui->wait_for(tab("web") + "[@data-status='ended']").empty()) << a.diagnostics();
  server.stop();
  ASSERT_TRUE(a.ui->click(kVisibleBody + button("다시 연결")));
  ASSERT_FALSE(a.ui->wait_for(tab("web") + "[@data-status='failed']").empty()) << a.diagnostics();
  EXPECT_FALSE(a.body_alerts().empty());
  EXPECT_EQ(a.ui->find_all("//div[@role='tablist']//button[@role='tab']").size(), 2u);
  ASSERT_TRUE(a.ui->click(button("끝난 탭 닫기")));
  ASSERT_TRUE(poll_until([&] { return a.ui->find_all("//div[@role='tablist']//button[@role='tab']").size() == 1; }));
  EXPECT_FALSE(a.ui->find(tab(target + " (2)") + "[@data-status='connected']").empty()) << a.diagnostics();
  ASSERT_TRUE(a.ui->click("//button[@aria-label='" + target + " (2) 탭 닫기']"));
  EXPECT_TRUE(a.ui->wait_text("열린 터미널이 없습니다")) << a.diagnostics();
}

// An upload over an existing file answered "skip" leaves it; an upload into a folder
// the login cannot write fails and, once it can, the retry succeeds; several files go
// up through the queue and come down at once, a local file kept by "skip"; a cancelled
// download's partial file is named in its row and removed by its button.
TEST(TabsFlow, TransfersAskRetryQueueAndPartialFile) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  const TestUser& user = users[0];
  SshdPeer server;
  App a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.connect(server.port(), user));
  const fs::path remote_home = fs::path("/home") / user.name;
  const std::string tag = std::to_string(::getpid());
  const fs::path work = a.home.path() / "work";
  fs::create_directories(work / "down");
  const std::string upload_field = "//input[@id=//label[normalize-space(.)='올릴 로컬 파일 또는 폴더']/@for]";
  const std::string kept = "kept-" + tag + ".txt";
  write_file(remote_home / kept, "the server's copy\n");
  write_file(work / kept, "the local copy\n");
  ASSERT_TRUE(poll_until([&] { return a.ui->value_of("//input[@aria-label='원격 경로']") == remote_home.string(); })) << a.diagnostics();
  auto row_status = [&](const std::string& name) {
    return a.ui->text_of(kTransfers + "//li[.//span[@class='transfer-name'][normalize-space(.)='" + name + "']]/@data-status");
  };
  auto wait_row = [&](const std::string& name, const std::string& status) {
    return poll_until([&] { return row_status(name) == status; }, std::chrono::seconds(120));
  };

  // Overwrite? No: the server's file stays.
  ASSERT_TRUE(a.retype(upload_field, (work / kept).string()));
  ASSERT_TRUE(a.ui->click("//div[contains(@class,'sftp-local')]" + button("업로드")));
  const std::string ask = "//div[@role='dialog'][@aria-label='덮어쓰기']";
  ASSERT_FALSE(a.ui->wait_for(ask).empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(ask).find((remote_home / kept).string()), std::string::npos) << a.ui->text_of(ask);
  a.shoot("overwrite-question");
  ASSERT_TRUE(a.ui->click(ask + button("건너뛰기")));
  ASSERT_TRUE(a.ui->wait_text("이미 있어 올리지 않았습니다")) << a.diagnostics();
  EXPECT_EQ(read_file(remote_home / kept), "the server's copy\n");
  EXPECT_EQ(row_status(kept), "");

  // A folder the login may not write: the upload fails; opened up, the retry succeeds.
  const fs::path locked = remote_home / ("locked-" + tag);
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0555);
  const std::string one = "one-" + tag + ".txt", two = "two-" + tag + ".txt";
  write_file(work / one, "first file\n");
  write_file(work / two, std::string(3u << 20, 'x'));
  ASSERT_TRUE(a.retype("//input[@aria-label='원격 경로']", locked.string()));
  ASSERT_TRUE(a.ui->click("//div[@aria-label='원격 파일 탐색기']" + button("이동")));
  ASSERT_TRUE(poll_until([&] { return a.ui->value_of("//input[@aria-label='원격 경로']") == locked.string(); }));
  ASSERT_TRUE(a.retype(upload_field, (work / one).string()));
  ASSERT_TRUE(a.ui->click("//div[contains(@class,'sftp-local')]" + button("업로드")));
  ASSERT_TRUE(wait_row(one, "failed")) << row_status(one) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(kTransfers + "//li[@data-status='failed']//*[@role='alert']").find("Failed to create remote file"), std::string::npos)
      << a.ui->text_of(kTransfers);
  ::chmod(locked.c_str(), 0777);
  ASSERT_TRUE(a.ui->click(kTransfers + "//li[@data-status='failed']" + button("다시 시도")));
  ASSERT_TRUE(wait_row(one, "completed")) << row_status(one) << a.ui->text_of(kTransfers + "//span[@class='transfer-name']/@title") << a.diagnostics();
  EXPECT_EQ(read_file(locked / one), "first file\n");
  EXPECT_EQ(a.ui->find_all(kTransfers + "//li").size(), 1u) << "the retry took the failed row's place";

  // Two files in one go through the queue (the first is there already: overwrite).
  ASSERT_TRUE(a.retype(upload_field, (work / one).string() + "; " + (work / two).string()));
  ASSERT_TRUE(a.ui->click("//div[contains(@class,'sftp-local')]" + button("업로드")));
  ASSERT_FALSE(a.ui->wait_for(ask).empty());
  ASSERT_TRUE(a.ui->click(ask + button("덮어쓰기")));
  ASSERT_TRUE(poll_until([&] { return a.ui->find_all(kTransfers + "//li[@data-status='completed']").size() == 3; }, std::chrono::seconds(120)))
      << a.ui->text_of(kTransfers) << a.diagnostics();
  EXPECT_EQ(fs::file_size(locked / two), 3u << 20);

  // Both down at once; one is there locally and is kept.
  ASSERT_TRUE(a.ui->type("//input[@id=//label[normalize-space(.)='내려받을 로컬 폴더']/@for]", (work / "down").string()));
  write_file(work / "down" / one, "local, keep me\n");
  ASSERT_TRUE(a.ui->click(button("새로고침")));
  ASSERT_TRUE(a.ui->click("//input[@aria-label='" + one + " 고르기']"));
  ASSERT_TRUE(a.ui->click("//input[@aria-label='" + two + " 고르기']"));
  ASSERT_TRUE(a.ui->click(button("고른 파일 내려받기")));
  ASSERT_FALSE(a.ui->wait_for(ask).empty());
  ASSERT_TRUE(a.ui->click(ask + button("건너뛰기")));
  ASSERT_TRUE(a.ui->wait_text("이미 있어 내려받지 않았습니다")) << a.diagnostics();
  ASSERT_TRUE(poll_until([&] { return fs::exists(work / "down" / two) && fs::file_size(work / "down" / two) == (3u << 20); }, std::chrono::seconds(120)));
  EXPECT_EQ(read_file(work / "down" / one), "local, keep me\n");
  ASSERT_TRUE(a.ui->click(button("끝난 전송 지우기")));

  // A cancelled download: its partial file is named in the row, and removed.
  const std::string huge = "huge-" + tag + ".bin";
  std::ofstream(locked / huge).close();
  fs::resize_file(locked / huge, 4ull << 30);
  ASSERT_TRUE(a.ui->click(button("새로고침")));
  std::string huge_row = "//div[@aria-label='원격 파일']//div[@role='row'][@data-name='" + huge + "']";
  ASSERT_TRUE(a.ui->click(huge_row + button("내려받기")));
  std::string running = kTransfers + "//li[@data-status='running'][.//span[@class='transfer-percent']]";
  ASSERT_FALSE(a.ui->wait_for(running).empty()) << a.diagnostics();
  ASSERT_TRUE(a.ui->click(running + button("취소")));
  ASSERT_TRUE(wait_row(huge, "cancelled")) << row_status(huge) << a.diagnostics();
  const fs::path partial = work / "down" / huge;
  EXPECT_TRUE(fs::exists(partial));
  std::string note = kTransfers + "//li[@data-status='cancelled']//div[contains(@class,'transfer-partial')]";
  EXPECT_NE(a.ui->text_of(note).find(partial.string()), std::string::npos) << a.ui->text_of(note);
  a.shoot("partial-download");
  ASSERT_TRUE(a.ui->click(note + button("받다 만 파일 지우기")));
  ASSERT_TRUE(a.ui->wait_text("받다 만 파일을 지웠습니다")) << a.diagnostics();
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(a.ui->texts_of(kTransfers + "//*[@role='alert']").empty()) << joined(a.ui->texts_of(kTransfers + "//*[@role='alert']"));

  std::error_code ec;
  fs::remove_all(locked, ec);
  fs::remove(remote_home / kept, ec);
}
