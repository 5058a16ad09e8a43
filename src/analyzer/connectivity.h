#pragma once
// The connectivity analysis of a scanned project: every instance pair, each
// instance's internet access, the orphaned resources, and single reachability checks
// between instances or between an instance and an outside address.
//
// Everything here is a pure function of the analysis it is given: nothing is kept,
// nothing is locked, the analysis is only read (analyze_project writes its three
// result lists). The thread count only changes how fast the pairs are evaluated,
// never their order or text. These calls block their caller for the whole evaluation
// (all pairs of a large project take a while); run them on the blocking pool, not on
// a runtime worker or the GTK thread.
//
// Trace lines, issues and recommendations are the product's Korean texts.

#include "core/result.h"
#include "model/analysis_snapshot.h"
#include "model/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvane::analyzer {

// An AnalysisResult whose 25 lists are all empty (where a refresh starts from).
model::AnalysisResult empty_analysis_result();

// Every unordered pair of instances with a private address, the earlier instance as
// source, in list order, with no protocol and no port. `threads` 0 means one per
// hardware thread.
std::vector<model::ConnCheckResult> analyze_all_pairs(const model::AnalysisResult& analysis, unsigned threads = 0);
// The same pairs' statuses only, without any text.
std::vector<model::ConnectivityStatus> analyze_all_pair_verdicts(const model::AnalysisResult& analysis,
                                                                 unsigned threads = 0);
// One record per instance, in list order.
std::vector<model::ExternalAccess> analyze_external_access(const model::AnalysisResult& analysis);
// Unbound floating IPs, ports without device, unused security groups (other than
// "default"), in that order.
std::vector<model::OrphanResource> find_orphan_resources(const model::AnalysisResult& analysis);

// What a scan runs after collection: fills `connectivity`, `external_access` and
// `orphans` of `analysis` (replacing what they held) from its other lists.
void analyze_project(model::AnalysisResult& analysis, unsigned threads = 0);

struct ReachabilityQuery {
  std::string source;  // an instance name or an address
  std::string target;
  std::optional<std::string> protocol;
  std::optional<std::int32_t> port;
};

// Two records (source to target, then back) when both sides are instances of the
// project, one record (check_type "outbound" or "inbound") when one side is outside.
// Fails with the Korean endpoint messages: neither side is an instance, or an
// instance side has no private address. Reads the analysis in place, however it is
// held (a result or a snapshot).
core::Result<std::vector<model::ConnCheckResult>> check_reachability(const model::AnalysisView& analysis,
                                                                     const ReachabilityQuery& query);

}  // namespace halvane::analyzer
