// Reading evidence stores: coverage gaps on a clock the test sets, and the three
// commands through the dispatcher with their argument rules and answers.

#include "app/command_call.h"
#include "bridge/preflight.h"
#include "bridge/state.h"
#include "diag/commands.h"
#include "diag/evidence_queries.h"
#include "support/run_on.h"

#include "evidence_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvane {
namespace {

using diag::CoverageGap;
using diag::EvidenceEntry;
using diag::EvidenceStore;
using nlohmann::json;

// Puts the time before the output because age is what these tests vary. The entry is Ok with
// non-empty output unless a test changes it afterwards.
EvidenceEntry collected(std::string host, std::string section, std::string cmd_id, std::uint64_t at_ms,
                        std::string stdout_text = "out") {
  return testing::evidence_entry(std::move(host), std::move(section), std::move(cmd_id), std::move(stdout_text), true,
                                 at_ms);
}

// Rows come host by host in the order asked, then topic by topic, with Missing ahead of Stale. On
// this clock findmnt was collected 79 s in the future (200 s against 121 s), and it must count as
// fresh; an unsigned subtraction that wrapped would make it look very old.
TEST(EvidenceCoverage, MissingAndStaleByTopicOnAGivenClock) {
  EvidenceStore s;
  const std::uint64_t t0 = 10'000'000;
  s.put(collected("web", "SYSTEM", "df", t0));             // class 2
  s.put(collected("web", "SYSTEM", "lsblk", t0));          // class 1
  s.put(collected("web", "SYSTEM", "findmnt", t0 + 200'000));
  s.put(collected("web", "LOGS", "dmesg_err", t0));        // class 2

  // 121 s later: df and dmesg_err (120 s) are stale, lsblk (300 s) is not.
  const auto gaps = diag::evidence_coverage_gaps(s, "디스크 용량", {"web", "db"}, t0 + 121'000);
  const std::vector<CoverageGap> want = {
      {"web", "Disk", {"fstab"}, "Missing"},
      {"web", "Disk", {"df"}, "Stale"},
      {"web", "Log", {"journal_err"}, "Missing"},
      {"web", "Log", {"dmesg_err"}, "Stale"},
      {"db", "Disk", {"df", "lsblk", "findmnt", "fstab"}, "Missing"},
      {"db", "Log", {"journal_err", "dmesg_err"}, "Missing"},
  };
  EXPECT_EQ(gaps, want);
  // 120 s is not yet stale; a clock before the epoch counts everything present as fresh.
  EXPECT_EQ(diag::evidence_coverage_gaps(s, "disk", {"web"}, t0 + 120'000).size(), 2u);
  // The two rows left are the Missing ones, for fstab under Disk and journal_err under Log.
  // Without a clock reading nothing can be stale, but absent entries are still reported.
  EXPECT_EQ(diag::evidence_coverage_gaps(s, "disk", {"web"}, std::nullopt).size(), 2u);
  // 301 s: lsblk too.
  const auto later = diag::evidence_coverage_gaps(s, "disk", {"web"}, t0 + 301'000);
  // Disk and Log each give a Missing and a Stale row, so index 1 is Disk's Stale row. The size is
  // asserted first because the next line indexes the vector. findmnt is only 101 s old by now and
  // stays out.
  ASSERT_EQ(later.size(), 4u);
  EXPECT_EQ(later[1].cmd_ids, (std::vector<std::string>{"df", "lsblk"}));

  // No keyword: the eight default topics, each missing its whole row.
  const auto all = diag::evidence_coverage_gaps(EvidenceStore{}, "hello", {"h"}, t0);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[0], (CoverageGap{"h", "Disk", {"df", "lsblk", "findmnt", "fstab"}, "Missing"}));
  EXPECT_EQ(all[7], (CoverageGap{"h", "User", {"passwd", "group"}, "Missing"}));
  EXPECT_TRUE(diag::evidence_coverage_gaps(s, "disk", {}, t0).empty());
  // The keys come in the order they were written, not sorted, and "section" carries the topic's
  // name, such as Disk, instead of the collector's section, such as SYSTEM.
  EXPECT_EQ(diag::coverage_gaps_json({want[0]}).dump(),
            R"([{"host":"web","section":"Disk","cmdIds":["fstab"],"reason":"Missing"}])");
}

// Runs the registered commands against a bridge state that the test also holds. Stores written by
// fill() are therefore the ones the commands look up through the PreflightBridge they are given.
class EvidenceCommands : public ::testing::Test {
 protected:
  EvidenceCommands() : commands(table()) {
    // Registered under the base type, since that is what the commands ask for; the bridge's own
    // class stays unknown to them.
    commands.states.add_base<diag::PreflightBridge>(std::make_shared<bridge::BridgePreflight>(bridge_state),
                                                    "PreflightBridge");
  }
  // Static because it runs in the constructor's initializer list, before `commands` exists.
  static ipc::CommandTable table() {
    ipc::CommandTable t;
    diag::register_diag_commands(t);
    return t;
  }
  // Writes the entries through the store's own functions, under the map's write lock and on the
  // runtime that also serves the commands.
  void fill(const std::string& key, std::vector<EvidenceEntry> entries) {
    // The coroutine takes everything as parameters and captures nothing. Parameters are kept in
    // its frame across a suspension, whereas captures would belong to the lambda object and could
    // be gone by then. The map is passed by reference and lives as long as bridge_state.
    auto body = [](diag::EvidenceStoreMap& map, std::string key,
                   std::vector<EvidenceEntry> entries) -> boost::asio::awaitable<bool> {
      auto w = co_await map.lock.write();
      auto& store = diag::open_evidence_store(map.value, key);
      for (auto& e : entries) diag::put_evidence_entry(store, std::move(e));
      co_return true;
    };
    testing::run_on(commands.runtime, body(*bridge_state->evidence_stores, key, std::move(entries)));
  }

  // Declared before `commands`, so it is built first and destroyed last, after the runtime that
  // may still use it.
  std::shared_ptr<bridge::OpenClawBridgeState> bridge_state = std::make_shared<bridge::OpenClawBridgeState>();
  testing::CommandHarness commands;
};

TEST_F(EvidenceCommands, QueryAnswersTheFactsheetAndStatistics) {
  const std::uint64_t now = diag::unix_millis_now().value_or(0);
  EvidenceEntry failed = collected("web", "SYSTEM", "df", now, "");
  // The helper builds an Ok entry, so the failure is set by hand. The statistics must still count
  // the entry although the factsheet is empty.
  failed.status = diag::EvidenceStatus::failed("exec error: x");
  fill("only-failed", {failed});
  auto empty = commands.call("query_evidence_store", {{"storeKey", "only-failed"}, {"question", ""}});
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.text, R"({"factsheetMarkdown":"","storeStats":{"entryCount":1,"totalBytes":11,"hosts":["web"],)"
                        R"("sections":["SYSTEM"]}})");

  fill("run", {collected("web", "SYSTEM", "uname", now, "Linux web"),
               collected("web", "NETWORK", "ss", now, std::string(5000, 's')),
               collected("db", "SYSTEM", "uname", now, "Linux db password=topsecret")});
  // The second number is the total budget that takes effect, and the two hosts share it. With 1200
  // each host gets 600, too little for web's 5000 bytes of ss output, yet db must still appear.
  const std::pair<json, std::size_t> budgets[] = {{nullptr, 60'000}, {1200, 1200}};
  for (const auto& [budget, share] : budgets) {
    const json args = {{"storeKey", "run"}, {"question", "port"}, {"budgetChars", budget}};  // null: the default
    auto a = commands.call("query_evidence_store", args);
    ASSERT_TRUE(a.ok) << a.text;
    const json j = a.json();
    const std::string sheet = j["factsheetMarkdown"];
    EXPECT_EQ(sheet.find("topsecret"), std::string::npos);
    EXPECT_NE(sheet.find("— db —"), std::string::npos);
    // Compares two truths: the full ss output is present with the default budget and absent with
    // the small one.
    EXPECT_EQ(sheet.find(std::string(5000, 's')) != std::string::npos, share == 60'000) << share;
    EXPECT_EQ(j["storeStats"]["entryCount"], 3);
  }

  auto per_host = commands.call("query_evidence_store_per_host",
                                {{"storeKey", "run"}, {"question", "port"}, {"budgetCharsPerHost", 1200}});
  ASSERT_TRUE(per_host.ok) << per_host.text;
  const json hosts = per_host.json();
  ASSERT_EQ(hosts.size(), 2u);
  // The per-host budget is not divided: web gets the whole 1200.
  EXPECT_NE(hosts["web"].get<std::string>().find("[...truncated...]"), std::string::npos);
  // A budget split between the two hosts would stop web near 600 bytes, so a size above 1000
  // proves that each host has the full amount to itself.
  EXPECT_GT(hosts["web"].get<std::string>().size(), 1000u);
  EXPECT_EQ(hosts["db"].get<std::string>().find("topsecret"), std::string::npos);
}

TEST_F(EvidenceCommands, MissingStoresAndArgumentErrors) {
  EXPECT_EQ(commands.call("query_evidence_store", {{"storeKey", "nope"}, {"question", "q"}}).message(),
            "Evidence store 'nope' not found");
  EXPECT_EQ(commands.call("query_evidence_store_per_host", {{"storeKey", "nope"}, {"question", "q"}}).message(),
            "Evidence store 'nope' not found");
  // Unlike the two queries, coverage treats an unknown store as an empty answer and not an error.
  // An empty list from this command therefore doesn't prove that the evidence was collected.
  auto coverage = commands.call("check_evidence_coverage", {{"storeKey", "nope"}, {"question", "q"}, {"hosts", {"a"}}});
  ASSERT_TRUE(coverage.ok);
  EXPECT_EQ(coverage.text, "[]");

  // Stamped with the real time because the command takes no clock from its caller. An old stamp
  // would add a Stale row for df to the expected answer.
  fill("k", {collected("web", "SYSTEM", "df", diag::unix_millis_now().value_or(0))});
  auto gaps = commands.call("check_evidence_coverage", {{"storeKey", "k"}, {"question", "disk"}, {"hosts", {"web"}}});
  ASSERT_TRUE(gaps.ok) << gaps.text;
  // Both sides are parsed, so the order of keys and the line break in the literal don't matter,
  // while the order of the rows does.
  EXPECT_EQ(gaps.json(), json::parse(R"([{"host":"web","section":"Disk","cmdIds":["lsblk","findmnt","fstab"],
      "reason":"Missing"},{"host":"web","section":"Log","cmdIds":["journal_err","dmesg_err"],"reason":"Missing"}])"));

  struct Bad {
    const char* command;
    json args;
    const char* message;
  };
  // Store "k" exists by now, so these failures come from the arguments and not from the lookup.
  // The budgets tried are negative, fractional and a number written as a string; none may be
  // quietly converted.
  const Bad bad[] = {
      {"query_evidence_store",
       {{"storeKey", "k"}, {"question", "q"}, {"budgetChars", -1}},
       "invalid args `budgetChars` for command `query_evidence_store`: "},
      {"query_evidence_store",
       {{"storeKey", "k"}, {"question", "q"}, {"budgetChars", 1.5}},
       "invalid args `budgetChars` for command `query_evidence_store`: "},
      {"query_evidence_store_per_host",
       {{"storeKey", "k"}, {"question", "q"}, {"budgetCharsPerHost", "10"}},
       "invalid args `budgetCharsPerHost` for command `query_evidence_store_per_host`: "},
      {"check_evidence_coverage",
       {{"storeKey", "k"}, {"question", "q"}},
       "invalid args `hosts` for command `check_evidence_coverage`: command check_evidence_coverage missing required "
       "key hosts"},
      {"query_evidence_store", {{"question", "q"}}, "invalid args `storeKey` for command `query_evidence_store`: "},
  };
  for (const auto& b : bad) {
    auto r = commands.call(b.command, b.args);
    ASSERT_FALSE(r.ok) << b.command << " " << b.args.dump();
    // Finding the text at position 0 makes this a prefix check. Most rows fix the message only up
    // to the colon and leave the parser's detail open, while the `hosts` row spells out the
    // missing key too.
    EXPECT_EQ(r.message().rfind(b.message, 0), 0u) << r.message();
  }
}

}  // namespace
}  // namespace halvane
