// The probe plan: finding the JSON in a model reply, server names with display
// prefixes, the planning prompt, the reply turned into planned probes (with the gates an
// ad-hoc command must pass) and the normalised plan.

#include "diag/probe_catalog.h"
#include "diag/probe_plan.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace halvane {
namespace {

using diag::extract_json_block;
using diag::parse_probe_plan;
using diag::PlannedProbe;
using diag::SessionTarget;
using diag::strip_target_prefix;

// An omitted id becomes "s-" plus the name as given, so session("web1") has the id "s-web1" and
// differently named sessions get different ids.
SessionTarget session(const std::string& name, const std::string& id = "") {
  return SessionTarget{id.empty() ? "s-" + name : id, name, "10.0.0.1", "root", std::nullopt};
}

// The probes value goes into the reply unchecked, so a test can pass malformed elements. In
// nlohmann's brace syntax, a list of pairs that each start with a string becomes an object and
// other lists become arrays, hence the extra braces around a single probe.
std::string reply_with(const nlohmann::json& probes) {
  return nlohmann::json{{"intent", "x"}, {"probes", probes}}.dump();
}

class ProbePlan : public ::testing::Test {
 protected:
  // The function-local static installs one sink, on the first SetUp in the process, and later
  // tests share it. Nothing here clears it between tests, so an assertion has to look for text
  // specific to its own test.
  void SetUp() override {
    static std::shared_ptr<testing::LogLines> sink = [] {
      auto s = std::make_shared<testing::LogLines>();
      log::install_sink(s);
      return s;
    }();
    logs = sink;
  }
  std::shared_ptr<testing::LogLines> logs;
};

// The earliest opening character decides the kind of block, so "a [1] then {...}" gives the array.
// Brackets inside strings do not count, even after an escaped quote. In the second row the "]"
// cannot close the "{", so there is no result. The last row returns text that is not valid JSON,
// which the caller's parse has to reject.
TEST(ProbePlanJsonBlock, FindsTheFirstBalancedBlock) {
  struct Case {
    const char* text;
    std::optional<const char*> block;
  } cases[] = {
      {R"(see [1, {"a": "}"}, 3] and more)", R"([1, {"a": "}"}, 3])"},
      {R"(x {"a": [1, 2] never closed)", std::nullopt},
      {R"(x {"a": [1, 2] } y {"b": 1)", R"({"a": [1, 2] })"},
      {R"({"a": "q\"}" , "b": {"c": 1}} tail)", R"({"a": "q\"}" , "b": {"c": 1}})"},
      {"} then {", std::nullopt},
      {"[]", "[]"},
      {R"(a [1] then {"b": 2})", "[1]"},
      {"no json here", std::nullopt},
      // Unclosed: runs to the last closing character after the opening one.
      {R"(x {"a": {"b": 1} tail)", R"({"a": {"b": 1})"},
  };
  for (const auto& c : cases) {
    auto got = extract_json_block(c.text);
    if (c.block) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.block) << c.text;
    } else {
      // gtest evaluates the streamed message only when the expectation fails, so *got is read only
      // if there is a value.
      EXPECT_FALSE(got) << c.text << " gave " << *got;
    }
  }
}

// A prefix counts only in its exact case and with the blank after it: "[M]db01" and "[m] db01"
// stay whole. Blanks before the prefix go, but just one goes after it, so "[M]  web1" keeps a
// leading space. A lone "[M] " leaves an empty name.
TEST(ProbePlanTargets, StripsOneDisplayPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"  [RDP] db01", "db01"}, {"[M]db01", "[M]db01"}, {"[m] db01", "[m] db01"},
      {"[M] [RDP] x", "[RDP] x"}, {"[M] ", ""}, {"web1\t", "web1"}, {"[M]  web1", " web1"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(strip_target_prefix(in), out) << in;
}

