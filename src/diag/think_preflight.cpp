/*
 * Turns an operator's question into model-written shell commands, runs them and returns a fact
 * sheet. run_think_pipeline drives the stages in a fixed order, because each feeds the next:
 * discovery and context facts shape the prompt, the reply becomes probes, and the same facts then
 * decide which probes may stay. Surviving probes merge into templates by command key, and the
 * fan-out expands each template into one execution per host. The key carries the link between
 * these steps: it decides merging, purpose and cost, and purpose decides the hosts. The cache hit
 * counters live outside the run, so they are zeroed at its start and read out at its end.
 */
#include "diag/think_preflight.h"

#include "core/log.h"
#include "core/text.h"
#include "core/white_space.h"
#include "diag/context_facts.h"
#include "diag/evidence_factsheet.h"
#include "diag/evidence_store.h"
#include "diag/fact_sheet.h"
#include "diag/probe_cache.h"
#include "diag/probe_plan.h"
#include "diag/think_plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

namespace halvane::diag {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Matches at the very start of the text, so callers pass it keys that have already lost their sudo
// and leading blanks.
bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Text for the model only; parse_think_plan and validate_speculative_probe do the enforcing. The
// figures 10 and 8 are written out here and must be kept in step with kMaxThinkPlanProbes and
// kThinkProbeTimeoutMs. Adjacent literals without a comma between them join into one rule, so a
// dropped comma silently merges two rules into one line.
constexpr std::string_view kThinkRules[] = {
    "- Maximum 10 commands total across all servers",
    "- Commands MUST be read-only (no rm, kill, reboot, dd, mkfs, shutdown, halt, poweroff, init, fdisk, etc.)",
    "- No commands that modify state (no tee to files, no redirect with >, no pipe to xargs rm, etc.)",
    "- No bash/sh/zsh/ksh -c wrappers. Write a direct command instead.",
    "- No for/while/until shell loops, heredoc, tee, truncate, dd of=, or stdout/file redirection with > or >>.",
    R"(- Do not emit echo banners or section comments such as echo "==== ...", echo '### ...', or echo "... -> ...".)",
    "- Do not scan /proc/*/fd or /proc/$pid/fd/*.",
    "- Each command should complete within 8 seconds",
    "- Use exact server names from the connected list",
    "- Pipe through head/tail to limit output (max ~100 lines)",
    "- When comparing servers, use the same commands for all involved servers",
    "- For commands that typically require root (sshd -T, firewall-cmd --list-all, iptables, auditctl, /etc/sudoers, "
    "/etc/shadow, etc.), prefix with sudo. The app handles sudo password automatically.",
    "- Pattern: sudo cmd (just prefix with sudo, the app handles fallback)",
    "- CRITICAL: Do NOT guess file paths or service names. Only use paths/services that appear in the context facts "
    "above, or use discovery commands (find, ls, systemctl list-units) to locate them first.",
    "- Prefer discovery-first approach: identify actual mount points, running processes, and services before "
    "investigating specific files or configurations.",
    "- When sync/copy tools (rsync, scp, rclone) appear in crontab, collect their execution logs (e.g. rsync --log-file "
    "path, journalctl) — file mtime on the destination may reflect the source creation time, not the sync time.",
    R"(- Server annotations include "user:<login_account>". If you need another user's crontab/processes, use `sudo crontab -l -u <other_user>` or `sudo -u <other_user> ...`. For example, if connected as "grid" but need oracle's cron: `sudo crontab -l -u oracle`.)",
};

// Added to the prompt only together with context facts, since these lines point at entries the
// facts would contain.
constexpr std::string_view kContextHints[] = {
    "- Check mounted filesystems and mount inventory for actual paths instead of guessing paths",
    "- Check running processes for actual services instead of guessing service names",
    "- Check listening ports for actual network services",
    "- Use [discovery] entries for query-specific clues (cron entries, mount candidates, etc.)",
    "- Facts tagged [stale-hint] may be outdated — verify if critical",
};

// Builds the response format that forces the reply into the shape the prompt describes: an object
// with "commands", each item holding target, command and label. The doubled braces matter: a list
// of key/value pairs becomes a JSON object, while a plain list of strings, as under "required",
// becomes an array.
nlohmann::json probe_commands_schema() {
  nlohmann::json item = {
      {"type", "object"},
      {"properties",
       {{"target", {{"type", "string"}}}, {"command", {{"type", "string"}}}, {"label", {{"type", "string"}}}}},
      {"required", {"target", "command", "label"}},
      {"additionalProperties", false},
  };
  // Strict mode needs both levels closed: each property is listed as required and additional ones
  // are forbidden, in the item as well as in this outer object.
  nlohmann::json schema = {
      {"type", "object"},
      {"properties", {{"commands", {{"type", "array"}, {"items", item}}}}},
      {"required", {"commands"}},
      {"additionalProperties", false},
  };
  return {{"type", "json_schema"},
          {"json_schema", {{"name", "probe_commands"}, {"strict", true}, {"schema", std::move(schema)}}}};
}

}  // namespace

