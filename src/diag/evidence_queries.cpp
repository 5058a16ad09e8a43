/*
 * Answers questions about an evidence store that was filled earlier. The coroutines follow one
 * path: take the read lock of the store map, look the store up by key, compute the answer from it,
 * and return JSON that owns its data. Factsheets come from the rendering functions, while the
 * coverage check compares a fixed table of expected cmd ids per topic with what the store holds.
 * The store pointer is valid only under the lock, so whatever reads the store has to happen before
 * the guard goes.
 */
#include "diag/evidence_queries.h"

#include "core/legacy_names.h"
#include "core/log.h"

#include <fmt/format.h>

namespace halvane::diag {

namespace {

constexpr auto& kEvidenceLog = legacy::kEvidenceStoreLog;

// These ids are compared with the cmd_id of stored entries. An id that differs from the one the
// collector files under would be reported as missing on each check.
constexpr std::string_view kDiskIds[] = {"df", "lsblk", "findmnt", "fstab"};
constexpr std::string_view kNetworkIds[] = {"ip_addr", "ip_route", "ss", "resolv"};
// svc_failed is expected for Service here although topic_of_entry counts it as AlwaysInclude: this
// table says what must be present, not in which pass it is placed.
constexpr std::string_view kServiceIds[] = {"svc_running", "svc_failed", "svc_enabled"};
constexpr std::string_view kSecurityIds[] = {"sshd_config", "sudoers"};
constexpr std::string_view kSchedulerIds[] = {"crontab_sys", "cron_d", "timers"};
constexpr std::string_view kContainerIds[] = {"docker_ps"};
constexpr std::string_view kPackageIds[] = {"pkg_list"};
constexpr std::string_view kUserIds[] = {"passwd", "group"};
constexpr std::string_view kLogIds[] = {"journal_err", "dmesg_err"};
constexpr std::string_view kNtpIds[] = {"time_sync"};
constexpr std::string_view kProcessIds[] = {"ps_top_cpu", "ps_top_mem"};

std::string store_not_found(const std::string& key) { return fmt::format("Evidence store '{}' not found", key); }

}  // namespace

// The spans refer to constant arrays with static lifetime, so callers may keep them.
std::span<const std::string_view> coverage_expected_ids(EvidenceTopic topic) {
  switch (topic) {
    case EvidenceTopic::Disk: return kDiskIds;
    case EvidenceTopic::Network: return kNetworkIds;
    case EvidenceTopic::Service: return kServiceIds;
    case EvidenceTopic::Security: return kSecurityIds;
    case EvidenceTopic::Scheduler: return kSchedulerIds;
    case EvidenceTopic::Container: return kContainerIds;
    case EvidenceTopic::Package: return kPackageIds;
    case EvidenceTopic::User: return kUserIds;
    case EvidenceTopic::Log: return kLogIds;
    case EvidenceTopic::Ntp: return kNtpIds;
    case EvidenceTopic::Process: return kProcessIds;
    case EvidenceTopic::AlwaysInclude: break;
  }
  return {};
}

std::vector<CoverageGap> evidence_coverage_gaps(const EvidenceStore& store, std::string_view question,
                                                const std::vector<std::string>& hosts,
                                                std::optional<std::uint64_t> now_ms) {
  const auto topics = route_question_to_sections(question);
  std::vector<CoverageGap> gaps;
  // The hosts come from the caller, not from the store. One the store does not know gets a
  // "Missing" gap with the full id list for each routed topic.
  for (const auto& host : hosts) {
    for (EvidenceTopic topic : topics) {
      std::vector<std::string> missing;
      std::vector<std::string> stale;
      for (std::string_view id : coverage_expected_ids(topic)) {
        // An entry counts as present whatever its status. A failed probe without output is not
        // filed by ingest_probe_results, so it shows up as missing unless an earlier entry exists.
        // For the question "ntp" and a host "a" without time_sync, the result is one gap: a, Ntp,
        // [time_sync], Missing.
        const EvidenceEntry* e = store.find(host, id);
        if (!e) {
          missing.emplace_back(id);
        } else if (now_ms && evidence_is_stale(*e, *now_ms)) {
          stale.emplace_back(id);
        }
      }
      const std::string section(evidence_topic_name(topic));
      if (!missing.empty()) gaps.push_back({host, section, std::move(missing), "Missing"});
      if (!stale.empty()) gaps.push_back({host, section, std::move(stale), "Stale"});
    }
  }
  return gaps;
}

nlohmann::ordered_json coverage_gaps_json(const std::vector<CoverageGap>& gaps) {
  // Starting from an array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& g : gaps) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["host"] = g.host;
    j["section"] = g.section;
    j["cmdIds"] = g.cmd_ids;
    j["reason"] = g.reason;
    out.push_back(std::move(j));
  }
  return out;
}

