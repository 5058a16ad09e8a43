/*
 * These tests drive a two-level cache of probe results: L1 in memory with a lifetime per entry,
 * and L2 in a protected file that keeps a shortened excerpt of selected keys. The fixture builds
 * the cache on a temporary home, a clock moved by hand and two hit counters, so expiry and the
 * level that answered can be checked exactly. A lookup tries L1 first, then L2, and copies an L2
 * answer back into L1. Plain tests cover the excerpt and the store's text format, and the rest
 * cover migration of an older plain file and warming L1 at start.
 */
#include "core/log.h"
#include "support/log_capture.h"
#include "diag/probe_cache.h"
#include "platform/data_protection.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace halvane;
using namespace halvane::diag;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

// The cache asks for both wall time and steady time. Entries in the file are stamped with the wall
// time in epoch seconds, so advance moves the two clocks by the same amount to keep ages in memory
// and in the file in step.
struct FakeClock : ProbeCacheClock {
  std::uint64_t unix = kNow;
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  std::uint64_t unix_seconds() const override { return unix; }
  std::chrono::steady_clock::time_point monotonic() const override { return mono; }
  void advance(int seconds) {
    unix += seconds;
    mono += std::chrono::seconds(seconds);
  }
};

using Captured = halvane::testing::LogLines;

class ProbeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is reached through free functions and outlives a fixture, so it is reset here and
    // again in TearDown. That keeps one test's lines and sink out of the next.
    log::reset_for_tests();
    sink = std::make_shared<Captured>();
    log::install_sink(sink);
    clock = std::make_shared<FakeClock>();
    // The folder comes from a callback that may return nothing, which a later test uses to play a
    // machine without a home. The counters are passed as the fixture's own atomics, so the tests
    // can read them after a lookup.
    cache = std::make_unique<ProbeCache>([this] { return std::optional<fs::path>(dir()); }, clock, l1, l2);
  }
  void TearDown() override { log::reset_for_tests(); }

  fs::path dir() const { return home.data_dir() / "cache"; }

  // The duration of 42 is deliberately not zero: an answer rebuilt from the file reports 0, so the
  // two can be told apart.
  static ProbeResult ok_result(std::string target, std::string key, std::string out) {
    ProbeResult r;
    r.target = std::move(target);
    r.probe_key = std::move(key);
    r.command = "cmd";
    r.category = "system";
    r.stdout_text = std::move(out);
    r.exit_code = 0;
    r.duration_ms = 42;
    return r;
  }

  // The age is given in seconds before kNow. It is unsigned, so an entry from the future cannot be
  // made this way and has its time set by hand instead.
  static L2Entry entry(std::string target, std::string key, std::string cls, std::uint64_t age) {
    return L2Entry{std::move(target), std::move(key), "out", "cmd", "system", kNow - age, std::move(cls)};
  }

  halvane::testing::TempHome home;
  std::shared_ptr<Captured> sink;
  std::shared_ptr<FakeClock> clock;
  std::atomic<std::uint32_t> l1{0}, l2{0};
  // Declared last, so it is destroyed first, while the counters, the clock and the home its
  // callback uses still exist.
  std::unique_ptr<ProbeCache> cache;
};

}  // namespace

