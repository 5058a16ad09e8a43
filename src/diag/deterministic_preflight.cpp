/*
 * Collects facts from all sessions at once, files them in a new evidence store and returns an
 * index of that store as the factsheet. Collection fills one slot per session, and the slots are
 * then read in list order, so log and progress order do not depend on which server answers first.
 * A failed session is only logged; the run fails when no session delivers or the list is empty.
 * The store map is locked for writing while evidence is filed and again for reading while the
 * index is rendered, but not during collection.
 */
#include "diag/deterministic_preflight.h"

#include "core/log.h"
#include "diag/evidence_factsheet.h"
#include "diag/evidence_store.h"
#include "diag/host_collector.h"
#include "diag/task_group.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace halvane::diag {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// One session's collector task and what it left behind.
struct CollectorSlot {
  std::shared_ptr<TaskGroup> task;
  // Guards result and join_error, which the collector task and its failure callback write.
  std::mutex m;
  // Stays empty when the collector ends without returning, for example through an exception.
  std::optional<core::Result<HostCollection>> result;
  std::string join_error;
};

asio::awaitable<void> collect_into(ProbeRun run, SessionTarget target, std::shared_ptr<CollectorSlot> slot) {
  core::Result<HostCollection> r = co_await collect_host_facts(std::move(run), std::move(target));
  // Taken only after the await, so the mutex is never held while the coroutine is suspended.
  std::lock_guard g(slot->m);
  slot->result = std::move(r);
}

EvidenceEntry evidence_of(const std::string& host, CollectorEntry e, std::uint64_t collected_at_ms) {
  EvidenceEntry out;
  out.host = host;
  // Must come before the moves below, which take the section and command id it reads.
  out.freshness_class = freshness_class_of(e.section, e.cmd_id);
  out.section = std::move(e.section);
  out.cmd_id = std::move(e.cmd_id);
  out.command = std::move(e.command);
  out.stdout_text = std::move(e.stdout_text);
  out.stderr_text = std::move(e.stderr_text);
  out.status = std::move(e.status);
  out.exit_code = e.exit_code;
  out.collected_at_ms = collected_at_ms;
  return out;
}

}  // namespace

