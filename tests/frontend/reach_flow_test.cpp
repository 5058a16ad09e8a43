// Commands a user reaches in the real halvane window under Xvfb, end to end against real
// peers on loopback (OpenSSH servers, the fake agent gateway, `halvane bridge-cli` as an
// outside agent): the trusted server keys in the settings, a server's services beside the
// remote files, the batch's connection test and dropping one host, the bridge's command
// history, the assistant's setup hint and web search, the gateway page's chat status, and
// the back end's texts with the Korean sentence for the user.
// Screenshots of the views go to FRONTEND_SCREENSHOT_DIR.

#include "gateway_app.h"
#include "peers/gateway_fake/fake_gateway.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>

using namespace halvane;
using namespace halvane::testing;
using nlohmann::json;
using peers::FakeGateway;
namespace fs = std::filesystem;

namespace {

const fs::path kShots = FRONTEND_SCREENSHOT_DIR;
const std::string kSettingsNav = "//nav[@aria-label='설정 항목']";
const std::string kKnownHosts = "//table[@aria-label='신뢰한 서버 키 목록']";
const std::string kServices = "//div[@aria-label='서버 서비스']";
const std::string kBatchRows = "//table[@aria-label='서버별 결과']//tbody/tr";
const std::string kHistory = "//table[@aria-label='브리지 명령 기록']";
const std::string kSetupHint = "//*[@aria-label='시작하기 전에']";
const std::string kChatGateway = "//*[@aria-label='AI 대화 게이트웨이 상태']";

std::set<std::string> fingerprints(const SshdPeer& peer) {
  return {peer.host_key_fingerprint(HostKeyType::Ed25519), peer.host_key_fingerprint(HostKeyType::Ecdsa),
          peer.host_key_fingerprint(HostKeyType::Rsa)};
}

// This machine's name as the window shows it: up to the first dot.
std::string short_hostname() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string s(name);
  if (auto dot = s.find('.'); dot != std::string::npos) s.resize(dot);
  return s.empty() ? "unknown" : s;
}

// `halvane bridge-cli ARGS…` under `home`, where the running window's bridge left its
// credential file.
ProcessResult bridge_cli(const TempHome& home, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/env", "HOME=" + home.path().string(), HALVANE_EXE, "bridge-cli"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = std::async(std::launch::async, [argv] { return run_process(argv); });
  if (run.wait_for(std::chrono::seconds(180)) != std::future_status::ready) return {-1, "", "bridge-cli never ended"};
  return run.get();
}

// The right edge of an element and of the nearest card around it, in page pixels.
std::pair<double, double> right_edges(Ui& ui, WebDriver& wd, const std::string& xpath) {
  std::string id = ui.wait_for(xpath);
  auto r = wd.run(
      "const e = arguments[0]; const card = e.closest('.card');"
      "return [e.getBoundingClientRect().right, card ? card.getBoundingClientRect().right : -1];",
      json::array({json::object({{kElementKey, id}})}));
  if (!r.is_array() || r.size() != 2) return {-1, -1};
  return {r[0].get<double>(), r[1].get<double>()};
}

}  // namespace

