// The decide-and-follow-up analysis: its budget arithmetic, the decision envelope, and
// whole runs on real OpenSSH servers with a model on loopback that scripts the plan,
// the decision and the render, and a clock the model's answers can move forward.

#include "diag/commands.h"
#include "diag/probe_catalog.h"
#include "diag/v3c_analysis.h"
#include "diag_fixture.h"
#include "evidence_fixture.h"
#include "peers/model_server/model_server.h"
#include "core/text.h"
#include "store/ai_keys.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace halvane {
namespace {

using nlohmann::json;
using peers::ModelAnswer;
using peers::ModelRequest;
using peers::ModelServer;
using testing::SshdPeer;
namespace fs = std::filesystem;

TEST(V3cBudget, StageLimitsFollowTheTimeLeft) {
  // With 35 s left the stage gets its ceiling of 10 s. The three values fit a reserve of 20 s held
  // back for later stages: 25,000 - 20,000 = 5,000, and 15,000 gives 0, not a wrapped unsigned
  // number.
  EXPECT_EQ(diag::first_exec_budget_ms(35'000), 10'000u);
  EXPECT_EQ(diag::first_exec_budget_ms(25'000), 5'000u);
  EXPECT_EQ(diag::first_exec_budget_ms(15'000), 0u);
  // The follow-up values fit a smaller reserve of 8 s under the same 10 s ceiling: 12,000 - 8,000
  // = 4,000, and 7,000 leaves nothing.
  EXPECT_EQ(diag::followup_budget_ms(12'000), 4'000u);
  EXPECT_EQ(diag::followup_budget_ms(30'000), 10'000u);
  EXPECT_EQ(diag::followup_budget_ms(7'000), 0u);
  // This one returns whole seconds, rounded down so that the call cannot outlast the time left:
  // 13.5 s becomes 13. The ceiling is 20.
  EXPECT_EQ(diag::render_timeout_s(13'500), 13u);
  EXPECT_EQ(diag::render_timeout_s(40'000), 20u);
}

TEST(V3cDecision, EnvelopeIsReadStrictly) {
  // Unknown fields are ignored, and requested_probes may be absent, which reads as an empty list.
  auto d = diag::parse_decision_envelope(R"({"action": "follow_up", "reason": "x", "extra": [1]})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->action, "follow_up");
  EXPECT_TRUE(d->requested_probes.empty());
  // The same leniency holds inside a probe, where "why" is unknown, and for blanks after the
  // closing brace; other text after it is an error, as the list below shows.
  auto p = diag::parse_decision_envelope(
      R"({"action":"final","reason":"r","requested_probes":[{"target":"web","probe_key":"mem.free","why":1}]} )");
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->requested_probes.size(), 1u);
  EXPECT_EQ(p->requested_probes[0].probe_key, "mem.free");
  // Strict means that a repeated field is refused instead of one value quietly winning, that
  // required fields must be present at both levels, and that an array or number cannot stand in
  // for an object.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"action":"final","action":"final","reason":"r"})", "duplicate field `action`"},
      {R"({"action":"final"})", "missing field `reason`"},
      {R"({"action":"final","reason":"r"} x)", "trailing"},
      {R"([1])", "struct DecisionEnvelope"},
      {R"({"action":"final","reason":"r","requested_probes":[{"target":"w"}]})", "missing field `probe_key`"},
      {R"({"action":"final","reason":"r","requested_probes":[1]})", "struct RequestedProbe"},
      {R"({"action":1,"reason":"r"})", "invalid type"},
  };
  for (auto [text, fragment] : bad) {
    auto r = diag::parse_decision_envelope(text);
    // Fatal on purpose: error() below may be read only when the parse has failed.
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(fragment), std::string::npos) << text << " -> " << r.error();
    // Each message also carries its position in the text, whichever rule refused it.
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(V3cNames, StrippedNamesMapToTheSessionsNames) {
  // Models see names without their bracketed tag, and this map leads back to the real ones. "db"
  // and "[RDP] db" both shorten to "db"; the later session takes the entry, so three sessions
  // leave two names.
  auto names = diag::session_name_map({{"s1", "[M] web", "h", "u", std::nullopt}, {"s2", "db", "h", "u", std::nullopt},
                                       {"s3", "[RDP] db", "h", "u", std::nullopt}});
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"web", "[M] web"}, {"db", "[RDP] db"}}));
}

// A model that answers by stage (the prompt says which) and may move the run's clock.
class V3cRun : public testing::DiagTest {
 protected:
  // The value other stands for a prompt that none of the known phrases identifies.
  enum class Stage { plan, decision, render, other };
  // The stages are told apart by fixed phrases of the prompts, so rewording one of them in the
  // product code makes its requests fall to Stage::other here. The plan phrase must open the
  // prompt; the other two may stand anywhere in it.
  static Stage stage_of(const ModelRequest& r) {
    const json body = r.json();
    const std::string prompt = body.is_object() ? body["messages"][0].value("content", "") : "";
    if (prompt.rfind("You are a JSON-only function.", 0) == 0) return Stage::plan;
    if (prompt.find("decide if you have enough evidence") != std::string::npos) return Stage::decision;
    if (prompt.find("provide your diagnosis") != std::string::npos) return Stage::render;
    return Stage::other;
  }
  static std::string prompt_of(const ModelRequest& r) { return r.json()["messages"][0].value("content", ""); }
  static ModelAnswer says(const std::string& content) { return testing::model_says(content); }

  // Answers of the three stages; `on_decision` runs when the decision is asked.
  void script(std::string plan, std::string decision, std::string render, std::function<void()> on_decision = {}) {
    // The strings are captured by copy because the handler answers long after script() has
    // returned and its parameters are gone. A later call to script() replaces the handler, so one
    // test can play several runs.
    model.set_handler([=, this](const ModelRequest& r) {
      switch (stage_of(r)) {
        case Stage::plan: return says(plan);
        case Stage::decision:
          // Runs before the answer goes out, so any time it adds counts as spent waiting for the
          // decision.
          if (on_decision) on_decision();
          return says(decision);
        case Stage::render: return says(render);
        case Stage::other: break;
      }
      // An unknown prompt gets an HTTP error, so the run fails visibly instead of going on with an
      // answer meant for another stage.
      return ModelServer::text_answer(400, "unexpected prompt");
    });
  }

  // The clock is the real steady clock plus skew_ms. Real time keeps passing during a run, so the
  // exact time left differs from run to run, and tests match log lines only up to "remaining=".
  diag::V3cDeps deps() {
    return testing::model_deps(
        model, [this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(skew_ms.load()); });
  }

  core::Result<json> analyse(std::string question, std::vector<diag::SessionTarget> sessions) {
    // Drives the asynchronous analysis to its end. A failed run comes back as its error text; a
    // successful one is dumped and parsed again into the json type the assertions use.
    auto r = run(diag::run_v3c_analysis(probe_run(), std::move(question), std::move(sessions), deps()));
    if (!r) return core::err(r.error());
    return json::parse(r->dump());
  }

  // Looks through what the model has received since the fixture was built, so in a test with
  // several runs the counts add up.
  std::vector<ModelRequest> requests_of(Stage s) {
    std::vector<ModelRequest> out;
    for (auto& r : model.requests())
      if (stage_of(r) == s) out.push_back(r);
    return out;
  }

  // The phases of the progress events, repeats of one phase in a row counted once.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : recorder.named("v3a-preflight-progress")) {
      const std::string p = e.payload["phase"];
      // Only neighbours are merged. A phase that returns later is listed again, as exec does when
      // follow-up probes run.
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }

  ModelServer model;
  // Milliseconds added to the run's clock. Atomic, because the model's handler may change it from
  // another thread than the one reading the clock.
  std::atomic<long long> skew_ms{0};
};

// The envelope a planning model would send, around the given probe list.
std::string plan_json(const json& probes) { return json{{"intent", "check"}, {"probes", probes}}.dump(); }

TEST_F(V3cRun, PlansRunsFollowsUpAndRendersWithSecretsMasked) {
  REQUIRE_SSHD();
  SshdPeer server;
  // One harmless setting and one secret in the same file, so the test can show that masking
  // removes the value and leaves the neighbouring line readable.
  testing::ReadableFile file("app.env", "DB_HOST=db.internal\npassword: hunter2-secret\n");
  const fs::path& env = file.path;
  // The session carries the "[M] " tag while the plan below says "web", so the probes run only if
  // the shortened name is mapped back.
  const auto web = open("s-web", "[M] web", server.port(), (*users)[0]);
  const std::string cat_env = "cat " + env.string();
  // The first round mixes a catalog probe, a readable ad-hoc command and one the safety check must
  // refuse. In the decision, disk.usage repeats the plan, uptime is ad hoc, which follow-ups do
  // not accept, and ghost is no session; one mem.swap request uses the full tagged name to show
  // that this form works too.
  script(plan_json({{{"target", "web"}, {"probe_key", "disk.usage"}},
                    {{"target", "web"}, {"probe_key", "adhoc:" + cat_env}},
                    {{"target", "web"}, {"probe_key", "adhoc:cat /etc/shadow"}}}),
         json{{"action", "follow_up"},
              {"reason", "need memory detail"},
              {"requested_probes", json::array({{{"target", "web"}, {"probe_key", "disk.usage"}},
                                                {{"target", "web"}, {"probe_key", "adhoc:uptime"}},
                                                {{"target", "ghost"}, {"probe_key", "mem.swap"}},
                                                {{"target", "[M] web"}, {"probe_key", "mem.swap"}},
                                                {{"target", "web"}, {"probe_key", "net.routes"}},
                                                {{"target", "web"}, {"probe_key", "ps.top_mem"}},
                                                {{"target", "web"}, {"probe_key", "disk.inodes"}},
                                                {{"target", "web"}, {"probe_key", "journal.errors"}}})}}
             .dump(),
         "\n## 결론\n정상입니다.\n");
  auto answer = analyse("디스크와 메모리 상태는?", {web});
  ASSERT_TRUE(answer) << answer.error();
  const json& a = *answer;
  EXPECT_EQ(a["kind"], "success");
  EXPECT_EQ(a["answerMarkdown"], "\n## 결론\n정상입니다.\n");
  const std::string sheet = a["factsheetMarkdown"];
  EXPECT_EQ(sheet.find("hunter2"), std::string::npos) << sheet;
  // The file has "password: " with a colon; the masked form is written with "=", so look for that
  // spelling in fact sheets.
  EXPECT_NE(sheet.find("password=[REDACTED]"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("DB_HOST=db.internal"), std::string::npos) << sheet;
  EXPECT_TRUE(logs->has("[v3a-preflight] adhoc command blocked by safety: cat /etc/shadow — reads a secret"));
  EXPECT_TRUE(logs->has("[v3c] follow-up: unknown/adhoc probe_key skipped: adhoc:uptime"));

  const json& m = a["metrics"];
  EXPECT_EQ(m["followupProbes"], 4);  // the first four new catalog probes of the six asked
  EXPECT_LE(m["probeCount"].get<int>(), 8 + 4);
  // Pins the number of metrics, so adding or dropping one has to be done here as well.
  EXPECT_EQ(m.size(), 9u);

  auto plan = requests_of(Stage::plan);
  ASSERT_EQ(plan.size(), 1u);
  const json plan_body = plan[0].json();
  EXPECT_EQ(plan_body["model"], diag::kPlanModel);
  EXPECT_EQ(plan_body["max_tokens"], 2048);
  // The prompt lists the server by its shortened name, while the final fact sheet further down
  // keeps the tag.
  EXPECT_NE(prompt_of(plan[0]).find("Connected servers: web(user:" + (*users)[0].name + ")"), std::string::npos);
  auto decision = requests_of(Stage::decision);
  ASSERT_EQ(decision.size(), 1u);
  EXPECT_EQ(decision[0].json()["response_format"]["json_schema"]["name"], "decision_envelope");
  EXPECT_EQ(decision[0].json()["model"], diag::kDecisionModel);
  // Masking has to happen before the decision prompt is built: the findings already leave for the
  // model here, not just in the final answer.
  EXPECT_EQ(prompt_of(decision[0]).find("hunter2"), std::string::npos);
  EXPECT_NE(prompt_of(decision[0]).find("password=[REDACTED]"), std::string::npos);
  auto render = requests_of(Stage::render);
  ASSERT_EQ(render.size(), 1u);
  // The render prompt holds exactly the fact sheet the answer shows.
  EXPECT_NE(prompt_of(render[0]).find("\n\n" + sheet + "\n\nOutput format (Korean):"), std::string::npos);
  EXPECT_EQ(render[0].json()["max_tokens"], 1536);
  // Follow-up probes ran: they are in the final sheet under the session's own name.
  EXPECT_NE(sheet.find("## [M] web (127.0.0.1)"), std::string::npos);
  EXPECT_NE(sheet.find("**mem.swap**"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find("**journal.errors**"), std::string::npos) << sheet;  // the sixth request is not run

  // Exec stands twice because the follow-up probes are a second execution round, between the
  // decision and the render.
  EXPECT_EQ(phases(), (std::vector<std::string>{"plan", "exec", "decision", "followup", "exec", "render"}));
}

// A decision that comes back with only seven seconds left: no follow-up and no render
// call; the answer is the fixed time-out text beside the final fact sheet.
TEST_F(V3cRun, ASlowDecisionLeavesNoTimeForFollowUpOrRender) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto web = open("s-slow", "web", server.port(), (*users)[0]);
  // Moving the clock 38 s forward while the decision is pending leaves at most 7 s, for which
  // followup_budget_ms gives 0. The decision does ask for a probe, so only the lack of time can
  // explain that none runs.
  script(plan_json({{{"target", "web"}, {"probe_key", "load.uptime"}}}),
         R"({"action":"follow_up","reason":"more","requested_probes":[{"target":"web","probe_key":"mem.swap"}]})",
         "never asked", [this] { skew_ms += 38'000; });
  auto answer = analyse("load?", {web});
  ASSERT_TRUE(answer) << answer.error();
  // Running out of time is still a success: the user gets the collected facts with a fixed text in
  // place of the diagnosis.
  EXPECT_EQ((*answer)["kind"], "success");
  EXPECT_EQ((*answer)["answerMarkdown"], diag::RENDER_TIMEOUT_ANSWER);
  EXPECT_NE((*answer)["factsheetMarkdown"].get<std::string>().find("[End FactSheet]"), std::string::npos);
  EXPECT_EQ((*answer)["metrics"]["followupProbes"], 0);
  EXPECT_TRUE(requests_of(Stage::render).empty());
  EXPECT_TRUE(logs->has("[v3c] skipping follow-up: remaining="));
  EXPECT_TRUE(logs->has("[v3c] render budget exhausted (remaining="));
  // Skipped stages announce no phase, so the progress ends at the decision.
  EXPECT_EQ(phases(), (std::vector<std::string>{"plan", "exec", "decision"}));
}

TEST_F(V3cRun, StageFailuresAndTheEmptyDiagnosis) {
  // No server at all: the plan is still asked for, and nothing usable comes of it.
  script(plan_json({{{"target", "web"}, {"probe_key", "load.uptime"}}}), "{}", "x");
  auto none = analyse("q", {});
  ASSERT_FALSE(none);
  // The planned target matches no session, so the only probe is dropped and the empty plan ends
  // the run as an error.
  EXPECT_EQ(none.error(), "27B returned empty probe plan");
  EXPECT_EQ(requests_of(Stage::plan).size(), 1u);

  model.set_handler([](const ModelRequest&) { return ModelServer::text_answer(500, "boom"); });
  auto failed = analyse("q", {});
  ASSERT_FALSE(failed);
  // Only the start is compared: the stage that failed and the HTTP status.
  EXPECT_EQ(failed.error().rfind("27B probe plan failed: LLM API error 500", 0), 0u) << failed.error();

  script("no json at all", "{}", "x");
  EXPECT_EQ(analyse("q", {}).error(), "No JSON found in 27B response");

  // Required only from here on, since the runs above fail before they reach a server.
  REQUIRE_SSHD();
  SshdPeer server;
  const auto web = open("s-f", "web", server.port(), (*users)[0]);
  // The outer braces make an array holding one object, the list form plan_json expects.
  const json one = {{{"target", "web"}, {"probe_key", "id.whoami"}}};
  script(plan_json(one), "I think we are fine.", "x");
  // The plan succeeds now, so prose without JSON fails one stage later and the message names the
  // decision.
  EXPECT_EQ(analyse("q", {web}).error(), "No JSON found in 35B decision response");

  // A long invalid envelope is quoted by its first 200 bytes, cut at a character.
  const std::string long_reason = std::string(171, 'r') + "가나다라마바사아자차카타파하";
  script(plan_json(one), std::string(R"({"action":"final","reason":")") + long_reason + R"(","x":})", "x");
  auto bad = analyse("q", {web});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Decision JSON parse error: ", 0), 0u) << bad.error();
  // Takes only what follows the separator, so that the parser's message does not count toward the
  // limit.
  const std::string quoted = bad.error().substr(bad.error().find(" — content: ") + std::string(" — content: ").size());
  EXPECT_LE(quoted.size(), 200u);
  EXPECT_EQ(quoted.size(), 199u);  // byte 200 fell inside a character
  EXPECT_TRUE(core::is_valid_utf8(quoted));

  script(plan_json(one), R"({"action":"final","reason":"ok","requested_probes":[]})", " \n\t ");
  auto empty = analyse("q", {web});
  // A blank render is no error: the call succeeds and kind tells the caller that there is no
  // diagnosis, with the cause in reason.
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["kind"], "fallback");
  EXPECT_EQ((*empty)["reason"], "render produced empty answer");
  EXPECT_FALSE(empty->contains("factsheetMarkdown"));
}

// The registered command, as the front end calls it: arguments, the application's
// states and the model endpoint the environment names.
TEST_F(V3cRun, TheCommandRunsEndToEndThroughTheDispatcher) {
  REQUIRE_SSHD();
  SshdPeer server;
  auto harness_of_commands = diag_commands();
  testing::CommandHarness& commands = *harness_of_commands;
  // Has to stay in scope until the calls are done, because the command takes its model endpoint
  // from the environment and not from deps().
  testing::ModelEnvironment environment(model);
  // The returned target is not needed: the command gets the session as plain values and finds the
  // open connection by its id, "s-cmd".
  open("s-cmd", "web", server.port(), (*users)[0]);
  script(plan_json({{{"target", "web"}, {"probe_key", "os.release"}}}),
         R"({"action":"final","reason":"enough","requested_probes":[]})", "## 결론\n좋습니다.");
  // A session travels as an array in field order. Four elements are enough although the struct has
  // five, because the last one is optional.
  const json sessions = json::array({json::array({"s-cmd", "web", "127.0.0.1", (*users)[0].name})});
  auto answer = commands.call("run_v3c_analysis", {{"question", "버전?"}, {"sessions", sessions}});
  ASSERT_TRUE(answer.ok) << answer.text;
  const json a = answer.json();
  EXPECT_EQ(a["kind"], "success");
  EXPECT_EQ(a["answerMarkdown"], "## 결론\n좋습니다.");
  EXPECT_NE(a["factsheetMarkdown"].get<std::string>().find("**os.release**"), std::string::npos);
  // Compares the raw text, since the parsed object no longer shows in which order the fields were
  // written.
  EXPECT_EQ(answer.text.rfind(R"({"kind":"success","answerMarkdown":)", 0), 0u) << answer.text;

  // One element is too few. The call is refused while its arguments are read, and the message
  // names the argument, the command and the expected length.
  auto bad = commands.call("run_v3c_analysis", {{"question", "q"}, {"sessions", json::array({json::array({"a"})})}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.message(), "invalid args `sessions` for command `run_v3c_analysis`: invalid length 1, expected struct "
                           "SessionTarget with 5 elements");
}

}  // namespace
}  // namespace halvane
