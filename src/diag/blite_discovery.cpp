/*
 * Finds out what servers hold and run by sending one read-only shell script to each session and
 * reading the text that comes back. The question's words select categories, these select script
 * sections, and execute_probe_plan runs the result. Each successful output is parsed into facts,
 * which feed the capability scores, the path list and a text block for the summary. Script and
 * parsers are tied together by the "===BLITE:...===" marker lines, so a marker must be changed in
 * both. Storage lines are also stored in the probe cache as a result of their own.
 */
#include "diag/blite_discovery.h"

#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/white_space.h"
#include "diag/probe_cache.h"
#include "diag/probe_plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace halvane::diag {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The timeout and the 120-second lifetime go with the discovery probe itself. The storage lines
// taken from its output are cached separately, for an hour.
constexpr std::uint64_t kDiscoveryProbeTimeoutMs = 6'000;
constexpr std::uint32_t kDiscoveryCacheTtlS = 120;
constexpr std::uint32_t kInventoryCacheTtlS = 3'600;

// The shell binds pipes tighter than ||, so the filter and the 40-line limit apply to the df
// fallback only; findmnt's output is not cut. The two commands print different columns, which
// parse_discovery_output allows for.
constexpr std::string_view kStorageSection =
    R"(echo '===BLITE:STORAGE==='; findmnt -rno TARGET,SOURCE,FSTYPE -t xfs,ext4,ext3,ext2,btrfs,nfs,nfs4,cifs,vfat 2>/dev/null || df -hT 2>/dev/null | grep -vE 'tmpfs|devtmpfs|overlay' | head -40)";
// The column order matters: the parser takes the user from the first column and the command name
// from the third.
constexpr std::string_view kProcessSection =
    R"(echo '===BLITE:PROCESS==='; ps -eo user,pid,comm,args --no-headers 2>/dev/null | egrep -i 'ora_|pmon|smon|lgwr|dbw|rman|postgres|mysqld|mariadbd|mongod|redis|rsync|backup|nginx|apache|httpd|tomcat|java' | head -60)";
constexpr std::string_view kUnitsSection =
    R"(echo '===BLITE:UNITS==='; systemctl list-unit-files --type=service --no-pager --no-legend 2>/dev/null | egrep -i 'oracle|postgres|mysql|mariadb|mongod|redis|rsync|backup|nginx|apache|httpd|tomcat' | head -40)";
// Prints each user's crontab under a "---name crontab---" heading, then the file names in
// /etc/cron.d, then /etc/crontab. Comment lines starting with # and empty lines are dropped from
// the crontabs, and every listing has its own line limit.
constexpr std::string_view kCronSection =
    R"(echo '===BLITE:CRON==='; for u in $(sudo ls /var/spool/cron/ 2>/dev/null); do echo "---${u} crontab---"; sudo crontab -l -u "$u" 2>/dev/null | grep -v '^#' | grep -v '^$' | head -30; done; echo '---/etc/cron.d/---'; ls /etc/cron.d/ 2>/dev/null | head -20; echo '---/etc/crontab---'; grep -v '^#' /etc/crontab 2>/dev/null | grep -v '^$' | head -20)";
constexpr std::string_view kTimersSection =
    R"(echo '===BLITE:TIMERS==='; systemctl list-timers --all --no-pager --no-legend 2>/dev/null | head -30)";
constexpr std::string_view kListenersSection = R"(echo '===BLITE:LISTENERS==='; sudo ss -lntpH 2>/dev/null | head -60)";

struct CategoryRule {
  DiscoveryCategory category;
  const char* pattern;
};

// A word may stand in more than one rule: the question "backup" selects both storage and
// scheduler. The table order is also the order of the selected categories, and so of the script's
// sections.
constexpr CategoryRule kCategoryRules[] = {
    {DiscoveryCategory::StorageTopology,
     "(백업|backup|디스크|disk|마운트|mount|파일시스템|filesystem|스토리지|storage|용량|capacity|공간|space|df|du)"},
    {DiscoveryCategory::ProcessServiceInventory,
     "(프로세스|process|서비스|service|실행|running|데이터베이스|database|db|oracle|mysql|postgres|mariadb|mongo|redis|"
     "nginx|apache|tomcat|java)"},
    {DiscoveryCategory::SchedulerInventory,
     "(백업|backup|크론|cron|스케줄|schedule|타이머|timer|배치|batch|작업|job|주기|정기)"},
    {DiscoveryCategory::NetworkListenerInventory,
     "(포트|port|리스닝|listen|네트워크|network|연결|connect|방화벽|firewall|보안|security|접근|access|ssh|ssl|tls)"},
};