// The key trusted at the first connection is listed with its type and fingerprint in the
// settings and forgotten there; a file that cannot be read is said so in the list. The
// settings' about section names this machine.
TEST(ReachFlow, TrustedServerKeysAreListedAndForgotten) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  SshdPeer server;
  GatewayApp a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.connect_ssh(server.port(), users[0], "keys"));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const fs::path known = a.home.path() / ".tidewell" / "known_hosts";
  ASSERT_NE(read_file(known).find("[127.0.0.1]:" + std::to_string(server.port())), std::string::npos);

  ASSERT_TRUE(a.open("설정"));
  ASSERT_TRUE(a.ui->click(kSettingsNav + button("신뢰한 서버 키")));
  const std::string row = kKnownHosts + "//tr[@data-host='" + host + "']";
  ASSERT_FALSE(a.ui->wait_for(row).empty()) << a.diagnostics();
  std::string shown = a.ui->text_of(row + "//code[contains(@class,'fingerprint')]");
  EXPECT_TRUE(fingerprints(server).count(shown)) << shown;
  std::string type = a.ui->text_of(row + "/td[2]");
  EXPECT_TRUE(type == "ssh-ed25519" || type.rfind("ecdsa-sha2-", 0) == 0 || type == "ssh-rsa") << type;
  a.shoot(kShots, "known-hosts");

  // Forgetting asks first; then the line is gone from the list and from the file.
  ASSERT_TRUE(a.ui->click(row + "//button[normalize-space(.)='잊기']"));
  const std::string dialog = "//div[@role='dialog'][@aria-label='서버 키 잊기']";
  ASSERT_FALSE(a.ui->wait_for(dialog).empty());
  ASSERT_TRUE(a.ui->click(dialog + button("잊기")));
  EXPECT_TRUE(a.ui->wait_text(host + ": 1줄을 지웠습니다.")) << a.diagnostics();
  EXPECT_TRUE(poll_until([&] { return a.ui->find(row).empty(); })) << "the forgotten key is still listed";
  EXPECT_EQ(read_file(known).find("[127.0.0.1]:" + std::to_string(server.port())), std::string::npos) << read_file(known);

  // A file that is not text: the list says why instead of showing nothing.
  write_file(known, std::string("[127.0.0.1]:1 ssh-ed25519 \xff\xfe\n"));
  ASSERT_TRUE(a.ui->click("//section[.//h2[normalize-space(.)='신뢰한 서버 키']]" + button("새로 고침")));
  EXPECT_TRUE(poll_until([&] { return joined(a.ui->alerts()).find("stream did not contain valid UTF-8") != std::string::npos; }))
      << joined(a.ui->alerts());

  ASSERT_TRUE(a.ui->click(kSettingsNav + button("정보")));
  EXPECT_TRUE(poll_until([&] { return a.ui->text_of("//code[contains(@class,'local-hostname')]") == short_hostname(); }))
      << a.ui->text_of("//code[contains(@class,'local-hostname')]") << " vs " << short_hostname();
}

