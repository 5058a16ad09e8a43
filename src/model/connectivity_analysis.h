#pragma once
// The connectivity analysis as the scan sees it: three pure functions of a collected
// result that never fail. The analyzer implements this interface and the application
// hands it to the cloud commands at start (the cloud area sits below the analyzer);
// until then the scan leaves the connectivity, external-access and orphan lists
// empty, as collected.

#include "model/records.h"

#include <vector>

namespace halvane::model {

class ConnectivityAnalysis {
 public:
  virtual ~ConnectivityAnalysis() = default;
  virtual std::vector<ConnCheckResult> analyze_all_pairs(const AnalysisResult& r) const = 0;
  virtual std::vector<ExternalAccess> analyze_external_access(const AnalysisResult& r) const = 0;
  virtual std::vector<OrphanResource> find_orphan_resources(const AnalysisResult& r) const = 0;
};

}  // namespace halvane::model
