#pragma once
// AppState: the cloud area's shared state. Holds the provider API request limiter
// (6 permits; every provider API request attempt awaits one), the sign-in session of
// the last scan and the current analysis. The session and the analysis are immutable
// snapshots swapped under short blocking locks, so readers never copy an analysis and
// never wait on the network while holding a lock. The analysis is a
// model::AnalysisSnapshot: a writer that replaces some of its lists shares every other
// list with the analysis it replaces, copying no record.

#include "core/async_sync.h"
#include "model/analysis_snapshot.h"

#include <functional>
#include <memory>
#include <mutex>

namespace halvane::cloud {

struct AuthSession;

struct AppState {
  AppState();

  std::shared_ptr<core::AsyncSemaphore> api_limiter;

  std::shared_ptr<const AuthSession> session() const;
  void set_session(std::shared_ptr<const AuthSession> s);
  std::shared_ptr<const model::AnalysisSnapshot> analysis() const;
  void set_analysis(std::shared_ptr<const model::AnalysisSnapshot> r);
  // Replaces some lists of the current analysis and keeps every other list: `place`
  // points members of a copy of the current snapshot (an all-empty one when there is
  // none) at the fresh lists, and that copy then becomes current. The copy (of 25
  // pointers) is made outside the lock; when another writer swapped the analysis in the
  // meantime, `place` runs again on a copy of the newer one, so neither writer's lists
  // are lost. `place` may run more than once.
  void replace_analysis_lists(const std::function<void(model::AnalysisSnapshot&)>& place);

 private:
  mutable std::mutex session_m_;
  std::shared_ptr<const AuthSession> session_;
  mutable std::mutex analysis_m_;
  std::shared_ptr<const model::AnalysisSnapshot> analysis_;
};

inline constexpr std::size_t kProviderApiPermits = 6;

}  // namespace halvane::cloud