// Compiled on the first call and kept. The patterns stay in table order because
// discovery_categories pairs them with kCategoryRules by index.
const std::vector<core::Pattern>& category_patterns() {
  static const std::vector<core::Pattern> patterns = [] {
    std::vector<core::Pattern> out;
    core::PatternOptions options;
    options.caseless = true;
    for (const auto& rule : kCategoryRules) out.push_back(core::Pattern::compile(rule.pattern, options).value());
    return out;
  }();
  return patterns;
}

// Splits at LF and drops one CR before it. The pieces are views into `output`, which must outlive
// them. A final newline yields one more, empty piece, and empty output yields a single empty
// piece; both callers skip blank lines.
std::vector<std::string_view> output_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at <= output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The root directory "/" alone does not count.
bool is_mount_path(std::string_view token) { return token.size() > 1 && token.front() == '/'; }

// Points a row adds once for each entry that holds any of its needles.
struct ScoreRow {
  std::uint8_t points;
  std::vector<std::string_view> needles;
};

// Adds in a wider type and stops at 255, since a long list of matches would wrap an 8-bit score
// back to a small number: 254 plus 3 stays at 255.
void add_points(std::uint8_t& score, std::uint8_t points) {
  score = static_cast<std::uint8_t>(std::min<unsigned>(255u, unsigned(score) + points));
}

template <class Entries>
void score_entries(std::uint8_t& score, const Entries& entries, const ScoreRow& row) {
  // Entries are lower-cased before the search, so needles have to be written in lower case. An
  // entry that holds several needles of one row still adds its points once.
  for (const auto& entry : entries) {
    const std::string lower = core::ascii_lower(entry);
    if (std::any_of(row.needles.begin(), row.needles.end(), [&](std::string_view n) { return contains(lower, n); }))
      add_points(score, row.points);
  }
}

// The colon before and the space after keep port 80 from matching inside 8080 or 1180. The second
// list covers a port that ends the line, where trimming has left no space.
bool web_listener(std::string_view lower) {
  for (std::string_view n : {":80 ", ":443 ", ":8080 ", ":8443 "})
    if (contains(lower, n)) return true;
  for (std::string_view n : {":80", ":443", ":8080"})
    if (lower.ends_with(n)) return true;
  return false;
}

// The first `n` of `lines`, one a line.
auto first_lines(const std::vector<std::string>& lines, std::size_t n) {
  // The join holds iterators into `lines` rather than a copy, so it has to be formatted while that
  // vector is alive and unchanged.
  return fmt::join(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), n)), "\n");
}

}  // namespace

std::string_view discovery_category_name(DiscoveryCategory c) {
  switch (c) {
    case DiscoveryCategory::StorageTopology:
      return "StorageTopology";
    case DiscoveryCategory::ProcessServiceInventory:
      return "ProcessServiceInventory";
    case DiscoveryCategory::SchedulerInventory:
      return "SchedulerInventory";
    case DiscoveryCategory::NetworkListenerInventory:
      return "NetworkListenerInventory";
  }
  return "";
}

std::vector<DiscoveryCategory> discovery_categories(std::string_view question) {
  const std::string lower = core::unicode_lower(question);
  std::vector<DiscoveryCategory> out;
  const auto& patterns = category_patterns();
  for (std::size_t i = 0; i < patterns.size(); ++i)
    if (patterns[i].matches(lower)) out.push_back(kCategoryRules[i].category);
  // A question that matches no rule still gets a general look at storage and processes, so the
  // script is never empty for this list.
  if (out.empty()) out = {DiscoveryCategory::StorageTopology, DiscoveryCategory::ProcessServiceInventory};
  return out;
}

