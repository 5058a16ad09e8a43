/*
 * Keeps the collected outputs of hosts, one entry per host and cmd id, and prepares them for
 * reading. Probe results or single supplementary outputs are turned into entries and filed in a
 * store; readers then group them by host, sum up their sizes or judge their age. Known sudo
 * passwords are replaced in the texts by separate scrub functions, which have to run before
 * filing, because filing itself changes no text. The synchronous functions take no lock: callers
 * hold the map's write lock to open or fill a store and at least the read lock to look at one.
 */
#include "diag/evidence_store.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/white_space.h"
#include "diag/preflight_types.h"

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

namespace halvane::diag {

namespace {

constexpr auto& kEvidenceLog = legacy::kEvidenceStoreLog;
constexpr std::string_view kRedacted = "[REDACTED]";

void scrub(std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty secret would match at each position, and the loop below would insert markers
    // without end.
    if (secret.empty()) continue;
    // The search resumes behind the inserted marker. For "abc" in "xabcabc" the first hit is at 1
    // and the next search starts at 11. Without the skip, a secret such as "RED" would be found
    // again inside the marker and the loop would not finish.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
      text.replace(at, secret.size(), kRedacted);
  }
}

// The first white-space-separated word of a command, "/" written as "_"; "cmd" for none.
std::string command_word(std::string_view command) {
  const auto words = core::split_white_space(command);
  if (words.empty()) return "cmd";
  std::string word(words.front());
  for (char& c : word)
    if (c == '/') c = '_';
  return word;
}

// Only the failed kind carries a text. Skipped probes are recorded as failed too, with an empty
// text when the probe gave no error.
EvidenceStatus status_of(const ProbeResult& r) {
  switch (r.status) {
    case ProbeStatus::Ok:
      return EvidenceStatus::ok();
    case ProbeStatus::Denied:
      return EvidenceStatus::of(EvidenceStatus::Kind::Denied);
    case ProbeStatus::Timeout:
      return EvidenceStatus::of(EvidenceStatus::Kind::Timeout);
    case ProbeStatus::Error:
    case ProbeStatus::Skipped:
      break;
  }
  return EvidenceStatus::failed(r.error.value_or(std::string()));
}

}  // namespace

// A second entry for the same host and cmd id replaces the first at its old position, even if its
// section differs. `index_` stores positions, so `entries_` must not be reordered or erased from
// without rebuilding it. Pointers obtained from `find` should not be kept across a put, which can
// overwrite or move entries.
void EvidenceStore::put(EvidenceEntry entry) {
  auto key = std::make_pair(entry.host, entry.cmd_id);
  auto it = index_.find(key);
  if (it != index_.end()) {
    entries_[it->second] = std::move(entry);
    return;
  }
  // The position is read before the push, so it is the index the new entry is about to get.
  index_.emplace(std::move(key), entries_.size());
  entries_.push_back(std::move(entry));
}

