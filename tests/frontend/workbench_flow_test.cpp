// The front end end to end in the real halvane window under Xvfb, driven by
// WebKitWebDriver as a person would use it: add a project, scan it against the fake
// provider, read the pair table and a pair's trace, save the result and load it again
// after a restart, and carry the data folder to a fresh HOME with a migration archive.
// A large project's scan is timed through the same window. Screenshots of the main
// views go to FRONTEND_SCREENSHOT_DIR.

#include "peers/cloud_provider/fake_provider.h"
#include "peers/cloud_provider/project_fixture.h"
#include "ui_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

using namespace halvane;
using namespace halvane::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kShots = FRONTEND_SCREENSHOT_DIR;

// The fake provider serving the reference project under *.localhost names, which
// libcurl resolves to loopback by itself; the application reaches it through its
// provider settings file and trusts the fake's own CA only.
struct Provider {
  peers::FakeProvider fake{{"*.pub.localhost", "*.gov.localhost"}};
  peers::ProviderHosts hosts = peers::hosts_for(fake.port(), "pub.localhost");
  peers::ProviderHosts gov = peers::hosts_for(fake.port(), "gov.localhost");

  Provider() { peers::install_project(fake, hosts, peers::standard_project(hosts, fake.pki())); }
  explicit Provider(const peers::LargeCounts& counts) {
    peers::install_project(fake, hosts, peers::large_project(hosts, fake.pki(), counts));
  }

  // Points every halvane started from now on at this provider.
  void configure(const TempHome& home) const {
    const std::string port = ":" + std::to_string(fake.port());
    fs::path ca = home.path() / "provider-ca.pem";
    write_file(ca, fake.pki().ca_pem());
    json settings = {{"public_domain", "pub.localhost" + port},
                     {"gov_domain", "gov.localhost" + port},
                     {"oauth_public", hosts.base(hosts.oauth)},
                     {"oauth_gov", gov.base(gov.oauth)},
                     {"organization_public", hosts.base(hosts.organization)},
                     {"organization_gov", gov.base(gov.organization)},
                     {"ca_file", ca.string()}};
    fs::path file = home.path() / "provider-settings.json";
    write_file(file, settings.dump(2));
    ::setenv("HALVANE_PROVIDER_SETTINGS", file.c_str(), 1);
  }
};

// One running application: its own HOME, display and WebDriver port.
struct Workbench {
  TempHome home;
  Xvfb x;
  std::string driver_log = (home.path() / "webdriver.log").string();
  std::unique_ptr<WebDriver> wd;
  std::unique_ptr<Ui> ui;