// The rule depends on the key. The os keys drop lines that reveal a host name or addresses,
// fs.inventory keeps the first and last field of each line, and id.whoami passes through
// unchanged, final newline included. The filtered forms lose the final newline and any carriage
// returns.
TEST(ProbeCacheExcerpt, KeepsOnlyTheFactsWorthPersisting) {
  struct Case {
    const char* key;
    // The inputs are UTF-8 bytes. Upper-casing may also lengthen a line: the one-character "st"
    // ligature in the third case becomes the two letters ST, so that line reads HOSTNAME and is
    // dropped.
    std::string in, out;
  } cases[] = {
      // the upper-cased test also drops the lower-case "ips=" line
      {"os.release", "NAME=Rocky\nHOSTNAME=db1\nips=10.0.0.5\nVERSION_ID=9\n", "NAME=Rocky\nVERSION_ID=9"},
      {"os.identity", "Hostname=x\r\nKERNEL=6\r\n", "KERNEL=6"},
      // dotless i and long s upper-case to I and S
      {"os.release", "\xC4\xB1ps=1\n\xC5\xBFystem=2\nho\xEF\xAC\x86name=3\nNAME=a", "\xC5\xBFystem=2\nNAME=a"},
      {"fs.inventory", "/dev/sda1 xfs 100 50 50 50% /\ntmpfs /run\n", "/dev/sda1 /\ntmpfs /run"},
      // fields split at Unicode white space (no-break space)
      {"fs.inventory", "a\xC2\xA0" "b c", "a c"},
      {"id.whoami", "root\nuid=0\n", "root\nuid=0\n"},
      {"net.routes", "", ""},
      {"os.release", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(make_stdout_excerpt(c.key, c.in), c.out) << c.key << ": " << c.in;
}

// The store and its entries may each be an object or an array read by position, and the forms can
// be mixed. Unknown keys are ignored, but a missing field, a repeated key, a negative number or
// text after the end refuses the whole store instead of just one entry.
TEST(ProbeCacheStore, ParsesBothFormsStrictly) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t entries;
  } cases[] = {
      {R"({"schema_version":2,"entries":[]})", true, 0},
      {R"( {"entries":[],"schema_version":1,"extra":[1,{"a":2}]} )", true, 0},
      {R"([2,[["t","id.whoami","o","c","k",5,"static"]]])", true, 1},
      {R"({"schema_version":2,"entries":[{"target":"t","probe_key":"k","stdout_excerpt":"o","command":"c",
          "category":"x","saved_at_epoch":1,"freshness_class":"static","more":null}]})",
       true, 1},
      {R"({"schema_version":2})", false, 0},
      {R"({"schema_version":2,"schema_version":2,"entries":[]})", false, 0},
      {R"({"schema_version":-1,"entries":[]})", false, 0},
      {R"({"schema_version":2,"entries":[{"target":"t"}]})", false, 0},
      {R"({"schema_version":2,"entries":[["t","k","o","c","x",-5,"static"]]})", false, 0},
      {R"({"schema_version":2,"entries":[]} x)", false, 0},
      {R"([2])", false, 0},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_l2_store(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text << (r.ok() ? "" : " -> " + r.error());
    // The entry count has a meaning only for accepted texts. The zeros in the refused rows are
    // never compared.
    if (r.ok()) {
      EXPECT_EQ(r->entries.size(), c.entries) << c.text;
    }
  }
  // The quote in the target and the line break in the excerpt force escaping in both directions.
  // The exact text fixes the key order, and the round trip shows that nothing is lost.
  L2Store s{2, {L2Entry{"t\"1", "os.release", "a\nb", "cat /etc/os-release", "os", 7, "static"}}};
  EXPECT_EQ(serialize_l2_store(s),
            R"({"schema_version":2,"entries":[{"target":"t\"1","probe_key":"os.release","stdout_excerpt":"a\nb",)"
            R"("command":"cat /etc/os-release","category":"os","saved_at_epoch":7,"freshness_class":"static"}]})");
  auto back = parse_l2_store(serialize_l2_store(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->entries, s.entries);
}

TEST_F(ProbeCacheTest, L1HitsWhileFreshAndMissesAfterItsLifetime) {
  cache->store("web1", "proc.top", ok_result("web1", "proc.top", "load"), 30);
  auto hit = cache->lookup("web1", "proc.top");
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->from_cache);
  EXPECT_EQ(hit->cache_age_s, 0u);
  EXPECT_EQ(hit->stdout_text, "load");
  clock->advance(30);
  // With a lifetime of 30 the entry still answers at age 30 and misses at 31, so the comparison
  // includes the limit.
  ASSERT_TRUE(cache->lookup("web1", "proc.top"));  // exactly at its lifetime: still fresh
  EXPECT_EQ(l1.load(), 2u);
  clock->advance(1);
  EXPECT_FALSE(cache->lookup("web1", "proc.top"));
  // The pair is entries held and entries still live. A missed lookup leaves the expired entry in
  // memory, so it reads 1 and 0 until prune_l1 removes it.
  EXPECT_EQ(cache->l1_stats(), (std::pair<std::size_t, std::size_t>{1, 0}));
  cache->prune_l1();
  EXPECT_EQ(cache->l1_stats().first, 0u);
  // Non-persistent keys never touch the file.
  EXPECT_FALSE(fs::exists(dir() / kL2FileName));
}

