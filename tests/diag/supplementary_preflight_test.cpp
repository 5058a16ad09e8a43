// The supplementary round: its helpers (command keys, failure hints, the prompt), and
// whole rounds on real OpenSSH servers with a model on loopback, filing into the bridge
// state's evidence stores. The reply reader is the Think plan's (think_plan_test.cpp).

#include "diag/commands.h"
#include "diag/evidence_store.h"
#include "diag/supplementary_preflight.h"
#include "diag_fixture.h"
#include "evidence_fixture.h"
#include "peers/model_server/model_server.h"
#include "support/run_on.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace halvane {
namespace {

using diag::FailedProbeHint;
using diag::ProbeResult;
using diag::ProbeStatus;
using diag::SessionTarget;
using nlohmann::json;
using peers::ModelAnswer;
using peers::ModelRequest;
using peers::ModelServer;
using testing::SshdPeer;
namespace fs = std::filesystem;

// The key makes two spellings of one command compare equal. "sudo " is removed as plain text
// wherever it occurs, even inside a path, which is why "ls /home/sudo x" becomes "ls /home/x". A
// trailing "|| true" stays part of the key.
TEST(SupplementaryHelpers, CommandKeysIgnoreSudoRedirectionsAndSpacing) {
  const std::pair<const char*, const char*> cases[] = {
      {"sudo cat /etc/shadow 2>/dev/null", "cat /etc/shadow"},
      {"ls  -la   /tmp 2>&1", "ls -la /tmp"},
      {"ls /home/sudo x", "ls /home/x"},
      {"  sudo  crontab -l || true ", "crontab -l || true"},
      {"", ""},
  };
  for (auto [command, key] : cases) EXPECT_EQ(diag::normalize_command_text(command), key) << command;
}

// For an Ok probe the output decides first: any visible text means no hint, whatever it says. With
// blank output, stderr is searched without regard to case. The error text of an Error or Denied
// probe is matched in its exact case, so "Permission denied" falls through to ERROR. "file not
// found" becomes COMMAND_NOT_FOUND, so the order and wording of the patterns matter. A timeout is
// reported even with partial output.
TEST(SupplementaryHelpers, FailureClassesByStatusAndText) {
  // Target and command are fixed here so that the loop can check that they are copied into the
  // hint.
  auto result = [](ProbeStatus status, std::string out, std::optional<std::string> err,
                   std::optional<std::string> error) {
    ProbeResult r;
    r.target = "web";
    r.command = "c";
    r.status = status;
    r.stdout_text = std::move(out);
    r.stderr_text = std::move(err);
    r.error = std::move(error);
    return r;
  };
  struct Case {
    ProbeResult r;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {result(ProbeStatus::Ok, "permission denied anyway", {}, {}), std::nullopt},
      {result(ProbeStatus::Ok, " \n", std::string("bash: foo: command not found"), {}), "COMMAND_NOT_FOUND"},
      {result(ProbeStatus::Ok, "", std::string("ls: cannot access '/x'"), {}), "FILE_NOT_FOUND"},
      {result(ProbeStatus::Ok, "", std::string("Operation NOT PERMITTED"), {}), "PERMISSION_DENIED"},
      {result(ProbeStatus::Ok, "", {}, {}), "EMPTY_OUTPUT"},
      {result(ProbeStatus::Timeout, "partial", {}, std::string("timeout after 8000ms")), "TIMEOUT"},
      {result(ProbeStatus::Error, "", {}, std::string("Permission denied")), "ERROR"},  // as it stands
      {result(ProbeStatus::Error, "", {}, std::string("permission denied")), "PERMISSION_DENIED"},
      {result(ProbeStatus::Denied, "", {}, std::string("No such file or directory")), "FILE_NOT_FOUND"},
      {result(ProbeStatus::Error, "", {}, std::string("file not found")), "COMMAND_NOT_FOUND"},
      {result(ProbeStatus::Error, "", {}, {}), "ERROR"},
      {result(ProbeStatus::Skipped, "", {}, {}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto hint = diag::classify_probe_failure(c.r);
    // Once both sides agree on having a value, *c.type can be read whenever there is a hint. A
    // mismatch stops the test before that.
    ASSERT_EQ(hint.has_value(), c.type.has_value()) << c.r.stdout_text << " " << c.r.error.value_or("");
    if (hint) {
      EXPECT_EQ(hint->failureType, *c.type) << c.r.error.value_or("");
      EXPECT_EQ(hint->target, "web");
      EXPECT_EQ(hint->command, "c");
    }
  }
}

// One unusable element discards the whole list: in the last bad row the first hint is complete,
// yet the numeric target of the second empties the result. Unknown members such as "n" and blanks
// around the array are accepted.
TEST(SupplementaryHelpers, HintsAreAllOrNothing) {
  const auto hints =
      diag::read_failed_probe_hints(R"(  [{"target":"web","command":"ls /x","failureType":"FILE_NOT_FOUND","n":1}] )");
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].failureType, "FILE_NOT_FOUND");
  for (const char* bad : {"", "{\"target\":\"web\"}", "[{\"target\":\"web\",\"command\":\"x\"}]", "[1]", "[{",
                          R"([{"target":"a","command":"b","failureType":"c"},{"target":1,"command":"b","failureType":"c"}])"})
    EXPECT_TRUE(diag::read_failed_probe_hints(bad).empty()) << bad;
}

TEST(SupplementaryHelpers, PromptBlocksAndTheServersLine) {
  const std::vector<SessionTarget> sessions = {{"s1", "[M] web", "h", "ops", std::nullopt},
                                               {"s2", "db", "h", "", std::nullopt}};
  // The display prefix is dropped, and a session without a user gets no "(user:...)" part.
  EXPECT_EQ(diag::supplementary_servers_line(sessions), "web(user:ops), db");

  // With no executed commands and no hints, both optional blocks vanish along with their headings,
  // so the instruction follows the analyst's need directly.
  const std::string bare = diag::build_supplementary_prompt("web", "q?", "cron of ops", {}, {});
  EXPECT_NE(bare.find("The analyst needs:\ncron of ops\n\nGenerate targeted commands to find this specific missing "
                      "information."),
            std::string::npos)
      << bare;
  EXPECT_EQ(bare.rfind("You are a Linux systems expert.", 0), 0u);
  EXPECT_NE(bare.find("\nConnected servers: web\nOriginal question: q?\n"), std::string::npos);
  EXPECT_NE(bare.find("\n- Maximum 10 commands total across all servers\n"), std::string::npos);
  // The prompt does not steer the model towards password hashes.
  EXPECT_EQ(bare.find("shadow"), std::string::npos);
  EXPECT_FALSE(bare.ends_with("\n"));
  // Counting starts at 1 because the last line has no newline, as checked just above: 29 newlines
  // make 30 lines.
  std::size_t lines = 1;
  for (char c : bare) lines += c == '\n';
  EXPECT_EQ(lines, 30u);

  // With both lists filled, the order is need, executed commands, failures, then recovery rules.
  // The commands appear as passed in, not as comparison keys.
  const std::string full = diag::build_supplementary_prompt(
      "web", "q", "need X", {"uptime", "df -h"}, {FailedProbeHint{"web", "cat /opt/a.conf", "EMPTY_OUTPUT"}});
  EXPECT_NE(full.find("need X\n\nCommands already executed (DO NOT repeat these or equivalent commands):\n- uptime\n- "
                      "df -h\n\nPREVIOUS ROUND FAILURE ANALYSIS:\nThe following commands returned no useful output. "
                      "Fix these issues in your new commands:\n- [web] cat /opt/a.conf → EMPTY_OUTPUT\n\nRecovery "
                      "rules:\n- "),
            std::string::npos)
      << full;
}

// Whole rounds on a real server, the planning model on loopback.
class SupplementaryRun : public testing::DiagTest {
 protected:
  static ModelAnswer says(const std::string& content) { return testing::model_says(content); }
  static std::string commands_json(const json& items) { return json{{"commands", items}}.dump(); }
  // value() returns a copy, so the text outlives the temporary JSON it is read from. A message
  // without content gives an empty string.
  static std::string prompt_of(const ModelRequest& r) { return r.json()["messages"][0].value("content", ""); }
  // The clock is the real one, so tests can compare elapsed times with each other but not with
  // fixed numbers.
  diag::V3cDeps deps() { return testing::model_deps(model, [] { return std::chrono::steady_clock::now(); }); }

