#pragma once
// The fixed table of read-only diagnostic probes that the diagnostics may run on a
// connected Linux server. The planning model only ever names probes by key; their
// commands, limits and flags come from this table. The table never changes at run time
// and every function here is pure and safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::diag {

enum class ProbeCategory : std::uint8_t {
  Identity = 0,
  DiskOverview = 1,
  ServiceState = 2,
  ListenerSummary = 3,
  MemoryOverview = 4,
  LoadOverview = 5,
  ProcessTop = 6,
  NetworkBasic = 7,
  AdHoc = 8,
  BackupAudit = 9,
  DatabaseStatus = 10,
  WebServer = 11,
  AppServer = 12,
  SecurityAudit = 13,
  StorageAdvanced = 14,
  CronJobs = 15,
  LogAnalysis = 16,
  PackageUpdate = 17,
  TimeSync = 18,
};

// The name written wherever a category appears (key list, plans, fact sheets).
std::string_view probe_category_name(ProbeCategory category);

struct ProbeSpec {
  std::string_view key;
  std::string_view command;
  std::string_view description;
  std::uint64_t timeout_ms;
  std::uint32_t cache_ttl_s;
  ProbeCategory category;
  std::uint8_t tier;
  bool cacheable;
  bool heavy;
};

inline constexpr std::size_t kProbeCatalogSize = 79;
extern const std::array<ProbeSpec, kProbeCatalogSize> PROBE_CATALOG;

// The first row whose key equals `key` byte for byte.
const ProbeSpec* find_probe_spec(std::string_view key);

// The key list offered to the models: "# Category" headers, "- key : description"
// rows, groups separated by an empty line, no final line break.
const std::string& probe_key_list();

}  // namespace halvane::diag