// Sections follow the order of `categories`; the process and scheduler categories bring two each.
// An empty list gives an empty script.
std::string discovery_script(const std::vector<DiscoveryCategory>& categories) {
  std::vector<std::string_view> sections;
  for (DiscoveryCategory c : categories) {
    switch (c) {
      case DiscoveryCategory::StorageTopology:
        sections.push_back(kStorageSection);
        break;
      case DiscoveryCategory::ProcessServiceInventory:
        sections.push_back(kProcessSection);
        sections.push_back(kUnitsSection);
        break;
      case DiscoveryCategory::SchedulerInventory:
        sections.push_back(kCronSection);
        sections.push_back(kTimersSection);
        break;
      case DiscoveryCategory::NetworkListenerInventory:
        sections.push_back(kListenersSection);
        break;
    }
  }
  // Joined with ";" rather than "&&", so a section whose commands fail does not keep the later
  // ones from running.
  return fmt::format("{}", fmt::join(sections, "; "));
}

// Walks the output once, remembering the last marker seen and reading each line by that section's
// column layout. Lines before the first marker, such as a login banner, match no section and are
// dropped. Missing sections just leave their facts empty.
DiscoveryFacts parse_discovery_output(std::string_view output) {
  DiscoveryFacts facts;
  std::string_view section;
  for (std::string_view raw : output_lines(output)) {
    const std::string_view line = core::trim_white_space(raw);
    if (line.empty()) continue;
    if (line.size() >= 9 && line.starts_with("===BLITE:")) {
      section = line;
      continue;
    }
    // Skips the headings that the cron section prints between its listings.
    if (line.size() >= 3 && line.starts_with("---") && line.ends_with("---")) continue;
    const std::vector<std::string_view> tokens = core::split_white_space(line);
    if (contains(section, "STORAGE")) {
      if (!tokens.empty() && is_mount_path(tokens.front())) facts.mount_points.emplace(tokens.front());
      // df -hT has seven columns with the mount point last, while findmnt prints three with it
      // first. The df heading line ends in "on", which fails the slash test.
      if (tokens.size() >= 7 && is_mount_path(tokens.back())) facts.mount_points.emplace(tokens.back());
    } else if (contains(section, "PROCESS")) {
      if (tokens.size() >= 3) {
        // Rows with fewer than three columns are skipped as a whole, so a name is not recorded
        // without its user.
        facts.process_names.emplace(tokens[2]);
        facts.service_users.emplace(tokens[0]);
      }
    } else if (contains(section, "UNITS")) {
      if (!tokens.empty()) facts.unit_files.emplace(tokens.front());
    } else if (contains(section, "CRON")) {
      // Whole lines are kept here, so the entries mix schedule lines with the bare file names
      // listed from /etc/cron.d.
      if (!line.starts_with("no crontab")) facts.cron_entries.emplace_back(line);
    } else if (contains(section, "TIMERS")) {
      facts.timers.emplace_back(line);
    } else if (contains(section, "LISTENERS")) {
      facts.listeners.emplace_back(line);
    }
  }
  return facts;
}

// Adds up evidence for three roles, with running processes weighing most. A "postgres" process
// (3), a postgresql.service unit (2) and one listener line with 5432 (1) make db 6. The roles are
// scored independently, so one fact can count for several: an rman process adds 3 to both db and
// backup.
std::vector<ServerCapability> score_capabilities(const DiscoveryFacts& f) {
  std::uint8_t db = 0, backup = 0, web = 0;
  score_entries(db, f.process_names,
                ScoreRow{3,
                         {"ora_pmon", "ora_lgwr", "ora_smon", "ora_dbw", "rman", "postgres", "postmaster", "mysqld",
                          "mariadbd", "mongod", "mongos", "redis-server"}});
  score_entries(db, f.mount_points,
                ScoreRow{2,
                         {"/oradata", "/oraarch", "/orahome", "/oracle", "/pgdata", "/pgsql", "/mysql", "/mariadb",
                          "/mongodb", "/redis"}});
  score_entries(db, f.unit_files, ScoreRow{2, {"oracle", "postgres", "mysql", "mariadb", "mongod", "redis"}});
  score_entries(db, f.listeners, ScoreRow{1, {"1521", "5432", "3306", "27017", "6379"}});

  score_entries(backup, f.process_names,
                ScoreRow{3, {"rman", "rsync", "backup", "bacula", "barman", "pgbackrest", "borg"}});
  score_entries(backup, f.mount_points, ScoreRow{2, {"/backup", "/dbbackup", "/archive", "/dump"}});
  score_entries(backup, f.unit_files, ScoreRow{2, {"backup", "rman", "rsync", "bacula", "barman", "pgbackrest"}});
  score_entries(backup, f.timers, ScoreRow{2, {"backup", "rman", "dump", "export"}});
  score_entries(backup, f.cron_entries, ScoreRow{1, {"backup", "rman", "dump", "export", "rsync"}});

  score_entries(web, f.process_names,
                ScoreRow{3, {"httpd", "nginx", "apache", "tomcat", "java", "node ", "gunicorn", "uwsgi"}});
  score_entries(web, f.unit_files, ScoreRow{2, {"httpd", "nginx", "apache", "tomcat"}});
  for (const auto& l : f.listeners)
    if (web_listener(core::ascii_lower(l))) add_points(web, 1);

  std::vector<ServerCapability> out;
  // Roles without evidence are left out, and the sums are capped at 10 only here, after all rows
  // have been added. The order is always db, backup, web.
  for (auto [name, score] : {std::pair{"db", db}, std::pair{"backup", backup}, std::pair{"web", web}})
    if (score > 0) out.push_back(ServerCapability{name, std::min<std::uint8_t>(score, 10)});
  return out;
}