  // The arguments come by value and only this copy is moved into the pipeline, so a test can call
  // round(args) again with the same args.
  core::Result<diag::PreflightResult> round(diag::SupplementaryPreflightArgs args) {
    return run(diag::run_supplementary_pipeline(probe_run(), std::move(args), deps()));
  }

  // Fills the store `key` with `n` entries of host "filler".
  void prefill(const std::string& key, std::size_t n) {
    // The lambda captures nothing and takes its inputs as parameters, because a coroutine keeps
    // its parameters in its own frame but not its captures. The write lock is held until the
    // coroutine ends, covering the whole fill. Ids run from id0 upwards so that the entries stay
    // distinct.
    auto body = [](diag::EvidenceStoreMap& map, std::string key, std::size_t n) -> boost::asio::awaitable<bool> {
      auto w = co_await map.lock.write();
      auto& store = diag::open_evidence_store(map.value, key);
      for (std::size_t i = 0; i < n; ++i)
        diag::ingest_supplementary_entry(store, "filler", "X", fmt::format("id{}", i), "c", "o", 1);
      co_return true;
    };
    run(body(*bridge_state->evidence_stores, key, n));
  }

  // Runs f while the read lock is held and passes it null if the key has no store. The pointer
  // must not be kept after f returns. A failing ASSERT inside f leaves f alone, and the test
  // continues after with_store.
  template <class F>
  auto with_store(const std::string& key, F f) {
    auto body = [](diag::EvidenceStoreMap& map, std::string key, F f) -> boost::asio::awaitable<bool> {
      auto r = co_await map.lock.read();
      f(diag::find_evidence_store(map.value, key));
      co_return true;
    };
    run(body(*bridge_state->evidence_stores, key, std::move(f)));
  }