// No schema is sent in this mode, so the shape of the reply rests on the prompt wording alone and
// parse_think_plan has to find the JSON in whatever text comes back.
ThinkModeConfig think_mode_config() { return ThinkModeConfig{"Think", 0.2, 4096, false, std::nullopt}; }

ThinkModeConfig think_r_mode_config() { return ThinkModeConfig{"Think-R", 0.6, 8192, true, probe_commands_schema()}; }

// Describes one server for the prompt's connected list. Capabilities are looked up under the full
// instanceName, while the text shows the name without its prefix. With db scored above web and
// login grid, a server named n1 becomes "n1(role=db,web, user:grid)"; without roles and login it
// is just "n1".
std::string think_server_descriptor(const SessionTarget& session,
                                    const std::map<std::string, std::vector<ServerCapability>>& capabilities) {
  std::vector<std::string> parts;
  if (auto it = capabilities.find(session.instanceName); it != capabilities.end()) {
    // Sorted as a copy because the map is const and is used again for the other sessions. The
    // stable sort keeps the incoming order among equal scores.
    std::vector<ServerCapability> caps = it->second;
    std::stable_sort(caps.begin(), caps.end(),
                     [](const ServerCapability& a, const ServerCapability& b) { return a.score > b.score; });
    std::vector<std::string> names;
    for (const auto& c : caps) names.push_back(c.name);
    parts.push_back(fmt::format("role={}", fmt::join(names, ",")));
  }
  if (!session.user.empty()) parts.push_back("user:" + session.user);
  const std::string base = strip_target_prefix(session.instanceName);
  if (parts.empty()) return base;
  return fmt::format("{}({})", base, fmt::join(parts, ", "));
}

// Assembles the prompt in the order servers, question, facts with hints, output shape, rules. The
// JSON keys named in the shape must stay the ones parse_think_plan reads and probe_commands_schema
// declares. The context goes in verbatim, so the caller has to mask it first.
std::string build_think_prompt(std::string_view question, const std::vector<std::string>& descriptors,
                               std::string_view context_facts) {
  std::string p =
      "You are a Linux systems expert. Generate diagnostic commands to investigate the user's question.\n"
      "Return ONLY raw JSON. No thinking, no explanation, no markdown.\n\nConnected servers: ";
  p += fmt::format("{}", fmt::join(descriptors, ", "));
  p += "\nUser question: ";
  p += question;
  if (!context_facts.empty()) {
    p += "\n\n";
    p += context_facts;
    p += "\nIMPORTANT: Use the context facts above to make informed decisions. For example:";
    for (std::string_view line : kContextHints) {
      p += '\n';
      p += line;
    }
  }
  p += "\n\nGenerate the most useful read-only Linux commands to answer this question.\n"
       "You are NOT limited to a predefined list — use any standard Linux command.\n\n"
       "Return JSON matching this schema:\n"
       R"({"commands":[{"target":"server name","command":"the shell command","label":"brief description"}]})"
       "\n\nRules:";
  for (std::string_view line : kThinkRules) {
    p += '\n';
    p += line;
  }
  return p;
}

// Sorts a command into general survey or targeted look, which decides where it runs:
// fan_out_templates sends Discovery to every session and Inspection only to the servers the model
// named. It expects a template key, since "sudo df -h" would match no prefix. Prefixes ending in a
// blank or tab keep longer words out: "ps " accepts "ps aux" but not "psql -l".
ProbePurpose probe_purpose(std::string_view key) {
  if (starts_with_any(key, {"findmnt", "df ", "df\t", "lsblk", "mount", "ps ", "ps\t", "systemctl list-", "ss ", "ss\t",
                            "netstat ", "uptime", "free ", "uname", "hostname", "hostnamectl", "cat /etc/os-release",
                            "cat /etc/redhat-release", "rpm -qa", "dpkg -l", "id ", "who", "w ", "last ", "ip addr",
                            "ip route", "ip link", "timedatectl", "localectl", "lscpu", "lspci", "dmidecode"}))
    return ProbePurpose::Discovery;
  // Listing the login's own crontab makes sense on any host. With "-u oracle" it names an account
  // that other servers may not have, so it falls through to Inspection.
  if (key.starts_with("crontab -l") && !contains(key, "-u ")) return ProbePurpose::Discovery;
  // Likewise a journal query tied to one unit stays on the servers it was planned for, while a
  // general one is spread to all.
  if (key.starts_with("journalctl") && !contains(key, " -u ") && !contains(key, " --unit"))
    return ProbePurpose::Discovery;
  return ProbePurpose::Inspection;
}

