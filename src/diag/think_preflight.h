#pragma once
// The Think preflight behind `run_think_preflight` ("Think") and `run_think_r_preflight`
// ("Think-R"): a model writes read-only shell commands for exactly the operator's
// question, guided by facts the pipeline first gathers cheaply. Five stages, one after
// another: B-lite discovery (6 s), context facts with a bootstrap for what the probe
// cache lacks (8 s), one command-generation call, template fan-out with execution under
// one 40-second deadline (at most 30 executions), and the fact sheet. The two modes
// differ only in the generation call's settings.
//
// Every generated command passes the unattended gates of the plan reader and the
// speculation check before it runs. The fact sheet has secret assignments and the sudo
// passwords the application knows masked.
//
// A coroutine on the runtime. Failures are message texts: "27B {mode} command generation
// failed: {}", the plan reader's texts, "27B returned empty {mode} command plan".
// Discovery, bootstrap and probes that fail or time out are no failure of the run.

#include "core/result.h"
#include "diag/blite_discovery.h"
#include "diag/preflight_types.h"
#include "diag/probe_execution.h"
#include "diag/v3c_analysis.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::diag {

inline constexpr std::uint64_t kThinkExecBudgetMs = 40'000;
inline constexpr std::size_t kMaxThinkExecutions = 30;

struct ThinkModeConfig {
  std::string label;
  double temperature = 0.2;
  std::uint32_t max_tokens = 4096;
  bool thinking = false;
  std::optional<nlohmann::json> response_format;
};

ThinkModeConfig think_mode_config();
ThinkModeConfig think_r_mode_config();

// "base(role=…, user:…)": roles by score, highest first (ties keep db, backup, web).
std::string think_server_descriptor(const SessionTarget& session,
                                    const std::map<std::string, std::vector<ServerCapability>>& capabilities);

std::string build_think_prompt(std::string_view question, const std::vector<std::string>& descriptors,
                               std::string_view context_facts);

enum class ProbePurpose { Discovery, Inspection };
enum class ProbeCost { Light, Medium, Heavy };

ProbePurpose probe_purpose(std::string_view key);
ProbeCost probe_cost(std::string_view key);
std::string_view probe_purpose_name(ProbePurpose p);
std::string_view probe_cost_name(ProbeCost c);

struct ProbeTemplate {
  std::string id;  // "T1", "T2", …
  std::string key;
  std::string label;
  std::vector<std::string> targets;  // instanceNames, each once, in order of appearance
  ProbePurpose purpose = ProbePurpose::Inspection;
  ProbeCost cost = ProbeCost::Medium;
  std::size_t representative = 0;  // index of the probe that made the template
};

std::vector<ProbeTemplate> build_probe_templates(const std::vector<PlannedProbe>& probes);

// Discovery templates run on every session, inspection ones on their own targets; each
// (target, key) once, at most 30 in all. The log line names the mode label.
std::vector<PlannedProbe> fan_out_templates(const std::vector<ProbeTemplate>& templates,
                                            const std::vector<PlannedProbe>& probes,
                                            const std::vector<SessionTarget>& sessions, std::string_view label);

boost::asio::awaitable<core::Result<PreflightResult>> run_think_pipeline(ProbeRun run, std::string question,
                                                                         std::vector<SessionTarget> sessions,
                                                                         ThinkModeConfig mode, V3cDeps deps);

}  // namespace halvane::diag