  void publish_sudo_password(const std::string& password) {
    auto body = [](ssh::SudoBroker& b, std::string p) -> boost::asio::awaitable<bool> {
      // The broker key is fixed and is not built from the test server's port or user.
      co_await ssh::publish_verified_sudo_password(b, "host:127.0.0.1:22:ops", p,
                                                   ssh::SudoPasswordSource::VerifiedCollector);
      co_return true;
    };
    run(body(*bridge_state->sudo_broker, password));
  }

  ModelServer model;
};

// Of six proposed commands four run. "kernel" reduces to "uname -a", which was already executed,
// and "hashes" is refused for reading a secret. The two identical hostname commands both stay, as
// new commands are compared with earlier rounds and not with each other.
TEST_F(SupplementaryRun, RunsNewCommandsAndFilesThemAsAFurtherRound) {
  REQUIRE_SSHD();
  SshdPeer server;
  // Three kinds of line: a harmless one that must survive, one with the broker's password and no
  // keyword beside it, which only knowledge of the password can reveal, and one with a labelled
  // password the broker does not know.
  testing::ReadableFile file("app.conf", "db_host=db.internal\nlogin Sudo-Pa55 here\npassword: hunter2\n");
  const fs::path& conf = file.path;
  publish_sudo_password("Sudo-Pa55");
  const auto web = open("s-web", "[M] web", server.port(), (*users)[0]);
  // The entries must be there before the round starts, since the round number expected below
  // depends on them.
  prefill("run-1", 120);

  const std::string cat_conf = "cat " + conf.string();
  model.set_handler([&](const ModelRequest&) {
    return says(commands_json({
        {{"target", "web"}, {"command", "sudo  uname   -a 2>/dev/null"}, {"label", "kernel"}},  // already run
        {{"target", "web"}, {"command", "cat /etc/shadow"}, {"label", "hashes"}},
        {{"target", "web"}, {"command", cat_conf}, {"label", "conf"}},
        {{"target", "web"}, {"command", "hostname"}, {"label", "name-a"}},
        {{"target", "web"}, {"command", "hostname"}, {"label", "name-b"}},  // plan items are not compared
        {{"target", "web"}, {"command", "cat /dev/null"}, {"label", "nothing"}},
    }));
  });
  diag::SupplementaryPreflightArgs args;
  args.question = "설정 파일 확인";
  args.missingInfo = "the application config";
  args.sessions = {web};
  args.previouslyExecuted = {"uname -a"};
  args.failedProbeHintsJson = R"([{"target":"web","command":"cat /opt/x","failureType":"EMPTY_OUTPUT"}])";
  args.storeKey = "run-1";
  auto r = round(args);
  ASSERT_TRUE(r) << r.error();

  EXPECT_EQ(r->storeKey, "run-1");
  // The bracket holds the session's full name, so "[M] web" shows up as "[[M] web]". The order is
  // that of the model's reply.
  EXPECT_EQ(r->executedCommands, (std::vector<std::string>{"[[M] web] " + cat_conf, "[[M] web] hostname",
                                                           "[[M] web] hostname",
                                                           "[[M] web] cat /dev/null"}));
  EXPECT_EQ(r->probeCount, 4u);
  // "cat /dev/null" succeeds but prints nothing, so it counts as successful, is missing from the
  // three non-empty outputs, and still yields an EMPTY_OUTPUT hint for a next round.
  EXPECT_EQ(r->successfulProbes, 4u);
  EXPECT_EQ(r->nonEmptyOutputProbes, 3u);
  ASSERT_EQ(r->failedProbeHints.size(), 1u);
  EXPECT_EQ(r->failedProbeHints[0].command, "cat /dev/null");
  EXPECT_EQ(r->failedProbeHints[0].failureType, "EMPTY_OUTPUT");
  EXPECT_EQ(r->planElapsedMs <= r->elapsedMs, true);

  const std::string& sheet = r->factsheetMarkdown;
  EXPECT_EQ(sheet.rfind("[Supplementary FactSheet — collected ", 0), 0u) << sheet;
  EXPECT_TRUE(sheet.ends_with("[End Supplementary FactSheet]\n"));
  // Shows that the file's content did reach the sheet. Without this, the two checks for missing
  // secrets would also pass on an empty sheet.
  EXPECT_NE(sheet.find("db_host=db.internal"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find("hunter2"), std::string::npos);
  EXPECT_EQ(sheet.find("Sudo-Pa55"), std::string::npos);
  // The reply is read by the Think plan reader, whose refusals these are.
  EXPECT_TRUE(logs->has("[think] command blocked: cat /etc/shadow — reads a secret"));

  // 120 entries before: round 3. The sudo password the broker holds never reaches the store.
  with_store("run-1", [&](const diag::EvidenceStore* store) {
    ASSERT_NE(store, nullptr);
    // Entries are found by full session name and "think:" plus the model's label. The differing
    // labels are what keep the two hostname results apart.
    const diag::EvidenceEntry* e = store->find("[M] web", "think:conf");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->round, 3u);
    EXPECT_EQ(e->section, "conf");
    EXPECT_EQ(e->stdout_text.find("Sudo-Pa55"), std::string::npos) << e->stdout_text;
    // Only the password is replaced and the words around it stay, so the evidence remains
    // readable.
    EXPECT_NE(e->stdout_text.find("login [REDACTED] here"), std::string::npos) << e->stdout_text;
    EXPECT_NE(store->find("[M] web", "think:name-a"), nullptr);
    EXPECT_NE(store->find("[M] web", "think:name-b"), nullptr);
    EXPECT_EQ(store->find("[M] web", "think:hashes"), nullptr);
    EXPECT_EQ(store->find("[M] web", "think:kernel"), nullptr);
  });

  const auto requests = model.requests();
  // The round asks the model once, and a refused or repeated command does not trigger another
  // request.
  ASSERT_EQ(requests.size(), 1u);
  const json body = requests[0].json();
  EXPECT_EQ(body["model"], "Qwen3.5-27B-FP8-pre");
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.2);
  const std::string prompt = prompt_of(requests[0]);
  // The prompt shows the name without its display prefix, and the model answers with that short
  // name, which is then mapped back to "[M] web".
  EXPECT_NE(prompt.find("Connected servers: web(user:" + (*users)[0].name + ")"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("- uname -a\n\nPREVIOUS ROUND FAILURE ANALYSIS:"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("- [web] cat /opt/x → EMPTY_OUTPUT"), std::string::npos);

  std::vector<std::string> phases;
  for (const auto& e : recorder.named("v3a-preflight-progress")) {
    const std::string p = e.payload["phase"];
    // Runs of the same phase collapse into one entry, so the number of progress events does not
    // matter. A return to an earlier phase would still add an entry and fail the comparison.
    if (phases.empty() || phases.back() != p) phases.push_back(p);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"plan", "exec", "assemble"}));
}

