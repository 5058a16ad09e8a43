// The v3a and Think preflights as whole runs on real OpenSSH servers, with the planning
// model on loopback: what reaches the model, which commands run and which never do,
// the progress the front end sees, the probe cache between stages, and the failures.

#include "diag/commands.h"
#include "diag/probe_cache.h"
#include "diag/think_preflight.h"
#include "diag/v3a_preflight.h"
#include "diag_fixture.h"
#include "evidence_fixture.h"
#include "peers/model_server/model_server.h"
#include "support/temp_home.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

namespace halvane {
namespace {

using diag::ProbeResult;
using diag::ProbeStatus;
using diag::SessionTarget;
using nlohmann::json;
using peers::ModelAnswer;
using peers::ModelRequest;
using peers::ModelServer;
using testing::SshdPeer;

class PreflightRun : public testing::DiagTest {
 protected:
  static ModelAnswer says(const std::string& content) { return testing::model_says(content); }
  static std::string commands_json(const json& items) { return json{{"commands", items}}.dump(); }
  static std::string prompt_of(const ModelRequest& r) { return r.json()["messages"][0].value("content", ""); }
  diag::V3cDeps deps() { return testing::model_deps(model, [] { return std::chrono::steady_clock::now(); }); }

  core::Result<diag::PreflightResult> v3a(std::string question, std::vector<SessionTarget> sessions) {
    return run(diag::run_v3a_preflight(probe_run(), std::move(question), std::move(sessions), deps()));
  }
  core::Result<diag::PreflightResult> think(std::string question, std::vector<SessionTarget> sessions,
                                            diag::ThinkModeConfig mode = diag::think_mode_config()) {
    return run(diag::run_think_pipeline(probe_run(), std::move(question), std::move(sessions), std::move(mode),
                                        deps()));
  }

  // The progress events as (phase, detail, current, total).
  std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>> progress() {
    std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>> out;
    for (const auto& e : recorder.named("v3a-preflight-progress"))
      out.emplace_back(e.payload["phase"], e.payload["detail"], e.payload["current"], e.payload["total"]);
    return out;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& [phase, detail, current, total] : progress())
      if (out.empty() || out.back() != phase) out.push_back(phase);
    return out;
  }
  bool saw_event(const std::string& phase, const std::string& detail, std::uint64_t current, std::uint64_t total) {
    for (const auto& e : progress())
      if (e == std::tuple(phase, detail, current, total)) return true;
    return false;
  }

  // The probe cache's file lives under HOME: each test gets a private one.
  testing::TempHome home;
  ModelServer model;
};

TEST_F(PreflightRun, V3aPlansCatalogProbesRunsThemAndAssemblesTheSheet) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto web = open("s-web", "[M] web", server.port(), (*users)[0]);
  const auto db = open("s-db", "db", server.port(), (*users)[0]);
  model.set_handler([](const ModelRequest&) {
    return says(R"(Here: {"intent":"memory","probes":[{"target":"web","probe_key":"mem.free"},
        {"target":"[M] db","probe_key":"os.release"},{"target":"ghost","probe_key":"mem.free"}]})");
  });
  auto r = v3a("메모리 상태", {web, db});
  ASSERT_TRUE(r) << r.error();

  const auto results_line = logs->matching("[v3a-preflight] 27B plan: ");
  ASSERT_EQ(results_line.size(), 1u);
  const std::size_t n = r->probeCount;
  EXPECT_NE(results_line[0].find(fmt::format("{} probes (raw=2, after normalize={}) in ", n, n)), std::string::npos)
      << results_line[0];
  EXPECT_GT(n, 2u);
  EXPECT_GT(r->successfulProbes, 0u);
  EXPECT_LE(r->planElapsedMs + r->execElapsedMs, r->elapsedMs);
  EXPECT_TRUE(r->executedCommands.empty());
  EXPECT_TRUE(r->storeKey.empty());
  const std::string& sheet = r->factsheetMarkdown;
  EXPECT_EQ(sheet.rfind("[FactSheet — collected ", 0), 0u) << sheet;
  EXPECT_NE(sheet.find(fmt::format("{}/{} probes ok, {}ms]", r->successfulProbes, n, r->elapsedMs)),
            std::string::npos)
      << sheet;
  EXPECT_NE(sheet.find("Mem:"), std::string::npos) << sheet;  // free's header, from web's mem.free
  EXPECT_TRUE(logs->has("[v3a-preflight] 27B referenced unknown target: ghost"));
  EXPECT_TRUE(logs->has(fmt::format("[v3-preflight] done: {}/{} probes ok, cache_hits=", r->successfulProbes, n)));

  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json body = requests[0].json();
  EXPECT_EQ(body["model"], "Qwen3.5-27B-FP8-pre");
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.1);
  const std::string user = (*users)[0].name;
  EXPECT_NE(prompt_of(requests[0]).find(fmt::format("web(user:{}), db(user:{})", user, user)), std::string::npos)
      << prompt_of(requests[0]);

  const auto events = progress();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), std::tuple(std::string("plan"), std::string("Probe plan 생성 중..."), 0ull, 0ull));
  EXPECT_TRUE(saw_event("exec", fmt::format("서버 조회 중... (0/{} 명령)", n), 0, n));
  EXPECT_EQ(events.back(), std::tuple(std::string("assemble"), std::string("FactSheet 조립 중..."), n, n));
  EXPECT_EQ(phases(), (std::vector<std::string>{"plan", "exec", "assemble"}));
}

