// The servers list and the terminal's side panels end to end in the real halvane window
// under Xvfb: a server added by hand and connected to a loopback OpenSSH server with the
// SSH settings saved for it; store files that cannot be written; the assistant beside a
// terminal answering through the fake gateway with commands it does not run; and the
// gateway's chat read and extended.
// Screenshots of the views go to FRONTEND_SCREENSHOT_DIR.

#include "gateway_app.h"
#include "peers/gateway_fake/fake_gateway.h"
#include "peers/model_server/model_server.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace halvane;
using namespace halvane::testing;
namespace fs = std::filesystem;
using nlohmann::json;
using peers::FakeGateway;
using peers::GatewayHttpAnswer;
using peers::ModelServer;

namespace {

const std::string kShots = FRONTEND_SCREENSHOT_DIR;
const std::string kServers = "//div[contains(@class,'servers-list')]";
const std::string kAddForm = "//form[@aria-label='서버 추가']";
const std::string kSshForm = "//form[@aria-label='서버 SSH 설정']";
const std::string kKeyDialog = "//div[@role='dialog'][@aria-label='서버 키 확인']";
const std::string kServersToggle = "//div[@class='card-actions']/button[normalize-space(.)='서버 목록']";
const std::string kBar = "//div[contains(@class,'session-body')][not(@hidden)]//div[contains(@class,'session-bar')]";
const std::string kAiPanel = "//section[@aria-label='AI 패널']";
const std::string kChatPanel = "//section[@aria-label='채팅 패널']";
const std::string kInstancesPanel = "//section[@aria-label='서버 목록 패널']";
const std::string kConnected = "//div[contains(@class,'session-bar')]//span[contains(@class,'st-connected')]";
const std::string kTerminalRows = "//div[contains(@class,'session-body')][not(@hidden)]//div[contains(@class,'xterm-rows')]";
// The chat panel's text for a gateway that was never set up.
const std::string kNoGateway = "게이트웨이에 연결되어 있지 않습니다. 게이트웨이 페이지에서 주소와 토큰을 넣고 연결한 뒤 다시 시도하세요.";

std::string row_button(const std::string& scope, const std::string& label) { return scope + "//button[@aria-label='" + label + "']"; }
std::string server_row(const std::string& scope, const std::string& name) {
  return scope + "//div[@role='row'][div[@role='cell'][normalize-space(.)='" + name + "']]";
}

std::string terminal_text(GatewayApp& a) {
  auto r = a.wd->run(
      "const rows = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
      "return rows ? [...rows.children].map((d) => d.textContent).join('\\n').replace(/\\s+$/, '') : '';",
      json::array({kTerminalRows}));
  return r.is_string() ? r.get<std::string>() : "";
}

// Keys typed into whatever has the focus; "\n" is Enter.
bool keys(GatewayApp& a, const std::string& text) {
  json actions = json::array();
  for (char c : text) {
    std::string v = c == '\n' ? "\xee\x80\x87" : std::string(1, c);
    actions.push_back({{"type", "keyDown"}, {"value", v}});
    actions.push_back({{"type", "keyUp"}, {"value", v}});
  }
  auto r = a.wd->cmd("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  return !(r.is_object() && r.contains("error"));
}

// Adds a server by hand in the list inside `scope`.
::testing::AssertionResult add_server(GatewayApp& a, const std::string& scope, const std::string& name, const std::string& ip) {
  if (!a.ui->click(scope + button("서버 추가"))) return ::testing::AssertionFailure() << "no add button";
  const std::string form = scope + kAddForm;
  if (!a.ui->type(field_within(form, "이름"), name) || !a.ui->type(field_within(form, "IP 주소"), ip) ||
      !a.ui->type(field_within(form, "프로젝트"), "lab"))
    return ::testing::AssertionFailure() << "could not fill in the server";
  if (!a.ui->click(form + button("저장"))) return ::testing::AssertionFailure() << "no save button";
  return ::testing::AssertionSuccess();
}

// Types the login into the server's SSH form and saves it, connecting when `connect`.
::testing::AssertionResult fill_server_ssh(GatewayApp& a, std::uint16_t port, const TestUser& user, bool connect) {
  if (a.ui->wait_for(kSshForm).empty()) return ::testing::AssertionFailure() << "no SSH form\n" << a.diagnostics();
  if (!a.ui->type(field_within(kSshForm, "사용자 이름"), user.name) || !a.ui->type(field_within(kSshForm, "포트"), std::to_string(port)) ||
      !a.ui->type(field_within(kSshForm, "비밀번호"), user.password))
    return ::testing::AssertionFailure() << "could not fill in the SSH form";
  if (!a.ui->click(kSshForm + button(connect ? "저장하고 연결" : "저장"))) return ::testing::AssertionFailure() << "no save button";
  return ::testing::AssertionSuccess();
}

std::string streamed_answer() {
  const char* pieces[] = {"디스크를 보려면:\nNEED_CMD: df", " -h\nNEED_CMD: reboot\n", "끝."};
  std::string body;
  for (const char* p : pieces) body += ModelServer::sse(ModelServer::chunk_event({{"content", p}}));
  return body + "data: [DONE]\n\n";
}

}  // namespace

// A server added by hand, connected with the login typed for it and saved with it; the
// form shows the saved login again, the next connect takes one click, and both survive a
// reload of the window. The store keeps the password sealed.
TEST(ServersFlow, HandAddedServerConnectsWithItsSavedSettingsAndTheFormRemembers) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  const TestUser& user = users[0];
  SshdPeer server;

