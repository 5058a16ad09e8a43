// The evidence factsheet: topics and question routing, anomaly lines, the manifest line,
// the budgeted passes with the untrusted-data preamble, and the masking of secrets in
// what goes to the model.

#include "core/text.h"
#include "diag/evidence_factsheet.h"

#include "evidence_fixture.h"

#include <gtest/gtest.h>

namespace halvane {
namespace {

using diag::EvidenceEntry;
using diag::EvidenceStore;
using diag::EvidenceTopic;
using T = diag::EvidenceTopic;

using testing::evidence_entry;

// Bridges the tests' by-value entries to evidence_anomalies, which takes pointers. The loop
// variable has to stay a reference: a copy would leave each pointer aimed at a dead local. The
// result points into `entries`, so that vector must outlive it and must not grow meanwhile.
std::vector<const EvidenceEntry*> pointers(const std::vector<EvidenceEntry>& entries) {
  std::vector<const EvidenceEntry*> out;
  for (const auto& e : entries) out.push_back(&e);
  return out;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The markers counted below don't overlap themselves, so for them this is the
// plain number of blocks.
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The expected vectors fix order as well as content, since a question's topics follow the order of
// the keyword groups it hits. Matching ignores case and works on substrings, and a question
// without text gets the eight defaults. Only neighbouring repeats collapse: "cron and DISK" keeps
// Disk twice, because Service and User stand between the two.
TEST(EvidenceTopics, QuestionsRouteByKeywordGroups) {
  const std::pair<const char*, std::vector<EvidenceTopic>> cases[] = {
      {"디스크 용량 확인", {T::Disk, T::Log}},
      {"description of the web tier", {T::Network, T::Security}},  // "ip" inside description
      {"", {T::Disk, T::Network, T::Service, T::Security, T::Scheduler, T::Process, T::Log, T::User}},
      {"cron backup", {T::Scheduler, T::Disk, T::Service, T::User}},
      {"disk", {T::Disk, T::Log}},
      {"cron and DISK", {T::Scheduler, T::Disk, T::Service, T::User, T::Disk, T::Log}},
      {"Docker", {T::Container}},
      {"nginx 로그", {T::Process, T::Service, T::Log}},
      {"security of the home", {T::Security, T::User}},  // groups 2 and 10: the adjacent User collapses
  };
  for (const auto& [question, want] : cases) EXPECT_EQ(diag::route_question_to_sections(question), want) << question;
}

// The section alone settles some rows, while SYSTEM and SYSTEMD also look at the cmd id: df is
// Disk, var_log is Log, and uname falls back to AlwaysInclude. Section names are case-sensitive,
// so "system" with df gets the fallback and not Disk.
TEST(EvidenceTopics, EntriesByTheirSectionAndCmdId) {
  const std::tuple<const char*, const char*, EvidenceTopic> cases[] = {
      {"NTP", "time_sync", T::Ntp},          {"LOGS", "x", T::Log},
      {"SYSTEM", "df", T::Disk},             {"SYSTEM", "file_nr", T::Disk},
      {"SYSTEM", "var_log", T::Log},         {"SYSTEM", "uname", T::AlwaysInclude},
      {"SYSTEMD", "svc_failed", T::AlwaysInclude}, {"SYSTEMD", "journal_err", T::Log},
      {"SYSTEMD", "timers", T::Service},     {"STORAGE", "pvs", T::Disk},
      {"IDENTITY", "passwd", T::AlwaysInclude}, {"USER_DETAIL", "alice", T::User},
      {"SUPPLEMENTARY", "supp_ls_1", T::AlwaysInclude}, {"system", "df", T::AlwaysInclude},
  };
  for (const auto& [section, id, want] : cases) EXPECT_EQ(diag::topic_of_entry(section, id), want) << section << id;
}

TEST(EvidenceAnomalies, FixedRulesOnOkOutputs) {
  // The rows sit around the 85% limit, which is inclusive: 84% gives no line and +85% does, its
  // sign accepted and dropped. A negative figure is ignored, as is the header's "Use%". The row
  // that ends after its percentage has no mount point and is reported with "?" in its place.
  const std::string df =
      "Filesystem Type Size Used Avail Use% Mounted on\n"
      "/dev/sda1 ext4 50G 45G 5G 90% /\n"
      "/dev/sdb1 ext4 50G 42G 8G 84% /data\n"
      "/dev/sdc1 xfs 1T 1T 0 95%\n"
      "/dev/sdd1 xfs 1T 1T 0 +85% /big\n"
      "/dev/sde1 xfs 1T 1T 0 -90% /neg\n";
  // Blank lines don't count, including those of spaces alone: journal_err has three lines but two
  // entries. The svc_failed text holds seven units, of which the message names five, each by the
  // first word of its line. The last two entries must add nothing, one for its status and the
  // other for its lower-case section.
  const std::vector<EvidenceEntry> entries = {
      evidence_entry("h", "SYSTEM", "df", df),
      evidence_entry("h", "LOGS", "dmesg_err", "a\nb\r\nc\n"),
      evidence_entry("h", "SYSTEMD", "svc_failed", "a.service x\n\nb.service\nc\nd\ne\nf\n  g.service y\n"),
      evidence_entry("h", "SYSTEMD", "journal_err", "e1\n  \ne2\n"),
      evidence_entry("h", "LOGS", "dmesg_err", "ignored", false),  // not Ok
      evidence_entry("h", "systemd", "svc_failed", "case matters"),
  };
  // Comparing the whole vector also proves that no further line appears, such as one for /data or
  // for the failed dmesg_err entry.
  EXPECT_EQ(diag::evidence_anomalies(pointers(entries)),
            (std::vector<std::string>{
                "[ANOMALY] Filesystem 90% full at /",
                "[ANOMALY] Filesystem 95% full at ?",
                "[ANOMALY] Filesystem 85% full at /big",
                "[ANOMALY] 3 kernel warning/error(s) in dmesg",
                "[ANOMALY] 7 failed systemd unit(s): a.service, b.service, c, d, e",
                "[ANOMALY] 2 error-level journal entries in last 24h",
            }));
}

// The flags left unset must still be written, as false, and an absent package tool as None, so the
// line has the same fields for every host.
TEST(EvidenceManifest, LineWritesFlagsAndThePackageTool) {
  diag::CollectorManifest m;
  m.host = "web";
  m.user = "ops";
  m.total = 40;
  m.ok = 38;
  m.elapsed_ms = 1234;
  m.caps.systemd = true;
  m.caps.lvm = true;
  EXPECT_EQ(diag::manifest_line(m),
            "[Collector Manifest — web — 38/40 ok, 1234ms — user=ops — systemd=true sudo=false docker=false lvm=true "
            "pkg=None]");
  // A quote, a backslash and a newline in the tool's name must come out escaped. Written raw, the
  // newline would split the manifest, which has to stay on one line.
  m.caps.pkg = "dp\"k\\g\n";
  EXPECT_NE(diag::manifest_line(m).find(R"(pkg=Some("dp\"k\\g\n")])"), std::string::npos) << diag::manifest_line(m);
}

// The entries are stored in a different order from the one expected, so the sheet can't pass by
// echoing the store. The entry with empty output counts in the manifest's 6/6 but gets no block.
TEST(EvidenceFactsheet, PassesOrderBlocksByTopicAndBudget) {
  EvidenceStore s;
  s.put(evidence_entry("web", "NETWORK", "ss", "LISTEN 0 128 *:22"));
  s.put(evidence_entry("web", "SYSTEM", "uname", "Linux web 6.1"));
  s.put(evidence_entry("web", "SUPPLEMENTARY", "supp_ls_1", "extra"));
  s.put(evidence_entry("web", "SYSTEM", "df", "/dev/sda1 ext4 50G 45G 5G 90% /"));
  s.put(evidence_entry("web", "PACKAGE", "pkg_list", "bash 5.2"));
  s.put(evidence_entry("web", "SYSTEM", "empty", ""));

  const std::string sheet = diag::render_store_index(s, "disk", 60'000);
  ASSERT_EQ(sheet.rfind(std::string(diag::UNTRUSTED_DATA_PREAMBLE), 0), 0u);
  // The preamble is charged to the budget, so its length in bytes is pinned here. A change to its
  // wording shifts where every tight budget cuts and needs this number updated.
  EXPECT_EQ(diag::UNTRUSTED_DATA_PREAMBLE.size(), 186u);
  const std::string expected = std::string(diag::UNTRUSTED_DATA_PREAMBLE) +
                               "[Collector Manifest — web — 6/6 ok, 0ms — user= — systemd=false sudo=false "
                               "docker=false lvm=false pkg=None]\n"
                               "[ANOMALY] Filesystem 90% full at /\n\n"
                               "[SYSTEM:uname]\nLinux web 6.1\n\n"              // first pass
                               "[SUPPLEMENTARY:supp_ls_1]\nextra\n\n"
                               "[SYSTEM:df]\n/dev/sda1 ext4 50G 45G 5G 90% /\n\n"  // the question's topic
                               "[NETWORK:ss]\nLISTEN 0 128 *:22\n\n"            // the rest, room left
                               "[PACKAGE:pkg_list]\nbash 5.2\n\n"
                               "[End Server Data]\n";
  EXPECT_EQ(sheet, expected);

  // Another question: Disk falls to the third pass, Network comes second.
  const std::string net = diag::render_store_index(s, "port", 60'000);
  EXPECT_LT(net.find("[NETWORK:ss]"), net.find("[SYSTEM:df]"));
}

// All three entries belong to one host. For "disk", uname goes in with the first pass, then df and
// lsblk compete in the second, where the large df comes first and decides what happens to the
// small lsblk.
TEST(EvidenceFactsheet, BudgetCutsAndTheSecondPassTruncatedBlock) {
  EvidenceStore s;
  s.put(evidence_entry("web", "SYSTEM", "uname", "Linux"));
  s.put(evidence_entry("web", "SYSTEM", "df", std::string(2000, 'd')));
  s.put(evidence_entry("web", "SYSTEM", "lsblk", "never"));

  // Smaller than the preamble: the preamble cut, then the cut marker.
  EXPECT_EQ(diag::render_store_index(s, "disk", 50),
            std::string(diag::UNTRUSTED_DATA_PREAMBLE.substr(0, 50)) + std::string(diag::kFactsheetCutMarker));

  // Room for a part of df: the cut block, and the second pass ends there.
  const std::size_t base = diag::render_collector_manifest("disk", diag::group_entries_by_host(s)[0].manifest,
                                                           {diag::group_entries_by_host(s)[0].entries[0]}, 100'000)
                               .size() -
                           diag::kFactsheetEndMarker.size();
  // `base` is the size of a sheet holding uname alone, without its end marker, so the budget
  // leaves exactly 1000 bytes for everything after the uname block.
  const std::uint64_t budget = base + 1000;
  const std::string cut = diag::render_store_index(s, "disk", budget);
  // Here 1000 - 50 = 950 bytes of df survive. The 50 kept back are used up exactly: 12 for the
  // "[SYSTEM:df]" line, 20 for the truncation marker with its newlines, and 18 for the end marker.
  const std::size_t room = budget - base - 50;
  EXPECT_NE(cut.find("[SYSTEM:df]\n" + std::string(room, 'd') + "\n[...truncated...]\n\n[End Server Data]\n"),
            std::string::npos)
      << cut;
  EXPECT_EQ(cut.find("never"), std::string::npos);
  // Too little room (200 bytes or less after the 50 kept back): no cut block, and the
  // pass still ends there, so the small lsblk that would fit stays out.
  const std::string none = diag::render_store_index(s, "disk", base + 250);
  EXPECT_EQ(none.find("[SYSTEM:df]"), std::string::npos);
  // The lsblk block would need only 22 bytes: 15 for its header line, 5 for "never" and 2
  // newlines. Its absence therefore comes from the pass ending at df, not from lack of space.
  EXPECT_EQ(none.find("[SYSTEM:lsblk]"), std::string::npos);
  EXPECT_TRUE(none.ends_with("[End Server Data]\n"));
}

// Each "가" takes three bytes in UTF-8, so a cut at a plain byte offset can split one and leave
// text that is not valid UTF-8.
TEST(EvidenceFactsheet, KoreanOutputIsCutOnACharacterBoundary) {
  EvidenceStore s;
  std::string korean;
  for (int i = 0; i < 200; ++i) korean += "가";
  s.put(evidence_entry("web", "SYSTEM", "uname", korean));
  const std::size_t before = diag::UNTRUSTED_DATA_PREAMBLE.size();
  // Ten budgets in a row cover every remainder modulo three, so some cuts land inside a character
  // and some between two. The extra 150 bytes get past the manifest line and the block header,
  // which puts each cut in the Korean text.
  for (std::uint64_t budget = before + 150; budget < before + 160; ++budget) {
    const std::string sheet = diag::render_store_index(s, "", budget);
    ASSERT_TRUE(sheet.ends_with(diag::kFactsheetCutMarker));
    const std::string body = sheet.substr(0, sheet.size() - diag::kFactsheetCutMarker.size());
    EXPECT_LE(body.size(), budget);
    // Backing up to a boundary may cost two bytes at most. With a budget of 336 the body must have
    // 334 to 336 bytes; anything shorter means that a whole character was dropped for nothing. The
    // cut marker is added on top of the budget, which is why it is removed before measuring.
    EXPECT_GT(body.size() + 3, budget);
    EXPECT_TRUE(core::is_valid_utf8(body)) << budget;
  }
}

TEST(EvidenceFactsheet, HostsShareTheBudgetAndEmptyStoresRenderNothing) {
  EvidenceStore empty;
  // The store does hold an entry, but a failed one without output. That must give an empty string,
  // not a preamble and manifest with nothing under them.
  empty.put(evidence_entry("web", "SYSTEM", "df", "", false));
  EXPECT_EQ(diag::render_store_index(empty, "q", 60'000), "");

  EvidenceStore s;
  s.put(evidence_entry("web", "NETWORK", "ss", std::string(20'000, 'w')));
  s.put(evidence_entry("db", "NETWORK", "ss", std::string(20'000, 'b')));
  const std::string sheet = diag::render_store_index(s, "port", 60'000);
  EXPECT_EQ(count_of(sheet, std::string(diag::UNTRUSTED_DATA_PREAMBLE)), 2u);
  // The separator stands between hosts, so two hosts have one. The next check shows that hosts
  // keep the order in which they were stored, as sorting by name would put db first.
  EXPECT_EQ(count_of(sheet, std::string(diag::kHostSeparator) + "=== SERVER"), 1u);
  EXPECT_LT(sheet.find("— web —"), sheet.find("— db —"));
  EXPECT_EQ(count_of(sheet, "[End Server Data]"), 2u);
  // 30000 each: 20000 fits once per host, but not 60000 in one host.
  const std::string tight = diag::render_store_index(s, "port", 40'000);
  // Half of 40,000 is 20,000 per host. The ss output alone fills that, so with the preamble and
  // manifest added both hosts end in a truncated block.
  EXPECT_EQ(count_of(tight, "[...truncated...]"), 2u);
}

// The collector reads dot files, process lists and configuration: secrets in them are
// masked in every block before it is measured and placed.
TEST(EvidenceFactsheet, SecretsInCollectedOutputAreMasked) {
  // The secrets come in four shapes: a shell assignment, a quoted value after a colon, a
  // command-line flag, and a key with spaces around the equals sign.
  EvidenceStore s;
  s.put(evidence_entry("web", "USER_DETAIL", "ops", "export DB_PASSWORD=hunter2\nalias ll='ls -l'\napi_key: \"sk-123\""));
  s.put(evidence_entry("web", "PROCESS", "ps_all", "app --token=abc123 --port 80"));
  s.put(evidence_entry("web", "SUPPLEMENTARY", "supp_cat_1", "password = swordfish"));
  const std::string sheet = diag::render_store_index(s, "user process", 60'000);
  for (const char* secret : {"hunter2", "sk-123", "abc123", "swordfish"})
    EXPECT_EQ(sheet.find(secret), std::string::npos) << secret << "\n" << sheet;
  // The key or flag stays readable and only its value is replaced, so the model can still see that
  // a setting exists. The alias and --port checks show that masking stops at the value and spares
  // the rest of the output.
  EXPECT_NE(sheet.find("DB_PASSWORD=[REDACTED]"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("--token=[REDACTED]"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("alias ll='ls -l'"), std::string::npos);
  EXPECT_NE(sheet.find("--port 80"), std::string::npos);
}

}  // namespace
}  // namespace halvane
