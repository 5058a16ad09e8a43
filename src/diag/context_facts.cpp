/*
 * Assembles the server facts a model reads before planning, spending a remote call only on what
 * the cache lacks. The question selects the classes, and each session's cache lookups split them
 * into ready text and gaps. The gaps of all sessions are merged into one script, whose output is
 * cut up again by its header lines, cached per class and rendered like the cached facts. The class
 * table ties these steps together: its names must match the headers the script echoes, and its
 * probe keys serve both lookup and storage.
 */
#include "diag/context_facts.h"

#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/white_space.h"
#include "diag/probe_cache.h"
#include "diag/probe_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace halvane::diag {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The limit for one server's probe. It equals the budget of the whole stage, kBootstrapBudgetMs.
constexpr std::uint64_t kBootstrapProbeTimeoutMs = 8'000;
// Decides only the label: age 300 is "fresh", 301 is "stale-hint", and both are shown. Of the
// lifetimes in the table below, only those of OS and FS are longer than this.
constexpr std::uint64_t kFreshAgeS = 300;

// The order in which sections are scripted and headers are matched. A class left out here would be
// neither collected nor recognized in the output.
constexpr BaselineClass kAllClasses[] = {BaselineClass::OS,   BaselineClass::FS,   BaselineClass::DISK,
                                         BaselineClass::PROC, BaselineClass::LOAD, BaselineClass::LISTEN};

// Indexed by the enum's value, so the rows must stay in the order of BaselineClass. Each script
// section begins by echoing a header with the row's name, and has no trailing semicolon because
// bootstrap_script adds the separators.
const BaselineClassInfo kClassInfo[] = {
    {"OS", "os.release", "OS", 86'400,
     R"sh(echo '===BOOT:OS==='; cat /etc/os-release 2>/dev/null | grep -E 'PRETTY_NAME|VERSION_ID'; echo "HOSTNAME=$(hostname 2>/dev/null)"; echo "IPs=$(hostname -I 2>/dev/null)")sh"},
    {"FS", "fs.inventory", "Mount inventory", 3'600,
     R"sh(echo '===BOOT:FS==='; findmnt -rno TARGET,SOURCE,FSTYPE -t xfs,ext4,ext3,ext2,btrfs,nfs,nfs4,cifs,vfat 2>/dev/null || mount 2>/dev/null | grep -vE 'type (sysfs|proc|devtmpfs|tmpfs|cgroup|securityfs|pstore|bpf|tracefs|debugfs|hugetlbfs|mqueue|configfs|fusectl|fuse.gvfsd)' | head -40)sh"},
    {"DISK", "disk.usage", "Filesystems", 120,
     R"sh(echo '===BOOT:DISK==='; df -hT 2>/dev/null | grep -vE 'tmpfs|devtmpfs|overlay' | head -30)sh"},
    {"PROC", "ps.top_cpu", "Top processes", 15, R"sh(echo '===BOOT:PROC==='; ps aux --sort=-%cpu 2>/dev/null | head -15)sh"},
    {"LOAD", "load.uptime", "Uptime/Load", 30, R"sh(echo '===BOOT:LOAD==='; uptime 2>/dev/null)sh"},
    {"LISTEN", "listeners.all", "Listening ports", 60,
     R"sh(echo '===BOOT:LISTEN==='; ss -tlnp 2>/dev/null || netstat -tlnp 2>/dev/null | head -40)sh"},
};

// Compiled on the first call and then shared. Initialization of a local static is thread-safe in
// C++, so concurrent commands may call this freely.
const core::Pattern& network_question() {
  static const core::Pattern p = [] {
    core::PatternOptions o;
    o.caseless = true;
    return core::Pattern::compile("(포트|port|리스닝|listen|네트워크|network|방화벽|firewall|보안|security|접근|access|"
                                  "서비스|service|ssh|ssl|tls|연결|connect)",
                                  o)
        .value();
  }();
  return p;
}

// Lines are joined without a trailing newline, then the block closes with a blank line, so blocks
// can simply be appended to each other.
std::string server_block(std::string_view name, const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return fmt::format("=== {} ===\n{}\n\n", name, joined);
}

}  // namespace