  // Starts the application and waits for the main view.
  ::testing::AssertionResult start() {
    ui.reset();
    wd.reset();
    wd = std::make_unique<WebDriver>(home, x, driver_log);
    ui = std::make_unique<Ui>(*wd);
    if (ui->wait_for_main_view().empty())
      return ::testing::AssertionFailure() << "the main view never appeared\n" << diagnostics();
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult restart() {
    ui.reset();
    wd->quit();
    return start();
  }

  bool open(const std::string& page) { return ui->click("//nav[@aria-label='주 메뉴']/button[contains(., '" + page + "')]"); }
  void shoot(const std::string& view) { EXPECT_TRUE(ui->screenshot(kShots, shot_name(view))) << view; }

  std::string diagnostics() {
    std::string out;
    if (ui) {
      out += "url: " + wd->cmd("GET", "/url").dump() + "\nalerts:\n" + joined(ui->alerts()) + "page:\n" +
             ui->page_text() + "\n";
      std::string html = wd->run("return document.documentElement.outerHTML;").dump();
      out += "html: " + html.substr(0, 2000) + "\n";
    }
    std::string log = read_file(home.data_dir() / "app.log");
    if (log.size() > 4000) log = log.substr(log.size() - 4000);
    return out + "app.log (end):\n" + log;
  }

  // Opens the shell's file dialog with the "찾아보기…" button of the card titled `card`,
  // types `path` into it as a person would and accepts it; the card's field then holds it.
  ::testing::AssertionResult pick_in_dialog(const std::string& card, const std::string& dialog_title,
                                            const fs::path& path, bool save) {
    std::string section = "//section[.//h2[normalize-space(.)='" + card + "']]";
    if (!ui->click(section + button("찾아보기…"))) return ::testing::AssertionFailure() << "no browse button";
    auto env = desktop_env(home, x);
    std::string id;
    poll_until([&] {
      auto ids = visible_window_ids(env, "^" + dialog_title + "$");
      id = ids.empty() ? "" : ids.front();
      return !id.empty();
    });
    if (id.empty()) return ::testing::AssertionFailure() << "the dialog \"" << dialog_title << "\" never opened";
    // Keys go to the dialog once it has the input focus.
    poll_until([&] {
      command_output({"/usr/bin/xdotool", "windowfocus", "--sync", id}, env);
      std::string focus = command_output({"/usr/bin/xdotool", "getwindowfocus"}, env);
      return focus.substr(0, focus.find('\n')) == id;
    }, std::chrono::seconds(10));
    // The save dialog's name entry takes a whole path; the open dialog's location entry
    // (Ctrl+L) too.
    command_output({"/usr/bin/xdotool", "key", "--clearmodifiers", save ? "ctrl+a" : "ctrl+l"}, env);
    command_output({"/usr/bin/xdotool", "type", "--delay", "5", path.string()}, env);
    // Return is lost while the location entry is still completing what was typed; it is
    // pressed again, on the dialog itself, for as long as the dialog stays open.
    poll_until([&] {
      if (visible_window_ids(env, "^" + dialog_title + "$").empty()) return true;
      command_output({"/usr/bin/xdotool", "key", "--window", id, "Return"}, env);
      return poll_until([&] { return ui->value_of(section + "//input[following-sibling::button]") == path.string(); },
                        std::chrono::seconds(1));
    });
    if (!poll_until([&] { return ui->value_of(section + "//input[following-sibling::button]") == path.string(); }))
      return ::testing::AssertionFailure()
             << "the dialog's choice never reached the field: "
             << ui->value_of(section + "//input[following-sibling::button]") << "; dialog still open: "
             << command_output({"/usr/bin/xdotool", "search", "--name", "^" + dialog_title + "$"}, env);
    return ::testing::AssertionSuccess();
  }

  // Adds a project through the form and waits until it is in the list and selected.
  ::testing::AssertionResult add_project(const std::string& tenant, const std::string& user,
                                         const std::string& password, const std::string& access_key = "",
                                         const std::string& secret = "") {
    if (!open("프로젝트") || !ui->click(button("프로젝트 추가")))
      return ::testing::AssertionFailure() << "no add button\n" << diagnostics();
    std::pair<const char*, std::string> values[] = {{"테넌트 ID", tenant},
                                                    {"사용자 이름", user},
                                                    {"비밀번호", password},
                                                    {"액세스 키 ID", access_key},
                                                    {"비밀 키", secret}};
    for (auto& [label, value] : values)
      if (!value.empty() && !ui->type(field(label), value))
        return ::testing::AssertionFailure() << "could not type into " << label << "\n" << diagnostics();
    shoot("project-form");
    if (!ui->click("//form//button[@type='submit']")) return ::testing::AssertionFailure() << "no save button";
    // Saved: the form closes and the list shows the project selected, with its scan panel.
    std::string item = "//ul[@aria-label='프로젝트 목록']/li[contains(@class,'selected')][contains(., '" + tenant + "')]";
    poll_until([&] { return !ui->find(item).empty() || !ui->find("//form//*[@role='alert']").empty(); });
    if (auto failed = ui->texts_of("//form//*[@role='alert']"); !failed.empty())
      return ::testing::AssertionFailure() << "save_project failed: " << joined(failed) << diagnostics();
    if (ui->find(item).empty() || ui->wait_for(button("스캔 시작")).empty())
      return ::testing::AssertionFailure() << "the saved project never showed in the list (cmd_load_projects): "
                                           << joined(ui->alerts()) << diagnostics();
    return ::testing::AssertionSuccess();
  }
};

// The connectivity results of the tenant's saved result file, as the back end wrote them.
json saved_pairs(const TempHome& home) {
  fs::path dir = home.data_dir() / "results";
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".json") continue;
    auto doc = json::parse(read_file(e.path()), nullptr, false);
    if (doc.is_object() && doc["metadata"].value("tenant_id", "") == peers::fixture::kTenant)
      return doc["result"]["connectivity"];
  }
  return json();
}

// Errors shown in the scan panel, where the scan was started.
const std::string kScanAlerts = "//section[.//h2[starts-with(normalize-space(.), '스캔 — ')]]//*[@role='alert']";
const std::string kPairRows = "//div[@role='table'][@aria-label='인스턴스 쌍']//div[@role='row'][@aria-rowindex]";
const std::string kDetail = "//article[@aria-label='연결 상세']";

std::vector<std::string> strings(const json& a) {
  std::vector<std::string> out;
  for (auto& s : a) out.push_back(s.get<std::string>());
  return out;
}

// Clicks every row of the pair table and checks that its detail shows the verdict,
// trace, issues and recommendations of the back end's result for that pair.
void expect_every_pair_matches(Workbench& w, const json& pairs) {
  auto rows = w.ui->find_all(kPairRows);
  ASSERT_EQ(rows.size(), pairs.size()) << w.diagnostics();
  std::size_t with_trace = 0;
  for (std::size_t i = 1; i <= rows.size(); ++i) {
    std::string row = kPairRows + "[@aria-rowindex='" + std::to_string(i) + "']";
    ASSERT_TRUE(w.ui->click(row)) << "row " << i;
    ASSERT_FALSE(w.ui->wait_for(row + "[@aria-selected='true']").empty()) << "row " << i;
    auto cells = w.ui->texts_of(row + "/div[@role='cell']");
    ASSERT_GE(cells.size(), 5u);
    // The pair of the file this row shows.
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const json& p) {
      return p["source_instance"] == cells[1] && p["source_ip"] == cells[2] && p["target_instance"] == cells[3] &&
             p["target_ip"] == cells[4] && p["status"] == cells[0];
    });
    ASSERT_NE(it, pairs.end()) << "row " << i << " shows a pair the back end never reported: " << joined(cells);
    std::string status = (*it)["status"];
    std::string lower = status;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    lower.erase(std::remove(lower.begin(), lower.end(), '_'), lower.end());
    EXPECT_FALSE(w.ui->find(row + "[contains(@class, 'st-" + lower + "')]").empty()) << "status colour of " << status;

    ASSERT_FALSE(w.ui->wait_for(kDetail + "//strong[normalize-space(.)='" + cells[3] + "']").empty());
    EXPECT_EQ(w.ui->texts_of(kDetail + "//ol[@class='trace']/li"), strings((*it)["details"])) << "row " << i;
    EXPECT_EQ(w.ui->texts_of(kDetail + "//ul[@class='issues']/li"), strings((*it)["issues"])) << "row " << i;
    EXPECT_EQ(w.ui->texts_of(kDetail + "//ul[@class='recs']/li"), strings((*it)["recommendations"])) << "row " << i;
    if (!(*it)["details"].empty()) ++with_trace;
  }
  EXPECT_GT(with_trace, 0u) << "no pair carries a trace";
}

}  // namespace

