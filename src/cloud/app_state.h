#pragma once
// AppState: the cloud area's shared state. Holds the provider API request limiter
// (6 permits; every provider API request attempt awaits one), the sign-in session of
// the last scan and the current analysis result. The session and the result are
// immutable snapshots swapped under short blocking locks, so readers never copy a
// result and never wait on the network while holding a lock.

#include "core/async_sync.h"

#include <functional>
#include <memory>
#include <mutex>

namespace halvane::model {
struct AnalysisResult;
}

namespace halvane::cloud {

struct AuthSession;

struct AppState {
  AppState();

  std::shared_ptr<core::AsyncSemaphore> api_limiter;

  std::shared_ptr<const AuthSession> session() const;
  void set_session(std::shared_ptr<const AuthSession> s);
  std::shared_ptr<const model::AnalysisResult> analysis() const;
  void set_analysis(std::shared_ptr<const model::AnalysisResult> r);
  // Replaces some lists of the current analysis and keeps every other list: `place`
  // writes the fresh lists into a copy of the current result (an all-empty result when
  // there is none), which then becomes current. The copy is made outside the lock; when
  // another writer swapped the result in the meantime, `place` runs again on a copy of
  // the newer one, so neither writer's lists are lost. `place` may run more than once.
  void replace_analysis_lists(const std::function<void(model::AnalysisResult&)>& place);

 private:
  mutable std::mutex session_m_;
  std::shared_ptr<const AuthSession> session_;
  mutable std::mutex analysis_m_;
  std::shared_ptr<const model::AnalysisResult> analysis_;
};

inline constexpr std::size_t kProviderApiPermits = 6;

}  // namespace halvane::cloud
