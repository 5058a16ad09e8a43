#pragma once
// The connectivity analysis as the scan sees it: three pure functions of a collected
// result that never fail. The analysis area implements this interface and the
// application hands it to the cloud commands at start; until then the scan leaves
// the connectivity, external-access and orphan lists empty, as collected.

#include "model/records.h"

#include <vector>

namespace halvane::cloud {

class ConnectivityAnalysis {
 public:
  virtual ~ConnectivityAnalysis() = default;
  virtual std::vector<model::ConnCheckResult> analyze_all_pairs(const model::AnalysisResult& r) const = 0;
  virtual std::vector<model::ExternalAccess> analyze_external_access(const model::AnalysisResult& r) const = 0;
  virtual std::vector<model::OrphanResource> find_orphan_resources(const model::AnalysisResult& r) const = 0;
};

}  // namespace halvane::cloud
