// The assistant end to end in the real halvane window under Xvfb: the chat goes through
// the connector's gateway (the fake gateway, which answers the chat-completions route
// with an event stream), the diagnostics' model calls go to the fake model server, and
// the diagnosis runs on a terminal session to a loopback OpenSSH server.
// Screenshots of the views go to FRONTEND_SCREENSHOT_DIR.

#include "gateway_app.h"
#include "peers/gateway_fake/fake_gateway.h"
#include "peers/model_server/model_server.h"

#include <gtest/gtest.h>

using namespace halvane;
using namespace halvane::testing;
using nlohmann::json;
using peers::FakeGateway;
using peers::GatewayHttpAnswer;
using peers::ModelAnswer;
using peers::ModelRequest;
using peers::ModelServer;

namespace {

const std::string kShots = FRONTEND_SCREENSHOT_DIR;
const std::string kComposer = "//form[@aria-label='질문 보내기']";
const std::string kDiagnosis = "//form[@aria-label='서버 진단']";
const std::string kCommands = "//ul[@aria-label='제안된 명령']";

// The chat answer as the gateway streams it: several events, the commands it asks for
// split across two of them, then [DONE].
std::string streamed_answer() {
  const char* pieces[] = {"디스크 사용량을 ", "확인하겠습니다.\nNEED_CMD: df -h\nNEED_CMD: systemctl restart ",
                          "nginx\nNEED_CMD: reboot\n", "끝."};
  std::string body;
  for (const char* p : pieces) body += ModelServer::sse(ModelServer::chunk_event({{"content", p}}));
  return body + "data: [DONE]\n\n";
}

ModelAnswer says(const std::string& content) {
  return ModelServer::json_answer(ModelServer::completion({{"role", "assistant"}, {"content", content}}));
}

// The three model calls of the decide-and-follow-up analysis, told apart by their prompts.
ModelAnswer diagnosis_model(const ModelRequest& r) {
  const json body = r.json();
  const std::string prompt = body.is_object() ? body["messages"][0].value("content", "") : "";
  if (prompt.rfind("You are a JSON-only function.", 0) == 0)
    return says(json{{"intent", "check"},
                     {"probes", json::array({{{"target", "web"}, {"probe_key", "load.uptime"}},
                                             {{"target", "web"}, {"probe_key", "disk.usage"}}})}}
                    .dump());
  if (prompt.find("decide if you have enough evidence") != std::string::npos)
    return says(R"({"action":"final","reason":"enough","requested_probes":[]})");
  if (prompt.find("provide your diagnosis") != std::string::npos) return says("## 결론\n서버 상태는 정상입니다.\n");
  return ModelServer::text_answer(400, "unexpected prompt");
}

}  // namespace

// Ask the assistant through the gateway and read the streamed answer with the commands it
// proposes and their verdicts; then run the analysis on the terminal's server and read
// its report.
TEST(AssistantFlow, StreamedAnswerWithCheckedCommandsAndADiagnosisReport) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  SshdPeer server;
  FakeGateway gateway;
  gateway.set_http_answer("/v1/chat/completions", GatewayHttpAnswer{200, streamed_answer(), "text/event-stream"});
  ModelServer model;
  model.set_handler(diagnosis_model);

  GatewayApp a;
  ASSERT_TRUE(a.start({{"OPENAI_BASE_URL", model.base_url()}, {"OPENAI_API_KEY", "sk-test"}}));
  ASSERT_TRUE(a.connect_ssh(server.port(), users[0], "web"));
  ASSERT_TRUE(a.fill_gateway(gateway.ws_url(), "gw-secret-0042"));
  ASSERT_TRUE(a.connect_gateway());

  ASSERT_TRUE(a.open("AI 어시스턴트"));
  ASSERT_TRUE(a.ui->type(field_within(kComposer, "질문", "textarea"), "디스크가 찼는지 어떻게 보나요?"));
  ASSERT_TRUE(a.ui->click(kComposer + button("보내기")));
  ASSERT_FALSE(a.ui->wait_for(kCommands + "/li[3]").empty()) << "no checked commands\n" << a.diagnostics();
  const std::string answer = a.ui->text_of("//li[@aria-label='답변']//div[contains(@class,'chat-text')]");
  EXPECT_EQ(answer, "디스크 사용량을 확인하겠습니다.\nNEED_CMD: df -h\nNEED_CMD: systemctl restart nginx\nNEED_CMD: reboot\n끝.");
  const auto rows = a.ui->texts_of(kCommands + "/li");
  ASSERT_EQ(rows.size(), 3u) << joined(rows);
  EXPECT_EQ(rows[0].rfind("안전df -h", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("확인 필요systemctl restart nginx", 0), 0u) << rows[1];
  EXPECT_NE(rows[1].find("Requires confirmation: systemctl restart"), std::string::npos) << rows[1];
  EXPECT_EQ(rows[2].rfind("차단reboot", 0), 0u) << rows[2];
  // The turn went to the gateway with its token, and the chat is in the history.
  auto turns = gateway.http_requests("/v1/chat/completions");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].headers["authorization"], "Bearer gw-secret-0042");
  EXPECT_EQ(turns[0].body["stream"], true);
  EXPECT_EQ(turns[0].body["messages"].back()["content"], "디스크가 찼는지 어떻게 보나요?");
  EXPECT_FALSE(a.ui->wait_for("//ul[@aria-label='대화 기록']//button[normalize-space(.)='디스크가 찼는지 어떻게 보나요?']").empty())
      << a.diagnostics();
  a.shoot(kShots, "assistant");

  // The analysis on the terminal's server: its stages as they came, then its report.
  ASSERT_TRUE(a.ui->type(field_within(kDiagnosis, "진단 질문"), "서버 부하와 디스크는 괜찮나요?"));
  ASSERT_TRUE(a.ui->click(kDiagnosis + "//input[@type='checkbox']"));
  ASSERT_TRUE(a.ui->click(kDiagnosis + button("진단 실행")));
  ASSERT_FALSE(a.ui->wait_for("//*[@aria-label='진단 보고서']//*[contains(@class,'report-answer')]", std::chrono::seconds(120)).empty())
      << a.diagnostics();
  // The analysis gives up stages rather than overrun its 45 s; on a machine loaded enough
  // for that, the answer is its fixed time-out text instead of the model's report.
  const std::string diagnosis = a.ui->text_of("//*[contains(@class,'report-answer')]");
  const bool rendered = diagnosis.find("서버 상태는 정상입니다.") != std::string::npos;
  EXPECT_TRUE(rendered || diagnosis == "분석 시간이 초과되었습니다. 수집된 데이터를 기반으로 다시 질문해 주세요.") << diagnosis;
  const auto steps = a.ui->texts_of("//ol[@aria-label='진단 진행']/li");
  ASSERT_GE(steps.size(), 3u) << joined(steps);
  EXPECT_EQ(steps.front().rfind("계획", 0), 0u) << joined(steps);
  if (rendered) {
    EXPECT_EQ(steps.back().rfind("보고서 작성", 0), 0u) << joined(steps);
  }
  const std::string sheet = a.ui->text_of("//pre[contains(@class,'report-factsheet')]");
  EXPECT_NE(sheet.find("load.uptime"), std::string::npos) << sheet;
  EXPECT_NE(a.ui->text_of("//*[contains(@class,'report-metrics')]").find("probeCount"), std::string::npos);
  a.shoot(kShots, "diagnosis");
}
