#pragma once
// The evidence store: one diagnostics run's collected command outputs, kept in memory
// under a text key so that later questions and later rounds read the same evidence
// without running anything again. The stores live in the bridge state's map
// (PreflightBridge::evidence_stores()), behind its one read-write lock: every function
// here that adds entries or stores is called with the write side held, the readers
// (group_entries_by_host, store_stats, the factsheet and the queries) with the read side.
// No function here takes another lock while the caller holds the map's.
//
// Entries are keyed by (host, cmd id); filing an entry with a key already present
// replaces it where it stands, so the store keeps its insertion order and every reader
// sees entries, hosts and sections in that order.
//
// Secrets: every text filed goes through scrub_evidence_secrets first, so a sudo password
// the application knows for a server never stands in an entry, whatever a command
// printed. Texts that go to a model are masked again when rendered (evidence_factsheet.h).

#include "core/secret.h"
#include "diag/bridge_port.h"
#include "diag/collection_script.h"
#include "diag/probe_cache.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvane::diag {

// Ages in seconds after which an entry of freshness class 0, 1 or 2 is stale.
inline constexpr std::uint64_t FRESHNESS_MAX_AGE_S[] = {600, 300, 120};
// The freshness class of entries the front end files one by one.
inline constexpr std::uint8_t kSupplementaryFreshness = 2;

struct EvidenceEntry {
  std::string host;
  std::string section;
  std::string cmd_id;
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
  EvidenceStatus status{};
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint32_t> round;
  std::uint64_t collected_at_ms = 0;  // since the Unix epoch; 0 for a clock before it
  std::uint8_t freshness_class = 2;
};

// The per-host summary of a deterministic collection.
struct CollectorManifest {
  std::string host;
  std::string user;
  std::string collected_at;  // local time, "%Y-%m-%d %H:%M:%S"
  CollectorCaps caps;
  std::uint64_t total = 0;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::uint64_t elapsed_ms = 0;
};

class EvidenceStore {
 public:
  std::vector<CollectorManifest> manifests;

  // Inserts under (host, cmd id); an entry with that key is replaced in place.
  void put(EvidenceEntry entry);
  const EvidenceEntry* find(std::string_view host, std::string_view cmd_id) const;
  const std::vector<EvidenceEntry>& entries() const { return entries_; }
  std::size_t entry_count() const { return entries_.size(); }

 private:
  std::vector<EvidenceEntry> entries_;
  std::map<std::pair<std::string, std::string>, std::size_t, std::less<>> index_;
};

struct EvidenceStoreHandle {
  EvidenceStore store;
};

using EvidenceStores = std::unordered_map<std::string, std::shared_ptr<EvidenceStoreHandle>>;

// Milliseconds since the Unix epoch, or nothing when the clock reads before it.
std::optional<std::uint64_t> unix_millis_now();

// The store of `key`, created empty when missing. Write lock held.
EvidenceStore& open_evidence_store(EvidenceStores& stores, const std::string& key);
// The store of `key`, or null. Read or write lock held.
const EvidenceStore* find_evidence_store(const EvidenceStores& stores, const std::string& key);

// Write lock held.
void put_evidence_entry(EvidenceStore& store, EvidenceEntry entry);

// Files one output as given (no trimming, no default section): stderr empty, status Ok,
// exit code 0, freshness class 2, collected at `now_ms`. Answers the entry count after.
std::size_t ingest_supplementary_entry(EvidenceStore& store, const std::string& host, const std::string& section,
                                       const std::string& cmd_id, const std::string& command,
                                       const std::string& stdout_text, std::uint32_t round,
                                       std::uint64_t now_ms = unix_millis_now().value_or(0));

// Files a round of probe results: a result that did not end Ok and printed nothing is
// passed over; section = category or "SUPPLEMENTARY"; cmd id = probe key or
// "supp_{first word, '/' as '_'}_{round}"; status Ok, Denied 1, Timeout 3, Error and
// Skipped 4 with the error text. Write lock held.
void ingest_probe_results(EvidenceStore& store, const std::vector<ProbeResult>& results, std::uint32_t round,
                          std::uint64_t now_ms = unix_millis_now().value_or(0));

// One host's readable entries (status Ok or stdout not empty), in store order, with its
// manifest, or a default one (its host, empty user and time, default caps, total the
// readable entries, ok those that are Ok). Groups in order of their first entry.
struct HostEvidence {
  CollectorManifest manifest;
  std::vector<const EvidenceEntry*> entries;  // into the store; valid while the lock is held
};
std::vector<HostEvidence> group_entries_by_host(const EvidenceStore& store);

// Summed byte lengths of section, cmd id, command, stdout and stderr of every entry.
std::uint64_t store_total_bytes(const EvidenceStore& store);
// {"entryCount", "totalBytes", "hosts", "sections"}.
nlohmann::ordered_json store_stats(const EvidenceStore& store);

// Whether an entry collected at `collected_at_ms` is older than its class allows at
// `now_ms` (whole seconds, the remainder dropped). A class above 2 counts as class 2.
bool evidence_is_stale(const EvidenceEntry& entry, std::uint64_t now_ms);

// Every occurrence of each non-empty secret in the entry's command, stdout and stderr
// replaced by "[REDACTED]".
void scrub_evidence_secrets(EvidenceEntry& entry, const std::vector<std::string>& secrets);

// The same for probe results (command, stdout, stderr and error text), before they are
// rendered or filed anywhere.
void scrub_probe_results(std::vector<ProbeResult>& results, const std::vector<std::string>& secrets);

// Copies of secrets, wiped when the list goes.
struct WipedTexts {
  std::vector<std::string> texts;

  WipedTexts() = default;
  WipedTexts(WipedTexts&&) noexcept = default;
  WipedTexts& operator=(WipedTexts&&) = delete;
  WipedTexts(const WipedTexts&) = delete;
  ~WipedTexts() {
    for (auto& t : texts) core::wipe(t);
  }
};

// Copies of the sudo passwords the broker holds, for scrub_evidence_secrets; taken
// before the map's write lock (the broker has locks of its own).
boost::asio::awaitable<WipedTexts> known_sudo_passwords(ssh::SudoBroker& broker);

// The body of `ingest_supplementary_evidence`: files one output into the store of
// `store_key` (created when missing) and answers the entry count after.
struct SupplementaryEvidence {
  std::string store_key;
  std::string host;
  std::string section;
  std::string cmd_id;
  std::string command;
  std::string stdout_text;
  std::uint32_t round = 0;
};
boost::asio::awaitable<std::size_t> ingest_supplementary_evidence(PreflightBridge& bridge,
                                                                  SupplementaryEvidence evidence);

}  // namespace halvane::diag