// `args` is taken by value because the coroutine can suspend at the lock, after the caller's
// temporaries are gone; `bridge` is a reference and must outlive the whole run.
boost::asio::awaitable<core::Result<nlohmann::ordered_json>> query_evidence_store(PreflightBridge& bridge,
                                                                                  EvidenceQueryArgs args) {
  auto& map = bridge.evidence_stores();
  auto guard = co_await map.lock.read();
  const EvidenceStore* store = find_evidence_store(map.value, args.storeKey);
  if (!store) co_return core::err(store_not_found(args.storeKey));
  // budgetChars is spent in bytes, and the "ch" figures in the log are byte counts too: a Korean
  // syllable in UTF-8 counts as three.
  std::string factsheet = render_store_index(*store, args.question, args.budgetChars);
  nlohmann::ordered_json stats = store_stats(*store);
  log::info(kEvidenceLog, "[evidence_store] query: key='{}' question={}ch → {}ch factsheet, {} entries", args.storeKey,
            args.question.size(), factsheet.size(), store->entry_count());
  // The factsheet and the statistics are copies by now, so the lock can go before the answer is
  // built. `store` must not be used after this.
  guard.release();
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["factsheetMarkdown"] = std::move(factsheet);
  answer["storeStats"] = std::move(stats);
  co_return answer;
}

// The budget applies to each host separately, so the answer grows with their number: ten hosts at
// 8,000 can reach about 80,000 bytes. Hosts without a readable entry have no key, and a store
// without entries gives {}.
boost::asio::awaitable<core::Result<nlohmann::ordered_json>> query_evidence_store_per_host(
    PreflightBridge& bridge, PerHostEvidenceQueryArgs args) {
  auto& map = bridge.evidence_stores();
  auto guard = co_await map.lock.read();
  const EvidenceStore* store = find_evidence_store(map.value, args.storeKey);
  if (!store) co_return core::err(store_not_found(args.storeKey));
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  // The groups point at entries inside the store, which is why the guard is kept until the
  // coroutine returns.
  const auto groups = group_entries_by_host(*store);
  for (const auto& g : groups)
    answer[g.manifest.host] = render_collector_manifest(args.question, g.manifest, g.entries, args.budgetCharsPerHost);
  log::info(kEvidenceLog, "[evidence_store] per-host query: key='{}' question={}ch → {} hosts", args.storeKey,
            args.question.size(), groups.size());
  co_return answer;
}

boost::asio::awaitable<nlohmann::ordered_json> check_evidence_coverage(PreflightBridge& bridge,
                                                                      EvidenceCoverageArgs args,
                                                                      std::optional<std::uint64_t> now_ms) {
  auto& map = bridge.evidence_stores();
  auto guard = co_await map.lock.read();
  const EvidenceStore* store = find_evidence_store(map.value, args.storeKey);
  // An unknown key is no error here. The caller gets the same [] as for full coverage; the log
  // line tells the two apart.
  if (!store) {
    log::info(kEvidenceLog, "[evidence_store] coverage check: store '{}' not found, returning empty", args.storeKey);
    co_return nlohmann::ordered_json::array();
  }
  const auto gaps = evidence_coverage_gaps(*store, args.question, args.hosts, now_ms);
  log::info(kEvidenceLog, "[evidence_store] coverage: key='{}' question={}ch → {} gaps", args.storeKey,
            args.question.size(), gaps.size());
  co_return coverage_gaps_json(gaps);
}

}  // namespace halvane::diag