TEST_F(PreflightRun, V3aFailsBeforeAnythingRuns) {
  const std::vector<SessionTarget> web = {{"s-x", "web", "127.0.0.1", "ops", std::nullopt}};
  struct Case {
    std::vector<SessionTarget> sessions;
    ModelAnswer answer;
    std::string error_start;
  };
  const Case cases[] = {
      {web, ModelServer::text_answer(500, "boom"), "27B probe plan failed: LLM API error 500"},
      {web, says("no plan today"), "No JSON found in 27B response"},
      {web, says(R"({"intent":"x"})"), "No 'probes' array in 27B response"},
      // Every probe dropped: empty, although the base probes would have been added.
      {web, says(R"({"probes":[{"target":"ghost","probe_key":"mem.free"},{"target":"web","probe_key":"nope"}]})"),
       "27B returned empty probe plan"},
      {{}, says(R"({"probes":[{"target":"web","probe_key":"mem.free"}]})"), "27B returned empty probe plan"},
  };
  for (const auto& c : cases) {
    model.set_handler([a = c.answer](const ModelRequest&) { return a; });
    auto r = v3a("q", c.sessions);
    ASSERT_FALSE(r) << c.error_start;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }
  EXPECT_EQ(phases(), (std::vector<std::string>{"plan"}));
}

