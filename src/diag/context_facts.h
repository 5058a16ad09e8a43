#pragma once
// The second stage of a Think run: the "CONTEXT FACTS" text the model reads before it
// writes commands. Baseline facts of each server (OS, mounts, file systems, top
// processes, load and, for questions about network access, listening ports) come from
// the probe cache where it has them; one small bootstrap script collects the classes it
// lacks within 8 seconds, and files each of them in the cache for the next run. The
// B-lite discovery summary goes last.
//
// The text functions are pure; the stage is a coroutine on the runtime that never
// fails: a server that does not answer in time stays missing for the next run.

#include "diag/preflight_types.h"
#include "diag/probe_execution.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::diag {

inline constexpr std::uint64_t kBootstrapBudgetMs = 8'000;
inline constexpr char kBootstrapProgressLabel[] = "Baseline: 서버 기본 정보 수집 중...";
inline constexpr std::size_t kFactTextLimit = 600;

enum class BaselineClass { OS, FS, DISK, PROC, LOAD, LISTEN };

struct BaselineClassInfo {
  std::string_view name;       // the script's header name
  std::string_view probe_key;  // shared with the probe cache
  std::string_view label;      // shown to the model
  std::uint32_t cache_ttl_s;
  std::string_view section;    // the bootstrap script's section
};

const BaselineClassInfo& baseline_class_info(BaselineClass c);

// OS, FS, DISK, PROC and LOAD; LISTEN as well for a question about network access.
std::vector<BaselineClass> baseline_classes(std::string_view question);

// The sections of the given classes, each once, in the fixed class order, joined by "; ".
std::string bootstrap_script(const std::vector<BaselineClass>& classes);

// The bootstrap output cut into (class, section text) in output order; sections of an
// unknown header and sections that are blank are left out.
std::vector<std::pair<BaselineClass, std::string>> parse_bootstrap_sections(std::string_view output);

// "[baseline][{freshness}][age={age}s] {label}\n{text}", the text cut to 600 bytes at a
// character boundary and marked "...(truncated)" when longer.
std::string baseline_fact_line(std::string_view freshness, std::uint64_t age_s, std::string_view label,
                               std::string_view text);

// The whole stage; `discovery_summary` is the first stage's summary.
boost::asio::awaitable<std::string> build_context_facts(ProbeRun run, const std::string& question,
                                                        const std::vector<SessionTarget>& sessions,
                                                        const std::string& discovery_summary);

}  // namespace halvane::diag