TEST_F(ProbeCacheTest, PersistentKeysKeepOneProtectedEntryPerTarget) {
  cache->store("db1", "os.release", ok_result("db1", "os.release", "NAME=Rocky\nHOSTNAME=db1\n"), 60);
  cache->store("db1", "os.release", ok_result("db1", "os.release", "NAME=Alma\n"), 60);
  cache->store("db1", "id.whoami", ok_result("db1", "id.whoami", "root"), 60);
  // The raw bytes are read past the cache, because read_l2 would hide whether they are protected.
  // The file starts with a four-byte mark.
  auto raw = halvane::testing::read_file(dir() / kL2FileName);
  EXPECT_EQ(raw.find("Alma"), std::string::npos) << "the file must be protected, not plain JSON";
  EXPECT_EQ(raw.substr(0, 4), "HVDP");
  auto store = cache->read_l2();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->schema_version, 2u);
  ASSERT_EQ(store->entries.size(), 2u);
  EXPECT_EQ(store->entries[0].probe_key, "os.release");
  EXPECT_EQ(store->entries[0].stdout_excerpt, "NAME=Alma");
  EXPECT_EQ(store->entries[1].probe_key, "id.whoami");
  EXPECT_EQ(store->entries[1].freshness_class, "static");
  EXPECT_EQ(store->entries[1].saved_at_epoch, kNow);
}

TEST_F(ProbeCacheTest, L2AnswersAfterL1ExpiredAndIsPromoted) {
  cache->store("db1", "net.routes", ok_result("db1", "net.routes", "default via 10.0.0.1"), 10);
  // Eleven seconds pass the L1 lifetime of ten, but not the longer one that the file applies to
  // this key.
  clock->advance(11);
  auto hit = cache->lookup("db1", "net.routes");
  ASSERT_TRUE(hit);
  EXPECT_EQ(l2.load(), 1u);
  EXPECT_EQ(hit->cache_age_s, 11u);
  // An entry in the file has no field for duration, exit code or error output, so the answer is
  // filled with 0, 0 and nothing.
  EXPECT_EQ(hit->duration_ms, 0u);
  EXPECT_EQ(hit->exit_code, 0);
  EXPECT_FALSE(hit->stderr_text);
  EXPECT_FALSE(hit->error);
  EXPECT_TRUE(sink->has("[probe-cache] L2 HIT db1::net.routes age=11s (promoted to L1)"));
  auto again = cache->lookup("db1", "net.routes");
  ASSERT_TRUE(again);
  // Promotion starts a new L1 entry, so the reported age begins again at 0 although the data is
  // already 11 seconds old.
  EXPECT_EQ(again->cache_age_s, 0u);
  EXPECT_EQ(l1.load(), 1u);
}

// A damaged file is no error for the callers: a read gives nothing and a lookup is a plain miss.
// The next store starts from an empty list and overwrites it.
TEST_F(ProbeCacheTest, UnreadableFileReadsAsEmptyAndIsReplacedOnTheNextStore) {
  halvane::testing::write_file(dir() / kL2FileName, "garbage");
  EXPECT_FALSE(cache->read_l2());
  EXPECT_FALSE(cache->lookup("db1", "os.release"));
  cache->store("db1", "os.release", ok_result("db1", "os.release", "NAME=x"), 60);
  ASSERT_TRUE(cache->read_l2());
  EXPECT_EQ(cache->read_l2()->entries.size(), 1u);
}

TEST_F(ProbeCacheTest, WriteWithoutAFolderFailsWithNoHomeDir) {
  ProbeCache homeless([] { return std::optional<fs::path>(); }, clock, l1, l2);
  auto w = homeless.write_l2(L2Store{});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "no home dir");
  // store does not report the failed write to its caller. It shows up as a log line, and the
  // result is still kept in memory.
  homeless.store("db1", "id.whoami", ok_result("db1", "id.whoami", "root"), 60);
  EXPECT_TRUE(sink->has("[probe-cache] L2 write failed: no home dir"));
  EXPECT_TRUE(homeless.lookup("db1", "id.whoami"));  // the L1 copy stays
}

