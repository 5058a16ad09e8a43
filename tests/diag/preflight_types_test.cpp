// The shapes every preflight command shares and the argument reading of the ten
// diagnostics commands: targets in object and array form, the result's JSON, the short
// label of a target list, and the framework's invalid-arguments texts.

#include "diag/command_args.h"
#include "diag/preflight_types.h"
#include "support/event_recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvane {
namespace {

using diag::SessionTarget;
using nlohmann::json;

// The parameters run name, id, user, host, session, while the braces fill SessionTarget in its own
// order of session, name, host, user, id. User and host are both strings, so swapping them would
// still compile and silently change the labels expected below.
SessionTarget named(std::string name, std::optional<std::string> id = std::nullopt, std::string user = "",
                    std::string host = "", std::string session = "s-1") {
  return SessionTarget{std::move(session), std::move(name), std::move(host), std::move(user), std::move(id)};
}

// A target's label is the first non-blank of its name, its id, then user@host or the bare host,
// and at last its session id. The labels are then sorted, deduplicated and joined with "+", so the
// same set of servers gives the same text whatever the order of the list.
TEST(PreflightLabels, OneLabelPerTargetSortedAndDeduplicated) {
  EXPECT_EQ(diag::join_probe_labels({named("web"), named("db"), named("web")}), "db+web");
  // Labels are compared by bytes: case keeps the two apart, and the upper-case W sorts before the
  // lower-case w.
  EXPECT_EQ(diag::join_probe_labels({named("web"), named("Web")}), "Web+web");
  EXPECT_EQ(diag::join_probe_labels({named("  ", "i-1")}), "i-1");
  // Neither a name nor an id is usable here, so user and host make the label. The spaces around
  // the host are trimmed away.
  EXPECT_EQ(diag::join_probe_labels({named(" ", std::nullopt, "root", " 10.0.0.5 ")}), "root@10.0.0.5");
  // A user made of white space counts as missing, so the host stands alone without a leading "@".
  EXPECT_EQ(diag::join_probe_labels({named("", std::nullopt, " ", "10.0.0.5")}), "10.0.0.5");
  // The id is present but blank, which is skipped just like an absent one. The session id is the
  // last resort and comes back untrimmed, spaces included.
  EXPECT_EQ(diag::join_probe_labels({named("", " ", "", "", " s 1 ")}), " s 1 ");
  EXPECT_EQ(diag::join_probe_labels({}), "");
}

TEST(PreflightResultJson, WritesTheTwelveKeysInOrder) {
  diag::PreflightResult empty;
  // The raw text is compared rather than parsed JSON, because parsing into nlohmann's default
  // object sorts the keys and would hide a change in their order. It also shows that empty lists
  // are written as [] and not left out.
  EXPECT_EQ(diag::preflight_result_json(empty),
            R"({"factsheetMarkdown":"","probeCount":0,"successfulProbes":0,"elapsedMs":0,"planElapsedMs":0,)"
            R"("execElapsedMs":0,"executedCommands":[],"nonEmptyOutputProbes":0,"novelEvidenceBytes":0,)"
            R"("failedProbeHints":[],"storeKey":"","refusedProposals":[]})");
  diag::PreflightResult r;
  r.factsheetMarkdown = "# x";
  r.probeCount = 2;
  r.executedCommands = {"uptime"};
  r.failedProbeHints = {{"web", "df -h", "TIMEOUT"}};
  r.storeKey = "web";
  // The command holds a real line break. After parsing, the expected text below has a backslash
  // followed by the letter n, so the escaping is part of the stored command and not just of its
  // JSON form.
  r.refusedProposals = {diag::refused_proposal("web", "mysql --password=hunter2 -e 'drop'\nforged", "not read-only")};
  const json j = json::parse(diag::preflight_result_json(r));
  // The command as logged: masked, its line break escaped.
  EXPECT_EQ(j["refusedProposals"],
            json::parse(R"([{"target":"web","command":"mysql --password=[REDACTED] -e 'drop'\\nforged","reason":"not read-only"}])"));
  // This comparison ignores key order, as the alphabetical keys of the expected text show. The
  // search in the raw text that follows is what pins target, command, failureType.
  EXPECT_EQ(j["failedProbeHints"], json::parse(R"([{"command":"df -h","failureType":"TIMEOUT","target":"web"}])"));
  EXPECT_EQ(diag::preflight_result_json(r).find(R"([{"target":"web","command":"df -h","failureType":"TIMEOUT"}])") !=
                std::string::npos,
            true);
}

TEST(PreflightProgress, EmitsTheFourKeys) {
  core::EventHub hub;
  testing::EventRecorder recorder;
  // The recorder has to be attached before the first emit, since the test reads back what it
  // heard.
  recorder.attach(hub);
  EXPECT_TRUE(diag::emit_preflight_progress(&hub, "exec", "서버 조회 중... (1/3)", 1, 3));
  // Without a hub the call returns false and emits nothing, so the count of one below still
  // belongs to the first call alone.
  EXPECT_FALSE(diag::emit_preflight_progress(nullptr, "exec", "", 0, 0));
  auto events = recorder.named("v3a-preflight-progress");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (json{{"phase", "exec"}, {"detail", "서버 조회 중... (1/3)"}, {"current", 1}, {"total", 3}}));
}