TEST(FrontEndFlow, AddScanReadPairsThenSaveAndReloadAfterRestart) {
  Workbench w;
  Provider provider;
  provider.configure(w.home);
  ASSERT_TRUE(w.start());
  EXPECT_TRUE(w.ui->wait_text("저장된 프로젝트가 없습니다")) << w.diagnostics();
  ASSERT_TRUE(w.add_project(peers::fixture::kTenant, peers::fixture::kUser, peers::fixture::kPassword,
                            peers::fixture::kAccessKey, peers::fixture::kSecretKey));
  w.shoot("projects");

  // The scan: the page follows the progress event and opens the analysis when done.
  ASSERT_TRUE(w.ui->click(button("스캔 시작")));
  bool ended = poll_until([&] { return !w.ui->find(kPairRows).empty() || !w.ui->find(kScanAlerts).empty(); });
  ASSERT_TRUE(ended) << "start_scan: neither a result nor an error within 60 s\n" << w.diagnostics();
  ASSERT_TRUE(w.ui->find(kScanAlerts).empty())
      << "start_scan failed: " << joined(w.ui->texts_of(kScanAlerts)) << w.diagnostics();

  auto progress = w.ui->texts_of("//ul[@aria-label='진행 기록']/li");
  std::size_t at = 0;
  for (const char* stage : {"Authenticating...", "Analyzing connectivity...", "Saving result...", "Scan completed."}) {
    auto found = std::find(progress.begin() + static_cast<std::ptrdiff_t>(at), progress.end(), stage);
    ASSERT_NE(found, progress.end()) << "missing or out of order: " << stage << "\n" << joined(progress);
    at = static_cast<std::size_t>(found - progress.begin());
  }
  EXPECT_EQ(w.ui->text_of("//div[contains(@class,'analysis-head')]//h1"), peers::fixture::kProjectName)
      << "the project's display name comes from the organisation";

  json pairs = saved_pairs(w.home);
  ASSERT_TRUE(pairs.is_array() && !pairs.empty()) << "the scan saved no connectivity results";
  std::string count = std::to_string(pairs.size()) + " / " + std::to_string(pairs.size()) + "쌍";
  EXPECT_TRUE(w.ui->wait_text(count)) << count << "\n" << w.diagnostics();
  expect_every_pair_matches(w, pairs);
  w.shoot("analysis-pairs-trace");

  // Status chips and the search narrow the table (the filter runs in a worker).
  const std::string first_status = pairs[0]["status"];
  auto count_if = [&](auto pred) { return std::count_if(pairs.begin(), pairs.end(), pred); };
  auto shown = [&](long n) { return std::to_string(n) + " / " + std::to_string(pairs.size()) + "쌍"; };
  ASSERT_TRUE(w.ui->click("//div[@aria-label='상태 필터']/button[starts-with(normalize-space(.), '" + first_status + "')]"));
  long others = count_if([&](const json& p) { return p["status"] != first_status; });
  EXPECT_TRUE(w.ui->wait_text(shown(others))) << shown(others) << "\n" << w.diagnostics();
  ASSERT_TRUE(w.ui->click(button("전체")));
  EXPECT_TRUE(w.ui->wait_text(count));
  const std::string target = pairs[0]["target_instance"];
  ASSERT_TRUE(w.ui->type("//input[@aria-label='인스턴스 검색']", "dst:" + target));
  long to_target = count_if([&](const json& p) { return p["target_instance"].get<std::string>().find(target) != std::string::npos; });
  EXPECT_TRUE(w.ui->wait_text(shown(to_target))) << shown(to_target) << "\n" << w.diagnostics();
  for (const auto& cell : w.ui->texts_of(kPairRows + "/div[@role='cell'][4]")) EXPECT_NE(cell.find(target), std::string::npos);
  w.shoot("analysis-pairs-filtered");
  ASSERT_TRUE(w.ui->click("//div[@role='tablist']/button[starts-with(normalize-space(.), '인스턴스')]"));
  EXPECT_TRUE(w.ui->wait_text("web-1"));
  w.shoot("analysis-instances");
  ASSERT_TRUE(w.ui->click("//div[@role='tablist']/button[starts-with(normalize-space(.), '리소스')]"));
  EXPECT_TRUE(w.ui->wait_text("prod-vpc"));
  w.shoot("analysis-resources");

  // Saving the current analysis answers the file it wrote.
  ASSERT_TRUE(w.ui->click(button("현재 분석 저장")));
  ASSERT_TRUE(w.ui->wait_text("저장했습니다: ")) << "save_current_analysis: " << w.diagnostics();
  EXPECT_TRUE(w.ui->alerts().empty()) << "save_current_analysis failed: " << joined(w.ui->alerts());
  std::string note = w.ui->text_of("//p[@role='status'][starts-with(., '저장했습니다: ')]");
  std::string saved_path = note.substr(std::string("저장했습니다: ").size());
  EXPECT_TRUE(fs::exists(saved_path)) << saved_path;

  // A new process knows nothing of the analysis until the saved result is loaded.
  ASSERT_TRUE(w.restart());
  ASSERT_TRUE(w.open("분석"));
  EXPECT_TRUE(w.ui->wait_text("아직 분석 결과가 없습니다")) << w.diagnostics();
  ASSERT_TRUE(w.open("저장된 결과"));
  std::string saved_row = "//table[@aria-label='저장된 결과 목록']//tr[contains(., '" +
                          std::string(peers::fixture::kTenant) + "')]";
  ASSERT_FALSE(w.ui->wait_for(saved_row).empty()) << "list_saved_checks: " << w.diagnostics();
  EXPECT_NE(w.ui->text_of(saved_row).find(peers::fixture::kProjectName), std::string::npos);
  w.shoot("saved-results");
  ASSERT_TRUE(w.ui->click(saved_row + button("불러오기")));
  ASSERT_FALSE(w.ui->wait_for(kPairRows).empty()) << "load_saved_result: " << w.diagnostics();
  EXPECT_TRUE(w.ui->wait_text("(저장된 결과)"));
  EXPECT_TRUE(w.ui->wait_text(count)) << w.diagnostics();
  expect_every_pair_matches(w, saved_pairs(w.home));
  w.shoot("analysis-reloaded");
}