asio::awaitable<core::Result<std::string>> run_deterministic_preflight(ProbeRun run, std::string question,
                                                                       std::vector<SessionTarget> sessions) {
  const auto start = Clock::now();
  if (sessions.empty()) co_return core::err("No connected sessions");

  log::info(kPreflightLog, "[deterministic] start: question={}ch sessions={}", question.size(), sessions.size());
  emit_preflight_progress(run.app.events, "collect", kCollectingDetail, 0, sessions.size());

  // One group per session, so that each can be waited for on its own, in list order,
  // while all of them run.
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<CollectorSlot>> slots;
  for (const auto& target : sessions) {
    auto slot = std::make_shared<CollectorSlot>();
    // The slot owns the group and the group gets this callback, so capturing the slot strongly
    // would form an ownership cycle.
    std::weak_ptr<CollectorSlot> weak = slot;
    TaskGroup::FailureFn on_failure = [weak](const std::string& failure) {
      if (auto s = weak.lock()) {
        std::lock_guard g(s->m);
        s->join_error = failure;
      }
    };
    slot->task = TaskGroup::create(executor, std::move(on_failure));
    // The run, target and slot are copied into the task. The run is needed again for the next
    // session, and the slot is moved into the list only afterwards.
    slot->task->spawn(collect_into(run, target, slot));
    slots.push_back(std::move(slot));
  }

  std::uint64_t total = 0;
  std::uint64_t ok = 0;
  std::vector<HostCollection> kept;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // A slow first session delays the reporting of later ones, not their work.
    co_await slots[i]->task->wait();
    const SessionTarget& target = sessions[i];
    std::lock_guard g(slots[i]->m);
    std::optional<core::Result<HostCollection>>& r = slots[i]->result;
    // Three outcomes: no result at all, a result holding an error, or a collection. The first two
    // leave the session out of the store.
    if (!r) {
      const std::string why = slots[i]->join_error.empty() ? std::string("task cancelled") : slots[i]->join_error;
      log::warn(kPreflightLog, "[deterministic] session {} join error: {}", target.instanceName, logged_text(why));
    } else if (!r->ok()) {
      log::warn(kPreflightLog, "[deterministic] session {} failed: {}", target.instanceName, logged_text(r->error()));
    } else {
      HostCollection& c = **r;
      total += c.manifest.total;
      ok += c.manifest.ok;
      // The step is the position in the list, not a count of successes: if the second of three
      // sessions fails, progress goes from 1 to 3.
      emit_preflight_progress(run.app.events, "collect", fmt::format(kCollectedDetail, c.manifest.host), i + 1,
                              sessions.size());
      kept.push_back(std::move(c));
    }
  }
  if (kept.empty()) co_return core::err("All sessions failed to collect");

  // The time part separates repeated runs over the same sessions. Labels cover every requested
  // session, including failed ones.
  const std::string store_key = fmt::format("auto:{}:{}", join_probe_labels(sessions), unix_millis_now().value_or(0));
  // Copied before the map's lock: the broker has locks of its own.
  const WipedTexts secrets = co_await known_sudo_passwords(run.bridge->sudo_broker());

  EvidenceStoreMap& stores = run.bridge->evidence_stores();
  {
    // Held until the end of this block and released before the read lock below; asking for that
    // one while still writing would wait on itself.
    auto w = co_await stores.lock.write();
    EvidenceStore& store = open_evidence_store(stores.value, store_key);
    for (auto& c : kept) {
      const std::uint64_t now_ms = unix_millis_now().value_or(0);
      const std::size_t count = c.entries.size();
      for (auto& e : c.entries) {
        EvidenceEntry entry = evidence_of(c.manifest.host, std::move(e), now_ms);
        // Must precede the put: once stored, an entry can reach the factsheet and later queries,
        // and a sudo password in its text would go with it.
        scrub_evidence_secrets(entry, secrets.texts);
        put_evidence_entry(store, std::move(entry));
      }
      // Keeps one manifest per host. If two sessions report the same host, the later one replaces
      // the earlier.
      std::erase_if(store.manifests, [&](const CollectorManifest& m) { return m.host == c.manifest.host; });
      store.manifests.push_back(c.manifest);
      log::info(kPreflightLog, "[evidence_store] ingested {} entries for host={}, total={}", count, c.manifest.host,
                store.entry_count());
    }
    log::info(kPreflightLog, "[deterministic] evidence store '{}': {} entries, {}KB", store_key, store.entry_count(),
              store_total_bytes(store) / 1024);
  }

  emit_preflight_progress(run.app.events, "index", kIndexingDetail, 0, 1);
  std::string factsheet;
  {
    auto r = co_await stores.lock.read();
    // Looked up again by key, because the reference from the write block is gone. If the store is
    // not found, the factsheet stays empty and the run still succeeds.
    if (const EvidenceStore* store = find_evidence_store(stores.value, store_key))
      factsheet = render_store_index(*store, question, kDeterministicIndexBudget);
  }

  const std::uint64_t elapsed = ms_since(start);
  log::info(kPreflightLog, "[deterministic] done: {}/{} ok, {}ms, factsheet={}ch", ok, total, elapsed,
            factsheet.size());

  PreflightResult result;
  result.factsheetMarkdown = std::move(factsheet);
  // Totals are summed over the collected hosts: 38 of 40 and 40 of 40 give 80 probes, 78 of them
  // successful. There is no planning phase, so all the time counts as execution.
  result.probeCount = total;
  result.successfulProbes = ok;
  result.elapsedMs = elapsed;
  result.planElapsedMs = 0;
  result.execElapsedMs = elapsed;
  result.nonEmptyOutputProbes = ok;
  result.novelEvidenceBytes = 0;
  // Handed back so that later evidence commands can name this store.
  result.storeKey = store_key;
  co_return preflight_result_json(std::move(result));
}

}  // namespace halvane::diag