  GatewayApp a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.open("터미널"));
  ASSERT_TRUE(a.ui->click(kServersToggle));
  ASSERT_TRUE(a.ui->wait_text("서버가 없습니다.")) << a.diagnostics();
  ASSERT_TRUE(add_server(a, kServers, "lab-web", "127.0.0.1"));
  ASSERT_FALSE(a.ui->wait_for(server_row(kServers, "lab-web")).empty()) << a.diagnostics();

  // No settings saved for it: the form comes with the SSH defaults.
  ASSERT_TRUE(a.ui->click(row_button(kServers, "lab-web 연결")));
  ASSERT_FALSE(a.ui->wait_for(kSshForm).empty()) << a.diagnostics();
  EXPECT_EQ(a.ui->value_of(field_within(kSshForm, "사용자 이름")), "centos");
  ASSERT_TRUE(fill_server_ssh(a, server.port(), user, true));
  ASSERT_TRUE(a.ui->click(kKeyDialog + button("신뢰하고 연결"))) << a.diagnostics();
  ASSERT_FALSE(a.ui->wait_for(kConnected).empty()) << a.diagnostics();
  EXPECT_TRUE(a.ui->find_all("//div[contains(@class,'session-body')]//*[@role='alert']").empty()) << a.diagnostics();
  a.shoot(kShots, "servers-connected");

  for (const char* name : {"ssh_instances.enc", "manual_instances_v1.enc"}) {
    const fs::path file = a.home.data_dir() / name;
    ASSERT_TRUE(fs::exists(file)) << name;
    EXPECT_EQ(read_file(file).find(user.password), std::string::npos) << name << " holds the password in the clear";
  }

  // The form remembers; the next connect is one click with no question.
  ASSERT_TRUE(a.ui->click(row_button(kServers, "lab-web SSH 설정")));
  ASSERT_FALSE(a.ui->wait_for(kSshForm).empty());
  EXPECT_EQ(a.ui->value_of(field_within(kSshForm, "사용자 이름")), user.name);
  EXPECT_EQ(a.ui->value_of(field_within(kSshForm, "포트")), std::to_string(server.port()));
  EXPECT_EQ(a.ui->value_of(field_within(kSshForm, "비밀번호")), user.password);
  ASSERT_TRUE(a.ui->click(kSshForm + button("닫기")));
  ASSERT_TRUE(a.ui->click(row_button(kServers, "lab-web 연결")));
  ASSERT_TRUE(poll_until([&] { return a.ui->find_all(kConnected).size() == 2; })) << a.diagnostics();
  EXPECT_TRUE(a.ui->find(kKeyDialog).empty());
  EXPECT_TRUE(a.ui->find(kSshForm).empty());

  // The same list is the terminal's servers panel.
  ASSERT_TRUE(a.ui->click(kBar + button("서버 목록")));
  ASSERT_FALSE(a.ui->wait_for(server_row(kInstancesPanel, "lab-web")).empty()) << a.diagnostics();

  // After a reload the list and the login come from the store.
  a.wd->cmd("POST", "/refresh");
  ASSERT_FALSE(a.ui->wait_for_main_view().empty()) << a.diagnostics();
  ASSERT_TRUE(a.open("터미널"));
  ASSERT_TRUE(a.ui->click(kServersToggle));
  ASSERT_TRUE(a.ui->click(row_button(kServers, "lab-web SSH 설정"))) << a.diagnostics();
  ASSERT_FALSE(a.ui->wait_for(kSshForm).empty());
  EXPECT_EQ(a.ui->value_of(field_within(kSshForm, "사용자 이름")), user.name);
  EXPECT_NE(a.ui->text_of(kSshForm).find("이 서버에 저장된 SSH 설정입니다."), std::string::npos) << a.ui->text_of(kSshForm);
}