TEST(FrontEndFlow, SignInFailureIsShownAsTheBackEndWordsIt) {
  Workbench w;
  Provider provider;
  provider.configure(w.home);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.add_project(peers::fixture::kTenant, peers::fixture::kUser, "not the password"));
  ASSERT_TRUE(w.ui->click(button("스캔 시작")));
  ASSERT_TRUE(poll_until([&] { return !w.ui->find(kScanAlerts).empty(); })) << w.diagnostics();
  auto shown = w.ui->texts_of(kScanAlerts);
  ASSERT_EQ(shown.size(), 1u) << joined(shown);
  EXPECT_EQ(shown[0].rfind("인증 실패: ", 0), 0u) << shown[0];
  // The very words the back end answers for this sign-in.
  auto direct = w.wd->invoke("authenticate", {{"tenantId", peers::fixture::kTenant},
                                              {"username", peers::fixture::kUser},
                                              {"password", "not the password"},
                                              {"region", "kr1"},
                                              {"cloudType", "public"}});
  ASSERT_TRUE(direct.contains("error")) << direct;
  EXPECT_EQ(shown[0], direct["error"].get<std::string>());
  EXPECT_FALSE(w.ui->find(button("스캔 시작")).empty()) << "the scan can be started again";
  EXPECT_TRUE(w.ui->find(kPairRows).empty());
  w.shoot("scan-sign-in-failed");
}

namespace {

const std::string kOpenAiRow = "//table[@aria-label='AI 키 목록']//tr[.//input[@aria-label='OpenAI API 키 새 값']]";
const std::string kCarriedTenant = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string kAliasRow = "//table[@aria-label='별칭 목록']//tr[td[1][normalize-space(.)='0a1b2c3d4e5f']]";

}  // namespace