// Collects the storage section as text, trimmed but not split into columns, for the cached
// inventory. It tracks the markers itself, because parse_discovery_output keeps only the mount
// paths and loses source and file system type.
std::vector<std::string> storage_section_lines(std::string_view output) {
  std::vector<std::string> kept;
  bool open = false;
  for (std::string_view raw : output_lines(output)) {
    const std::string_view line = core::trim_white_space(raw);
    if (contains(line, "===BLITE:STORAGE===")) {
      open = true;
      continue;
    }
    // Another section's marker ends the collection; a second storage marker would open it again.
    if (line.starts_with("===BLITE:") && !contains(line, "STORAGE")) {
      open = false;
      continue;
    }
    if (open && !line.empty()) kept.emplace_back(line);
  }
  return kept;
}

// Groups without facts get no heading, and a server without any facts gives an empty string, which
// the caller leaves out of the summary.
std::string discovery_server_block(std::string_view name, const DiscoveryFacts& f) {
  std::vector<std::string> sections;
  if (!f.mount_points.empty()) sections.push_back(fmt::format("[Mount points] {}", fmt::join(f.mount_points, ", ")));
  if (!f.process_names.empty()) sections.push_back(fmt::format("[Processes] {}", fmt::join(f.process_names, ", ")));
  if (!f.service_users.empty())
    sections.push_back(fmt::format("[Service users] {}", fmt::join(f.service_users, ", ")));
  if (!f.unit_files.empty()) sections.push_back(fmt::format("[Unit files] {}", fmt::join(f.unit_files, ", ")));
  // The line limits shorten this text only; scoring has used the complete lists.
  if (!f.cron_entries.empty()) sections.push_back(fmt::format("[Cron entries]\n{}", first_lines(f.cron_entries, 15)));
  if (!f.timers.empty()) sections.push_back(fmt::format("[Timers]\n{}", first_lines(f.timers, 10)));
  if (!f.listeners.empty()) sections.push_back(fmt::format("[Listeners]\n{}", first_lines(f.listeners, 15)));
  if (sections.empty()) return {};
  return fmt::format("[discovery][fresh][query-specific]\n=== {} ===\n{}", name, fmt::join(sections, "\n"));
}

