// Agent control end to end: the real halvane window under Xvfb driven by
// WebKitWebDriver, and the real `halvane mcp` started from the configuration that the
// Agents page registered, driven over its standard input and output as an outside AI
// client drives it. The operator switches control on, approves one change and refuses
// another in the window. Screenshots of the Agents page and the approval dialog go to
// FRONTEND_SCREENSHOT_DIR.

#include "agent/action_catalog.h"
#include "agent/redaction.h"
#include "mcp_client.h"
#include "peers/sshd/sshd_peer.h"
#include "ui_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

using namespace halvane;
using namespace halvane::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kShots = FRONTEND_SCREENSHOT_DIR;
const fs::path kFrontEndCatalog = fs::path(HALVANE_SOURCE_DIR) / "frontend/src/agents/actionCatalog.json";
const std::string kAgentsPage = "//div[contains(@class,'agents-page')]";
const std::string kApproval = "//div[@role='dialog'][@aria-label='에이전트 요청 승인']";
const std::string kControlSwitch = "//input[@role='switch'][@aria-label='MCP 앱 제어 허용']";

std::string client_row(const std::string& id) {
  return kAgentsPage + "//table[@aria-label='MCP 클라이언트 목록']//tr[@data-client='" + id + "']";
}

struct App {
  TempHome home;
  Xvfb x;
  std::string driver_log = (home.path() / "webdriver.log").string();
  std::unique_ptr<WebDriver> wd;
  std::unique_ptr<Ui> ui;

  // The agent-control switch, as the operator turns it on.
  ::testing::AssertionResult switch_on() {
    if (!open("에이전트") || !ui->click(kControlSwitch)) return ::testing::AssertionFailure() << diagnostics();
    return ::testing::AssertionSuccess();
  }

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
};

// The text of a tool result's first content block.
std::string tool_text(const json& answer) {
  const json& r = answer.value("result", json::object());
  if (!r.contains("content") || r["content"].empty()) return answer.dump();
  return r["content"][0].value("text", "");
}
bool tool_failed(const json& answer) { return answer["result"].value("isError", false); }

using Client = McpToolClient;

}  // namespace

// The front end carries the back end's action catalog for its own checks and for its
// answer to app.actions; a catalogue change that is not carried over shows here. On a
// difference the expected document is written beside the build for copying over.
TEST(AgentCatalog, FrontEndCarriesTheBackEndsCatalog) {
  const json expected = json::parse(agent::action_catalog_text());
  const json carried = json::parse(read_file(kFrontEndCatalog), nullptr, false);
  if (carried != expected) {
    const fs::path fresh = fs::path(HALVANE_BINARY_DIR) / "actionCatalog.json";
    write_file(fresh, agent::action_catalog_text());
    FAIL() << kFrontEndCatalog << " differs from the built-in catalog; the current one is " << fresh;
  }
}

