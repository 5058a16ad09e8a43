// The probe catalog: its fixed shape, the key list the models read, and every row run
// on a real OpenSSH server within its own time limit.

#include "diag/probe_catalog.h"
#include "diag/probe_plan.h"
#include "diag_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace halvane {
namespace {

using diag::find_probe_spec;
using diag::PROBE_CATALOG;
using diag::probe_key_list;
using testing::SshdPeer;

// These totals guard against unnoticed edits of the table, so adding, removing or changing a row
// means updating them here. Tiers and time limits each add up to the same 79 rows.
TEST(ProbeCatalog, CountsAndFlagsAreThoseOfTheTable) {
  std::map<std::uint8_t, int> tiers;
  std::map<std::uint64_t, int> timeouts;
  int not_cacheable = 0;
  std::vector<int> heavy_rows;
  std::set<std::string_view> keys;
  for (std::size_t i = 0; i < PROBE_CATALOG.size(); ++i) {
    const auto& row = PROBE_CATALOG[i];
    ++tiers[row.tier];
    ++timeouts[row.timeout_ms];
    if (!row.cacheable) ++not_cacheable;
    // The flag and the lifetime must agree: a cacheable row needs a lifetime above zero, and a row
    // that is not cacheable must have zero.
    EXPECT_EQ(row.cacheable, row.cache_ttl_s != 0) << row.key;
    EXPECT_NE(row.category, diag::ProbeCategory::AdHoc) << row.key;
    EXPECT_LE(row.tier, 2) << row.key;
    EXPECT_FALSE(row.command.empty()) << row.key;
    // Row numbers are counted from 1 here, so heavy row 19 is PROBE_CATALOG[18].
    if (row.heavy) heavy_rows.push_back(static_cast<int>(i + 1));
    // insert reports false for a key that is already present. A repeated key would leave its
    // second row out of reach, because lookup returns the first match.
    EXPECT_TRUE(keys.insert(row.key).second) << "repeated key " << row.key;
  }
  EXPECT_EQ(tiers, (std::map<std::uint8_t, int>{{0, 14}, {1, 60}, {2, 5}}));
  EXPECT_EQ(timeouts, (std::map<std::uint64_t, int>{{5000, 59}, {6000, 4}, {8000, 11}, {10000, 5}}));
  EXPECT_EQ(not_cacheable, 27);
  EXPECT_EQ(heavy_rows, (std::vector<int>{19, 20, 23, 30, 42, 57, 70, 71}));
}

TEST(ProbeCatalog, LookupIsExactAndReturnsTheFirstRow) {
  const auto* spec = find_probe_spec("ps.top_cpu");
  ASSERT_NE(spec, nullptr);
  // The address is compared, not the content: the result points into the table itself and is no
  // copy.
  EXPECT_EQ(spec, &PROBE_CATALOG[8]);
  EXPECT_EQ(spec->command, "ps aux --sort=-%cpu | head -12");
  for (const char* miss : {"PS.TOP_CPU", " ps.top_cpu", "ps.top_cpu ", "", "process.top"})
    EXPECT_EQ(find_probe_spec(miss), nullptr) << miss;
  // The expected text shows the quoting for a nested shell. Each '\'' closes the single-quoted
  // string, adds one literal quote and opens it again, so awk still receives its program in
  // quotes.
  EXPECT_EQ(find_probe_spec("db.listeners")->command,
            "sh -lc 'ss -lntp 2>/dev/null | awk '\\''NR==1 || $4 ~ /:1521$|:3306$|:33060$/ {print}'\\'' | head -n 50'");
}

TEST(ProbeCatalog, KeyListGroupsRowsUnderOneHeaderPerCategory) {
  const std::string& list = probe_key_list();
  // The exact size catches any change of length in a key, a description or a separator that the
  // checks of the start and end below would not see.
  EXPECT_EQ(list.size(), 6406u);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(list.rfind(
                "# Identity\n- id.whoami : Current user, hostname, kernel version\n- os.release : OS distribution and "
                "version\n\n# DiskOverview\n- disk.usage : Disk usage by filesystem",
                0),
            0u);
  const std::string last = "- time.config_summary : Chrony or NTP configuration summary including servers pools and "
                           "stepping options";
  // Without this check a shorter list would make the subtraction below wrap round, and substr
  // would throw.
  ASSERT_GE(list.size(), last.size());
  EXPECT_EQ(list.substr(list.size() - last.size()), last);
  std::vector<std::string> headers;
  std::size_t pos = 0;
  while ((pos = list.find("# ", pos)) != std::string::npos) {
    // "# " counts as a header only at the start of a line, so the same two characters inside a
    // description are passed over.
    if (pos == 0 || list[pos - 1] == '\n') {
      EXPECT_TRUE(pos == 0 || list.compare(pos - 2, 2, "\n\n") == 0) << "no empty line before header at " << pos;
      headers.push_back(list.substr(pos + 2, list.find('\n', pos) - pos - 2));
    }
    pos += 2;
  }
  // A vector is compared and not a set, so a category whose rows were split in the table would
  // show up as a repeated header.
  EXPECT_EQ(headers, (std::vector<std::string>{"Identity", "DiskOverview", "MemoryOverview", "LoadOverview",
                                               "ProcessTop", "ServiceState", "ListenerSummary", "NetworkBasic",
                                               "BackupAudit", "DatabaseStatus", "WebServer", "AppServer",
                                               "SecurityAudit", "StorageAdvanced", "CronJobs", "LogAnalysis",
                                               "PackageUpdate", "TimeSync"}));
}

// Every row, run as a plan on one real server: none may fail or outrun its own limit.
class ProbeCatalogOnServer : public testing::DiagTest {};

TEST_F(ProbeCatalogOnServer, EveryRowRunsWithinItsTimeLimit) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto target = open("s-cat", "catalog-host", server.port(), (*users)[0]);
  std::vector<diag::PlannedProbe> plan;
  for (const auto& row : PROBE_CATALOG) {
    // The probe is tied to its server by instance name. A plan entry whose name matches no target
    // is dropped by execute, and the size check below would then fail.
    auto p = diag::planned_probe_from_catalog(target.instanceName, row.key);
    ASSERT_TRUE(p);
    p->cache_ttl_s = 0;  // every row runs live here
    plan.push_back(std::move(*p));
  }
  // A budget far above the sum of the limits: only the rows' own limits count here.
  auto results = execute(plan, {target}, 600'000);
  ASSERT_EQ(results.size(), PROBE_CATALOG.size());
  for (const auto& r : results) {
    // Results are matched to their rows by key, since execution sorts probes by tier and need not
    // return them in table order.
    const auto* spec = find_probe_spec(r.probe_key);
    ASSERT_NE(spec, nullptr) << r.probe_key;
    EXPECT_EQ(r.status, diag::ProbeStatus::Ok) << r.probe_key << ": " << r.error.value_or("");
    EXPECT_LE(r.duration_ms, spec->timeout_ms) << r.probe_key;
    EXPECT_FALSE(r.from_cache);
  }
  auto whoami = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.probe_key == "id.whoami"; });
  ASSERT_NE(whoami, results.end());
  // Finding the login's name shows that the command really ran on the server as that user.
  EXPECT_NE(whoami->stdout_text.find((*users)[0].name), std::string::npos) << whoami->stdout_text;
}

}  // namespace
}  // namespace halvane
