#pragma once
// The arguments of the ten diagnostics commands, read from a call in the order the
// front end's table gives them; the first unreadable key ends the command with
// "invalid args `{key}` for command `{command}`: {cause}" (ipc::ArgError). Pure.

#include "diag/preflight_types.h"
#include "ipc/args.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvane::diag {

inline constexpr std::uint64_t kDefaultEvidenceBudgetChars = 60'000;

// run_v3a_preflight, run_think_preflight, run_think_r_preflight, run_v3c_analysis,
// run_deterministic_preflight.
struct PreflightArgs {
  std::string question;
  std::vector<SessionTarget> sessions;
};

struct SupplementaryPreflightArgs {
  std::string question;
  std::string missingInfo;
  std::vector<SessionTarget> sessions;
  std::vector<std::string> previouslyExecuted;
  std::string failedProbeHintsJson;
  std::optional<std::string> storeKey;
};

struct EvidenceQueryArgs {
  std::string storeKey;
  std::string question;
  std::uint64_t budgetChars = kDefaultEvidenceBudgetChars;
};

struct EvidenceCoverageArgs {
  std::string storeKey;
  std::string question;
  std::vector<std::string> hosts;
};

struct EvidenceIngestArgs {
  std::string storeKey;
  std::string host;
  std::string section;
  std::string cmdId;
  std::string command;
  std::string stdout_text;
  std::uint32_t round = 0;
};

struct PerHostEvidenceQueryArgs {
  std::string storeKey;
  std::string question;
  std::uint64_t budgetCharsPerHost = kDefaultEvidenceBudgetChars;
};

// Absent or null: nothing; a non-negative JSON integer: its value; anything else fails.
std::optional<std::uint64_t> read_optional_number_arg(const ipc::Args& args, std::string_view key);

PreflightArgs read_preflight_args(const ipc::Args& args);
SupplementaryPreflightArgs read_supplementary_preflight_args(const ipc::Args& args);
EvidenceQueryArgs read_evidence_query_args(const ipc::Args& args);
EvidenceCoverageArgs read_evidence_coverage_args(const ipc::Args& args);
EvidenceIngestArgs read_evidence_ingest_args(const ipc::Args& args);
PerHostEvidenceQueryArgs read_per_host_evidence_query_args(const ipc::Args& args);

}  // namespace halvane::diag