const EvidenceEntry* EvidenceStore::find(std::string_view host, std::string_view cmd_id) const {
  auto it = index_.find(std::make_pair(std::string(host), std::string(cmd_id)));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::optional<std::uint64_t> unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Cast to unsigned, a negative time would become a huge number and make entries look stale.
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

// Creates the store when the key is new or its slot is empty, so it changes the map and needs the
// write lock; find_evidence_store does not insert and can run under the read lock.
EvidenceStore& open_evidence_store(EvidenceStores& stores, const std::string& key) {
  auto& slot = stores[key];
  if (!slot) slot = std::make_shared<EvidenceStoreHandle>();
  return slot->store;
}

const EvidenceStore* find_evidence_store(const EvidenceStores& stores, const std::string& key) {
  auto it = stores.find(key);
  if (it == stores.end() || !it->second) return nullptr;
  return &it->second->store;
}

void put_evidence_entry(EvidenceStore& store, EvidenceEntry entry) { store.put(std::move(entry)); }

// Files the output as a success with exit code 0, since the parameters carry no status. The
// returned total stays the same when the entry replaces one with the same host and cmd id.
std::size_t ingest_supplementary_entry(EvidenceStore& store, const std::string& host, const std::string& section,
                                       const std::string& cmd_id, const std::string& command,
                                       const std::string& stdout_text, std::uint32_t round, std::uint64_t now_ms) {
  EvidenceEntry e;
  e.host = host;
  e.section = section;
  e.cmd_id = cmd_id;
  e.command = command;
  e.stdout_text = stdout_text;
  e.status = EvidenceStatus::ok();
  e.exit_code = 0;
  e.round = round;
  e.collected_at_ms = now_ms;
  e.freshness_class = kSupplementaryFreshness;
  put_evidence_entry(store, std::move(e));
  const std::size_t total = store.entry_count();
  log::info(kEvidenceLog, "[evidence_store] ingested {} supplementary entries, total={}", 1, total);
  return total;
}

void ingest_probe_results(EvidenceStore& store, const std::vector<ProbeResult>& results, std::uint32_t round,
                          std::uint64_t now_ms) {
  std::size_t written = 0;
  for (const auto& r : results) {
    // A failure with blank output has nothing to show and is dropped, whereas a failure with
    // partial output is kept. A successful probe is filed even when it printed nothing, so the
    // coverage check sees that it ran.
    if (r.status != ProbeStatus::Ok && core::trim_white_space(r.stdout_text).empty()) continue;
    EvidenceEntry e;
    e.host = r.target;
    e.section = r.category.empty() ? std::string("SUPPLEMENTARY") : r.category;
    // A probe without a key gets one from its command and round: "/usr/bin/ss -tln" in round 2
    // becomes "supp__usr_bin_ss_2".
    e.cmd_id = r.probe_key.empty() ? fmt::format("supp_{}_{}", command_word(r.command), round) : r.probe_key;
    e.command = r.command;
    e.stdout_text = r.stdout_text;
    e.stderr_text = r.stderr_text.value_or(std::string());
    e.status = status_of(r);
    e.exit_code = r.exit_code;
    e.round = round;
    e.collected_at_ms = now_ms;
    e.freshness_class = freshness_class_of(e.section, r.probe_key);
    put_evidence_entry(store, std::move(e));
    ++written;
  }
  // `written` includes replacements, so the total can grow by less.
  log::info(kEvidenceLog, "[evidence_store] ingested {} probe results (round {}), total={}", written, round,
            store.entry_count());
}

// Groups come in the order in which hosts first appear. The map's keys and the entry pointers
// refer to the store's own data, so the result is usable only while the store is unchanged.
std::vector<HostEvidence> group_entries_by_host(const EvidenceStore& store) {
  std::vector<HostEvidence> groups;
  std::unordered_map<std::string_view, std::size_t> by_host;
  for (const auto& e : store.entries()) {
    if (!e.status.is_ok() && e.stdout_text.empty()) continue;
    auto [it, added] = by_host.try_emplace(e.host, groups.size());
    if (added) {
      groups.emplace_back();
      groups.back().manifest.host = e.host;
    }
    groups[it->second].entries.push_back(&e);
  }
  std::vector<bool> has_manifest(groups.size(), false);
  // A manifest whose host has no readable entry is ignored; if a host has several, the last one
  // wins.
  for (const auto& m : store.manifests) {
    auto it = by_host.find(m.host);
    if (it == by_host.end()) continue;
    groups[it->second].manifest = m;
    has_manifest[it->second] = true;
  }
  // Hosts without a manifest get counts made from their grouped entries: three entries, two of
  // them successful, show as 2/3. Failures without output were left out above and are not in the
  // total.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (has_manifest[i]) continue;
    auto& m = groups[i].manifest;
    m.total = groups[i].entries.size();
    m.ok = 0;
    for (const EvidenceEntry* e : groups[i].entries)
      if (e->status.is_ok()) ++m.ok;
  }
  return groups;
}

std::uint64_t store_total_bytes(const EvidenceStore& store) {
  std::uint64_t total = 0;
  for (const auto& e : store.entries())
    total += e.section.size() + e.cmd_id.size() + e.command.size() + e.stdout_text.size() + e.stderr_text.size();
  return total;
}

