/*
 * Guards two independent values, the analysis and the signed-in project, each by its own mutex,
 * and replaces lists by an optimistic copy, edit and compare loop.
 */
#include "model/current_analysis.h"

namespace halvane::model {

std::shared_ptr<const AnalysisSnapshot> CurrentAnalysis::analysis() const {
  std::lock_guard g(analysis_m_);
  return analysis_;
}

void CurrentAnalysis::set_analysis(std::shared_ptr<const AnalysisSnapshot> r) {
  std::lock_guard g(analysis_m_);
  analysis_ = std::move(r);
}

void CurrentAnalysis::replace_analysis_lists(const std::function<void(AnalysisSnapshot&)>& place) {
  for (;;) {
    auto base = analysis();
    auto next = base ? std::make_shared<AnalysisSnapshot>(*base) : std::make_shared<AnalysisSnapshot>();
    place(*next);
    std::lock_guard g(analysis_m_);
    // Comparing pointers is enough: `base` keeps the old snapshot alive, so no newer one can have
    // its address. On a mismatch the loop starts over.
    if (analysis_ == base) {
      analysis_ = std::move(next);
      return;
    }
  }
}

std::optional<SignedInProject> CurrentAnalysis::signed_in_project() const {
  std::lock_guard g(project_m_);
  return project_;
}

void CurrentAnalysis::set_signed_in_project(std::optional<SignedInProject> project) {
  std::lock_guard g(project_m_);
  project_ = std::move(project);
}

}  // namespace halvane::model