// A connected server's services beside its remote files, a mentioned folder taken into
// the search; the batch: a host whose login fails says so in Korean above the back end's
// words, the connection test answers for the ready one, and one host is dropped.
// The diagnostics without an AI key: the failure points to the "AI 키" settings and no
// progress line stays behind.
TEST(ReachFlow, ServicesBatchTestAndDropAndADiagnosisWithoutAKey) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  SshdPeer server;
  GatewayApp a;
  ASSERT_TRUE(a.start({{"OPENAI_API_KEY", ""}}));
  ASSERT_TRUE(a.connect_ssh(server.port(), users[0], "svc"));

  ASSERT_TRUE(a.ui->click(button("파일 보기·찾기")));
  ASSERT_TRUE(a.ui->click(kServices + button("서비스 살펴보기")));
  ASSERT_FALSE(a.ui->wait_for(kServices + "//summary[contains(., '호스트')]").empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(kServices + "//details[summary[contains(., '호스트')]]//pre").find(short_hostname()), std::string::npos)
      << a.ui->text_of(kServices);
  EXPECT_FALSE(a.ui->find(kServices + "//summary[contains(., '열린 포트')]").empty()) << a.ui->text_of(kServices);
  // Which folders the server's processes name depends on the machine; a named one is
  // taken into the search.
  auto hints = a.ui->texts_of("//ul[@aria-label='서비스 경로']//button");
  if (hints.empty()) {
    EXPECT_TRUE(a.ui->wait_text("서비스가 언급한 경로가 없습니다.")) << a.ui->text_of(kServices);
  } else {
    ASSERT_TRUE(a.ui->click("//ul[@aria-label='서비스 경로']//button[normalize-space(.)='" + hints.front() + "']"));
    EXPECT_EQ(a.ui->value_of("//input[@aria-label='찾을 폴더']"), hints.front());
  }
  a.shoot(kShots, "services");

  // The batch: the second account logs in with the first one's password and fails.
  ASSERT_TRUE(a.open("일괄 실행"));
  const std::string ok_id = users[0].name + "@127.0.0.1:" + std::to_string(server.port());
  const std::string bad_id = users[1].name + "@127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(a.ui->type(field("서버 목록", "textarea"), ok_id + ", " + bad_id));
  ASSERT_TRUE(a.ui->type(field("비밀번호"), users[0].password));
  ASSERT_TRUE(a.ui->click(button("서버 연결")));
  const std::string ok_row = kBatchRows + "[@data-host='" + ok_id + "']";
  const std::string bad_row = kBatchRows + "[@data-host='" + bad_id + "']";
  ASSERT_FALSE(a.ui->wait_for(ok_row + "[contains(., '연결됨')]").empty()) << a.diagnostics();
  ASSERT_FALSE(a.ui->wait_for(bad_row + "//*[@role='alert']").empty()) << a.diagnostics();
  EXPECT_EQ(a.ui->text_of(bad_row + "//*[contains(@class,'error-sentence')]"), "로그인하지 못했습니다. 사용자 이름과 비밀번호나 키를 확인해 주세요.");
  EXPECT_NE(a.ui->text_of(bad_row + "//*[contains(@class,'error-original')]").find("Authentication failed"), std::string::npos)
      << a.ui->text_of(bad_row);

  ASSERT_TRUE(a.ui->click(button("선택한 서버 연결 확인")));
  ASSERT_FALSE(a.ui->wait_for(ok_row + "/td[@data-test='ok'][starts-with(normalize-space(.), '응답 ')]").empty()) << a.diagnostics();
  a.shoot(kShots, "batch-test");
  ASSERT_TRUE(a.ui->click(bad_row + button("빼기")));
  EXPECT_TRUE(poll_until([&] { return a.ui->find(bad_row).empty(); })) << "the dropped host is still listed";
  EXPECT_EQ(a.ui->find_all(kBatchRows).size(), 1u);
  // The host that stays still runs commands.
  ASSERT_TRUE(a.ui->type(field("실행할 명령", "textarea"), "echo still-$((2+3))"));
  ASSERT_TRUE(a.ui->click(button("선택한 서버에서 실행")));
  EXPECT_FALSE(a.ui->wait_for(ok_row + "[contains(., 'still-5')]").empty()) << a.diagnostics();

  // The diagnosis: the key is missing, which the page says where to set.
  ASSERT_TRUE(a.open("AI 어시스턴트"));
  const std::string form = "//form[@aria-label='서버 진단']";
  ASSERT_TRUE(a.ui->click(form + "//fieldset//label[contains(., 'svc')]/input"));
  ASSERT_TRUE(a.ui->type(field_within(form, "진단 질문"), "디스크가 꽉 찼나요?"));
  ASSERT_TRUE(a.ui->click(form + button("진단 실행")));
  const std::string failed = "//section[.//h2[normalize-space(.)='서버 진단']]//*[@role='alert']";
  ASSERT_FALSE(a.ui->wait_for(failed).empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(failed).find("AI 키"), std::string::npos) << a.ui->text_of(failed);
  EXPECT_NE(a.ui->text_of(failed).find("OpenAI API key is not configured."), std::string::npos) << a.ui->text_of(failed);
  EXPECT_TRUE(a.ui->find("//ol[@aria-label='진단 진행']").empty()) << "the progress line stayed after the failure";
  a.shoot(kShots, "diagnosis-without-key");
  ASSERT_TRUE(a.ui->click("//section[.//h2[normalize-space(.)='서버 진단']]" + button("AI 키 설정 열기")));
  EXPECT_FALSE(a.ui->wait_for("//table[@aria-label='AI 키 목록']").empty());
}

