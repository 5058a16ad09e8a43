/*
 * Carries a question through one round of catalog probes and returns the results as a fact sheet.
 * The model's reply is parsed into a plan, normalize_probe_plan completes that plan for the
 * connected sessions, and the executor runs it under a single budget. The results are then
 * scrubbed in place before the sheet is built from them, an order that must hold because the
 * sheet's text goes on to a model. Cache hit counters are shared beyond this run and are therefore
 * reset at the start and drained at the end.
 */
#include "diag/v3a_preflight.h"

#include "core/log.h"
#include "diag/evidence_store.h"
#include "diag/fact_sheet.h"
#include "diag/probe_cache.h"
#include "diag/probe_plan.h"

#include <fmt/format.h>

#include <algorithm>

namespace halvane::diag {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// With login grid a server n1 becomes "n1(user:grid)". These labels are what the model sees as
// server names in the plan prompt.
std::string server_label(const SessionTarget& session) {
  const std::string name = strip_target_prefix(session.instanceName);
  return session.user.empty() ? name : fmt::format("{}(user:{})", name, session.user);
}

asio::awaitable<core::Result<PreflightResult>> run_v3a_preflight(ProbeRun run, std::string question,
                                                                 std::vector<SessionTarget> sessions, V3cDeps deps) {
  const Clock::time_point t0 = deps.now();
  L1_HIT_COUNT.store(0);
  L2_HIT_COUNT.store(0);
  core::EventSink* events = run.app.events;
  emit_preflight_progress(events, "plan", "Probe plan 생성 중...", 0, 0);

  std::vector<std::string> labels;
  labels.reserve(sessions.size());
  for (const auto& s : sessions) labels.push_back(server_label(s));
  ai::LlmJsonRequest request;
  request.prompt = build_probe_plan_prompt(question, labels);
  request.model = kPlanModel;
  request.temperature = 0.1;
  request.max_tokens = 2048;
  request.thinking = false;
  auto call = call_model_timed(deps, std::move(request));
  auto [reply, plan_ms] = co_await std::move(call);
  if (!reply) co_return core::err(fmt::format("27B probe plan failed: {}", reply.error()));

  std::vector<RefusedProposal> refused;
  core::Result<std::vector<PlannedProbe>> parsed = parse_probe_plan(reply->content, sessions, &refused);
  if (!parsed) co_return core::err(parsed.error());
  std::vector<PlannedProbe> plan = std::move(*parsed);
  // Checked before normalization, which could otherwise fill an empty plan and hide that the model
  // proposed nothing usable.
  if (plan.empty()) co_return core::err("27B returned empty probe plan");
  // Kept so the log can show how far normalization changed the plan, for instance raw=3 against 9
  // afterwards.
  const std::size_t raw = plan.size();
  normalize_probe_plan(plan, sessions);
  // Read after normalization and before the plan is moved into the executor, since progress and
  // log need the final count.
  const std::size_t n = plan.size();
  log::info(kPreflightLog, "[v3a-preflight] 27B plan: {} probes (raw={}, after normalize={}) in {}ms", n, raw, n,
            plan_ms);

  emit_preflight_progress(events, "exec", fmt::format("서버 조회 중... (0/{} 명령)", n), 0, n);
  const Clock::time_point e0 = deps.now();
  auto execution = execute_probe_plan(run, std::move(plan), sessions, "서버 조회 중...", kV3aBudgetMs);
  std::vector<ProbeResult> results = co_await std::move(execution);
  const std::uint64_t exec_ms = ms_between(e0, deps.now());

  emit_preflight_progress(events, "assemble", "FactSheet 조립 중...", n, n);
  // Counted from the flags on the results themselves, independently of the L1 and L2 counters
  // logged beside it.
  const auto cache_hits =
      std::count_if(results.begin(), results.end(), [](const ProbeResult& r) { return r.from_cache; });
  // Taken before the sheet is built: the figure the sheet shows is the one returned.
  const std::uint64_t total_ms = ms_between(t0, deps.now());

  // The sheet goes to a model next: no sudo password the application knows and no
  // secret assignment may be in it.
  {
    // The scrub rewrites the results in place, and the passwords are held only for this block.
    const WipedTexts secrets = co_await known_sudo_passwords(run.bridge->sudo_broker());
    scrub_probe_results(results, secrets.texts);
  }
  FactSheet sheet = build_factsheet(question, results, sessions, total_ms);
  // A copy, because the list itself is moved into the returned result at the end.
  sheet.refused = refused;
  std::string markdown = prompt_safe_factsheet(sheet);

  // Pruning comes first, so the entry counts logged below describe the cache as this run leaves
  // it.
  prune_probe_cache_l1();
  const auto [entries, fresh] = probe_cache_l1_stats();
  const std::uint32_t l1 = L1_HIT_COUNT.exchange(0);
  const std::uint32_t l2 = L2_HIT_COUNT.exchange(0);
  log::info(kPreflightLog,
            "[v3-preflight] done: {}/{} probes ok, cache_hits={} (L1={} L2={}), plan={}ms exec={}ms total={}ms "
            "markdown_len={} cache_entries={}/{}",
            sheet.ok, sheet.total, cache_hits, l1, l2, plan_ms, exec_ms, total_ms, markdown.size(), fresh, entries);

  PreflightResult out;
  out.factsheetMarkdown = std::move(markdown);
  out.probeCount = sheet.total;
  out.successfulProbes = sheet.ok;
  out.elapsedMs = total_ms;
  out.planElapsedMs = plan_ms;
  out.execElapsedMs = exec_ms;
  out.refusedProposals = std::move(refused);
  co_return out;
}

}  // namespace halvane::diag
