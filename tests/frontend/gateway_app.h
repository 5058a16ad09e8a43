#pragma once
// The real window for the assistant and gateway flows: started with the environment the
// flow needs (the model endpoint of the diagnostics), with the steps both flows take
// through the gateway view and the terminal page.

#include "peers/sshd/sshd_peer.h"
#include "ui_driver.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace halvane::testing {

inline const std::string kMainMenu = "//nav[@aria-label='주 메뉴']";
inline const std::string kGatewayForm = "//form[@aria-label='게이트웨이 설정']";
inline const std::string kGatewayStatus = "//*[@aria-label='게이트웨이 상태']";

// XPath of the control of the field labelled `label` inside the element `scope`.
inline std::string field_within(const std::string& scope, const std::string& label, const std::string& control = "input") {
  return scope + "//div[contains(concat(' ', @class, ' '), ' field ')][label[normalize-space(.)='" + label + "']]//" +
         control;
}

struct GatewayApp {
  TempHome home;
  Xvfb x;
  std::string driver_log = (home.path() / "webdriver.log").string();
  std::unique_ptr<WebDriver> wd;
  std::unique_ptr<Ui> ui;

  ::testing::AssertionResult start(const std::map<std::string, std::string>& env = {}) {
    wd = std::make_unique<WebDriver>(home, x, driver_log, env);
    ui = std::make_unique<Ui>(*wd);
    if (ui->wait_for_main_view().empty()) return ::testing::AssertionFailure() << "the main view never appeared\n" << diagnostics();
    return ::testing::AssertionSuccess();
  }
  bool open(const std::string& page) { return ui->click(kMainMenu + "/button[contains(., '" + page + "')]"); }
  void shoot(const std::string& dir, const std::string& view) { EXPECT_TRUE(ui->screenshot(dir, shot_name(view))) << view; }

  std::string diagnostics() {
    std::string out;
    if (ui) out += "alerts:\n" + joined(ui->alerts()) + "page:\n" + ui->page_text() + "\n";
    std::string log = read_file(home.data_dir() / "app.log");
    if (log.size() > 8000) log = log.substr(log.size() - 8000);
    return out + "app.log (end):\n" + log;
  }

  // The gateway view's settings as the operator types them.
  ::testing::AssertionResult fill_gateway(const std::string& url, const std::string& token) {
    if (!open("게이트웨이")) return ::testing::AssertionFailure() << "no gateway page";
    if (!ui->type(field_within(kGatewayForm, "게이트웨이 주소"), url) ||
        !ui->type(field_within(kGatewayForm, "게이트웨이 토큰"), token))
      return ::testing::AssertionFailure() << "could not fill in the gateway settings";
    return ::testing::AssertionSuccess();
  }
  // Starts the connector from the gateway view and waits until the view says it is connected.
  ::testing::AssertionResult connect_gateway() {
    if (!ui->click(kGatewayForm + button("연결"))) return ::testing::AssertionFailure() << "no connect button";
    if (ui->wait_for(kGatewayStatus + "//span[normalize-space(.)='연결됨']").empty())
      return ::testing::AssertionFailure() << "the connector never connected\n" << diagnostics();
    return ::testing::AssertionSuccess();
  }

  // A terminal session to 127.0.0.1:port as `user` in a tab named `tab`, its server key
  // trusted at the prompt.
  ::testing::AssertionResult connect_ssh(std::uint16_t port, const TestUser& user, const std::string& tab) {
    if (!open("터미널")) return ::testing::AssertionFailure() << "no terminal page";
    const std::string form = "//form[@aria-label='SSH 연결']";
    std::pair<const char*, std::string> values[] = {
        {"호스트", "127.0.0.1"}, {"포트", std::to_string(port)}, {"사용자 이름", user.name}, {"비밀번호", user.password}, {"탭 이름", tab}};
    for (auto& [label, value] : values)
      if (!ui->type(field_within(form, label), value)) return ::testing::AssertionFailure() << "could not type " << label;
    if (!ui->click(form + button("연결"))) return ::testing::AssertionFailure() << "no connect button";
    const std::string key_dialog = "//div[@role='dialog'][@aria-label='서버 키 확인']";
    if (!ui->click(key_dialog + button("신뢰하고 연결"))) return ::testing::AssertionFailure() << "no host-key prompt\n" << diagnostics();
    bool done = poll_until([&] {
      return !ui->find("//div[contains(@class,'session-bar')]//span[contains(@class,'st-connected')]").empty() ||
             !ui->find("//div[contains(@class,'session-body')]//*[@role='alert']").empty();
    });
    auto failed = ui->texts_of("//div[contains(@class,'session-body')]//*[@role='alert']");
    if (!done || !failed.empty()) return ::testing::AssertionFailure() << "ssh_connect did not connect: " << joined(failed) << diagnostics();
    return ::testing::AssertionSuccess();
  }
};

}  // namespace halvane::testing
