/*
 * Wraps the free analysis functions in the ConnectivityAnalysis interface, which callers receive
 * as a shared pointer to the const base type. The thread count given to the factory reaches only
 * the all-pairs run.
 */
#include "analyzer/scan_analysis.h"

#include "analyzer/connectivity.h"

namespace halvane::analyzer {

namespace {

class ProjectAnalysis final : public model::ConnectivityAnalysis {
 public:
  explicit ProjectAnalysis(unsigned threads) : threads_(threads) {}
  std::vector<model::ConnCheckResult> analyze_all_pairs(const model::AnalysisResult& r) const override {
    // The qualification is needed: without it the name would find this member and not the free
    // function.
    return analyzer::analyze_all_pairs(r, threads_);
  }
  std::vector<model::ExternalAccess> analyze_external_access(const model::AnalysisResult& r) const override {
    return analyzer::analyze_external_access(r);
  }
  std::vector<model::OrphanResource> find_orphan_resources(const model::AnalysisResult& r) const override {
    return analyzer::find_orphan_resources(r);
  }

 private:
  unsigned threads_;
};

}  // namespace

std::shared_ptr<const model::ConnectivityAnalysis> make_connectivity_analysis(unsigned threads) {
  return std::make_shared<ProjectAnalysis>(threads);
}

}  // namespace halvane::analyzer