// Rates a template key for the fan-out log; fan_out_templates neither orders nor limits by it. The
// Heavy tests come first and anything unmatched is Medium.
ProbeCost probe_cost(std::string_view key) {
  // A search from the root or a broad tree is Heavy, but one below /etc or /var/log is not: "find
  // /home -name x" is Heavy, "find /etc/ssh -type f" ends up Medium.
  if (key.starts_with("find /") && !key.starts_with("find /etc") && !key.starts_with("find /var/log"))
    return ProbeCost::Heavy;
  // Without a line limit the journal may be read in full: "journalctl -u sshd" is Heavy,
  // "journalctl -u sshd -n 50" is Medium.
  if (key.starts_with("journalctl") && !contains(key, " -n ") && !contains(key, " --lines")) return ProbeCost::Heavy;
  if (starts_with_any(key, {"findmnt", "df ", "uptime", "free ", "uname", "hostname", "cat /etc/os-release",
                            "cat /etc/redhat-release", "id ", "hostnamectl", "timedatectl"}))
    return ProbeCost::Light;
  return ProbeCost::Medium;
}

std::string_view probe_purpose_name(ProbePurpose p) { return p == ProbePurpose::Discovery ? "Discovery" : "Inspection"; }

std::string_view probe_cost_name(ProbeCost c) {
  switch (c) {
    case ProbeCost::Light:
      return "Light";
    case ProbeCost::Medium:
      return "Medium";
    case ProbeCost::Heavy:
      return "Heavy";
  }
  // Reached only for a value outside the enumeration. Leaving out a default label lets the
  // compiler warn when a new cost has no name here.
  return "";
}

// Groups probes whose commands have the same key, keeping the order of first appearance. If the
// model plans "df -h" for servers A and B, one template T1 with targets A and B results. The first
// probe of a group supplies label and command for all its targets; later ones add only their
// target, and only if it is new.
std::vector<ProbeTemplate> build_probe_templates(const std::vector<PlannedProbe>& probes) {
  std::vector<ProbeTemplate> templates;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const PlannedProbe& p = probes[i];
    std::string key = template_key(p.command);
    auto it = std::find_if(templates.begin(), templates.end(), [&](const ProbeTemplate& t) { return t.key == key; });
    if (it != templates.end()) {
      if (std::find(it->targets.begin(), it->targets.end(), p.target) == it->targets.end())
        it->targets.push_back(p.target);
      continue;
    }
    ProbeTemplate t;
    t.id = fmt::format("T{}", templates.size() + 1);
    t.purpose = probe_purpose(key);
    t.cost = probe_cost(key);
    // The key is moved only now because purpose and cost are derived from it just above.
    t.key = std::move(key);
    t.label = p.category;
    t.targets = {p.target};
    // An index and not a copy, so fan_out_templates must receive the same probe list, unchanged
    // and in the same order.
    t.representative = i;
    templates.push_back(std::move(t));
  }
  return templates;
}