TEST(ProbePlanPrompt, NamesTheServersQuestionAndKeys) {
  const std::string prompt = diag::build_probe_plan_prompt("디스크 괜찮아?", {"web1(user:root)", "db1"});
  // rfind with position 0 can match only at the very start, so comparing it with 0 is a
  // starts-with test. The same idiom checks error texts further down.
  EXPECT_EQ(prompt.rfind("You are a JSON-only function. Return ONLY raw JSON. No thinking, no explanation, no "
                         "markdown.\n\nConnected servers: web1(user:root), db1\nUser question: 디스크 괜찮아?\n\n"
                         "Available probe keys:\n# Identity\n",
                         0),
            0u);
  // Pins the last catalog row together with the blank line and the instruction after it, so a row
  // added below this one fails here.
  EXPECT_NE(prompt.find("\n- time.config_summary : Chrony or NTP configuration summary including servers pools and "
                        "stepping options\n\nSelect the most relevant probe keys"),
            std::string::npos);
  EXPECT_NE(prompt.find("\nUse \"adhoc:<command>\" only if no existing probe key fits (keep commands short, "
                        "read-only).\n"),
            std::string::npos);
  // The reply shape shown to the model uses the names parse_probe_plan reads: "probes", "target"
  // and "probe_key".
  EXPECT_NE(prompt.find("\n{\"intent\":\"string\",\"probes\":[{\"target\":\"server name\",\"probe_key\":\"key from "
                        "list above\"}]}\n"),
            std::string::npos);
  const std::string last = "- When comparing or migrating between servers, select the SAME probe set for all involved "
                           "servers so comparison axes are symmetric";
  // Comparing the tail shows that the prompt ends on this rule, without a final newline.
  EXPECT_EQ(prompt.substr(prompt.size() - last.size()), last);
}

// A reply fails as a whole when it has no block, when the block does not parse, or when it has no
// "probes" array, be that an object in its place or a bare array such as [1, 2]. An empty "probes"
// array is a valid plan with nothing in it, and prose around the JSON does no harm.
TEST_F(ProbePlan, WholeReplyFailures) {
  const std::vector<SessionTarget> sessions{session("web1")};
  EXPECT_EQ(parse_probe_plan("nothing", sessions).error(), "No JSON found in 27B response");
  EXPECT_EQ(parse_probe_plan(R"({"probes": {"a": 1}})", sessions).error(), "No 'probes' array in 27B response");
  EXPECT_EQ(parse_probe_plan(R"([1, 2])", sessions).error(), "No 'probes' array in 27B response");
  // The brackets balance, so the block is found and the failure comes from the JSON parser. Only
  // the prefix of the message is pinned.
  auto bad = parse_probe_plan(R"({"probes": [,]})", sessions);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("JSON parse error: ", 0), 0u) << bad.error();
  auto empty = parse_probe_plan(R"(Here is the plan: {"probes": []} hope this helps)", sessions);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST_F(ProbePlan, CatalogKeysBecomeProbesOfTheMappedSession) {
  // One name has a display prefix and the other does not, while the reply below does the reverse.
  // Both must still match, so prefixes are ignored on either side.
  const std::vector<SessionTarget> sessions{session("web1"), session("[M] db1")};
  // Ten elements go in and two probes come out. A bad element is dropped by itself and does not
  // fail the reply. The repeat is recognised after mapping, since "[M] web1" and "web1" are the
  // same session.
  auto plan = parse_probe_plan(reply_with({{{"target", "[M] web1"}, {"probe_key", "disk.usage"}},
                                           {{"target", "db1"}, {"probe_key", "backup.logs_recent"}},
                                           {{"target", "web1"}, {"probe_key", "disk.usage"}},  // a repeat
                                           {{"target", "nobody"}, {"probe_key", "mem.free"}},
                                           {{"target", "web1"}, {"probe_key", "no.such"}},
                                           {{"target", "web1"}, {"probe_key", "adhoc uptime"}},
                                           {{"target", "web1"}, {"probe_key", "ADHOC:uptime"}},
                                           {{"target", "web1"}},
                                           {{"target", 5}, {"probe_key", "mem.free"}},
                                           "not an object"}),
                               sessions);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 2u);
  const auto* usage = diag::find_probe_spec("disk.usage");
  EXPECT_EQ((*plan)[0], (PlannedProbe{"web1", "disk.usage", std::string(usage->command), "DiskOverview", 5000, 120}));
  const auto* logs_row = diag::find_probe_spec("backup.logs_recent");
  // The planned probe carries the session's own name, "[M] db1", not the "db1" the model wrote.
  EXPECT_EQ((*plan)[1],
            (PlannedProbe{"[M] db1", "backup.logs_recent", std::string(logs_row->command), "BackupAudit", 10000, 0}));
  EXPECT_TRUE(logs->has("[v3a-preflight] 27B referenced unknown target: nobody"));
  EXPECT_TRUE(logs->has("[v3a-preflight] unknown probe_key: no.such"));
  // The ad-hoc marker is exactly "adhoc:" in lower case. Without the colon or in capitals, the
  // text is looked up as a catalog key and logged as unknown.
  EXPECT_TRUE(logs->has("[v3a-preflight] unknown probe_key: adhoc uptime"));
  EXPECT_TRUE(logs->has("[v3a-preflight] unknown probe_key: ADHOC:uptime"));
}