// Store files that cannot be written: the failure is shown where the operator saved,
// the list keeps what was saved before, nothing connects; once the store is writable
// again the save goes through. Without a gateway the assistant and the chat say so.
TEST(ServersFlow, SaveFailuresAndAMissingGatewayAreShown) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  SshdPeer server;

  GatewayApp a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.connect_ssh(server.port(), users[0], "web"));
  ASSERT_TRUE(a.ui->click(kBar + button("서버 목록")));
  const std::string list = kInstancesPanel + kServers;
  ASSERT_FALSE(a.ui->wait_for(kInstancesPanel + "//p[contains(., '서버가 없습니다.')]").empty()) << a.diagnostics();

  // A folder where the list's store file belongs cannot be replaced by a file.
  const fs::path manual_store = a.home.data_dir() / "manual_instances_v1.enc";
  fs::create_directories(manual_store / "held");
  ASSERT_TRUE(add_server(a, list, "lab-db", "127.0.0.1"));
  ASSERT_FALSE(a.ui->wait_for(list + "//*[@role='alert']").empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(list + "//*[@role='alert']").find("서버 목록을 저장하지 못했습니다: "), std::string::npos) << joined(a.ui->alerts());
  EXPECT_TRUE(a.ui->find(server_row(list, "lab-db")).empty());
  EXPECT_FALSE(a.ui->find(list + kAddForm).empty()) << "the form went away with what was typed";
  a.shoot(kShots, "servers-save-failed");
  fs::remove_all(manual_store);
  ASSERT_TRUE(a.ui->click(list + kAddForm + button("저장")));
  ASSERT_FALSE(a.ui->wait_for(server_row(list, "lab-db")).empty()) << a.diagnostics();
  EXPECT_TRUE(a.ui->find_all(list + "//*[@role='alert']").empty()) << joined(a.ui->alerts());

  // The same for the server's SSH settings: shown, and no connection is tried.
  fs::create_directories(a.home.data_dir() / "ssh_instances.enc" / "held");
  ASSERT_TRUE(a.ui->click(row_button(list, "lab-db 연결")));
  ASSERT_TRUE(fill_server_ssh(a, server.port(), users[0], true));
  ASSERT_FALSE(a.ui->wait_for(list + "//*[@role='alert']").empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(list + "//*[@role='alert']").find("SSH 설정을 저장하지 못했습니다: "), std::string::npos) << joined(a.ui->alerts());
  EXPECT_FALSE(a.ui->find(kSshForm).empty());
  EXPECT_EQ(a.ui->find_all("//div[@role='tablist']//button[@role='tab']").size(), 1u);
  EXPECT_TRUE(a.ui->find(kKeyDialog).empty());

  // No gateway set up: the chat says what to do, the assistant shows its failure.
  ASSERT_TRUE(a.ui->click(kBar + button("채팅")));
  ASSERT_TRUE(a.ui->click(kChatPanel + button("불러오기")));
  ASSERT_FALSE(a.ui->wait_for(kChatPanel + "//*[@role='alert']").empty()) << a.diagnostics();
  EXPECT_EQ(a.ui->text_of(kChatPanel + "//*[@role='alert']"), kNoGateway);
  ASSERT_TRUE(a.ui->click(kBar + button("AI")));
  ASSERT_TRUE(a.ui->type(field_within(kAiPanel, "질문", "textarea"), "디스크?"));
  ASSERT_TRUE(a.ui->click(kAiPanel + button("묻기")));
  ASSERT_FALSE(a.ui->wait_for(kAiPanel + "//*[@role='alert']").empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(kAiPanel + "//*[@role='alert']"), "");
  EXPECT_TRUE(a.ui->find(kAiPanel + "//ul[@aria-label='제안된 명령']").empty());
  a.shoot(kShots, "panels-no-gateway");
}