// Registers the MCP server in Claude Desktop's configuration from the Agents page,
// starts the registered command as the client would, and calls a confirmation action:
// nothing runs until the operator approves it in the window; a refused one fails with
// the operator's refusal and writes nothing. The list of actions the client reads is
// the back end's catalog with the front end's user-interface actions; a ui.click aimed
// at the agent-control switch is refused.
TEST(AgentFlow, RegisteredClientCallsAnActionThatTheOperatorApproves) {
  App a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.open("에이전트"));
  ASSERT_FALSE(a.ui->wait_for(client_row("claude-desktop")).empty()) << a.diagnostics();
  a.shoot("agents");
  ASSERT_TRUE(a.ui->click(client_row("claude-desktop") + "//button[normalize-space(.)='등록']"));
  ASSERT_TRUE(a.ui->wait_text("등록됨")) << a.diagnostics();

  // The command the client would start, from the file the page wrote.
  auto status = a.wd->invoke("mcp_clients_status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  std::string config_path;
  for (const auto& c : status["ok"]["clients"])
    if (c["id"] == "claude-desktop") config_path = c.value("configPath", "");
  const json config = json::parse(read_file(config_path), nullptr, false);
  ASSERT_TRUE(config.contains("mcpServers")) << config_path << ": " << config.dump();
  const json entry = config["mcpServers"]["halvane"];
  EXPECT_EQ(entry["args"], json::array({"mcp"}));
  EXPECT_EQ(fs::weakly_canonical(entry["command"].get<std::string>()), fs::weakly_canonical(HALVANE_EXE));

  // Control is off until the operator switches it on.
  Client client(a.home);
  auto off = client.call("halvane_get_state");
  EXPECT_TRUE(tool_failed(off)) << off.dump();
  EXPECT_NE(tool_text(off).find("Enable MCP in Halvane Settings > AI Agent (MCP)"), std::string::npos) << off.dump();
  ASSERT_TRUE(a.ui->click(kControlSwitch));
  ASSERT_TRUE(client.enabled()) << a.diagnostics();

  // The actions the client discovers: the back end's catalog and the 35 interface
  // actions, as every answer reaches an agent: with secret-looking members masked.
  auto listed = client.call("halvane_list_actions", {{"includeSchemas", true}});
  ASSERT_FALSE(tool_failed(listed)) << listed.dump();
  const json doc = listed["result"]["structuredContent"]["result"];
  EXPECT_TRUE(doc["actions"] == agent::redact_secrets(json::parse(agent::action_catalog_text()))["actions"])
      << "the actions listed differ from the built-in catalog";
  ASSERT_EQ(doc["uiActions"].size(), 35u);
  EXPECT_EQ(doc["uiActions"][0]["name"], "app.state");

  struct Case {
    const char* answer;
    bool written;
  } cases[] = {{"허용", true}, {"거부", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const fs::path target = a.home.path() / (std::string("agent-note-") + (c.written ? "approved" : "refused") + ".txt");
    client.mcp.request(++client.id, "tools/call",
                   json{{"name", "halvane_call_action"},
                        {"arguments", {{"action", "write_text_to_path"},
                                       {"arguments", {{"path", target.string()}, {"content", "written by an agent"}}}}}});
    const std::string dialog = kApproval + "[contains(., 'write_text_to_path')]";
    ASSERT_FALSE(a.ui->wait_for(dialog).empty()) << a.diagnostics();
    EXPECT_FALSE(fs::exists(target)) << "ran before the operator answered";
    if (c.written) a.shoot("approval");
    ASSERT_TRUE(a.ui->click(dialog + button(c.answer)));
    auto answer = client.mcp.next_message();
    ASSERT_TRUE(answer) << a.diagnostics();
    EXPECT_EQ(tool_failed(*answer), !c.written) << answer->dump();
    if (c.written) {
      EXPECT_EQ(read_file(target), "written by an agent");
    } else {
      EXPECT_EQ(tool_text(*answer), "The local operator denied this change");
      EXPECT_FALSE(fs::exists(target));
    }
  }
  // An agent cannot press the operator's own controls: the switch stays on.
  auto pressed = client.call("halvane_call_action",
                             {{"action", "ui.click"}, {"arguments", {{"selector", "input[aria-label='MCP 앱 제어 허용']"}}}});
  EXPECT_TRUE(tool_failed(pressed)) << pressed.dump();
  EXPECT_NE(tool_text(pressed).find("PROTECTED_CONTROL"), std::string::npos) << pressed.dump();
  auto checked = a.wd->run("return document.querySelector(\"input[aria-label='MCP 앱 제어 허용']\").checked;");
  EXPECT_EQ(checked, json(true));

  // The requests as the page lists them, with their outcomes.
  ASSERT_TRUE(a.ui->wait_text("The local operator denied this change"));
  a.shoot("agents-requests");
}

// An agent reads an open SSH tab and takes its picture through the client: the tab is
// listed under its session id, the text read holds what the shell printed, and the
// picture comes back as a PNG image block.
TEST(AgentFlow, ClientReadsAndPicturesAnOpenTerminalTab) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& users = ensure_test_users();
  SshdPeer server;
  App a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.switch_on());

  ASSERT_TRUE(a.open("터미널"));
  const std::string form = "//form[@aria-label='SSH 연결']";
  std::pair<const char*, std::string> values[] = {
      {"호스트", "127.0.0.1"}, {"포트", std::to_string(server.port())}, {"사용자 이름", users[0].name}, {"비밀번호", users[0].password}};
  for (auto& [label, value] : values) ASSERT_TRUE(a.ui->type(form + "//div[contains(concat(' ', @class, ' '), ' field ')][label[normalize-space(.)='" + label + "']]//input", value)) << label;
  ASSERT_TRUE(a.ui->click(form + button("연결")));
  const std::string key = "//div[@role='dialog'][@aria-label='서버 키 확인']";
  ASSERT_TRUE(a.ui->click(key + button("신뢰하고 연결"))) << a.diagnostics();
  ASSERT_FALSE(a.ui->wait_for("//div[contains(@class,'session-bar')]//span[contains(@class,'st-connected')]").empty()) << a.diagnostics();
  const std::string rows = "//div[contains(@class,'session-body')][not(@hidden)]//div[contains(@class,'xterm-rows')]";
  ASSERT_TRUE(poll_until([&] { return a.ui->text_of(rows).find("$") != std::string::npos; })) << a.diagnostics();
  // Typed as a person types, into the terminal, which has the focus once connected.
  json typing = json::array();
  for (char c : std::string("echo agent$((6*7))read\n")) {
    std::string v = c == '\n' ? "\xee\x80\x87" : std::string(1, c);
    typing.push_back({{"type", "keyDown"}, {"value", v}});
    typing.push_back({{"type", "keyUp"}, {"value", v}});
  }
  a.wd->cmd("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", typing}}})}});
  ASSERT_TRUE(poll_until([&] { return a.ui->text_of(rows).find("agent42read") != std::string::npos; })) << a.diagnostics();

  Client client(a.home);
  ASSERT_TRUE(client.enabled()) << a.diagnostics();
  auto listed = client.call("halvane_list_sessions");
  ASSERT_FALSE(tool_failed(listed)) << listed.dump();
  const json sessions = listed["result"]["structuredContent"]["result"]["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << listed.dump();
  const std::string target = sessions[0]["sessionId"];
  EXPECT_EQ(sessions[0]["connected"], true);

  auto read = client.call("halvane_read_terminal", {{"target", target}});
  ASSERT_FALSE(tool_failed(read)) << read.dump();
  EXPECT_NE(read["result"]["structuredContent"]["result"]["text"].get<std::string>().find("agent42read"), std::string::npos) << read.dump();

  auto picture = client.call("halvane_capture_screenshot", {{"target", target}});
  ASSERT_FALSE(tool_failed(picture)) << tool_text(picture);
  const json block = picture["result"]["content"][0];
  EXPECT_EQ(block["type"], "image");
  EXPECT_EQ(block["mimeType"], "image/png");
  const std::string png = base64_decode(block.value("data", ""));
  EXPECT_TRUE(png.size() > 8 && png.compare(1, 3, "PNG") == 0) << "not a PNG picture";
  a.shoot("terminal-read-by-agent");
}
