#pragma once
// CurrentAnalysis: the analysis the workbench works on, and the signed-in project it
// is saved under. The scan, the refresh and the peering sync write it; the
// reachability check and the saved results read and replace it. It sits here, below
// every area that uses it, so that none of them needs the cloud area to reach it: the
// cloud's shared AppState is a CurrentAnalysis, and start-up registers it under this
// type as well, which is how the analyzer and the store are handed it.
//
// The analysis and the project are immutable values swapped under short blocking
// locks (one each), so readers never copy an analysis and never wait on the network
// while holding a lock. The analysis is an AnalysisSnapshot: a writer that replaces
// some of its lists shares every other list with the analysis it replaces, copying no
// record.

#include "model/analysis_snapshot.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace halvane::model {

// What a saved analysis is filed under: the project of the sign-in session.
struct SignedInProject {
  std::string tenant_id, project_name, region, cloud_type;
};

class CurrentAnalysis {
 public:
  std::shared_ptr<const AnalysisSnapshot> analysis() const;
  void set_analysis(std::shared_ptr<const AnalysisSnapshot> r);
  // Replaces some lists of the current analysis and keeps every other list: `place`
  // points members of a copy of the current snapshot (an all-empty one when there is
  // none) at the fresh lists, and that copy then becomes current. The copy (of 25
  // pointers) is made outside the lock; when another writer swapped the analysis in the
  // meantime, `place` runs again on a copy of the newer one, so neither writer's lists
  // are lost. `place` may run more than once.
  void replace_analysis_lists(const std::function<void(AnalysisSnapshot&)>& place);

  // None until the first sign-in. The cloud area keeps it with its session.
  std::optional<SignedInProject> signed_in_project() const;
  void set_signed_in_project(std::optional<SignedInProject> project);

 private:
  mutable std::mutex analysis_m_;
  std::shared_ptr<const AnalysisSnapshot> analysis_;
  mutable std::mutex project_m_;
  std::optional<SignedInProject> project_;
};

}  // namespace halvane::model