// The framework's message around a reader's cause, for a call of `command`.
std::string read_error(const std::string& command, const json& payload,
                       void (*read)(const ipc::Args&)) {
  const ipc::Payload p = ipc::Payload::object(payload);
  const ipc::Args args(command, p);
  try {
    // Only ArgError is turned into text. Any other exception leaves the helper and fails the
    // calling test.
    read(args);
  } catch (const ipc::ArgError& e) {
    return e.what();
  }
  // An empty string means the reader accepted the payload, so a test that expects some error can
  // compare against "".
  return "";
}

// The readers return different structs, which a single function pointer type cannot hold. These
// wrappers drop the result and give read_error one void signature to call.
void read_v3c(const ipc::Args& a) { diag::read_preflight_args(a); }
void read_query(const ipc::Args& a) { diag::read_evidence_query_args(a); }
void read_coverage(const ipc::Args& a) { diag::read_evidence_coverage_args(a); }
void read_ingest(const ipc::Args& a) { diag::read_evidence_ingest_args(a); }
void read_supplementary(const ipc::Args& a) { diag::read_supplementary_preflight_args(a); }

// An object is read by key: an unknown key such as "extra" is ignored and a null instanceId
// becomes no id. An array is read by position as session, name, host, user and id, where the fifth
// element may be left out.
TEST(DiagnosticsArguments, SessionsInObjectAndArrayForm) {
  const json sessions = json::array({
      {{"sessionId", "s1"}, {"instanceName", "web"}, {"connectedHost", "10.0.0.1"}, {"user", "root"},
       {"instanceId", nullptr}, {"extra", 1}},
      json::array({"s2", "db", "10.0.0.2", "ec2-user"}),
      json::array({"s3", "cache", "10.0.0.3", "", "i-3"}),
  });
  const ipc::Payload p = ipc::Payload::object({{"question", "q"}, {"sessions", sessions}});
  const diag::PreflightArgs a = diag::read_preflight_args(ipc::Args("run_v3c_analysis", p));
  EXPECT_EQ(a.question, "q");
  ASSERT_EQ(a.sessions.size(), 3u);
  EXPECT_EQ(a.sessions[0], (SessionTarget{"s1", "web", "10.0.0.1", "root", std::nullopt}));
  EXPECT_EQ(a.sessions[1], (SessionTarget{"s2", "db", "10.0.0.2", "ec2-user", std::nullopt}));
  EXPECT_EQ(a.sessions[2], (SessionTarget{"s3", "cache", "10.0.0.3", "", "i-3"}));

  // The key must be present, but an empty list is a valid value for it.
  const ipc::Payload none = ipc::Payload::object({{"question", "q"}, {"sessions", json::array()}});
  EXPECT_TRUE(diag::read_preflight_args(ipc::Args("run_v3c_analysis", none)).sessions.empty());
}