// The assistant beside a terminal takes its last output, answers through the gateway and
// offers the answer's commands with their verdicts; none runs, and one put on the prompt
// line waits there for Enter. The gateway's chat is read and a message added to it.
TEST(ServersFlow, AssistantOffersCheckedCommandsWithoutRunningThemAndTheGatewayChat) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  SshdPeer server;
  FakeGateway gateway;
  gateway.set_http_answer("/v1/chat/completions", GatewayHttpAnswer{200, streamed_answer(), "text/event-stream"});
  gateway.add_room_message("main", {{"sender", "운영자"}, {"body", "점검 시작합니다"}, {"messageId", "m-1"}, {"createdAt", 1}});

  GatewayApp a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.fill_gateway(gateway.ws_url(), "gw-secret-0042"));
  ASSERT_TRUE(a.connect_gateway());
  ASSERT_TRUE(a.connect_ssh(server.port(), users[0], "web"));

  ASSERT_TRUE(a.ui->click("//div[contains(@class,'session-body')][not(@hidden)]//div[contains(@class,'terminal-host')]"));
  ASSERT_TRUE(keys(a, "echo hal$((40+2))vane\n"));
  ASSERT_TRUE(poll_until([&] { return terminal_text(a).find("\nhal42vane") != std::string::npos; })) << terminal_text(a);

  ASSERT_TRUE(a.ui->click(kBar + button("AI")));
  ASSERT_TRUE(a.ui->click(kAiPanel + button("마지막 출력 가져오기")));
  const std::string context_field = field_within(kAiPanel, "터미널 맥락", "textarea");
  ASSERT_TRUE(poll_until([&] { return a.ui->value_of(context_field).find("hal42vane") != std::string::npos; })) << a.ui->value_of(context_field);
  ASSERT_TRUE(a.ui->type(field_within(kAiPanel, "질문", "textarea"), "디스크가 찼나요?"));
  ASSERT_TRUE(a.ui->click(kAiPanel + button("묻기")));
  const std::string commands = kAiPanel + "//ul[@aria-label='제안된 명령']";
  ASSERT_FALSE(a.ui->wait_for(commands + "/li[2]").empty()) << a.diagnostics();
  const auto rows = a.ui->texts_of(commands + "/li");
  ASSERT_EQ(rows.size(), 2u) << joined(rows);
  EXPECT_EQ(rows[0].rfind("안전df -h", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("차단reboot", 0), 0u) << rows[1];
  EXPECT_FALSE(a.ui->find(commands + "/li[2]//button[normalize-space(.)='입력줄에 넣기'][@disabled]").empty());

  // The turn carried the question and the terminal's output.
  auto turns = gateway.http_requests("/v1/chat/completions");
  ASSERT_EQ(turns.size(), 1u);
  const std::string asked = turns[0].body["messages"].back().value("content", "");
  EXPECT_EQ(asked.rfind("디스크가 찼나요?", 0), 0u) << asked;
  EXPECT_NE(asked.find("hal42vane"), std::string::npos) << asked;

  // Nothing of the answer reached the shell.
  EXPECT_EQ(terminal_text(a).find("df -h"), std::string::npos) << terminal_text(a);
  // Put on the prompt line, the command sits there unrun.
  ASSERT_TRUE(a.ui->click(commands + "/li[1]" + button("입력줄에 넣기")));
  ASSERT_TRUE(poll_until([&] {
    const std::string t = terminal_text(a);
    return t.size() >= 7 && t.compare(t.size() - 7, 7, "$ df -h") == 0;
  })) << terminal_text(a);
  EXPECT_FALSE(poll_until([&] { return terminal_text(a).find("Mounted on") != std::string::npos; }, std::chrono::seconds(2)))
      << terminal_text(a);
  a.shoot(kShots, "ai-panel");

  // The chat: the gateway's history, then a message of this window in it.
  ASSERT_TRUE(a.ui->click(kBar + button("채팅")));
  ASSERT_TRUE(a.ui->click(kChatPanel + button("불러오기")));
  const std::string log = kChatPanel + "//ol[@aria-label='채팅 기록']";
  ASSERT_FALSE(a.ui->wait_for(log + "/li[1][contains(., '점검 시작합니다')]").empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(log + "/li[1]").find("운영자"), std::string::npos);
  ASSERT_TRUE(a.ui->type(field_within(kChatPanel, "채팅 메시지", "textarea"), "백업 확인했습니다"));
  ASSERT_TRUE(a.ui->click(kChatPanel + button("보내기")));
  ASSERT_FALSE(a.ui->wait_for(log + "/li[2][contains(., '백업 확인했습니다')]").empty()) << a.diagnostics();
  json inject;
  for (const auto& frame : gateway.received())
    if (frame.value("type", "") == "req" && frame.value("method", "") == "chat.inject") inject = frame;
  ASSERT_TRUE(inject.is_object()) << "no chat.inject request reached the gateway";
  EXPECT_EQ(inject["params"], (json{{"sessionKey", "main"}, {"message", "백업 확인했습니다"}, {"label", "Halvane"}}));
  a.shoot(kShots, "chat-panel");
}