// A key of blanks is treated as absent and one is built from the session names. It comes out as
// "db+web" although web is listed first, and it names both sessions although only db gets a
// command.
TEST_F(SupplementaryRun, BlankStoreKeyFilesUnderTheTargetsLabelAsRoundOne) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto web = open("s-a", "web", server.port(), (*users)[0]);
  const auto db = open("s-b", "db", server.port(), (*users)[0]);
  model.set_handler([](const ModelRequest&) {
    return says(commands_json({{{"target", "db"}, {"command", "id -un"}, {"label", "who"}}}));
  });
  diag::SupplementaryPreflightArgs args;
  args.question = "q";
  args.missingInfo = "m";
  args.sessions = {web, db};
  args.failedProbeHintsJson = "{broken";
  args.storeKey = "   ";
  auto r = round(args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->storeKey, "db+web");
  EXPECT_TRUE(logs->has("[supplementary] evidence store 'db+web' not found — creating new"));
  with_store("db+web", [&](const diag::EvidenceStore* store) {
    ASSERT_NE(store, nullptr);
    const diag::EvidenceEntry* e = store->find("db", "think:who");
    ASSERT_NE(e, nullptr);
    // The store was created by this round, so numbering starts at 1.
    EXPECT_EQ(e->round, 1u);
    // The output has to start with the user name. What follows it, such as a newline, is left
    // open.
    EXPECT_EQ(e->stdout_text.find((*users)[0].name), 0u);
  });
  // Broken hints leave the failure block out; the run goes on.
  EXPECT_EQ(prompt_of(model.requests()[0]).find("PREVIOUS ROUND"), std::string::npos);
}