// The archive's path is chosen in the shell's file dialogs both ways. It carries plain
// store files (an alias, the theme), sealed ones (a project with its password, an AI
// key; resealed for the new home) and the page's own settings.
TEST(FrontEndFlow, MigrationArchiveCarriesProjectsAndSettingsToAFreshHome) {
  const std::string password = "migration-pass-1234";
  TempHome carry;  // where the archive travels between the two homes
  fs::path archive = carry.path() / "move.hvm";
  {
    Workbench from;
    ASSERT_TRUE(from.start());
    ASSERT_TRUE(from.add_project(kCarriedTenant, "carry@example.com", "project secret 1"));
    ASSERT_TRUE(from.open("설정"));
    ASSERT_TRUE(from.ui->click(button("별칭")));
    ASSERT_TRUE(from.ui->type(field("테넌트 ID"), "0a1b2c3d4e5f"));
    ASSERT_TRUE(from.ui->type(field("별칭"), "carried-alias"));
    ASSERT_TRUE(from.ui->click("//form" + button("저장")));
    ASSERT_FALSE(from.ui->wait_for(kAliasRow + "[td[2][normalize-space(.)='carried-alias']]").empty())
        << "set_alias: " << from.diagnostics();
    ASSERT_TRUE(from.ui->click(button("AI 키")));
    ASSERT_TRUE(from.ui->type(kOpenAiRow + "//input", "sk-carried-0001"));
    ASSERT_TRUE(from.ui->click(kOpenAiRow + button("저장")));
    ASSERT_FALSE(from.ui->wait_for(kOpenAiRow + "[td[2][normalize-space(.)='저장됨']]").empty())
        << "save_ai_key: " << from.diagnostics();
    ASSERT_TRUE(from.ui->click(button("화면 보호기")));
    ASSERT_TRUE(from.ui->click(field("모드", "select") + "/option[@value='matrix']"));
    ASSERT_TRUE(from.ui->click(button("테마")));
    ASSERT_TRUE(from.ui->click(button("밝은 테마 (Latte)")));
    ASSERT_TRUE(poll_until([&] {
      return from.wd->run("return document.documentElement.dataset.theme;") == "catppuccin_latte";
    })) << "set_theme: " << from.diagnostics();

    ASSERT_TRUE(from.ui->click(button("데이터 이관")));
    ASSERT_TRUE(from.pick_in_dialog("데이터 내보내기", "이관 파일 저장", archive, true));
    ASSERT_TRUE(from.ui->type(field("비밀번호 (10자 이상)"), password));
    ASSERT_TRUE(from.ui->type(field("비밀번호 확인"), password));
    ASSERT_TRUE(from.ui->click(button("내보내기")));
    ASSERT_TRUE(poll_until([&] {
      return !from.ui->find("//p[starts-with(., '내보냈습니다: ')]").empty() || !from.ui->alerts().empty();
    })) << from.diagnostics();
    ASSERT_TRUE(from.ui->alerts().empty()) << "export_migration failed: " << joined(from.ui->alerts());
    EXPECT_EQ(from.ui->text_of("//p[starts-with(., '내보냈습니다: ')]/code"), archive.string());
    from.shoot("migration-export");
    ASSERT_TRUE(fs::exists(archive));
  }

  Workbench to;
  ASSERT_TRUE(to.start());
  ASSERT_TRUE(to.open("설정"));
  ASSERT_TRUE(to.ui->click(button("데이터 이관")));
  ASSERT_TRUE(to.pick_in_dialog("데이터 가져오기", "이관 파일 열기", archive, false));

  // A wrong password is refused where the import was asked for, in the back end's words.
  ASSERT_TRUE(to.ui->type(field("비밀번호"), "wrong-password-0000"));
  ASSERT_TRUE(to.ui->click(button("가져오기")));
  ASSERT_TRUE(poll_until([&] { return !to.ui->alerts().empty(); })) << to.diagnostics();
  auto refused = to.ui->alerts();
  EXPECT_TRUE(to.ui->find("//p[starts-with(., '가져왔습니다: ')]").empty()) << joined(refused);
  auto direct = to.wd->invoke("import_migration", {{"path", archive.string()}, {"password", "wrong-password-0000"}});
  ASSERT_TRUE(direct.contains("error")) << direct;
  EXPECT_EQ(refused, std::vector<std::string>{direct["error"].get<std::string>()});

  ASSERT_TRUE(to.ui->type(field("비밀번호"), password));
  ASSERT_TRUE(to.ui->click(button("가져오기")));
  ASSERT_TRUE(poll_until([&] {
    return !to.ui->find("//p[starts-with(., '가져왔습니다: ')]").empty() ||
           (!to.ui->alerts().empty() && !to.ui->find(button("가져오기")).empty());
  })) << to.diagnostics();
  ASSERT_FALSE(to.ui->find("//p[starts-with(., '가져왔습니다: ')]").empty())
      << "import_migration failed: " << joined(to.ui->alerts());
  to.shoot("migration-import");
  ASSERT_TRUE(to.ui->click(button("다시 불러와 적용하기")));

  ASSERT_FALSE(to.ui->wait_for_main_view().empty());
  EXPECT_TRUE(poll_until([&] { return to.wd->run("return localStorage.getItem('screensaverMode');") == "matrix"; }))
      << "the page's own settings came along";
  EXPECT_TRUE(poll_until([&] {
    return to.wd->run("return document.documentElement.dataset.theme;") == "catppuccin_latte";
  }));
  ASSERT_TRUE(to.open("설정"));
  ASSERT_TRUE(to.ui->click(button("별칭")));
  EXPECT_FALSE(to.ui->wait_for(kAliasRow + "[td[2][normalize-space(.)='carried-alias']]").empty()) << to.diagnostics();
  ASSERT_TRUE(to.ui->click(button("AI 키")));
  EXPECT_FALSE(to.ui->wait_for(kOpenAiRow + "[td[2][normalize-space(.)='저장됨']]").empty()) << to.diagnostics();
  to.shoot("settings-after-import");

  ASSERT_TRUE(to.open("프로젝트"));
  std::string item = "//ul[@aria-label='프로젝트 목록']/li[contains(., '" + kCarriedTenant + "')]";
  ASSERT_FALSE(to.ui->wait_for(item).empty()) << "cmd_load_projects after the import: " << to.diagnostics();
  ASSERT_TRUE(to.ui->click(item + button("편집")));
  EXPECT_EQ(to.ui->value_of(field("사용자 이름")), "carry@example.com");
  EXPECT_EQ(to.ui->value_of(field("비밀번호")), "project secret 1");
  to.shoot("projects-after-import");
}