// Ad-hoc commands pass the style policy, the risk check, the read-only analyser and the
// secrets test, in that order; the log names the refusing gate's reason.
TEST_F(ProbePlan, AdHocCommandsPassEveryUnattendedGate) {
  const std::vector<SessionTarget> sessions{session("web1")};
  struct Case {
    const char* command;
    bool accepted;
    const char* reason;  // the end of the refusal line
  } cases[] = {
      {"uptime", true, nullptr},
      {"cat /proc/loadavg", true, nullptr},
      {"cat /etc/shadow", false, "reads a secret"},
      {"head -n 3 /root/.ssh/id_ed25519", false, "reads a secret"},
      {"logger probe-ran", false, "not read-only"},  // style and risk let it through
      {"sqlite3 /var/lib/app.db .dump", false, "not read-only"},
      {"sort -o /tmp/out /etc/hosts", false, nullptr},
      {"reboot", false, nullptr},
      {"bash -c 'uptime'", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    // Each command gets a reply of its own, so its result cannot depend on the others. A refusal
    // leaves the plan empty but is not an error.
    auto plan = parse_probe_plan(reply_with({{{"target", "web1"}, {"probe_key", std::string("adhoc:") + c.command}}}),
                                 sessions);
    ASSERT_TRUE(plan) << plan.error();
    if (c.accepted) {
      ASSERT_EQ(plan->size(), 1u) << c.command;
      // The probe key keeps the "adhoc:" marker while the command loses it.
      EXPECT_EQ((*plan)[0], (PlannedProbe{"web1", std::string("adhoc:") + c.command, c.command, "AdHoc", 8000, 0}));
      continue;
    }
    EXPECT_TRUE(plan->empty()) << c.command;
    // For the empty command the prefix has two blanks before the dash, because nothing stands
    // between them.
    const std::string prefix = std::string("[v3a-preflight] adhoc command blocked by safety: ") + c.command + " — ";
    auto lines = logs->matching(prefix);
    ASSERT_FALSE(lines.empty()) << c.command;
    // A null reason on a refused row means that the refusal is checked but not which gate gave it.
    // The last matching line is used because the sink is shared.
    if (c.reason) {
      EXPECT_NE(lines.back().find(std::string(" — ") + c.reason), std::string::npos) << lines.back();
    }
  }
}

TEST_F(ProbePlan, NormalisingSpreadsCatalogProbesAndAddsTheBaseSet) {
  const std::vector<SessionTarget> sessions{session("web1"), session("db1")};
  auto plan = parse_probe_plan(reply_with({{{"target", "web1"}, {"probe_key", "disk.usage"}},
                                           {{"target", "web1"}, {"probe_key", "adhoc:uptime"}},
                                           {{"target", "web1"}, {"probe_key", "web.listeners"}}}),
                               sessions);
  ASSERT_TRUE(plan) << plan.error();
  // normalize_probe_plan changes the plan in place, so the comparison needs a copy taken
  // beforehand.
  const std::vector<PlannedProbe> before = *plan;
  diag::normalize_probe_plan(*plan, sessions);
  // Guards the next line: std::equal reads before.size() elements of the plan and would run past
  // the end of a shorter one.
  ASSERT_GE(plan->size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), plan->begin()));  // only appended
  // A multiset keeps repeats, so a probe added twice for a host would count 2 and fail the check
  // for exactly 1.
  std::multiset<std::string> pairs;
  for (const auto& p : *plan) pairs.insert(p.target + ":" + p.probe_key);
  for (const char* host : {"web1", "db1"}) {
    for (const char* key : {"id.whoami", "os.release", "disk.usage", "mem.free", "listeners.all", "load.uptime",
                            "web.listeners"})
      EXPECT_EQ(pairs.count(std::string(host) + ":" + key), 1u) << host << ":" << key;
  }
  EXPECT_EQ(pairs.count("db1:adhoc:uptime"), 0u);  // ad-hoc probes are not spread
  EXPECT_EQ(pairs.count("web1:process.top"), 0u);
  // Seven keys on two hosts plus the ad-hoc probe of web1 make 15, so 12 were added to the 3
  // planned. The total also rules out extra probes not named above.
  EXPECT_EQ(plan->size(), 2u * 7u + 1u);

  // Without sessions there is no host to give the base set to, so an empty plan stays empty.
  std::vector<PlannedProbe> none;
  diag::normalize_probe_plan(none, {});
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace halvane