// None of these rounds gets as far as a connection, so no server is started and the session is
// written by hand.
TEST_F(SupplementaryRun, FailuresBeforeAnythingRuns) {
  diag::SupplementaryPreflightArgs args;
  args.question = "q";
  args.missingInfo = "m";
  args.sessions = {{"s-x", "web", "127.0.0.1", "ops", std::nullopt}};
  args.previouslyExecuted = {"sudo uptime"};
  args.storeKey = "untouched";

  // An HTTP error from the model ends the round, and the message puts the failed step before the
  // model client's own text.
  model.set_handler([](const ModelRequest&) { return ModelServer::text_answer(500, "boom"); });
  auto failed = round(args);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("27B supplementary probe generation failed: LLM API error 500", 0), 0u)
      << failed.error();

  // "uptime 2>&1" and the earlier "sudo uptime" share the key "uptime", so the first command is
  // dropped as a repeat. "env" does not survive either, and a plan with nothing left is an error,
  // not an empty success.
  model.set_handler([](const ModelRequest&) {
    return says(commands_json({{{"target", "web"}, {"command", "uptime 2>&1"}}, {{"target", "web"}, {"command", "env"}}}));
  });
  EXPECT_EQ(round(args).error(), diag::kEmptySupplementaryPlan);

  // Valid JSON without a "commands" array fails too, and the message lists the keys that were
  // found.
  model.set_handler([](const ModelRequest&) { return says(R"({"plan":"none"})"); });
  EXPECT_EQ(round(args).error().rfind("No 'commands' array in 27B Think response. Keys: [\"plan\"]", 0), 0u);

  // After three failed rounds the named store still does not exist, so a store may be created only
  // once a round has a usable plan.
  with_store("untouched", [](const diag::EvidenceStore* store) { EXPECT_EQ(store, nullptr); });
}