// Expands templates into concrete probes. Templates are served in order until the cap, so earlier
// ones win: three discovery templates over 12 sessions want 36 runs, and with a cap of 30 the
// third reaches only 6 hosts. The probe key gets the template id in front, as in "T1:think:disk",
// so probes from different templates stay apart even when their labels are equal.
std::vector<PlannedProbe> fan_out_templates(const std::vector<ProbeTemplate>& templates,
                                            const std::vector<PlannedProbe>& probes,
                                            const std::vector<SessionTarget>& sessions, std::string_view label) {
  std::set<std::string> seen;
  std::vector<PlannedProbe> executions;
  bool budget_reached = false;
  for (const auto& t : templates) {
    std::vector<std::string> targets;
    if (t.purpose == ProbePurpose::Discovery) {
      for (const auto& s : sessions) targets.push_back(s.instanceName);
    } else {
      targets = t.targets;
    }
    const PlannedProbe& rep = probes[t.representative];
    for (const auto& target : targets) {
      // Duplicates are dropped before the budget is looked at, so a repeated pair neither uses up
      // a slot nor sets off the budget warning.
      if (!seen.insert(fmt::format("{}:{}", target, t.key)).second) continue;
      if (executions.size() >= kMaxThinkExecutions) {
        log::warn(kPreflightLog, "[template-fanout] execution budget reached ({}), skipping remaining",
                  kMaxThinkExecutions);
        budget_reached = true;
        break;
      }
      executions.push_back(PlannedProbe{target, fmt::format("{}:{}", t.id, rep.probe_key), rep.command, rep.category,
                                        rep.timeout_ms, rep.cache_ttl_s});
    }
    // The inner break leaves only the target loop; this one stops the remaining templates, so the
    // warning is logged once.
    if (budget_reached) break;
  }
  std::vector<std::string> shown;
  for (const auto& t : templates) {
    // Counts the hosts a template was meant for, before duplicates and the cap. In the example
    // above the third template still shows 12 hosts although it got 6.
    const std::size_t hosts = t.purpose == ProbePurpose::Discovery ? sessions.size() : t.targets.size();
    shown.push_back(
        fmt::format("{}[{}/{}→{}hosts]", t.id, probe_purpose_name(t.purpose), probe_cost_name(t.cost), hosts));
  }
  // When the speculation check left no probes there are no templates, and the guard avoids
  // dividing zero by zero.
  const double ratio = templates.empty() ? 0.0 : double(executions.size()) / double(templates.size());
  log::info(kPreflightLog, "[{}:template] {} unique templates → {} executions (fan-out ratio: {:.1f}x). Templates: {}",
            label, templates.size(), executions.size(), ratio, fmt::join(shown, ", "));
  return executions;
}