// The commands an agent ran through the bridge, on the Agents page: the output as the
// bridge keeps it, a secret in it masked.
TEST(ReachFlow, TheBridgesCommandHistoryOnTheAgentsPage) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  SshdPeer server;
  GatewayApp a;
  ASSERT_TRUE(a.start({{"HALVANE_TEST_BRIDGE_TERMINAL_ROUTES", "1"}}));
  ASSERT_TRUE(a.open("에이전트"));
  EXPECT_TRUE(a.ui->wait_text("브리지로 실행된 명령이 없습니다.")) << a.diagnostics();
  ASSERT_TRUE(a.connect_ssh(server.port(), users[0], "hist"));

  std::string target;
  ASSERT_TRUE(poll_until([&] {
    auto r = bridge_cli(a.home, {"sessions"});
    const json listed = json::parse(r.out, nullptr, false);
    if (r.exit_code != 0 || !listed.is_array() || listed.empty()) return false;
    target = listed[0].value("sessionId", "");
    return !target.empty();
  })) << a.diagnostics();
  auto plain = bridge_cli(a.home, {"exec", target, "echo reach-ready"});
  ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  // The agent itself gets the output whole; the history keeps it masked.
  auto secret = bridge_cli(a.home, {"exec", target, "echo password=hunter2x"});
  ASSERT_EQ(secret.exit_code, 0) << secret.out << secret.err;
  ASSERT_NE(secret.out.find("password=hunter2x"), std::string::npos) << secret.out;

  ASSERT_TRUE(a.open("에이전트"));
  ASSERT_TRUE(a.ui->click("//section[.//h2[normalize-space(.)='브리지 명령 기록']]" + button("새로 고침")));
  ASSERT_TRUE(poll_until([&] { return a.ui->find_all(kHistory + "//tbody/tr").size() >= 2; })) << a.diagnostics();
  // Newest first; the outputs are in the rows' details.
  a.wd->run("document.querySelectorAll('table.bridge-history details').forEach((d) => { d.open = true; });");
  std::string table = a.ui->text_of(kHistory);
  EXPECT_NE(table.find("reach-ready"), std::string::npos) << table;
  EXPECT_NE(table.find("password="), std::string::npos) << table;
  EXPECT_EQ(table.find("hunter2x"), std::string::npos) << "the secret reached the page: " << table;
  auto commands = a.ui->texts_of(kHistory + "//tbody/tr/td[3]");
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0].rfind("echo password=", 0), 0u) << commands[0];
  EXPECT_EQ(commands[1], "echo reach-ready");
  a.shoot(kShots, "bridge-history");
}