// Migration applies each class's lifetime. A semi_static entry lives 3600 seconds, so db2 at
// exactly 3600 stays while db3 at 3601 and db1's routes at 7200 go. A static one outlives three
// days. Class names are case-sensitive: "Static" at 3601 is dropped as if it had the short
// lifetime.
TEST_F(ProbeCacheTest, MigrationKeepsLiveEntriesAndDeletesTheLegacyFile) {
  L2Store legacy{1,
                 {entry("db1", "os.release", "static", 3 * 86400), entry("db1", "net.routes", "semi_static", 7200),
                  entry("db2", "fs.inventory", "semi_static", 3600), entry("db3", "net.routes", "semi_static", 3601),
                  entry("db4", "id.whoami", "Static", 3601), entry("db5", "id.whoami", "static", 0)}};
  // The older file may hold unfiltered output, so migration has to run the excerpt rule again. The
  // host name line must be gone from the new file.
  legacy.entries[0].stdout_excerpt = "NAME=Rocky\nHOSTNAME=db1\n";
  legacy.entries[5].saved_at_epoch = kNow + 500;  // saved in the future: age 0
  halvane::testing::write_file(dir() / kLegacyL2FileName, serialize_l2_store(legacy));
  cache->migrate_legacy_l2();
  EXPECT_FALSE(fs::exists(dir() / kLegacyL2FileName));
  auto store = cache->read_l2();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->schema_version, 2u);
  ASSERT_EQ(store->entries.size(), 3u);
  EXPECT_EQ(store->entries[0].target, "db1");
  EXPECT_EQ(store->entries[0].stdout_excerpt, "NAME=Rocky");
  // The original save time is carried over. Stamping the entry with the current time would give
  // old data a second full lifetime.
  EXPECT_EQ(store->entries[0].saved_at_epoch, kNow - 3 * 86400);
  EXPECT_EQ(store->entries[1].target, "db2");
  EXPECT_EQ(store->entries[2].target, "db5");
  EXPECT_TRUE(sink->has("[probe-cache] Found legacy plain-text L2 cache, migrating to encrypted format..."));
  EXPECT_TRUE(sink->has("[probe-cache] Migrated 3 entries to encrypted L2"));
  EXPECT_TRUE(sink->has("[probe-cache] Deleted legacy plain-text L2 cache"));

  cache->warm_l1();
  EXPECT_TRUE(sink->has("[probe-cache] Warmed L1 from L2 (encrypted): 3 entries loaded"));
  auto warmed = cache->lookup("db1", "os.release");
  ASSERT_TRUE(warmed);
  EXPECT_TRUE(warmed->from_cache);
  EXPECT_EQ(warmed->duration_ms, 0u);
  EXPECT_EQ(l1.load(), 1u);
  // The warmed entry answered from memory, so the file counter has not moved.
  EXPECT_EQ(l2.load(), 0u);
}

// An older file that cannot be parsed yields nothing to move, so the protected file must not be
// rewritten with an empty list. The plain file is removed all the same and no migration line is
// logged.
TEST_F(ProbeCacheTest, UnparsableLegacyFileIsDeletedAndTheProtectedFileLeftAlone) {
  ASSERT_TRUE(cache->write_l2(L2Store{2, {entry("db1", "id.whoami", "static", 10)}}).ok());
  halvane::testing::write_file(dir() / kLegacyL2FileName, "{not json");
  cache->migrate_legacy_l2();
  EXPECT_FALSE(fs::exists(dir() / kLegacyL2FileName));
  EXPECT_FALSE(sink->has("Migrated"));
  ASSERT_TRUE(cache->read_l2());
  EXPECT_EQ(cache->read_l2()->entries.size(), 1u);
}

TEST_F(ProbeCacheTest, WarmUpLoadsEveryLiveEntryWithTheFullLifetimeOfItsClass) {
  ASSERT_TRUE(cache
                  ->write_l2(L2Store{2,
                                     {entry("a", "id.whoami", "static", 6 * 86400), entry("b", "id.whoami", "static", 8 * 86400),
                                      entry("c", "custom.key", "semi_static", 100), entry("c", "custom.key", "static", 50)}})
                  .ok());
  cache->warm_l1();
  // Three of the four are live: static entries last seven days, so "a" at six days counts and "b"
  // at eight does not. Both entries of "c" are counted as loaded, though they share one key and
  // leave two entries in memory.
  EXPECT_TRUE(sink->has("Warmed L1 from L2 (encrypted): 3 entries loaded"));
  EXPECT_EQ(cache->l1_stats(), (std::pair<std::size_t, std::size_t>{2, 2}));
  // The later entry of the same key replaced the earlier one: it lives seven days.
  clock->advance(3601);
  auto custom = cache->lookup("c", "custom.key");
  ASSERT_TRUE(custom);
  // Had the semi_static entry won, it would have expired at 3600. The age counts from the warm-up:
  // from the save time it would be 3651.
  EXPECT_EQ(custom->cache_age_s, 3601u);
  EXPECT_FALSE(cache->lookup("b", "id.whoami"));
}

// A first start has neither file, and both calls must then stay silent in the log.
TEST_F(ProbeCacheTest, NoFileNoWarmUpLine) {
  cache->warm_l1();
  cache->migrate_legacy_l2();
  EXPECT_FALSE(sink->has("[probe-cache]"));
}