namespace {

const std::string kOlderTenant = "7c6d5e4f30211203f4e5d6c7b8a99a8b";
const std::string kNewTenant = "1f2e3d4c5b6a79880716253443526170";
const std::string kProjectList = "//ul[@aria-label='프로젝트 목록']";
const std::string kSignInEditor = "//h2[normalize-space(.)='저장된 로그인 정보']";

std::string project_item(const std::string& tenant) { return kProjectList + "/li[contains(., '" + tenant + "')]"; }

// Opens the project's form and answers what its sign-in fields hold, then closes it.
std::pair<std::string, std::string> stored_sign_in(Workbench& w, const std::string& tenant) {
  const std::string form_heading = "//h2[normalize-space(.)='프로젝트 편집']";
  if (!w.open("프로젝트") || !w.ui->click(project_item(tenant) + button("편집"))) return {};
  if (!poll_until([&] { return w.ui->value_of(field("테넌트 ID")) == tenant; })) return {};
  std::pair<std::string, std::string> shown{w.ui->value_of(field("사용자 이름")), w.ui->value_of(field("비밀번호"))};
  w.ui->click("//form" + button("취소"));
  poll_until([&] { return w.ui->find(form_heading).empty(); });
  return shown;
}

}  // namespace

// A sign-in lives in its project's record: the page offers no editor for the single
// sign-in file of older releases, which the store deletes once a project list exists.
// Such a file written before any project is folded into the first project, not lost.
TEST(FrontEndFlow, ASignInIsKeptWithItsProjectAcrossReloadAndRestart) {
  Workbench w;
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.open("프로젝트"));
  EXPECT_TRUE(w.ui->wait_text("저장된 프로젝트가 없습니다")) << w.diagnostics();
  EXPECT_FALSE(w.ui->wait_for("//h2[normalize-space(.)='클라우드 액세스 키']").empty()) << w.diagnostics();
  EXPECT_TRUE(w.ui->find(kSignInEditor).empty()) << "a single sign-in editor before any project";

  // What an older release left: its single sign-in, and no project list yet.
  auto older = w.wd->invoke("save_credentials", {{"tenantId", kOlderTenant},
                                                 {"username", "older-ops"},
                                                 {"password", "older secret"},
                                                 {"region", "kr2"},
                                                 {"cloudType", "public"}});
  ASSERT_TRUE(older.contains("ok")) << older;
  ASSERT_TRUE(w.add_project(kNewTenant, "new-ops", "new secret"));
  ASSERT_FALSE(w.ui->wait_for(project_item(kOlderTenant)).empty())
      << "the older sign-in was lost when the first project was added\n" << w.diagnostics();
  EXPECT_TRUE(w.ui->find(kSignInEditor).empty()) << "a single sign-in editor beside the project list";
  w.shoot("projects-with-older-sign-in");

  // The sign-in changed where the page offers it, in the project.
  ASSERT_TRUE(w.ui->click(project_item(kOlderTenant) + button("편집")));
  ASSERT_TRUE(w.ui->type(field("사용자 이름"), "night-ops"));
  ASSERT_TRUE(w.ui->type(field("비밀번호"), "changed secret"));
  ASSERT_TRUE(w.ui->click("//form//button[@type='submit']"));
  ASSERT_TRUE(poll_until([&] { return w.ui->find("//h2[normalize-space(.)='프로젝트 편집']").empty(); }))
      << "save_project: " << joined(w.ui->alerts()) << w.diagnostics();

  const std::vector<std::string> order{kOlderTenant, kNewTenant};
  const auto listed = [&] { return w.ui->texts_of(kProjectList + "/li//span[@class='project-name']"); };
  const std::pair<std::string, std::string> changed{"night-ops", "changed secret"};
  const std::pair<std::string, std::string> added{"new-ops", "new secret"};

  auto reloaded = w.wd->cmd("POST", "/refresh");
  ASSERT_FALSE(reloaded.is_object() && reloaded.contains("error")) << reloaded << w.diagnostics();
  ASSERT_FALSE(w.ui->wait_for_main_view().empty()) << w.diagnostics();
  ASSERT_TRUE(w.open("프로젝트"));
  ASSERT_FALSE(w.ui->wait_for(project_item(kNewTenant)).empty()) << "after a reload: " << w.diagnostics();
  EXPECT_EQ(listed(), order);
  EXPECT_EQ(stored_sign_in(w, kOlderTenant), changed) << "after a reload";
  EXPECT_EQ(stored_sign_in(w, kNewTenant), added) << "after a reload";

  ASSERT_TRUE(w.restart());
  ASSERT_TRUE(w.open("프로젝트"));
  ASSERT_FALSE(w.ui->wait_for(project_item(kNewTenant)).empty()) << "after a restart: " << w.diagnostics();
  EXPECT_EQ(listed(), order);
  EXPECT_EQ(stored_sign_in(w, kOlderTenant), changed) << "after a restart";
  EXPECT_EQ(stored_sign_in(w, kNewTenant), added) << "after a restart";
  EXPECT_TRUE(w.ui->find(kSignInEditor).empty());
  w.shoot("projects-after-restart");
}