// Before the first message the assistant says what is missing and where to set it: the
// gateway (its own page; the back end's text kept beside the pointer) and the AI key.
// A web search that cannot reach the search page fails in words the user can act on.
// A long chat title leaves the delete button inside its card.
TEST(ReachFlow, TheAssistantSaysWhatIsMissingAndASearchFailsPlainly) {
  GatewayApp a;
  // No way out to the search page: every HTTPS request goes to a proxy that is not there.
  ASSERT_TRUE(a.start({{"OPENAI_API_KEY", ""}, {"https_proxy", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}}));
  ASSERT_TRUE(a.open("AI 어시스턴트"));
  ASSERT_FALSE(a.ui->wait_for(kSetupHint).empty()) << a.diagnostics();
  std::string hint = a.ui->text_of(kSetupHint);
  EXPECT_NE(hint.find("Gateway에 연결되어 있지 않습니다. Settings → Gateway에서 연결해 주세요."), std::string::npos) << hint;
  EXPECT_NE(hint.find("\"게이트웨이\" 페이지"), std::string::npos) << hint;
  EXPECT_NE(hint.find("\"AI 키\""), std::string::npos) << hint;
  a.shoot(kShots, "assistant-setup-hint");
  ASSERT_TRUE(a.ui->click(kSetupHint + button("게이트웨이 페이지 열기")));
  EXPECT_FALSE(a.ui->wait_for(kGatewayForm).empty());

  ASSERT_TRUE(a.open("AI 어시스턴트"));
  const std::string search = "//form[@aria-label='웹 검색']";
  ASSERT_TRUE(a.ui->type(search + "//input[@aria-label='검색어']", "halvane terminal"));
  ASSERT_TRUE(a.ui->click(search + button("검색")));
  const std::string failed = "//section[.//h2[normalize-space(.)='웹 검색']]//*[@role='alert']";
  ASSERT_FALSE(a.ui->wait_for(failed).empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(failed + "//*[contains(@class,'error-sentence')]").find("웹 검색에 실패했습니다"), std::string::npos);
  EXPECT_EQ(a.ui->text_of(failed + "//*[contains(@class,'error-original')]").rfind("Search request failed", 0), 0u)
      << a.ui->text_of(failed);

  // A question with a long first line, answered with the gateway's failure and kept.
  const std::string long_title(60, 'W');
  ASSERT_TRUE(a.ui->type("//form[@aria-label='질문 보내기']//textarea", long_title + "\n디스크 확인"));
  ASSERT_TRUE(a.ui->click("//form[@aria-label='질문 보내기']" + button("보내기")));
  const std::string answer_error = "//ol[@aria-label='대화']//li[@aria-label='답변']//*[@role='alert']";
  ASSERT_FALSE(a.ui->wait_for(answer_error).empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(answer_error).find("\"게이트웨이\" 페이지"), std::string::npos) << a.ui->text_of(answer_error);
  const std::string remove = "//ul[@aria-label='대화 기록']/li[1]/button[starts-with(@aria-label, 'WWW')]";
  ASSERT_FALSE(a.ui->wait_for(remove).empty()) << a.diagnostics();
  auto [button_right, card_right] = right_edges(*a.ui, *a.wd, remove);
  EXPECT_GT(card_right, 0);
  EXPECT_LE(button_right, card_right) << "the delete button stands outside its card";
  a.shoot(kShots, "assistant-long-title");
  ASSERT_TRUE(a.ui->click(remove));
  EXPECT_TRUE(poll_until([&] { return a.ui->find(remove).empty(); }));
}

// The gateway page: the connector's "Not started" and the chat gateway's unavailability
// in Korean with the back end's words beneath; once connected the chat gateway is
// available with its endpoint, and "게이트웨이 시작" answers the same.
TEST(ReachFlow, TheGatewayPageShowsWhetherChatsCanBeAnswered) {
  FakeGateway gateway;
  GatewayApp a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.open("게이트웨이"));
  const std::string message = kGatewayStatus + "//span[contains(@class,'gateway-message')]";
  ASSERT_TRUE(poll_until([&] { return a.ui->text_of(message).find("Not started") != std::string::npos; })) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(message).find("게이트웨이 연결을 아직 시작하지 않았습니다"), std::string::npos) << a.ui->text_of(message);
  ASSERT_FALSE(a.ui->wait_for(kChatGateway + "//span[normalize-space(.)='사용할 수 없음']").empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(kChatGateway).find("Settings → Gateway에서 연결해 주세요."), std::string::npos) << a.ui->text_of(kChatGateway);

  ASSERT_TRUE(a.fill_gateway(gateway.ws_url(), "gw-secret-0042"));
  ASSERT_TRUE(a.connect_gateway());
  ASSERT_FALSE(a.ui->wait_for(kChatGateway + "//span[normalize-space(.)='사용 가능']").empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(kChatGateway).find("/v1"), std::string::npos) << a.ui->text_of(kChatGateway);
  EXPECT_NE(a.ui->text_of(kChatGateway).find("Remote Gateway connected"), std::string::npos);
  ASSERT_TRUE(a.ui->click(button("게이트웨이 시작")));
  EXPECT_FALSE(a.ui->wait_for(kChatGateway + "//span[normalize-space(.)='사용 가능']").empty());
  a.shoot(kShots, "gateway-chat-status");
}