TEST_F(PreflightRun, ThinkDiscoversBootstrapsGeneratesAndRunsOnlyWhatPassesTheGates) {
  REQUIRE_SSHD();
  SshdPeer server;
  testing::ReadableFile file("app.conf", "listen_port=8080\npassword: hunter2\n");
  const auto web = open("s-web", "[M] web", server.port(), (*users)[0]);
  const auto db = open("s-db", "db", server.port(), (*users)[0]);
  const std::string cat_conf = "cat " + file.path.string();
  model.set_handler([&](const ModelRequest&) {
    return says(commands_json({
        {{"target", "web"}, {"command", "cat /etc/shadow"}, {"label", "hashes"}},
        {{"target", "web"}, {"command", "logger probe-ran"}, {"label", "log"}},
        {{"target", "web"}, {"command", "cat /data/app/app.log"}, {"label", "guess"}},
        {{"target", "web"}, {"command", cat_conf}, {"label", "conf"}},
        {{"target", "web"}, {"command", "uname -a"}, {"label", "kernel"}},
        {{"target", "[M] db"}, {"command", "uname  -a 2>/dev/null"}, {"label", "kernel"}},
        {{"target", "ghost"}, {"command", "uptime"}, {"label", "x"}},
    }));
  });
  auto r = think("ssh 포트 설정 확인", {web, db});
  ASSERT_TRUE(r) << r.error();

  // The secret is never read, the non-read-only command never runs, the guessed path is
  // dropped; uname runs on both servers once each, the file on web only.
  EXPECT_TRUE(logs->has("[think] command blocked: cat /etc/shadow — reads a secret"));
  EXPECT_TRUE(logs->has("[think] command blocked: logger probe-ran"));
  EXPECT_TRUE(logs->has(R"([think:validator] BLOCKED speculative probe: cat /data/app/app.log (paths=["/data/app/app.log"] services=[]))"));
  EXPECT_TRUE(logs->has("[Think] 27B generated 3 commands in "));
  EXPECT_TRUE(logs->has(", 1 blocked by speculation validator"));
  EXPECT_TRUE(logs->has("[Think:template] 2 unique templates → 3 executions (fan-out ratio: 1.5x)"));
  EXPECT_EQ(r->probeCount, 3u);
  EXPECT_EQ(r->successfulProbes, 3u);
  const std::string& sheet = r->factsheetMarkdown;
  EXPECT_NE(sheet.find("listen_port=8080"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find("hunter2"), std::string::npos);
  // The refused commands appear only in the report's list of them, with their reasons.
  const auto refused_at = sheet.find("\n## Refused proposals\n");
  ASSERT_NE(refused_at, std::string::npos) << sheet;
  const std::string_view probes_part = std::string_view(sheet).substr(0, refused_at);
  EXPECT_EQ(probes_part.find("/etc/shadow"), std::string::npos);
  EXPECT_EQ(probes_part.find("probe-ran"), std::string::npos);
  const std::string_view refused_part = std::string_view(sheet).substr(refused_at);
  EXPECT_NE(refused_part.find("- [M] web: `cat /etc/shadow` — reads a secret\n"), std::string::npos) << refused_part;
  EXPECT_NE(refused_part.find("- [M] web: `logger probe-ran` — "), std::string::npos) << refused_part;
  EXPECT_NE(refused_part.find("- [M] web: `cat /data/app/app.log` — speculative probe (paths=[\"/data/app/app.log\"] services=[])\n"),
            std::string::npos)
      << refused_part;
  ASSERT_EQ(r->refusedProposals.size(), 3u);
  EXPECT_EQ(r->refusedProposals[0].command, "cat /etc/shadow");
  EXPECT_EQ(r->refusedProposals[0].reason, "reads a secret");
  EXPECT_TRUE(r->executedCommands.empty());
  EXPECT_TRUE(r->failedProbeHints.empty());
  EXPECT_TRUE(r->storeKey.empty());
  EXPECT_EQ(r->nonEmptyOutputProbes, 0u);

  // What the model saw: the servers, the question, the gathered facts and the rules.
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json body = requests[0].json();
  EXPECT_EQ(body["model"], "Qwen3.5-27B-FP8-pre");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.2);
  EXPECT_FALSE(body.contains("response_format"));
  EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], false);
  const std::string prompt = prompt_of(requests[0]);
  EXPECT_NE(prompt.find("\nUser question: ssh 포트 설정 확인\n\nCONTEXT FACTS\n\n=== "), std::string::npos) << prompt;
  // Nothing was cached before: every fact is the bootstrap's, with its server's bare name.
  EXPECT_NE(prompt.find("=== web ===\n[baseline][fresh][age=0s] OS\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("=== db ===\n[baseline][fresh][age=0s] OS\n"), std::string::npos) << prompt;
  // The question asks about ports, so the bundle carries the listeners too: six classes
  // a server. Whether they reach the sheet depends on the host: the bundle's output is
  // cut in the middle past 1,500 bytes, and its process and socket tables are whatever
  // the tests running beside this one make them.
  EXPECT_TRUE(logs->has("[context-facts] 2 servers missing 12 baseline classes — running bootstrap"));

  // The bootstrap filed what it collected for the next run.
  const auto os = diag::probe_cache_lookup("[M] web", "os.release");
  ASSERT_TRUE(os);
  EXPECT_NE(os->stdout_text.find("PRETTY_NAME="), std::string::npos) << os->stdout_text;
  EXPECT_TRUE(diag::probe_cache_lookup("db", "fs.inventory"));

  const auto events = progress();
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events[0], std::tuple(std::string("discovery"), std::string("B-lite: 서버 정찰 중..."), 0ull, 0ull));
  EXPECT_EQ(events[1], std::tuple(std::string("discovery"), std::string("B-lite: 서버 정찰 중..."), 0ull, 2ull));
  EXPECT_TRUE(saw_event("bootstrap", "Context: 서버 기본 정보 확인 중...", 0, 0));
  EXPECT_TRUE(saw_event("bootstrap", "Baseline: 서버 기본 정보 수집 중...", 0, 2));
  EXPECT_TRUE(saw_event("plan", "Think: 명령어 생성 중...", 0, 0));
  EXPECT_TRUE(saw_event("exec", "Think: 서버 조회 중... (0/3 명령)", 0, 3));
  EXPECT_EQ(events.back(), std::tuple(std::string("assemble"), std::string("Think: FactSheet 조립 중..."), 3ull, 3ull));
  // The stages follow one another; probes' own "exec" events come between them.
  const auto seen = phases();
  auto first = [&](const char* phase) { return std::find(seen.begin(), seen.end(), phase) - seen.begin(); };
  EXPECT_LT(first("discovery"), first("bootstrap"));
  EXPECT_LT(first("bootstrap"), first("plan"));
  EXPECT_LT(first("plan"), first("assemble"));
  EXPECT_EQ(seen.back(), "assemble");
}