// Runs one whole Think round. Question, sessions and mode are taken by value, so they live in the
// coroutine frame and outlast each suspension. Only a failed model call, an unreadable reply or an
// empty plan ends the run early; after that it goes on to a fact sheet.
asio::awaitable<core::Result<PreflightResult>> run_think_pipeline(ProbeRun run, std::string question,
                                                                  std::vector<SessionTarget> sessions,
                                                                  ThinkModeConfig mode, V3cDeps deps) {
  // Reported durations are measured with deps.now(), whereas discovery is handed a start time read
  // directly from the steady clock.
  const Clock::time_point t0 = deps.now();
  const Clock::time_point wall0 = Clock::now();
  L1_HIT_COUNT.store(0);
  L2_HIT_COUNT.store(0);
  core::EventSink* events = run.app.events;
  const std::string& label = mode.label;

  // Discovery.
  emit_preflight_progress(events, "discovery", kDiscoveryProgressLabel, 0, 0);
  auto discovery_stage = run_blite_discovery(run, question, sessions, wall0);
  const DiscoveryOutputs discovery = co_await std::move(discovery_stage);

  // Context facts.
  emit_preflight_progress(events, "bootstrap", "Context: 서버 기본 정보 확인 중...", 0, 0);
  auto context_stage = build_context_facts(run, question, sessions, discovery.summary);
  const std::string context = co_await std::move(context_stage);

  // Command generation.
  std::vector<std::string> descriptors;
  for (const auto& s : sessions) descriptors.push_back(think_server_descriptor(s, discovery.capabilities));
  ai::LlmJsonRequest request;
  // The context quotes process arguments and cron lines ("PGPASSWORD=x psql ..."): masked
  // as the evidence is before it goes to the model.
  request.prompt = build_think_prompt(question, descriptors, redact_evidence_text(context));
  request.model = kPlanModel;
  request.temperature = mode.temperature;
  request.max_tokens = mode.max_tokens;
  request.response_format = mode.response_format;
  request.thinking = mode.thinking;
  emit_preflight_progress(events, "plan", fmt::format("{}: 명령어 생성 중...", label), 0, 0);
  log::info(kPreflightLog, "[{}] invoking 27B: thinking={} temp={} max_tokens={} has_schema={}", label, mode.thinking,
            mode.temperature, mode.max_tokens, mode.response_format.has_value());
  auto call = call_model_timed(deps, std::move(request));
  auto [reply, plan_ms] = co_await std::move(call);
  if (!reply) co_return core::err(fmt::format("27B {} command generation failed: {}", label, reply.error()));
  // Collects rejections from two places, first the plan reader and then the speculation check, so
  // both kinds reach the fact sheet and the result.
  std::vector<RefusedProposal> refused;
  core::Result<std::vector<PlannedProbe>> parsed = parse_think_plan(reply->content, sessions, &refused);
  if (!parsed) {
    log::warn(kPreflightLog, "[{}] parse failed, 27B raw response ({}ch): {}", label, reply->content.size(),
              logged_text(reply->content));
    co_return core::err(parsed.error());
  }
  // Judged before the speculation check. A plan which that check blocks completely is not an error
  // here and continues with zero executions.
  if (parsed->empty()) co_return core::err(fmt::format("27B returned empty {} command plan", label));

  std::string known_text = context;
  // The newline keeps the last word of the context and the first extra path from joining into one
  // token.
  if (!discovery.extra_paths.empty()) known_text += "\n" + discovery.extra_paths;
  // Lower-cased as a whole because validate_speculative_probe expects both the text and the paths
  // taken from it in lower case.
  known_text = core::unicode_lower(known_text);
  std::vector<std::string> known_paths;
  // Each blank-separated word starting with a slash counts as a seen path: "/dev/sda1 /data ext4"
  // yields two. A lone "/" must stay out, because paths are compared by prefix either way and it
  // is a prefix of every absolute path, which would let any guess through.
  for (std::string_view token : core::split_white_space(known_text))
    if (token.size() >= 2 && token.front() == '/') known_paths.emplace_back(token);
  std::uint32_t blocked = 0;
  std::vector<PlannedProbe> probes;
  for (auto& p : *parsed)
    if (validate_speculative_probe(known_paths, known_text, blocked, p, &refused)) probes.push_back(std::move(p));
  log::info(kPreflightLog, "[{}] 27B generated {} commands in {}ms, {} blocked by speculation validator", label,
            probes.size(), plan_ms, blocked);

  // Fan-out and execution.
  const std::vector<ProbeTemplate> templates = build_probe_templates(probes);
  std::vector<PlannedProbe> executions = fan_out_templates(templates, probes, sessions, label);
  // Taken before the list is moved into the executor, as the progress events and the closing log
  // line still need the count.
  const std::size_t n = executions.size();
  emit_preflight_progress(events, "exec", fmt::format("{}: 서버 조회 중... (0/{} 명령)", label, n), 0, n);
  const Clock::time_point e0 = deps.now();
  auto execution =
      execute_probe_plan(run, std::move(executions), sessions, fmt::format("{}: 서버 조회 중...", label), kThinkExecBudgetMs);
  std::vector<ProbeResult> results = co_await std::move(execution);
  const std::uint64_t exec_ms = ms_between(e0, deps.now());

  // Fact sheet.
  emit_preflight_progress(events, "assemble", fmt::format("{}: FactSheet 조립 중...", label), n, n);
  {
    // Must happen before build_factsheet, which works from the result texts. The block ends the
    // lifetime of the password list as soon as the scrub is done.
    const WipedTexts secrets = co_await known_sudo_passwords(run.bridge->sudo_broker());
    scrub_probe_results(results, secrets.texts);
  }
  FactSheet sheet = build_factsheet(question, results, sessions, ms_between(t0, deps.now()));
  // Copied, not moved, because the same list is handed to the caller in the result below.
  sheet.refused = refused;
  std::string markdown = prompt_safe_factsheet(sheet);
  // Exchange reads and zeroes in one step, so these hits are not counted again by a later reader.
  const std::uint32_t l1 = L1_HIT_COUNT.exchange(0);
  const std::uint32_t l2 = L2_HIT_COUNT.exchange(0);
  log::info(kPreflightLog,
            "[{}] done: {}/{} probes ok, cache_hits={} (L1={} L2={}), templates={} executions={} plan={}ms exec={}ms "
            "total={}ms md_len={}",
            label, sheet.ok, sheet.total, l1 + l2, l1, l2, templates.size(), n, plan_ms, exec_ms, sheet.elapsed_ms,
            markdown.size());

  PreflightResult out;
  out.factsheetMarkdown = std::move(markdown);
  out.probeCount = sheet.total;
  out.successfulProbes = sheet.ok;
  out.elapsedMs = sheet.elapsed_ms;
  out.planElapsedMs = plan_ms;
  out.execElapsedMs = exec_ms;
  out.refusedProposals = std::move(refused);
  co_return out;
}

}  // namespace halvane::diag