const BaselineClassInfo& baseline_class_info(BaselineClass c) { return kClassInfo[static_cast<std::size_t>(c)]; }

std::vector<BaselineClass> baseline_classes(std::string_view question) {
  std::vector<BaselineClass> out = {BaselineClass::OS, BaselineClass::FS, BaselineClass::DISK, BaselineClass::PROC,
                                    BaselineClass::LOAD};
  if (network_question().matches(core::unicode_lower(question))) out.push_back(BaselineClass::LISTEN);
  return out;
}

std::string bootstrap_script(const std::vector<BaselineClass>& classes) {
  std::string out;
  // Walking the fixed list instead of the argument gives both order and uniqueness: {LOAD, OS,
  // LOAD} yields the OS section, then LOAD once. The "; " separator lets the shell go on to the
  // next section when one fails.
  for (BaselineClass c : kAllClasses) {
    if (std::find(classes.begin(), classes.end(), c) == classes.end()) continue;
    if (!out.empty()) out += "; ";
    out += baseline_class_info(c).section;
  }
  return out;
}

std::vector<std::pair<BaselineClass, std::string>> parse_bootstrap_sections(std::string_view output) {
  std::vector<std::pair<BaselineClass, std::string>> sections;
  // The class now being collected. While it is empty, lines are dropped, which covers text before
  // the first header and text under an unknown one.
  std::optional<BaselineClass> open;
  std::string text;
  auto close = [&] {
    if (open && !core::trim_white_space(text).empty()) sections.emplace_back(*open, text);
    open.reset();
    text.clear();
  };
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    // For a last line without a newline this steps past the end and stops the loop: with "ab", end
    // is 2 and at becomes 3.
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = core::trim_white_space(line);
    if (trimmed.size() >= 8 && trimmed.starts_with("===BOOT:")) {
      close();
      // The first class whose name occurs anywhere in the header wins. This works because no
      // current name contains another; a new class called "HOST" would be taken for "OS".
      for (BaselineClass c : kAllClasses)
        if (trimmed.find(baseline_class_info(c).name) != std::string_view::npos) {
          open = c;
          break;
        }
      continue;
    }
    if (!open) continue;
    text += line;
    text += '\n';
  }
  // No header follows the last section, so without this call it would be lost.
  close();
  return sections;
}

std::string baseline_fact_line(std::string_view freshness, std::uint64_t age_s, std::string_view label,
                               std::string_view text) {
  std::string shown(text);
  // The limit counts bytes, and the marker comes on top of it: 600 bytes pass unchanged, while 601
  // are cut and gain 14 more for the marker.
  if (text.size() > kFactTextLimit) shown = std::string(core::cut_at_char_boundary(text, kFactTextLimit)) + "...(truncated)";
  return fmt::format("[baseline][{}][age={}s] {}\n{}", freshness, age_s, label, shown);
}