// The registered command, as the front end calls it.
TEST_F(SupplementaryRun, TheCommandAnswersThePreflightResult) {
  REQUIRE_SSHD();
  SshdPeer server;
  auto harness_of_commands = diag_commands();
  testing::CommandHarness& commands = *harness_of_commands;
  // The command is not passed the deps() that round() uses, so the loopback model is supplied
  // through this object, which stays alive until the test ends.
  testing::ModelEnvironment environment(model);
  open("s-cmd", "web", server.port(), (*users)[0]);
  model.set_handler([](const ModelRequest&) {
    return says(commands_json({{{"target", "web"}, {"command", "uname -s"}, {"label", "os"}}}));
  });
  // A session crosses this interface as a plain array of id, name, host and user, in that order.
  // The id must be the one opened above.
  const json sessions = json::array({json::array({"s-cmd", "web", "127.0.0.1", (*users)[0].name})});
  // storeKey is left out and the hints are an empty string. Both are accepted: the key then comes
  // from the session name and no hints are read.
  const json args = {{"question", "q"},          {"missingInfo", "kernel"}, {"sessions", sessions},
                     {"previouslyExecuted", json::array()}, {"failedProbeHintsJson", ""}};
  auto answer = commands.call("run_supplementary_preflight", args);
  ASSERT_TRUE(answer.ok) << answer.text;
  const json a = answer.json();
  // The raw text is compared because nlohmann's json sorts object keys when parsing, which would
  // hide the order the fields were sent in.
  EXPECT_EQ(answer.text.rfind(R"({"factsheetMarkdown":"[Supplementary FactSheet)", 0), 0u) << answer.text;
  EXPECT_EQ(a["storeKey"], "web");
  EXPECT_EQ(a["executedCommands"], json::array({"[web] uname -s"}));
  EXPECT_EQ(a["nonEmptyOutputProbes"], 1);
  // The newline that uname prints is not counted.
  EXPECT_EQ(a["novelEvidenceBytes"], 5);  // "Linux"
  // With no failures the field is an empty array, not null or absent.
  EXPECT_EQ(a["failedProbeHints"], json::array());

  // An empty list and a missing one differ: previouslyExecuted has to be sent even when nothing
  // has run yet.
  json missing = args;
  missing.erase("previouslyExecuted");
  EXPECT_EQ(commands.call("run_supplementary_preflight", missing).message(),
            "invalid args `previouslyExecuted` for command `run_supplementary_preflight`: command "
            "run_supplementary_preflight missing required key previouslyExecuted");
}

}  // namespace
}  // namespace halvane
