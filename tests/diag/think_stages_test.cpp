// The text work of the Think run's stages, without servers: the discovery script and
// its parsing and role scores, the baseline classes and bootstrap sections, the server
// descriptors and the prompt, and the templates with their fan-out.

#include "diag/blite_discovery.h"
#include "diag/context_facts.h"
#include "diag/think_plan.h"
#include "diag/think_preflight.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

namespace halvane {
namespace {

using diag::BaselineClass;
using diag::DiscoveryCategory;
using diag::PlannedProbe;
using diag::ProbeCost;
using diag::ProbePurpose;
using diag::ServerCapability;
using diag::SessionTarget;

// The function-local static installs the sink on the first call only, and later callers get the
// same object. Its lines therefore pile up over the tests of one process, so a has() check proves
// something only if its text differs from what an earlier test logged.
std::shared_ptr<testing::LogLines> capture_logs() {
  static std::shared_ptr<testing::LogLines> sink = [] {
    auto s = std::make_shared<testing::LogLines>();
    log::install_sink(s);
    return s;
  }();
  return sink;
}

TEST(BliteDiscovery, QuestionWordsChooseTheScriptSections) {
  using C = DiscoveryCategory;
  // The wanted order is fixed and does not follow the words of the question: "nginx 디스크 용량" names
  // the service first, yet StorageTopology leads. Matching ignores case (PORT, CRON), and
  // "feedback" counts because it holds the letters "db".
  const std::pair<const char*, std::vector<C>> cases[] = {
      {"서버 상태 알려줘", {C::StorageTopology, C::ProcessServiceInventory}},
      {"백업 스케줄", {C::StorageTopology, C::SchedulerInventory}},
      {"Which PORT is open", {C::NetworkListenerInventory}},
      {"nginx 디스크 용량", {C::StorageTopology, C::ProcessServiceInventory}},
      // Short words match inside longer ones.
      {"feedback", {C::ProcessServiceInventory}},
      {"CRON and SSH", {C::SchedulerInventory, C::NetworkListenerInventory}},
  };
  for (const auto& [question, want] : cases) EXPECT_EQ(diag::discovery_categories(question), want) << question;

  // Two categories give three sections here, since SchedulerInventory brings both CRON and TIMERS.
  // The searched text includes the leading "; ", which pins how the sections are joined into one
  // shell line.
  const std::string script = diag::discovery_script({C::StorageTopology, C::SchedulerInventory});
  const auto storage = script.find("echo '===BLITE:STORAGE==='; findmnt -rno TARGET,SOURCE,FSTYPE");
  const auto cron = script.find("; echo '===BLITE:CRON==='; for u in $(sudo ls /var/spool/cron/ 2>/dev/null)");
  const auto timers = script.find("; echo '===BLITE:TIMERS==='; systemctl list-timers --all");
  // The first section starts at offset 0, so no separator precedes it.
  EXPECT_EQ(storage, 0u) << script;
  EXPECT_LT(storage, cron);
  EXPECT_LT(cron, timers);
  EXPECT_EQ(script.find("PROCESS"), std::string::npos);
  // Nothing follows the last command, neither a separator nor a newline.
  EXPECT_TRUE(script.ends_with("| head -30")) << script;
}

// One sample for the parser's edge cases: a line before any header, CRLF endings, lines with too
// few fields, crontab sub-headers, the "no crontab" message and a section name nobody knows. The
// role scores below are worked out from this text, so an edit here can shift them too.
constexpr const char* kDiscoveryOutput =
    "stray line before any section\n"
    "===BLITE:STORAGE===\r\n"
    "/ /dev/sda1 ext4\r\n"
    "/dev/sdb1 xfs 100G 10G 90G 10% /oradata\n"
    "tmpfs\n"
    "===BLITE:PROCESS===\n"
    "oracle 4242 ora_pmon_ORCL ora_pmon_ORCL\n"
    "root 77 rman rman target /\n"
    "short line\n"
    "===BLITE:UNITS===\n"
    "nginx.service enabled enabled\n"
    "===BLITE:CRON===\n"
    "---oracle crontab---\n"
    "0 2 * * * /opt/backup.sh\n"
    "no crontab for grid\n"
    "---/etc/cron.d/---\n"
    "e2scrub_all\n"
    "===BLITE:TIMERS===\n"
    "Thu 2026-12-17 03:00:00 UTC 11h left n/a n/a logrotate.timer logrotate.service\n"
    "===BLITE:LISTENERS===\n"
    "LISTEN 0 511 0.0.0.0:443 0.0.0.0:* users:((\"nginx\",pid=9,fd=6))\n"
    "===BLITE:OTHER===\n"
    "ignored\n";

TEST(BliteDiscovery, OutputBecomesFactsRolesAndASummary) {
  const diag::DiscoveryFacts f = diag::parse_discovery_output(kDiscoveryOutput);
  // "/" alone is no mount point; the df fallback's seven columns give both the device
  // and the mount path.
  EXPECT_EQ(f.mount_points, (std::set<std::string>{"/dev/sdb1", "/oradata"}));
  // A process line reads user, pid, name, arguments. "short line" has only two fields and gives
  // neither a name nor a user, which is why "short" is missing from the users as well.
  EXPECT_EQ(f.process_names, (std::set<std::string>{"ora_pmon_ORCL", "rman"}));
  EXPECT_EQ(f.service_users, (std::set<std::string>{"oracle", "root"}));
  EXPECT_EQ(f.unit_files, (std::set<std::string>{"nginx.service"}));
  // Both the "---...---" sub-headers and "no crontab for grid" are dropped, while a bare file name
  // from /etc/cron.d stays as an entry. This is a vector, so the order of the output is kept.
  EXPECT_EQ(f.cron_entries, (std::vector<std::string>{"0 2 * * * /opt/backup.sh", "e2scrub_all"}));
  ASSERT_EQ(f.timers.size(), 1u);
  ASSERT_EQ(f.listeners.size(), 1u);

  // db: ora_pmon 3 + rman 3 + /oradata 2; backup: rman 3 + the cron line 1; web: the
  // nginx unit 2 + ":443 " 1.
  EXPECT_EQ(diag::score_capabilities(f),
            (std::vector<ServerCapability>{{"db", 8}, {"backup", 4}, {"web", 3}}));

  // Works on the raw output and filters less than the parser: the "/" and "tmpfs" lines stay whole
  // although they yield no mount point. Only the carriage returns go, and the next header ends the
  // section.
  EXPECT_EQ(diag::storage_section_lines(kDiscoveryOutput),
            (std::vector<std::string>{"/ /dev/sda1 ext4", "/dev/sdb1 xfs 100G 10G 90G 10% /oradata", "tmpfs"}));

  // The sets print on one line joined by ", ", and std::set's sorting makes that text the same
  // whatever order the server listed things in. Cron entries, timers and listeners go one per line
  // below their heading.
  const std::string block = diag::discovery_server_block("web", f);
  EXPECT_EQ(block,
            "[discovery][fresh][query-specific]\n=== web ===\n"
            "[Mount points] /dev/sdb1, /oradata\n"
            "[Processes] ora_pmon_ORCL, rman\n"
            "[Service users] oracle, root\n"
            "[Unit files] nginx.service\n"
            "[Cron entries]\n0 2 * * * /opt/backup.sh\ne2scrub_all\n"
            "[Timers]\nThu 2026-12-17 03:00:00 UTC 11h left n/a n/a logrotate.timer logrotate.service\n"
            "[Listeners]\nLISTEN 0 511 0.0.0.0:443 0.0.0.0:* users:((\"nginx\",pid=9,fd=6))");

  // Headers alone: nothing to show, no roles, nothing for the cache.
  const char* headers = "===BLITE:STORAGE===\n===BLITE:PROCESS===\n---x---\n";
  const auto empty = diag::parse_discovery_output(headers);
  EXPECT_EQ(diag::discovery_server_block("web", empty), "");
  EXPECT_TRUE(diag::score_capabilities(empty).empty());
  EXPECT_TRUE(diag::storage_section_lines(headers).empty());
}

TEST(BliteDiscovery, RoleScoresAreCappedAndListenersMatchWholePorts) {
  auto scores = [](diag::DiscoveryFacts f) { return diag::score_capabilities(f); };
  diag::DiscoveryFacts ten_db;
  // Distinct names are needed because process_names is a set; ten equal ones would collapse into a
  // single match. Ten database matches end at 10, the ceiling for a role.
  for (int i = 0; i < 10; ++i) ten_db.process_names.insert(fmt::format("postgres-{}", i));
  EXPECT_EQ(scores(ten_db), (std::vector<ServerCapability>{{"db", 10}}));

  // A listener is worth one point. ":8443" must not pass for 443, and ":80" must count even at the
  // end of the line, where no space follows the port.
  const std::pair<const char*, std::vector<ServerCapability>> listeners[] = {
      {"LISTEN 0 128 *:443 *:*", {{"web", 1}}},
      {"LISTEN 0 128 [::]:8443", {}},
      {"LISTEN 0 128 0.0.0.0:80", {{"web", 1}}},
      {"LISTEN 0 128 0.0.0.0:5432 0.0.0.0:*", {{"db", 1}}},
  };
  for (const auto& [line, want] : listeners) {
    // Fresh facts for each line, so that points from one case cannot leak into the next.
    diag::DiscoveryFacts f;
    f.listeners = {line};
    EXPECT_EQ(scores(f), want) << line;
  }
}

TEST(ContextFacts, ClassesBundleAndBootstrapSections) {
  using B = BaselineClass;
  // The classes that come with a question whatever it asks: the disk question below gets exactly
  // these five.
  const std::vector<B> five = {B::OS, B::FS, B::DISK, B::PROC, B::LOAD};
  EXPECT_EQ(diag::baseline_classes("디스크 사용량"), five);
  auto with_listen = five;
  with_listen.push_back(B::LISTEN);
  // A network word appends LISTEN behind the five and replaces none of them. As in discovery,
  // upper case matches too.
  EXPECT_EQ(diag::baseline_classes("방화벽 PORT 확인"), with_listen);

  // One server missing PROC, another OS and DISK: one bundle of the three, in class order.
  const std::string bundle = diag::bootstrap_script({B::PROC, B::OS, B::DISK});
  // The request began with PROC, but OS opens the script, without a separator in front. Callers
  // can pass classes in any order and still get the same bundle.
  EXPECT_EQ(bundle.find("echo '===BOOT:OS==='"), 0u);
  EXPECT_LT(bundle.find("; echo '===BOOT:DISK==='"), bundle.find("; echo '===BOOT:PROC==='"));
  // A class that was not asked for adds no section.
  EXPECT_EQ(bundle.find("LOAD"), std::string::npos);

  const auto sections = diag::parse_bootstrap_sections(
      "noise\n===BOOT:OS===\r\nPRETTY_NAME=\"Debian\"\r\n  HOSTNAME=web\n===BOOT:WHAT===\nignored\n"
      "===BOOT:DISK===\n   \n===BOOT:LOAD===\n 10:00 up 3 days\n");
  // Two of the four headers survive. WHAT is unknown, and its line is discarded instead of being
  // added to OS before it; DISK holds only blanks, so it yields no entry at all.
  ASSERT_EQ(sections.size(), 2u);
  // Carriage returns are removed but leading spaces are kept, and each kept line ends in a
  // newline, the last one included.
  EXPECT_EQ(sections[0], (std::pair<B, std::string>{B::OS, "PRETTY_NAME=\"Debian\"\n  HOSTNAME=web\n"}));
  EXPECT_EQ(sections[1], (std::pair<B, std::string>{B::LOAD, " 10:00 up 3 days\n"}));
}

TEST(ContextFacts, FactLinesAreCutAtSixHundredBytes) {
  const std::string exact(600, 'a');
  // The limit applies to the fact text alone: 600 bytes pass uncut although the heading line makes
  // the result longer.
  EXPECT_EQ(diag::baseline_fact_line("fresh", 0, "OS", exact), "[baseline][fresh][age=0s] OS\n" + exact);
  // One byte more, 601, drops the excess and adds the marker, so a cut result is longer than an
  // uncut one of 600.
  EXPECT_EQ(diag::baseline_fact_line("stale-hint", 301, "OS", exact + "b"),
            "[baseline][stale-hint][age=301s] OS\n" + exact + "...(truncated)");
  // A character across the limit goes whole.
  const std::string korean = std::string(599, 'a') + "한";
  // "한" takes three bytes in UTF-8, so the text has 599 + 3 = 602. A cut at 600 would leave one
  // byte of the character, so the cut moves back to 599 and the result stays valid UTF-8.
  EXPECT_EQ(diag::baseline_fact_line("fresh", 1, "OS", korean),
            "[baseline][fresh][age=1s] OS\n" + std::string(599, 'a') + "...(truncated)");
}

TEST(ThinkPrompt, DescriptorsAndTheFixedText) {
  // The keys carry the session's full name with its "[M] " tag; the tag is removed for the prompt
  // only, so a lookup by the shortened name would miss.
  const std::map<std::string, std::vector<ServerCapability>> caps = {
      {"[M] web01", {{"db", 3}, {"web", 5}}},
      {"db01", {{"db", 3}, {"backup", 3}}},
  };
  // Roles are listed by falling score, so web (5) comes before db (3) though the map has them the
  // other way round; equal scores keep their given order. An empty user or a server without roles
  // drops its part, and with neither the brackets go too.
  const std::pair<SessionTarget, const char*> cases[] = {
      {{"s1", "[M] web01", "h", "deploy", std::nullopt}, "web01(role=web,db, user:deploy)"},
      {{"s2", "db01", "h", "", std::nullopt}, "db01(role=db,backup)"},
      {{"s3", "[RDP] app", "h", "", std::nullopt}, "app"},
      {{"s4", "app", "h", "ops", std::nullopt}, "app(user:ops)"},
  };
  for (const auto& [session, want] : cases) EXPECT_EQ(diag::think_server_descriptor(session, caps), want);

  const std::string p = diag::build_think_prompt("디스크 확인", {"a", "b(user:ops)"}, "CONTEXT FACTS\n\nfacts\n");
  // rfind with position 0 tests for a prefix: it can match only at the start and returns 0 there.
  // The joined servers, the question and the facts are thus checked in place along with the fixed
  // words around them.
  EXPECT_EQ(p.rfind("You are a Linux systems expert. Generate diagnostic commands to investigate the user's "
                    "question.\nReturn ONLY raw JSON. No thinking, no explanation, no markdown.\n\nConnected servers: "
                    "a, b(user:ops)\nUser question: 디스크 확인\n\nCONTEXT FACTS\n\nfacts\n\nIMPORTANT: Use the "
                    "context facts above to make informed decisions. For example:\n- Check mounted filesystems",
                    0),
            0u)
      << p;
  EXPECT_NE(p.find("- Facts tagged [stale-hint] may be outdated — verify if critical\n\nGenerate the most useful"),
            std::string::npos);
  const auto rules = p.find("\n\nRules:");
  ASSERT_NE(rules, std::string::npos);
  std::size_t lines = 0;
  // Starting two past the match skips the blank line before "Rules:". The 17 newlines that remain
  // mean 17 lines after the heading, the last of them unterminated, as the ends_with check below
  // shows. Adding or removing a rule changes this number.
  for (std::size_t i = rules + 2; i < p.size(); ++i) lines += p[i] == '\n';
  EXPECT_EQ(lines, 17u);
  EXPECT_TRUE(p.ends_with("but need oracle's cron: `sudo crontab -l -u oracle`.")) << p;
}

TEST(ThinkTemplates, PurposeAndCostOfAKey) {
  using P = ProbePurpose;
  using C = ProbeCost;
  struct Case {
    const char* command;
    const char* key;
    P purpose;
    C cost;
  };
  // The key drops sudo, the stderr redirect and a "||" fallback, but keeps a pipe. Arguments
  // decide the rest: "crontab -l" is Discovery while "-u oracle" makes it Inspection, and find is
  // Heavy from "/" but Medium from /var/log. A command no rule knows, such as w, ends as
  // Inspection and Medium.
  const Case cases[] = {
      {"sudo df -h 2>/dev/null", "df -h", P::Discovery, C::Light},
      {"cat /etc/nginx/nginx.conf", "cat /etc/nginx/nginx.conf", P::Inspection, C::Medium},
      {"journalctl -u nginx --no-pager | tail -50", "journalctl -u nginx --no-pager | tail -50", P::Inspection,
       C::Heavy},
      {"journalctl -p err -n 50", "journalctl -p err -n 50", P::Discovery, C::Medium},
      {"find / -name '*.conf'", "find / -name '*.conf'", P::Inspection, C::Heavy},
      {"find /var/log -name '*.gz'", "find /var/log -name '*.gz'", P::Inspection, C::Medium},
      {"crontab -l", "crontab -l", P::Discovery, C::Medium},
      {"crontab -l -u oracle", "crontab -l -u oracle", P::Inspection, C::Medium},
      {"ps aux || ps -ef", "ps aux", P::Discovery, C::Medium},
      {"uptime", "uptime", P::Discovery, C::Light},
      {"w", "w", P::Inspection, C::Medium},
  };
  for (const auto& c : cases) {
    // Purpose and cost are asked of the key, not of the raw command, so a sudo prefix cannot
    // change the class of a probe.
    const std::string key = diag::template_key(c.command);
    EXPECT_EQ(key, c.key) << c.command;
    EXPECT_EQ(diag::probe_purpose(key), c.purpose) << c.command;
    EXPECT_EQ(diag::probe_cost(key), c.cost) << c.command;
  }
}

// The last two fields are the same for each probe made here, and the whole-struct comparison of
// runs[3] below repeats them; change them together.
PlannedProbe generated(const std::string& target, const std::string& command, const std::string& label = "l") {
  return PlannedProbe{target, "think:" + label, command, label, 8000, 0};
}

std::vector<SessionTarget> servers(std::initializer_list<const char*> names) {
  std::vector<SessionTarget> out;
  // The instance name is the plain name given, which is what a probe's target must equal; the id
  // gets a prefix so that a mix-up of the two shows.
  for (const char* n : names) out.push_back({std::string("s-") + n, n, "h", "ops", std::nullopt});
  return out;
}

TEST(ThinkTemplates, DiscoveryRunsEverywhereInspectionWhereNamed) {
  auto logs = capture_logs();
  const auto abc = servers({"A", "B", "C"});
  const std::vector<PlannedProbe> probes = {
      generated("A", "sudo df -h 2>/dev/null", "disk"),
      generated("B", "df -h"),
      generated("A", "cat /etc/nginx/nginx.conf", "nginx"),
      generated("A", "cat  /etc/nginx/nginx.conf"),  // the same again for the same server
  };
  const auto templates = diag::build_probe_templates(probes);
  // Four probes fold into two templates. The sudo and plain df share a key, and the doubled space
  // in the second cat is evened out before comparing.
  ASSERT_EQ(templates.size(), 2u);
  EXPECT_EQ(templates[0].id, "T1");
  // Targets are gathered in the order of the probes, each server once, so the repeated cat on A
  // does not list A again.
  EXPECT_EQ(templates[0].targets, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(templates[0].label, "disk");
  EXPECT_EQ(templates[1].targets, (std::vector<std::string>{"A"}));

  const auto runs = diag::fan_out_templates(templates, probes, abc, "Think");
  // df is Discovery and goes to all three servers, though C was never named; cat is Inspection and
  // stays on A. That makes 3 + 1 = 4 runs from 2 templates, the 2.0x in the log.
  ASSERT_EQ(runs.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[i].target, abc[i].instanceName);
    EXPECT_EQ(runs[i].command, "sudo df -h 2>/dev/null");  // the first probe's spelling, everywhere
    // The template id is put before the first probe's own key, so results can be told apart by
    // template even when labels repeat.
    EXPECT_EQ(runs[i].probe_key, "T1:think:disk");
  }
  EXPECT_EQ(runs[3], (PlannedProbe{"A", "T2:think:nginx", "cat /etc/nginx/nginx.conf", "nginx", 8000, 0}));
  EXPECT_TRUE(logs->has("[Think:template] 2 unique templates → 4 executions (fan-out ratio: 2.0x). Templates: "
                        "T1[Discovery/Light→3hosts], T2[Inspection/Medium→1hosts]"));

  const auto four = servers({"A", "B", "C", "D"});
  // Inspection on two named servers out of four: B and D get nothing, which gives 2 executions
  // from 1 template.
  const std::vector<PlannedProbe> two = {generated("A", "cat /etc/hosts"), generated("C", "cat /etc/hosts")};
  EXPECT_EQ(diag::fan_out_templates(diag::build_probe_templates(two), two, four, "Think-R").size(), 2u);
  EXPECT_TRUE(logs->has("[Think-R:template] 1 unique templates → 2 executions (fan-out ratio: 2.0x). Templates: "
                        "T1[Inspection/Medium→2hosts]"));

  // Empty input still writes its log line, with a ratio of 0.0 in place of a division by zero
  // templates.
  EXPECT_TRUE(diag::fan_out_templates({}, {}, four, "Think").empty());
  EXPECT_TRUE(logs->has("[Think:template] 0 unique templates → 0 executions (fan-out ratio: 0.0x). Templates: "));
}

TEST(ThinkTemplates, FanOutStopsAtThirtyExecutions) {
  auto logs = capture_logs();
  const auto ten = servers({"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"});
  const std::vector<PlannedProbe> probes = {generated("s0", "uptime"), generated("s0", "df -h"),
                                            generated("s0", "free -m"), generated("s0", "uname -a")};
  // Four Discovery templates on ten servers would make 40 runs. The first three use up the 30, so
  // the fourth gets none and the last run belongs to T3.
  const auto runs = diag::fan_out_templates(diag::build_probe_templates(probes), probes, ten, "Think");
  ASSERT_EQ(runs.size(), 30u);
  EXPECT_EQ(runs.back().probe_key, "T3:think:l");
  EXPECT_TRUE(logs->has("[template-fanout] execution budget reached (30), skipping remaining"));
}

}  // namespace
}  // namespace halvane