// The question, sessions and summary are references held across a suspension, so the caller must
// keep them alive until the stage completes.
asio::awaitable<std::string> build_context_facts(ProbeRun run, const std::string& question,
                                                 const std::vector<SessionTarget>& sessions,
                                                 const std::string& discovery_summary) {
  const Clock::time_point start = Clock::now();
  const std::vector<BaselineClass> classes = baseline_classes(question);

  std::string cached_text;
  std::vector<std::pair<std::string, std::vector<BaselineClass>>> missing;
  std::size_t missing_total = 0;
  for (const auto& s : sessions) {
    std::vector<std::string> lines;
    std::vector<BaselineClass> lacking;
    for (BaselineClass c : classes) {
      const BaselineClassInfo& info = baseline_class_info(c);
      // The cache key uses the full instance name; the prefix is stripped only for display.
      const auto hit = probe_cache_lookup(s.instanceName, std::string(info.probe_key));
      const std::string_view text = hit ? core::trim_white_space(hit->stdout_text) : std::string_view();
      // A blank cached output counts as a gap, so the class is collected again.
      if (!hit || text.empty()) {
        lacking.push_back(c);
        continue;
      }
      lines.push_back(baseline_fact_line(hit->cache_age_s <= kFreshAgeS ? "fresh" : "stale-hint", hit->cache_age_s,
                                         info.label, text));
    }
    if (!lines.empty()) cached_text += server_block(strip_target_prefix(s.instanceName), lines);
    if (!lacking.empty()) {
      missing_total += lacking.size();
      missing.emplace_back(s.instanceName, std::move(lacking));
    }
  }

  std::string bootstrap_text;
  if (missing.empty()) {
    log::info(kPreflightLog, "[context-facts] All baseline classes found in cache — no bootstrap needed");
  } else {
    log::info(kPreflightLog, "[context-facts] {} servers missing {} baseline classes — running bootstrap",
              missing.size(), missing_total);
    // Every listed server runs the same bundle, so one script serves them all.
    std::vector<BaselineClass> bundle;
    // The union of all gaps: if A lacks DISK and PROC and B lacks only PROC, both run DISK and
    // PROC. A server may thus repeat a class it had cached, which refreshes that entry.
    for (const auto& [name, lacking] : missing)
      for (BaselineClass c : lacking)
        if (std::find(bundle.begin(), bundle.end(), c) == bundle.end()) bundle.push_back(c);
    const std::string script = bootstrap_script(bundle);
    log::info(kPreflightLog, "[bootstrap] Running mini baseline for {} servers, {} missing classes, bundle_len={}",
              missing.size(), missing_total, script.size());
    std::vector<PlannedProbe> probes;
    for (const auto& [name, lacking] : missing)
      probes.push_back(PlannedProbe{name, "bootstrap.baseline", script, "bootstrap", kBootstrapProbeTimeoutMs, 0});
    // Must come before the plan is started, since that moves the probes away and their count with
    // them.
    emit_preflight_progress(run.app.events, "bootstrap", kBootstrapProgressLabel, 0, probes.size());
    auto execution = execute_probe_plan(run, std::move(probes), sessions, kBootstrapProgressLabel, kBootstrapBudgetMs);
    const std::vector<ProbeResult> results = co_await std::move(execution);
    for (const auto& r : results) {
      if (r.status != ProbeStatus::Ok || core::trim_white_space(r.stdout_text).empty()) continue;
      const auto sections = parse_bootstrap_sections(r.stdout_text);
      std::vector<std::string> lines;
      for (const auto& [c, text] : sections) {
        const BaselineClassInfo& info = baseline_class_info(c);
        // Each section is filed as if its own probe had run, so a later lookup of "disk.usage",
        // for example, finds it. The command text records that it came from the bootstrap, and the
        // exit code is set to 0 because a section has none of its own.
        ProbeResult fact;
        fact.target = r.target;
        fact.probe_key = std::string(info.probe_key);
        fact.command = fmt::format("bootstrap:{}", info.probe_key);
        fact.category = "Bootstrap";
        fact.stdout_text = std::string(core::trim_white_space(text));
        fact.exit_code = 0;
        fact.status = ProbeStatus::Ok;
        // The full trimmed text is cached for the lifetime of its class, from 15 seconds for PROC
        // to a day for OS. Only the line shown to the model is shortened.
        probe_cache_store(r.target, fact.probe_key, fact, info.cache_ttl_s);
        lines.push_back(baseline_fact_line("fresh", 0, info.label, fact.stdout_text));
      }
      const std::string name = strip_target_prefix(r.target);
      if (!lines.empty()) bootstrap_text += server_block(name, lines);
      log::info(kPreflightLog, "[bootstrap] {} — collected {} baseline facts", name, sections.size());
    }
  }

  // A server with both cached and newly collected facts gets two blocks under the same title. With
  // no sessions, only the heading and any discovery summary remain.
  std::string context = "CONTEXT FACTS\n\n" + cached_text + bootstrap_text;
  if (!discovery_summary.empty()) context += discovery_summary + "\n";
  log::info(kPreflightLog, "[context-facts] Collected in {}ms, len={}", ms_since(start), context.size());
  co_return context;
}

}  // namespace halvane::diag
