/*
 * Turns the named arguments of a call into plain structs, one reader for each argument shape.
 * Every reader takes its keys in statement order and does not catch failures, so moving a line
 * changes which key is reported when two are bad.
 */
#include "diag/command_args.h"

namespace halvane::diag {

std::optional<std::uint64_t> read_optional_number_arg(const ipc::Args& args, std::string_view key) {
  return args.opt<std::uint64_t>(key);
}

namespace {

std::vector<SessionTarget> read_sessions(const ipc::Args& args) {
  return args.get_with("sessions", [](const nlohmann::json& v) { return read_session_targets(v); });
}

}  // namespace

PreflightArgs read_preflight_args(const ipc::Args& args) {
  PreflightArgs a;
  a.question = args.get<std::string>("question");
  a.sessions = read_sessions(args);
  return a;
}

SupplementaryPreflightArgs read_supplementary_preflight_args(const ipc::Args& args) {
  SupplementaryPreflightArgs a;
  a.question = args.get<std::string>("question");
  a.missingInfo = args.get<std::string>("missingInfo");
  a.sessions = read_sessions(args);
  a.previouslyExecuted = args.get<std::vector<std::string>>("previouslyExecuted");
  a.failedProbeHintsJson = args.get<std::string>("failedProbeHintsJson");
  // Optional here, unlike in the evidence readers below: a call without a store key leaves the
  // field empty instead of failing.
  a.storeKey = args.opt<std::string>("storeKey");
  return a;
}

EvidenceQueryArgs read_evidence_query_args(const ipc::Args& args) {
  EvidenceQueryArgs a;
  a.storeKey = args.get<std::string>("storeKey");
  a.question = args.get<std::string>("question");
  // Only an absent or null key takes the default of 60'000. An explicit 0 is a value, so it stays
  // 0.
  a.budgetChars = read_optional_number_arg(args, "budgetChars").value_or(kDefaultEvidenceBudgetChars);
  return a;
}

EvidenceCoverageArgs read_evidence_coverage_args(const ipc::Args& args) {
  EvidenceCoverageArgs a;
  a.storeKey = args.get<std::string>("storeKey");
  a.question = args.get<std::string>("question");
  a.hosts = args.get<std::vector<std::string>>("hosts");
  return a;
}

EvidenceIngestArgs read_evidence_ingest_args(const ipc::Args& args) {
  EvidenceIngestArgs a;
  a.storeKey = args.get<std::string>("storeKey");
  a.host = args.get<std::string>("host");
  a.section = args.get<std::string>("section");
  a.cmdId = args.get<std::string>("cmdId");
  a.command = args.get<std::string>("command");
  // The key on the wire is "stdout", but the field needs another name because <cstdio> defines
  // stdout as a macro.
  a.stdout_text = args.get<std::string>("stdout");
  a.round = args.get<std::uint32_t>("round");
  return a;
}

PerHostEvidenceQueryArgs read_per_host_evidence_query_args(const ipc::Args& args) {
  PerHostEvidenceQueryArgs a;
  a.storeKey = args.get<std::string>("storeKey");
  a.question = args.get<std::string>("question");
  // Shares its default with read_evidence_query_args, so changing the constant moves both budgets.
  a.budgetCharsPerHost =
      read_optional_number_arg(args, "budgetCharsPerHost").value_or(kDefaultEvidenceBudgetChars);
  return a;
}

}  // namespace halvane::diag