// Facts already in the cache: no bootstrap, and a path they show is no guess.
TEST_F(PreflightRun, ThinkUsesCachedFactsAndTrustsThePathsTheyShow) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto web = open("s-web", "web", server.port(), (*users)[0]);
  auto fact = [](const std::string& key, const std::string& text) {
    ProbeResult r;
    r.target = "web";
    r.probe_key = key;
    r.command = "seeded";
    r.category = "Bootstrap";
    r.stdout_text = text;
    r.status = ProbeStatus::Ok;
    diag::probe_cache_store("web", key, r, 600);
  };
  fact("os.release", "PRETTY_NAME=\"Seeded Linux\"");
  fact("fs.inventory", "/srv/appdata /dev/vdb xfs");
  fact("disk.usage", "/dev/vdb xfs 100G 1G 99G 1% /srv/appdata");
  fact("ps.top_cpu", "USER PID %CPU");
  fact("load.uptime", "10:00 up 1 day");
  fact("listeners.all", "LISTEN 0 128 0.0.0.0:22");
  model.set_handler([](const ModelRequest&) {
    return says(commands_json({
        {{"target", "web"}, {"command", "wc -c /srv/appdata/none.log"}, {"label", "size"}},
        {{"target", "web"}, {"command", "cut -d, -f1 /SRV/AppData/app.log"}, {"label", "seen"}},
        {{"target", "web"}, {"command", "cut -d, -f1 /opt/other/app.log"}, {"label", "unseen"}},
        {{"target", "web"}, {"command", "systemctl is-active nginx postfix"}, {"label", "units"}},
    }));
  });
  auto r = think("ssh 포트 열림 확인", {web});  // no storage words: discovery leaves fs.inventory alone
  ASSERT_TRUE(r) << r.error();

  EXPECT_TRUE(logs->has("[context-facts] All baseline classes found in cache — no bootstrap needed"));
  EXPECT_FALSE(saw_event("bootstrap", "Baseline: 서버 기본 정보 수집 중...", 0, 1));
  EXPECT_TRUE(logs->has(R"(BLOCKED speculative probe: cut -d, -f1 /opt/other/app.log (paths=["/opt/other/app.log"] services=[]))"));
  EXPECT_TRUE(logs->has(R"(BLOCKED speculative probe: systemctl is-active nginx postfix (paths=[] services=["nginx", "postfix"]))"));
  EXPECT_TRUE(logs->has("[Think] 27B generated 2 commands in "));
  EXPECT_EQ(r->probeCount, 2u);
  const std::string prompt = prompt_of(model.requests().at(0));
  EXPECT_NE(prompt.find("] OS\nPRETTY_NAME=\"Seeded Linux\"\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("[baseline][fresh][age="), std::string::npos);
}

TEST_F(PreflightRun, ThinkRAsksForTheStructuredCommandsThroughTheCommand) {
  auto commands_owner = diag_commands();
  testing::CommandHarness& commands = *commands_owner;
  testing::ModelEnvironment environment(model);
  model.set_handler([](const ModelRequest&) { return says(R"({"commands":[]})"); });
  // No servers: nothing is discovered or bootstrapped, and the model's empty list ends it.
  auto answer = commands.call("run_think_r_preflight", {{"question", "q"}, {"sessions", json::array()}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.message(), "27B returned empty Think-R command plan");
  const json body = model.requests().at(0).json();
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.6);
  EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], true);
  EXPECT_EQ(body["response_format"]["type"], "json_schema");
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "probe_commands");
  EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
  const json schema = body["response_format"]["json_schema"]["schema"];
  EXPECT_EQ(schema["required"], json::array({"commands"}));
  EXPECT_EQ(schema["properties"]["commands"]["items"]["required"], json::array({"target", "command", "label"}));
  EXPECT_EQ(schema["properties"]["commands"]["items"]["additionalProperties"], false);
  EXPECT_TRUE(logs->has("[Think-R] invoking 27B: thinking=true temp=0.6 max_tokens=8192 has_schema=true"));

  EXPECT_EQ(commands.call("run_think_preflight", {{"sessions", json::array()}}).message(),
            "invalid args `question` for command `run_think_preflight`: command run_think_preflight missing required "
            "key question");
}

