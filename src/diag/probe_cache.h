#pragma once
// The two-level probe cache of the diagnostics pipeline.
//
// L1 is an in-memory map from "{target}::{probe_key}" to a copy of a ProbeResult with
// the monotonic time it was put and its lifetime. One mutex guards the map and is held
// only for map work, never across file I/O. L2 is `probe_l2.bin` in the `cache` folder
// of the data folder: the compact JSON of an L2Store sealed with platform::protect (no
// entropy). Only the five persistent probe keys reach L2, as short excerpts.
//
// Every operation is synchronous and may be called from any thread; L2 reads and
// rewrites do file I/O and data protection, so call them off the GTK thread except at
// start-up. L2 read-modify-writes are serialised per cache object; readers take no lock
// and treat any unreadable file as empty. Nothing here fails a diagnostics run: errors
// end in a log line (target kProbeCacheTarget) or a miss. Only write_l2_store returns
// an error text: "no home dir", "CryptProtectData failed: {}" or the file system's text.
//
// Ages are whole seconds; an entry is fresh while its age is at most its lifetime.

#include "core/legacy_names.h"
#include "core/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvane::diag {

inline constexpr const char* kProbeCacheTarget = legacy::kProbeCacheLog;
inline constexpr std::uint32_t kStaticLifetimeS = 604'800;
inline constexpr std::uint32_t kSemiStaticLifetimeS = 3'600;
inline constexpr const char* kL2FileName = "probe_l2.bin";
inline constexpr const char* kLegacyL2FileName = "probe_l2.json";

enum class ProbeStatus : std::uint8_t { Ok = 0, Timeout = 1, Error = 2, Denied = 3, Skipped = 4 };

struct ProbeResult {
  std::string target;
  std::string probe_key;
  std::string command;
  std::string category;
  std::string stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<std::string> error;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  std::uint32_t cache_age_s = 0;
  bool from_cache = false;
  ProbeStatus status = ProbeStatus::Ok;

  bool operator==(const ProbeResult&) const = default;
};

struct L2Entry {
  std::string target;
  std::string probe_key;
  std::string stdout_excerpt;
  std::string command;
  std::string category;
  std::uint64_t saved_at_epoch = 0;
  std::string freshness_class;

  bool operator==(const L2Entry&) const = default;
};

struct L2Store {
  std::uint32_t schema_version = 2;
  std::vector<L2Entry> entries;
};

// "static" or "semi_static" for the five persistent keys, nothing for every other key.
std::optional<std::string_view> is_persistent_probe_key(std::string_view probe_key);

// The L2 lifetime of a stored class text: exactly "static" lives seven days, any other
// text one hour.
std::uint32_t l2_lifetime_s(std::string_view freshness_class);

// The excerpt kept in L2: "fs.inventory" lines shortened to their first and last field;
// "os.identity" and "os.release" without the lines whose upper-cased form starts with
// "HOSTNAME=" or "IPS="; other keys unchanged. Lines are rejoined with "\n".
std::string make_stdout_excerpt(std::string_view probe_key, std::string_view stdout_text);

// Strict parse of an L2Store (object or two-element array form; entries likewise in
// object or seven-element array form). The error text carries line and column.
core::Result<L2Store> parse_l2_store(std::string_view text);

// Compact JSON, keys in declaration order.
std::string serialize_l2_store(const L2Store& store);

// <profile>/.tidewell/cache; nothing without a profile folder.
std::optional<std::filesystem::path> probe_cache_dir();

struct ProbeCacheClock {
  virtual ~ProbeCacheClock() = default;
  // Whole seconds since the Unix epoch, 0 when the clock reads before it.
  virtual std::uint64_t unix_seconds() const;
  virtual std::chrono::steady_clock::time_point monotonic() const;
};

class ProbeCache {
 public:
  using DirFn = std::function<std::optional<std::filesystem::path>()>;

  // `dir` gives the cache folder (nothing: no L2 at all); hit counters are the
  // caller's so the process cache can publish them under their well-known names.
  ProbeCache(DirFn dir, std::shared_ptr<const ProbeCacheClock> clock, std::atomic<std::uint32_t>& l1_hits,
             std::atomic<std::uint32_t>& l2_hits);

  std::optional<ProbeResult> lookup(const std::string& target, const std::string& probe_key);
  void store(const std::string& target, const std::string& probe_key, const ProbeResult& result,
             std::uint32_t ttl_s);
  void put_l1(const std::string& target, const std::string& probe_key, const ProbeResult& result,
              std::uint32_t ttl_s);
  void prune_l1();
  // (entries, fresh)
  std::pair<std::size_t, std::size_t> l1_stats() const;

  std::optional<L2Store> read_l2() const;
  core::Result<void> write_l2(const L2Store& store) const;

  // Start-up: move a legacy plain-text probe_l2.json into the protected file (live
  // entries only, excerpts re-made) and delete it whatever happened; then load every
  // live L2 entry into L1 with the full lifetime of its class.
  void migrate_legacy_l2();
  void warm_l1();

 private:
  struct L1Entry {
    ProbeResult result;
    std::chrono::steady_clock::time_point put_at;
    std::uint32_t ttl_s;
  };
  std::uint64_t l1_age_s(const L1Entry& e, std::chrono::steady_clock::time_point now) const;
  std::uint64_t l2_age_s(const L2Entry& e, std::uint64_t now) const;
  ProbeResult from_l2(const L2Entry& e, std::uint64_t age) const;

  DirFn dir_;
  std::shared_ptr<const ProbeCacheClock> clock_;
  std::atomic<std::uint32_t>& l1_hits_;
  std::atomic<std::uint32_t>& l2_hits_;
  mutable std::mutex l1_m_;
  std::unordered_map<std::string, L1Entry> l1_;
  std::mutex l2_write_m_;
};

// The process-wide hit counters; pipelines store 0 into them when a run starts and
// exchange them with 0 for their summaries.
extern std::atomic<std::uint32_t> L1_HIT_COUNT;
extern std::atomic<std::uint32_t> L2_HIT_COUNT;

// The process-wide cache (created on first use, under probe_cache_dir(), real clocks).
ProbeCache& process_probe_cache();

std::optional<ProbeResult> probe_cache_lookup(const std::string& target, const std::string& probe_key);
void probe_cache_store(const std::string& target, const std::string& probe_key, const ProbeResult& result,
                       std::uint32_t ttl_s);
void probe_cache_put_l1(const std::string& target, const std::string& probe_key, const ProbeResult& result,
                        std::uint32_t ttl_s);
void prune_probe_cache_l1();
std::pair<std::size_t, std::size_t> probe_cache_l1_stats();
std::optional<L2Store> read_l2_store();
core::Result<void> write_l2_store(const L2Store& store);
void migrate_legacy_probe_l2();
void warm_probe_cache_l1();

}  // namespace halvane::diag
