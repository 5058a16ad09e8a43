#pragma once
// The first stage of a Think run: one short read-only discovery script, chosen by the
// words of the question, runs on every server within 6 seconds and reports what is
// really there (mounts, database, backup and web processes, service units, cron
// entries, timers, listening sockets). Its outputs are a summary per server for the
// model's context, the mount paths that later count as known paths, and each server's
// roles (db, backup, web) for its descriptor. The mount list is also filed in the probe
// cache as the server's "fs.inventory" fact.
//
// The parsing and scoring functions are pure; the stage is a coroutine on the runtime
// that never fails: a server that does not answer in time contributes nothing.

#include "diag/preflight_types.h"
#include "diag/probe_execution.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::diag {

inline constexpr std::uint64_t kDiscoveryBudgetMs = 6'000;
inline constexpr char kDiscoveryProgressLabel[] = "B-lite: 서버 정찰 중...";
inline constexpr char kDiscoveryProbeKey[] = "blite.discovery";

enum class DiscoveryCategory { StorageTopology, ProcessServiceInventory, SchedulerInventory, NetworkListenerInventory };

std::string_view discovery_category_name(DiscoveryCategory c);

// Never empty: with no matching word, StorageTopology and ProcessServiceInventory.
std::vector<DiscoveryCategory> discovery_categories(std::string_view question);

// The categories' script sections in order, joined by "; ".
std::string discovery_script(const std::vector<DiscoveryCategory>& categories);

struct DiscoveryFacts {
  std::set<std::string> mount_points;
  std::set<std::string> process_names;
  std::set<std::string> service_users;
  std::set<std::string> unit_files;
  std::vector<std::string> cron_entries;
  std::vector<std::string> timers;
  std::vector<std::string> listeners;
};

struct ServerCapability {
  std::string name;  // "db", "backup" or "web"
  std::uint8_t score = 0;

  bool operator==(const ServerCapability&) const = default;
};

DiscoveryFacts parse_discovery_output(std::string_view output);

// The capabilities with a score above 0, each capped at 10, in the order db, backup, web.
std::vector<ServerCapability> score_capabilities(const DiscoveryFacts& facts);

// The non-empty lines of the STORAGE section, trimmed, header excluded.
std::vector<std::string> storage_section_lines(std::string_view output);

// "[discovery][fresh][query-specific]\n=== {name} ===\n{sections}", or empty when the
// facts hold nothing to show.
std::string discovery_server_block(std::string_view name, const DiscoveryFacts& facts);

struct DiscoveryOutputs {
  std::string summary;
  std::string extra_paths;
  std::map<std::string, std::vector<ServerCapability>> capabilities;  // by instanceName as received
  std::uint64_t elapsed_ms = 0;                                       // since the run started
};

boost::asio::awaitable<DiscoveryOutputs> run_blite_discovery(ProbeRun run, const std::string& question,
                                                             const std::vector<SessionTarget>& sessions,
                                                             std::chrono::steady_clock::time_point run_start);

}  // namespace halvane::diag