// Each bad value sits under `sessions` while `question` stays valid, so the prefix is the same for
// all cases and only the cause differs. For arrays the limits are four and five elements: three
// are too few, although the message speaks of five, and six are too many.
TEST(DiagnosticsArguments, FailuresNameTheKeyTheCommandAndTheCause) {
  const std::string prefix = "invalid args `sessions` for command `run_v3c_analysis`: ";
  struct Case {
    json sessions;
    std::string cause;
  } cases[] = {
      {json::array({{{"sessionId", "s"}, {"instanceName", "n"}, {"connectedHost", "h"}}}), "missing field `user`"},
      {json::array({json::array({"a", "b", "c"})}), "invalid length 3, expected struct SessionTarget with 5 elements"},
      {json::array({json::array({"a", "b", "c", "d", "e", "f"})}), "invalid length 6, expected fewer elements in array"},
      {json::array({"s1"}), "invalid type: string \"s1\", expected struct SessionTarget"},
      {json::array({json::array({"a", "b", "c", 4})}), "invalid type: integer `4`, expected a string"},
      {json("s1"), "invalid type: string \"s1\", expected a sequence"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_error("run_v3c_analysis", {{"question", "q"}, {"sessions", c.sessions}}, read_v3c), prefix + c.cause);
  // Here `sessions` is valid and `question` is absent. The cause for a missing key repeats the
  // command name, unlike the causes for a malformed value above.
  EXPECT_EQ(read_error("run_v3c_analysis", {{"sessions", json::array()}}, read_v3c),
            "invalid args `question` for command `run_v3c_analysis`: command run_v3c_analysis missing required key "
            "question");
}

TEST(DiagnosticsArguments, OptionalNumbersAndTexts) {
  auto query = [](json payload) {
    const ipc::Payload p = ipc::Payload::object(std::move(payload));
    return diag::read_evidence_query_args(ipc::Args("query_evidence_store", p));
  };
  // A null budget and an absent one both fall back to 60000, while a given number such as 1200 is
  // taken as it is.
  EXPECT_EQ(query({{"storeKey", "k"}, {"question", "q"}, {"budgetChars", nullptr}}).budgetChars, 60000u);
  EXPECT_EQ(query({{"storeKey", "k"}, {"question", "q"}}).budgetChars, 60000u);
  EXPECT_EQ(query({{"storeKey", "k"}, {"question", "q"}, {"budgetChars", 1200}}).budgetChars, 1200u);
  EXPECT_EQ(read_error("query_evidence_store", {{"storeKey", "k"}, {"question", "q"}, {"budgetChars", -1}}, read_query),
            "invalid args `budgetChars` for command `query_evidence_store`: invalid value: integer `-1`, expected u64");
  // A fraction must be refused, but the wording is left open: the check is just that an error came
  // back.
  EXPECT_NE(read_error("query_evidence_store", {{"storeKey", "k"}, {"question", "q"}, {"budgetChars", 1.5}}, read_query),
            "");
  {
    // A bytes payload has no keys to look up, so reading stops at the first key the reader asks
    // for, which is storeKey.
    const ipc::Payload bytes = ipc::Payload::bytes("raw");
    try {
      diag::read_evidence_query_args(ipc::Args("query_evidence_store", bytes));
      ADD_FAILURE() << "a bytes payload was read";
    } catch (const ipc::ArgError& e) {
      EXPECT_EQ(std::string(e.what()),
                "invalid args `storeKey` for command `query_evidence_store`: command query_evidence_store expected a "
                "value for key storeKey but the IPC call used a bytes payload");
    }
  }
  EXPECT_EQ(read_error("check_evidence_coverage", {{"storeKey", "k"}, {"question", "q"}}, read_coverage),
            "invalid args `hosts` for command `check_evidence_coverage`: command check_evidence_coverage missing "
            "required key hosts");
  // The round is 2 to the power of 32, one more than the largest u32, 4294967295. It must be
  // reported as out of range and not wrap round to 0.
  const json ingest = {{"storeKey", "k"}, {"host", "h"}, {"section", "S"}, {"cmdId", "c"},
                       {"command", "uptime"}, {"stdout", "up"}, {"round", 4294967296ull}};
  EXPECT_EQ(read_error("ingest_supplementary_evidence", ingest, read_ingest),
            "invalid args `round` for command `ingest_supplementary_evidence`: invalid value: integer `4294967296`, "
            "expected u32");
  // failedProbeHintsJson is a string holding JSON text, whereas previouslyExecuted is a real
  // array. storeKey is left out to show that this command treats it as optional.
  const ipc::Payload supp = ipc::Payload::object({{"question", "q"},
                                                  {"missingInfo", "m"},
                                                  {"sessions", json::array()},
                                                  {"previouslyExecuted", json::array({"uptime"})},
                                                  {"failedProbeHintsJson", "[]"}});
  const auto s = diag::read_supplementary_preflight_args(ipc::Args("run_supplementary_preflight", supp));
  EXPECT_FALSE(s.storeKey);
  EXPECT_EQ(s.previouslyExecuted, std::vector<std::string>{"uptime"});
  // Several keys are missing at once. The error names missingInfo, so it is checked before
  // `sessions` and the others.
  EXPECT_EQ(read_error("run_supplementary_preflight", {{"question", "q"}}, read_supplementary),
            "invalid args `missingInfo` for command `run_supplementary_preflight`: command run_supplementary_preflight "
            "missing required key missingInfo");
}

}  // namespace
}  // namespace halvane
