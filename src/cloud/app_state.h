#pragma once
// AppState: the cloud area's shared state. Holds the provider API request limiter
// (6 permits; every provider API request attempt awaits one) and the sign-in session
// of the last scan, and is the current analysis (model::CurrentAnalysis) that the
// analyzer and the store are handed under that type. The session is an immutable
// snapshot swapped under a short blocking lock; setting it also sets the signed-in
// project of the current analysis, so the two never disagree.

#include "core/async_sync.h"
#include "model/current_analysis.h"

#include <memory>
#include <mutex>

namespace halvane::cloud {

struct AuthSession;

struct AppState : model::CurrentAnalysis {
  AppState();

  std::shared_ptr<core::AsyncSemaphore> api_limiter;

  std::shared_ptr<const AuthSession> session() const;
  void set_session(std::shared_ptr<const AuthSession> s);

 private:
  mutable std::mutex session_m_;
  std::shared_ptr<const AuthSession> session_;
};

inline constexpr std::size_t kProviderApiPermits = 6;

}  // namespace halvane::cloud