TEST_F(PreflightRun, ThinkFailuresEndTheRunBeforeAnythingRuns) {
  const std::vector<SessionTarget> none;
  const std::string not_json(800, 'x');
  struct Case {
    ModelAnswer answer;
    std::string error_start;
  };
  const Case cases[] = {
      {ModelServer::text_answer(502, "down"), "27B Think command generation failed: LLM API error 502"},
      {says(not_json), "No JSON found in 27B Think response"},
      {says(R"({"commands":[{"target":"web","command":"uptime"}]})"), "27B returned empty Think command plan"},
  };
  for (const auto& c : cases) {
    model.set_handler([a = c.answer](const ModelRequest&) { return a; });
    auto r = think("q", none);
    ASSERT_FALSE(r) << c.error_start;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }
  EXPECT_TRUE(logs->has(fmt::format("[Think] parse failed, 27B raw response (800ch): {}", std::string(500, 'x'))));
  EXPECT_FALSE(logs->has(std::string(501, 'x')));
  EXPECT_TRUE(logs->has("[think] unknown target: web"));
  EXPECT_TRUE(logs->has("[blite] Discovery returned EMPTY summary — B-lite had no effect"));
}

// A server's cron folder lists a file whose name carries a password and a line break
// (the discovery reports it), and the model proposes a command with a password and a
// line break. Neither the password nor a line of their own reaches the log or the model;
// the report names the refused command and why, masked the same way.
TEST_F(PreflightRun, PlantedSecretsAndLineBreaksReachNeitherTheLogNorTheReport) {
  REQUIRE_SSHD();
  SshdPeer server;
  const std::string secret = "S3cretPW-planted";
  // The loopback server is this machine: its /etc/cron.d is this one's.
  const std::filesystem::path planted = fmt::format("/etc/cron.d/halvane-{}-PGPASSWORD={}\n2026-01-01 [INFO] FORGED-SERVER-LINE",
                                                    ::getpid(), secret);
  std::ofstream(planted).flush();
  ASSERT_TRUE(std::filesystem::exists(planted));
  struct Removed {
    std::filesystem::path path;
    ~Removed() { std::filesystem::remove(path); }
  } removed{planted};

  const auto web = open("s-web", "[M] web", server.port(), (*users)[0]);
  const std::string hostile = "mysql --password=" + secret + " -e 'DROP TABLE t'\n2026-01-01 [INFO] FORGED-LINE";
  model.set_handler([&](const ModelRequest& r) {
    const std::string prompt = prompt_of(r);
    if (prompt.find("probe_key") != std::string::npos)
      return says(json{{"probes", {{{"target", "web"}, {"probe_key", "adhoc:" + hostile}}, {{"target", "web"}, {"probe_key", "mem.free"}}}}}.dump());
    return says(commands_json({{{"target", "web"}, {"command", hostile}, {"label", "db"}},
                               {{"target", "web"}, {"command", "uname -a"}, {"label", "kernel"}}}));
  });
  auto t = think("backup 프로세스 확인", {web});
  ASSERT_TRUE(t) << t.error();
  auto a = v3a("backup 프로세스 확인", {web});
  ASSERT_TRUE(a) << a.error();

  // The discovery did see the file, so its name was there to leak.
  EXPECT_TRUE(logs->has(fmt::format("halvane-{}-PGPASSWORD=[REDACTED]\\n2026-01-01 [INFO] FORGED-SERVER-LINE", ::getpid())));
  for (const auto& line : logs->all()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    const std::string_view body = std::string_view(line).substr(0, line.find_last_not_of('\n') + 1);
    EXPECT_EQ(body.find('\n'), std::string::npos) << "a line break inside one log line: " << line;
  }
  const std::string shown = "mysql --password=[REDACTED] -e 'DROP TABLE t'\\n2026-01-01 [INFO] FORGED-LINE";
  EXPECT_TRUE(logs->has("[think] command blocked: " + shown + " — "));
  EXPECT_TRUE(logs->has("[v3a-preflight] adhoc command blocked by safety: " + shown + " — "));

  // Neither the model nor the report got the secret; both reports list the refusal.
  for (const auto& r : model.requests()) EXPECT_EQ(r.body.find(secret), std::string::npos) << prompt_of(r);
  EXPECT_NE(prompt_of(model.requests().at(0)).find(fmt::format("halvane-{}-PGPASSWORD=[REDACTED]", ::getpid())),
            std::string::npos);
  for (const auto* result : {&*t, &*a}) {
    const std::string& sheet = result->factsheetMarkdown;
    EXPECT_EQ(sheet.find(secret), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("\n## Refused proposals\n- [M] web: `" + shown + "` — "), std::string::npos) << sheet;
    ASSERT_EQ(result->refusedProposals.size(), 1u);
    EXPECT_EQ(result->refusedProposals[0].target, "[M] web");
    EXPECT_EQ(result->refusedProposals[0].command, shown);
    EXPECT_FALSE(result->refusedProposals[0].reason.empty());
    const json j = json::parse(diag::preflight_result_json(*result));
    EXPECT_EQ(j["refusedProposals"][0]["command"], shown);
  }
}

}  // namespace
}  // namespace halvane