namespace {

// The servers of the large scan: 250 unless HALVANE_LARGE_SCAN_SERVERS asks for more.
int large_scan_servers() {
  const char* asked = std::getenv("HALVANE_LARGE_SCAN_SERVERS");
  int n = asked ? std::atoi(asked) : 0;
  return n >= 8 ? n : 250;
}

// A project shaped like a large customer's: per server 2.5 ports and half a security
// group, the rest in proportion to the fixture's own defaults (made for 2,000 servers).
peers::LargeCounts large_counts(int servers) {
  peers::LargeCounts c;
  c.servers = servers;
  c.ports = servers * 5 / 2;
  c.groups = std::max(1, servers / 2);
  c.images = std::max(1, servers / 50);
  c.tables = std::max(1, servers / 10);
  c.pools = std::max(1, servers * 3 / 20);
  c.listeners = std::max(1, servers / 10);
  return c;
}

// The highest peak resident size (VmHWM, KiB) of the web processes in `group`.
long web_process_peak_kib(pid_t group) {
  long peak = -1;
  for (pid_t pid : group_members(group)) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    if (read_file(proc / "comm").rfind("WebKitWebProces", 0) != 0) continue;
    std::string status = read_file(proc / "status");
    auto at = status.find("VmHWM:");
    if (at != std::string::npos) peak = std::max(peak, std::atol(status.c_str() + at + 6));
  }
  return peak;
}

const std::string kPairCount = "//div[@class='filter-bar']/span[@aria-live='polite']";

// What the count line says: {shown, total}, or nothing while the filter runs.
std::optional<std::pair<long, long>> shown_pairs(Ui& ui) {
  std::string text = ui.text_of(kPairCount);
  text.erase(std::remove(text.begin(), text.end(), ','), text.end());
  long shown = 0, total = 0;
  if (std::sscanf(text.c_str(), "%ld / %ld", &shown, &total) != 2) return std::nullopt;
  return std::pair{shown, total};
}

// Times and records what the page does with the scan: the click on the button, the
// back end's progress messages, the envelope of the reply (the first fetch of a parked
// part), the last part read, the parsed body, and the first row of the pair table.
const char* kWatchTheScan = R"(
  const done = arguments[arguments.length - 1];
  const L = (window.__scan = { stages: {} });
  document.addEventListener('click', (e) => {
    const b = e.target instanceof Element && e.target.closest('button');
    if (b && b.textContent.trim() === '스캔 시작' && L.click === undefined) L.click = performance.now();
  }, true);
  const realFetch = window.fetch;
  window.fetch = async (url, init) => {
    const parked = String(url).includes('/.reply/');
    if (parked && L.envelope === undefined) L.envelope = performance.now();
    const r = await realFetch(url, init);
    if (!parked) return r;
    const read = r.arrayBuffer.bind(r);
    r.arrayBuffer = async () => {
      const b = await read();
      L.parts = (L.parts || 0) + 1;
      L.read = performance.now();
      return b;
    };
    return r;
  };
  // The parts are parsed as one body.
  const json = Response.prototype.json;
  Response.prototype.json = async function () {
    const v = await json.call(this);
    if (L.envelope !== undefined && L.parsed === undefined) L.parsed = performance.now();
    return v;
  };
  new MutationObserver(() => {
    if (L.rows === undefined &&
        document.querySelector("div[role=table][aria-label='인스턴스 쌍'] div[role=row][aria-rowindex]"))
      L.rows = performance.now();
  }).observe(document.body, { childList: true, subtree: true });
  window.__HALVANE__.listen('scan-progress:' + arguments[0], (e) => { L.stages[String(e.payload)] = performance.now(); })
    .then(() => done(true), (e) => done(String(e)));)";

long long since(const json& marks, const char* from, const char* to) {
  if (!marks.contains(from) || !marks.contains(to) || !marks[from].is_number() || !marks[to].is_number()) return -1;
  return std::llround(marks[to].get<double>() - marks[from].get<double>());
}

}  // namespace