nlohmann::ordered_json store_stats(const EvidenceStore& store) {
  nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();
  // The sets hold views of strings in the store and serve to list each name once, in order of
  // first appearance; the JSON keeps its own copies.
  std::unordered_set<std::string_view> seen_hosts;
  std::unordered_set<std::string_view> seen_sections;
  for (const auto& e : store.entries()) {
    if (seen_hosts.insert(e.host).second) hosts.push_back(e.host);
    if (seen_sections.insert(e.section).second) sections.push_back(e.section);
  }
  nlohmann::ordered_json stats = nlohmann::ordered_json::object();
  stats["entryCount"] = store.entry_count();
  stats["totalBytes"] = store_total_bytes(store);
  stats["hosts"] = std::move(hosts);
  stats["sections"] = std::move(sections);
  return stats;
}

bool evidence_is_stale(const EvidenceEntry& entry, std::uint64_t now_ms) {
  // A collection time later than `now_ms` gives age 0 instead of wrapping. The division drops part
  // seconds and the limit itself is still fresh: with a limit of 60 s, 60,999 ms passes and 61,000
  // ms is stale.
  const std::uint64_t age_s = (now_ms > entry.collected_at_ms ? now_ms - entry.collected_at_ms : 0) / 1000;
  // A class outside the table is treated as class 2, which also keeps the index in bounds.
  const std::size_t cls = entry.freshness_class < std::size(FRESHNESS_MAX_AGE_S) ? entry.freshness_class : 2;
  return age_s > FRESHNESS_MAX_AGE_S[cls];
}

void scrub_evidence_secrets(EvidenceEntry& entry, const std::vector<std::string>& secrets) {
  scrub(entry.command, secrets);
  scrub(entry.stdout_text, secrets);
  scrub(entry.stderr_text, secrets);
}

void scrub_probe_results(std::vector<ProbeResult>& results, const std::vector<std::string>& secrets) {
  for (auto& r : results) {
    scrub(r.command, secrets);
    scrub(r.stdout_text, secrets);
    if (r.stderr_text) scrub(*r.stderr_text, secrets);
    // The error text is scrubbed as well because status_of copies it into the entry's status.
    if (r.error) scrub(*r.error, secrets);
  }
}

// Returns copies, so the broker's lock is held just for the loop and the scrubbing can run without
// it.
boost::asio::awaitable<WipedTexts> known_sudo_passwords(ssh::SudoBroker& broker) {
  WipedTexts out;
  auto guard = co_await broker.verified.lock.lock();
  for (const auto& [scope, verified] : broker.verified.value)
    if (!verified.password.get().empty()) out.texts.push_back(verified.password.get());
  co_return out;
}

boost::asio::awaitable<std::size_t> ingest_supplementary_evidence(PreflightBridge& bridge,
                                                                  SupplementaryEvidence evidence) {
  // The passwords are fetched and the texts scrubbed before the map's write lock is taken. The two
  // locks are thus not held together, and other users of the map do not wait for the scrubbing.
  const WipedTexts secrets = co_await known_sudo_passwords(bridge.sudo_broker());
  EvidenceEntry scrubbed;
  scrubbed.command = std::move(evidence.command);
  scrubbed.stdout_text = std::move(evidence.stdout_text);
  scrub_evidence_secrets(scrubbed, secrets.texts);

  auto& map = bridge.evidence_stores();
  auto guard = co_await map.lock.write();
  // Opens the store if the key is new, so supplementary evidence can arrive without a preceding
  // run.
  EvidenceStore& store = open_evidence_store(map.value, evidence.store_key);
  const std::size_t total = ingest_supplementary_entry(store, evidence.host, evidence.section, evidence.cmd_id,
                                                       scrubbed.command, scrubbed.stdout_text, evidence.round);
  log::info(kEvidenceLog, "[evidence_store] ingest supplementary: key='{}' host={} section={} cmd_id={} → total {}",
            logged_text(evidence.store_key), logged_text(evidence.host), logged_text(evidence.section),
            logged_text(evidence.cmd_id), total);
  co_return total;
}

}  // namespace halvane::diag