// The question and the sessions are held by reference, and an asio awaitable does not start until
// it is awaited, so both must stay alive until this coroutine has finished. One server's failure
// does not end the run: its result is passed over and the others are still used.
asio::awaitable<DiscoveryOutputs> run_blite_discovery(ProbeRun run, const std::string& question,
                                                      const std::vector<SessionTarget>& sessions,
                                                      Clock::time_point run_start) {
  const std::vector<DiscoveryCategory> categories = discovery_categories(question);
  {
    std::vector<std::string_view> names;
    for (auto c : categories) names.push_back(discovery_category_name(c));
    log::info(kPreflightLog, "[blite] Discovery categories for question: [{}]", fmt::join(names, ", "));
  }
  const std::string script = discovery_script(categories);
  std::vector<PlannedProbe> probes;
  // Every session gets the same script as one probe, so the number of probes equals the number of
  // sessions.
  for (const auto& s : sessions)
    probes.push_back(PlannedProbe{s.instanceName, kDiscoveryProbeKey, script, "discovery", kDiscoveryProbeTimeoutMs,
                                  kDiscoveryCacheTtlS});
  emit_preflight_progress(run.app.events, "discovery", kDiscoveryProgressLabel, 0, probes.size());
  auto execution = execute_probe_plan(run, std::move(probes), sessions, kDiscoveryProgressLabel, kDiscoveryBudgetMs);
  const std::vector<ProbeResult> results = co_await std::move(execution);

  DiscoveryOutputs out;
  std::set<std::string> extra_paths;
  std::vector<std::string> blocks;
  for (const auto& r : results) {
    // A result that is not Ok, or whose output is blank, adds nothing to the summary, the paths,
    // the scores or the cache.
    if (r.status != ProbeStatus::Ok || core::trim_white_space(r.stdout_text).empty()) continue;
    const std::string name = strip_target_prefix(r.target);
    const DiscoveryFacts facts = parse_discovery_output(r.stdout_text);
    extra_paths.insert(facts.mount_points.begin(), facts.mount_points.end());

    std::vector<ServerCapability> caps = score_capabilities(facts);
    if (!caps.empty()) {
      std::vector<std::string> items;
      for (const auto& c : caps) items.push_back(fmt::format("{}(score={})", c.name, c.score));
      log::info(kPreflightLog, "[blite:capability] {} — {}", name, fmt::join(items, ", "));
      // Keyed by the full target, while log lines and summary blocks use the name without its
      // prefix. The list is moved away here, so it has to be logged before this line.
      out.capabilities[r.target] = std::move(caps);
    }

    const std::vector<std::string> storage = storage_section_lines(r.stdout_text);
    if (!storage.empty()) {
      // Builds a result as if the file system probe had run by itself and succeeded, from lines
      // already fetched. Without storage lines nothing is stored, so an empty inventory does not
      // take the place of a cached one.
      ProbeResult inventory;
      inventory.target = r.target;
      inventory.probe_key = "fs.inventory";
      inventory.command = "findmnt -rno TARGET,SOURCE,FSTYPE (via B-lite)";
      inventory.category = "Bootstrap";
      inventory.stdout_text = fmt::format("{}", fmt::join(storage, "\n"));
      inventory.exit_code = 0;
      inventory.status = ProbeStatus::Ok;
      probe_cache_store(r.target, "fs.inventory", inventory, kInventoryCacheTtlS);
      log::debug(kPreflightLog, "[blite-absorb] {} — findmnt → fs.inventory ({} lines)", r.target, storage.size());
    }

    std::string block = discovery_server_block(name, facts);
    if (!block.empty()) blocks.push_back(std::move(block));
    log::info(kPreflightLog, "[blite] {} — mounts={} procs={} cron={} timers={} units={}", name,
              facts.mount_points.size(), facts.process_names.size(), facts.cron_entries.size(), facts.timers.size(),
              facts.unit_files.size());
  }

  out.summary = fmt::format("{}", fmt::join(blocks, "\n\n"));
  // The paths of all servers are merged in a std::set, so a mount point found on several servers
  // appears once, in sorted order and without its server's name.
  out.extra_paths = fmt::format("{}", fmt::join(extra_paths, " "));
  // Measured from the caller's starting point, so time spent before this coroutine began is
  // included.
  out.elapsed_ms = ms_since(run_start);
  log::info(kPreflightLog, "[blite] Discovery done in {}ms, summary_len={}, extra_paths={}", out.elapsed_ms,
            out.summary.size(), out.extra_paths.size());
  if (!out.summary.empty())
    // Server output: masked and on one line, so it can neither leak a secret nor forge a line.
    log::info(kPreflightLog, "[blite] DISCOVERY SUMMARY: {}", logged_text(out.summary, 2000));
  else
    log::warn(kPreflightLog, "[blite] Discovery returned EMPTY summary — B-lite had no effect");
  co_return out;
}

}  // namespace halvane::diag