// A scan of a large project through the window: the reply of tens (at 1,000 servers,
// hundreds) of megabytes reaches the page, the pair table opens, scrolls, and its
// search and status filters answer. The times and the web process's peak memory are
// printed; the deadlines only catch a window that stopped answering.
TEST(FrontEndFlow, ALargeScanOpensScrollsAndFiltersThePairTable) {
  const int servers = large_scan_servers();
  const auto scan_deadline = std::chrono::minutes(servers > 250 ? 30 : 10);
  const auto answer_deadline = std::chrono::minutes(2);
  Workbench w;
  Provider provider(large_counts(servers));
  provider.configure(w.home);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.add_project(peers::fixture::kTenant, peers::fixture::kUser, peers::fixture::kPassword));
  ASSERT_EQ(w.wd->run_async(kWatchTheScan, {peers::fixture::kTenant}), true);

  const auto clicked = Clock::now();
  ASSERT_TRUE(w.ui->click(button("스캔 시작")));
  bool ended = poll_until([&] { return !w.ui->find(kPairRows).empty() || !w.ui->find(kScanAlerts).empty(); },
                          scan_deadline);
  const auto to_rows = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked);
  ASSERT_TRUE(ended) << "start_scan: neither rows nor an error\n" << w.diagnostics();
  ASSERT_TRUE(w.ui->find(kScanAlerts).empty())
      << "start_scan failed: " << joined(w.ui->texts_of(kScanAlerts)) << w.diagnostics();
  std::optional<std::pair<long, long>> counts;
  ASSERT_TRUE(poll_until([&] { return (counts = shown_pairs(*w.ui)).has_value(); }, answer_deadline))
      << w.diagnostics();
  const long total = counts->second;
  EXPECT_EQ(counts->first, total) << "every pair shows before any filter";
  EXPECT_GE(total, static_cast<long>(servers) * (servers - 1) / 2) << "a pair per two servers at least";

  // Scrolled to the middle, the table shows the rows there.
  const auto scroll_started = Clock::now();
  auto middle = w.wd->run(R"(
    const body = document.querySelector("div[role=table][aria-label='인스턴스 쌍'] .vtable-body");
    body.scrollTop = body.scrollHeight / 2;
    return Math.floor(body.scrollTop / (body.scrollHeight / arguments[0])) + 2;)",
                          {total});
  ASSERT_TRUE(middle.is_number()) << middle;
  EXPECT_FALSE(w.ui->wait_for(kPairRows + "[@aria-rowindex='" + std::to_string(middle.get<long>()) + "']",
                              answer_deadline)
                   .empty())
      << "row " << middle << " after scrolling\n" << w.diagnostics();
  const auto scrolled = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - scroll_started);

  // The status that most pairs have, switched off: the table keeps the others.
  std::string status;
  long of_status = -1;
  for (const char* s : {"FULL", "PARTIAL", "BLOCKED", "NO_ROUTE", "ISOLATED"}) {
    std::string n = w.ui->text_of("//div[@aria-label='상태 필터']/button[starts-with(normalize-space(.), '" +
                                  std::string(s) + " ')]/span[@class='count']");
    n.erase(std::remove(n.begin(), n.end(), ','), n.end());
    if (!n.empty() && std::isdigit(static_cast<unsigned char>(n[0])) && std::atol(n.c_str()) > of_status) {
      of_status = std::atol(n.c_str());
      status = s;
    }
  }
  ASSERT_GT(of_status, 0) << w.diagnostics();
  const auto filter_started = Clock::now();
  ASSERT_TRUE(w.ui->click("//div[@aria-label='상태 필터']/button[starts-with(normalize-space(.), '" + status + " ')]"));
  const std::pair<long, long> without{total - of_status, total};
  EXPECT_TRUE(poll_until([&] { return shown_pairs(*w.ui) == without; }, answer_deadline))
      << "without " << status << ": " << w.ui->text_of(kPairCount);
  const auto filtered = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - filter_started);
  for (const auto& cell : w.ui->texts_of(kPairRows + "/div[@role='cell'][1]")) EXPECT_NE(cell, status);
  ASSERT_TRUE(w.ui->click(button("전체")));
  EXPECT_TRUE(poll_until([&] { return shown_pairs(*w.ui) == std::pair{total, total}; }, answer_deadline));

  // A search by target name: fewer rows, each one to a matching target.
  const std::string target = "vm-7";
  const auto search_started = Clock::now();
  ASSERT_TRUE(w.ui->type("//input[@aria-label='인스턴스 검색']", "dst:" + target));
  std::vector<std::string> targets;
  EXPECT_TRUE(poll_until(
      [&] {
        auto now = shown_pairs(*w.ui);
        if (!now || now->first <= 0 || now->first >= total) return false;
        targets = w.ui->texts_of(kPairRows + "/div[@role='cell'][4]");
        return !targets.empty() && std::all_of(targets.begin(), targets.end(), [&](const std::string& t) {
          return t.find(target) != std::string::npos;
        });
      },
      answer_deadline))
      << "search dst:" << target << ": " << w.ui->text_of(kPairCount) << "\n" << joined(targets);
  const auto searched = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - search_started);
  w.shoot("large-scan-searched");

  const long peak_kib = web_process_peak_kib(w.wd->process_group());
  EXPECT_GT(peak_kib, 0) << "no web process found";
  json marks = w.wd->run("return window.__scan;");
  json stages = marks.value("stages", json::object());
  const long long backend = marks.contains("click") && stages.contains("Scan completed.")
                                ? std::llround(stages["Scan completed."].get<double>() - marks["click"].get<double>())
                                : -1;
  std::printf(
      "large scan in the window: servers=%d pairs=%ld\n"
      "  click to first rows %lld ms (seen by the test: %lld ms)\n"
      "    click to 'Scan completed.' %lld ms; click to the reply's envelope %lld ms;\n"
      "    envelope to the last of %d parts read %lld ms, to the parsed body %lld ms; parsed to first rows %lld ms\n"
      "  scroll to the middle %lld ms, status filter %lld ms, search %lld ms (as seen by the test)\n"
      "  web process peak memory (VmHWM) %ld MiB\n",
      servers, total, since(marks, "click", "rows"), static_cast<long long>(to_rows.count()), backend,
      since(marks, "click", "envelope"), marks.value("parts", 0), since(marks, "envelope", "read"),
      since(marks, "envelope", "parsed"),
      since(marks, "parsed", "rows"),
      static_cast<long long>(scrolled.count()), static_cast<long long>(filtered.count()),
      static_cast<long long>(searched.count()), peak_kib / 1024);
  std::fflush(stdout);
  RecordProperty("servers", servers);
  RecordProperty("pairs", static_cast<int>(total));
  RecordProperty("click_to_rows_ms", static_cast<int>(since(marks, "click", "rows")));
  RecordProperty("web_process_peak_mib", static_cast<int>(peak_kib / 1024));
  RecordProperty("status_filter_ms", static_cast<int>(filtered.count()));
  RecordProperty("search_ms", static_cast<int>(searched.count()));
}
