// The evidence store: filing and replacing entries, rounds of probe results, the
// grouping the factsheet reads, statistics, freshness on a clock the test sets, and
// that no sudo password the application knows is ever filed.

#include "bridge/preflight.h"
#include "bridge/state.h"
#include "diag/commands.h"
#include "diag/evidence_store.h"
#include "ssh/sudo_broker.h"
#include "app/command_call.h"
#include "support/run_on.h"

#include "evidence_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvane {
namespace {

using diag::EvidenceEntry;
using diag::EvidenceStore;
using diag::ProbeResult;
using diag::ProbeStatus;
using nlohmann::json;

using testing::evidence_entry;

// Builds one probe result. The trailing arguments default to no error and an empty category;
// ingesting such a result files it under SUPPLEMENTARY.
ProbeResult probe(std::string target, std::string key, std::string command, ProbeStatus status,
                  std::string stdout_text, std::optional<std::string> error = std::nullopt,
                  std::string category = "") {
  ProbeResult r;
  r.target = std::move(target);
  r.probe_key = std::move(key);
  r.command = std::move(command);
  r.category = std::move(category);
  r.status = status;
  r.stdout_text = std::move(stdout_text);
  r.error = std::move(error);
  return r;
}

// An entry's identity is the pair of host and command id: "df" on web and "df" on db stay apart,
// while a second "df" on web overwrites the first. The ingest call returns the store's entry count
// after the write, hence 1, 2 and then 2 again.
TEST(EvidenceStoreWrites, SameHostAndCmdIdReplacesInPlace) {
  diag::EvidenceStores stores;
  EvidenceStore& s = diag::open_evidence_store(stores, "k");
  // Opening a key a second time must hand back the same object, not a copy or a fresh store, or
  // later rounds would lose what earlier ones filed.
  EXPECT_EQ(&diag::open_evidence_store(stores, "k"), &s);
  EXPECT_EQ(diag::ingest_supplementary_entry(s, "web", "SYSTEM", "df", "df -h", "first", 1, 5'000), 1u);
  EXPECT_EQ(diag::ingest_supplementary_entry(s, "db", "SYSTEM", "df", "df -h", "other host", 1, 5'000), 2u);
  EXPECT_EQ(diag::ingest_supplementary_entry(s, "web", "SYSTEM", "df", "df -h", "second", 2, 6'000), 2u);
  ASSERT_EQ(s.entry_count(), 2u);
  const EvidenceEntry* web = s.find("web", "df");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->stdout_text, "second");
  EXPECT_EQ(web->round, 2u);
  // The replacement takes over the round and the collection time along with the text. A leftover
  // 5'000 here would make fresh output look older than it is.
  EXPECT_EQ(web->collected_at_ms, 6'000u);
  EXPECT_EQ(web->freshness_class, 2);
  EXPECT_EQ(web->exit_code, 0);
  EXPECT_TRUE(web->status.is_ok());
  EXPECT_EQ(s.entries().front().host, "web");  // replaced where it stood
  // Lookup by key does not create a store, unlike opening one.
  EXPECT_EQ(diag::find_evidence_store(stores, "missing"), nullptr);
}

// Ten results go in and eight entries come out: the timeout that has nothing but white space as
// output is dropped, and the two "dup" results share one id, so the later one wins.
TEST(EvidenceStoreWrites, ProbeResultsOfARoundMapStatusSectionAndCmdId) {
  EvidenceStore s;
  diag::ingest_probe_results(
      s,
      {
          probe("web", "disk.usage", "df -h", ProbeStatus::Ok, "/ 10%", std::nullopt, "DISK"),
          probe("web", "", "/usr/bin/df -h", ProbeStatus::Ok, "", std::nullopt),  // Ok, blank: still filed
          probe("web", "", "   ", ProbeStatus::Ok, "x"),
          probe("web", "think:slow", "sleep 9", ProbeStatus::Timeout, "partial", std::string("timeout after 8000ms")),
          probe("web", "think:gone", "sleep 9", ProbeStatus::Timeout, "  \n", std::string("timeout after 8000ms")),
          probe("web", "think:denied", "cat x", ProbeStatus::Denied, "Permission denied"),
          probe("web", "think:err", "x", ProbeStatus::Error, "out", std::string("exec error: boom")),
          probe("web", "think:skip", "x", ProbeStatus::Skipped, "out"),
          probe("web", "dup", "a", ProbeStatus::Ok, "first"),
          probe("web", "dup", "a", ProbeStatus::Ok, "later"),
      },
      2, 42'000);
  // The status column is the index of the status alternative: 0 for ok, 1 for denied, 3 for a
  // timeout, and 4 for an error, which a skipped probe maps to as well.
  struct Want {
    const char* cmd_id;
    const char* section;
    std::size_t status;
    const char* error;
  };
  // A result without a probe key gets an id made from "supp_", the first word of its command with
  // slashes turned into underscores, and the round: "/usr/bin/df -h" in round 2 becomes
  // supp__usr_bin_df_2. A blank command falls back to the word cmd. The rows name distinct ids, so
  // the size check below also proves that nothing else was filed.
  const Want want[] = {
      {"disk.usage", "DISK", 0, ""},
      {"supp__usr_bin_df_2", "SUPPLEMENTARY", 0, ""},
      {"supp_cmd_2", "SUPPLEMENTARY", 0, ""},
      {"think:slow", "SUPPLEMENTARY", 3, ""},
      {"think:denied", "SUPPLEMENTARY", 1, ""},
      {"think:err", "SUPPLEMENTARY", 4, "exec error: boom"},
      {"think:skip", "SUPPLEMENTARY", 4, ""},
      {"dup", "SUPPLEMENTARY", 0, ""},
  };
  ASSERT_EQ(s.entry_count(), std::size(want));
  for (const auto& w : want) {
    const EvidenceEntry* e = s.find("web", w.cmd_id);
    ASSERT_NE(e, nullptr) << w.cmd_id;
    EXPECT_EQ(e->section, w.section) << w.cmd_id;
    EXPECT_EQ(e->status.index(), w.status) << w.cmd_id;
    EXPECT_EQ(e->status.error, w.error) << w.cmd_id;
    EXPECT_EQ(e->round, 2u);
    EXPECT_EQ(e->collected_at_ms, 42'000u);
  }
  // A timeout is kept for its partial output. This one had two spaces and a newline, so there was
  // nothing to keep, whereas the Ok result with blank output above is still filed.
  EXPECT_EQ(s.find("web", "think:gone"), nullptr);
  EXPECT_EQ(s.find("web", "dup")->stdout_text, "later");
  EXPECT_EQ(s.find("web", "think:slow")->stdout_text, "partial");
  // Freshness by the section and the probe key, never by the derived id.
  EXPECT_EQ(s.find("web", "disk.usage")->freshness_class, diag::freshness_class_of("DISK", "disk.usage"));
}

// Grouping takes readable entries, meaning those that succeeded or have some output. Groups follow
// the order in which hosts were first filed, not the order of the manifests.
TEST(EvidenceStoreReads, GroupsByHostWithManifestOrDefault) {
  EvidenceStore s;
  s.put(evidence_entry("web", "SYSTEM", "uname", "Linux"));
  s.put(evidence_entry("db", "SYSTEM", "uname", "Linux"));
  s.put(evidence_entry("web", "SYSTEM", "df", "", false));       // failed, empty: not readable
  s.put(evidence_entry("web", "LOGS", "dmesg_err", "x", false));  // failed with output: readable
  s.put(evidence_entry("ghost", "SYSTEM", "df", "", false));
  diag::CollectorManifest m;
  m.host = "db";
  m.user = "root";
  m.total = 40;
  m.ok = 38;
  s.manifests.push_back(m);
  // A manifest alone does not make a group: ghost's one entry is unreadable, so the host is left
  // out and two groups remain.
  diag::CollectorManifest unused;
  unused.host = "ghost";
  s.manifests.push_back(unused);

  const auto groups = diag::group_entries_by_host(s);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].manifest.host, "web");
  EXPECT_EQ(groups[0].manifest.user, "");
  // With no manifest for web, one is made up from its readable entries: uname and dmesg_err give a
  // total of 2, and uname alone counts as ok. The unreadable df is in neither number.
  EXPECT_EQ(groups[0].manifest.total, 2u);
  EXPECT_EQ(groups[0].manifest.ok, 1u);
  ASSERT_EQ(groups[0].entries.size(), 2u);
  EXPECT_EQ(groups[0].entries[1]->cmd_id, "dmesg_err");
  EXPECT_EQ(groups[1].manifest.user, "root");
  // A stored manifest is passed on as it is; its total of 40 is not recomputed from db's single
  // entry.
  EXPECT_EQ(groups[1].manifest.total, 40u);

  // Statistics cover unreadable entries too, so ghost and both failed df entries count here.
  // Section, id and output make up 62 of the 77 bytes (16 + 16 + 8 + 14 + 8); the other 15 come
  // from the further text the fixture gives its entries.
  const json stats = json::parse(diag::store_stats(s).dump());
  EXPECT_EQ(stats, json::parse(R"({"entryCount":5,"totalBytes":77,"hosts":["web","db","ghost"],
                                  "sections":["SYSTEM","LOGS"]})"));
  // Comparing parsed objects ignores key order, so the raw text is checked as well: entryCount has
  // to come first, then totalBytes.
  EXPECT_EQ(diag::store_stats(s).dump().rfind(R"({"entryCount":5,"totalBytes":)", 0), 0u);
}

TEST(EvidenceStoreReads, TotalBytesCountEveryTextButTheHost) {
  EvidenceStore s;
  diag::ingest_supplementary_entry(s, "a-long-host-name", "SYSTEM", "df", "df -h", std::string(100, 'x'), 1);
  // Section (6), command id (2), command (5) and output (100). The long host name would show up at
  // once if it were counted.
  EXPECT_EQ(diag::store_total_bytes(s), 6u + 2 + 5 + 100);
}

// Class 2 lasts 120 seconds, class 1 lasts 300 and class 0 lasts 600. Age is cut to whole seconds
// and must exceed the limit: 120'999 ms counts as 120 and is still fresh, 121'000 ms counts as 121
// and is stale. The unknown class 7 is already stale at 121 seconds, so it does not get the longer
// limits.
TEST(EvidenceFreshness, AgeAgainstTheClassLimit) {
  struct Case {
    std::uint8_t cls;
    std::uint64_t age_ms;
    bool stale;
  };
  const Case cases[] = {
      {2, 120'000, false}, {2, 120'999, false}, {2, 121'000, true}, {1, 300'000, false},
      {1, 301'000, true},  {0, 600'500, false}, {0, 601'000, true}, {7, 121'000, true},
  };
  for (const auto& c : cases) {
    EvidenceEntry e;
    e.freshness_class = c.cls;
    e.collected_at_ms = 1'000'000;
    // The class is an eight-bit integer, which a stream would print as a character; the cast makes
    // the failure message show the number.
    EXPECT_EQ(diag::evidence_is_stale(e, 1'000'000 + c.age_ms), c.stale) << int(c.cls) << " " << c.age_ms;
  }
  EvidenceEntry future;
  // The times are unsigned, so a plain subtraction would wrap round to a huge age and call this
  // entry stale.
  future.collected_at_ms = 5'000'000;
  EXPECT_FALSE(diag::evidence_is_stale(future, 1'000));  // a clock set back gives age 0
}

TEST(EvidenceSecrets, KnownSudoPasswordsAreScrubbedFromEveryText) {
  EvidenceEntry e = evidence_entry("web", "SUPPLEMENTARY", "x", "pw s3cr3t! and s3cr3t! again");
  e.command = "echo s3cr3t! | sudo -S true";
  e.stderr_text = "[sudo] s3cr3t!";
  // Command, output and error text are all rewritten, and a password that occurs twice in one text
  // is replaced both times.
  diag::scrub_evidence_secrets(e, {"", "s3cr3t!"});
  EXPECT_EQ(e.stdout_text, "pw [REDACTED] and [REDACTED] again");
  EXPECT_EQ(e.command, "echo [REDACTED] | sudo -S true");
  EXPECT_EQ(e.stderr_text, "[sudo] [REDACTED]");
}

// The registered command, through the dispatcher: a new store, replacement, argument
// errors, and a sudo password the broker holds never reaching the store.
TEST(EvidenceIngestCommand, FilesOneOutputAndAnswersTheCount) {
  auto bridge_state = std::make_shared<bridge::OpenClawBridgeState>();
  auto port = std::make_shared<bridge::BridgePreflight>(bridge_state);
  ipc::CommandTable t;
  diag::register_diag_commands(t);
  testing::CommandHarness commands(std::move(t));
  auto publish = [](ssh::SudoBroker& b) -> boost::asio::awaitable<bool> {
    // The password is held under a scope that has no link to the host "web" used in the command's
    // arguments. It must still be scrubbed from web's output, so scrubbing cannot depend on
    // matching scopes.
    co_await ssh::publish_verified_sudo_password(b, "host:127.0.0.1:22:ops", "Pa55-w0rd",
                                                 ssh::SudoPasswordSource::VerifiedCollector);
    co_return true;
  };
  testing::run_on(commands.runtime, publish(*bridge_state->sudo_broker));
  commands.states.add_base<diag::PreflightBridge>(port, "PreflightBridge");

  json args = {{"storeKey", "run-1"}, {"host", "web"},   {"section", "SUPPLEMENTARY"},
               {"cmdId", "env"},      {"command", "cat"}, {"stdout", "login Pa55-w0rd ok"},
               {"round", 1}};
  auto first = commands.call("ingest_supplementary_evidence", args);
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.text, "1");
  // Same store key, host and command id, so this call replaces the entry and the answer stays 1.
  // The new id further down adds an entry and gives 2.
  args["stdout"] = "again Pa55-w0rd";
  auto second = commands.call("ingest_supplementary_evidence", args);
  EXPECT_EQ(second.text, "1");
  args["cmdId"] = "other";
  EXPECT_EQ(commands.call("ingest_supplementary_evidence", args).text, "2");

  auto& map = *bridge_state->evidence_stores;
  // The store is read straight from the bridge state, past the command layer, to see what was
  // really filed. The pointer is used again at the end to show that the rejected calls added
  // nothing.
  const EvidenceStore* store = diag::find_evidence_store(map.value, "run-1");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->find("web", "env")->stdout_text, "again [REDACTED]");

  json too_big = args;
  // This is 2^32, one more than 32 bits can hold. It has to be refused, since cutting it down
  // would silently file the output as round 0.
  too_big["round"] = 4294967296ull;
  auto big = commands.call("ingest_supplementary_evidence", too_big);
  ASSERT_FALSE(big.ok);
  EXPECT_EQ(big.message().rfind("invalid args `round` for command `ingest_supplementary_evidence`: ", 0), 0u)
      << big.message();
  json no_host = args;
  no_host.erase("host");
  EXPECT_EQ(commands.call("ingest_supplementary_evidence", no_host).message(),
            "invalid args `host` for command `ingest_supplementary_evidence`: command ingest_supplementary_evidence "
            "missing required key host");
  EXPECT_EQ(store->entry_count(), 2u);
}

}  // namespace
}  // namespace halvane
