#pragma once
// The decide-and-follow-up analysis behind `run_v3c_analysis`: one bounded run (45 s)
// that plans probes with a model, runs them, lets a second call decide whether the
// evidence suffices or name up to four more catalog probes, runs those, and has a third
// call write the Korean diagnosis from the final fact sheet. Every stage looks at the
// time left and gives stages up rather than overrun; running out of time is never an
// error.
//
// The fact sheets handed to the models have their secret assignments masked, and the
// answer's "factsheetMarkdown" is that same masked text.
//
// A coroutine on the runtime; it keeps nothing between runs apart from the process-wide
// probe cache and its hit counters. Failures are message texts ("27B probe plan failed:
// {}", "35B decision failed: {}", ...), passed to the front end unchanged.

#include "ai/llm_client.h"
#include "core/result.h"
#include "diag/probe_execution.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace halvane::diag {

inline constexpr char RENDER_TIMEOUT_ANSWER[] = "분석 시간이 초과되었습니다. 수집된 데이터를 기반으로 다시 질문해 주세요.";
inline constexpr std::uint64_t kV3cBudgetMs = 45'000;
inline constexpr char kPlanModel[] = "Qwen3.5-27B-FP8-pre";
inline constexpr char kDecisionModel[] = "Qwen3.5-27B-FP8";
inline constexpr std::size_t kMaxFollowupProbes = 4;

struct V3cMetrics {
  std::uint32_t probeCount = 0;
  std::uint32_t successfulProbes = 0;
  std::uint32_t followupProbes = 0;
  std::uint32_t elapsedMs = 0;
  std::uint32_t planElapsedMs = 0;
  std::uint32_t execElapsedMs = 0;
  std::uint32_t decisionElapsedMs = 0;
  std::uint32_t followupElapsedMs = 0;
  std::uint32_t renderElapsedMs = 0;
};

struct RequestedProbe {
  std::string target;
  std::string probe_key;
};

struct DecisionEnvelope {
  std::string action;
  std::string reason;
  std::vector<RequestedProbe> requested_probes;
};

// The model call and the clock of a run; the command uses call_llm_json and the
// monotonic clock, tests a model on loopback and a clock they move.
struct V3cDeps {
  std::function<boost::asio::awaitable<core::Result<ai::LlmJsonResult>>(ai::LlmJsonRequest)> call_model;
  std::function<std::chrono::steady_clock::time_point()> now;
};
V3cDeps default_v3c_deps();

// One model call through `deps`, and the milliseconds it took on the run's clock.
struct TimedModelReply {
  core::Result<ai::LlmJsonResult> reply;
  std::uint64_t elapsed_ms = 0;
};
boost::asio::awaitable<TimedModelReply> call_model_timed(const V3cDeps& deps, ai::LlmJsonRequest request);

// Budget arithmetic, in milliseconds of time remaining.
std::uint64_t first_exec_budget_ms(std::uint64_t remaining_ms);
std::uint64_t followup_budget_ms(std::uint64_t remaining_ms);
std::uint64_t render_timeout_s(std::uint64_t remaining_ms);

// Strict read of the decision JSON (unknown members ignored, repeats refused, only
// white space after the value); the error text carries line and column.
core::Result<DecisionEnvelope> parse_decision_envelope(std::string_view block);

// strip_target_prefix(instanceName) -> instanceName; a later session wins.
std::map<std::string, std::string> session_name_map(const std::vector<SessionTarget>& sessions);

std::string build_decision_prompt(std::string_view factsheet);
std::string build_render_prompt(std::string_view factsheet);
nlohmann::json decision_response_format();

// The command's answer: {"kind":"success","answerMarkdown","factsheetMarkdown","metrics"}
// or {"kind":"fallback","reason","metrics"}.
boost::asio::awaitable<core::Result<nlohmann::ordered_json>> run_v3c_analysis(ProbeRun run, std::string question,
                                                                                std::vector<SessionTarget> sessions,
                                                                                V3cDeps deps);

}  // namespace halvane::diag
