#include "cloud/app_state.h"

#include "cloud/auth_session.h"

namespace halvane::cloud {

AppState::AppState() : api_limiter(std::make_shared<core::AsyncSemaphore>(kProviderApiPermits)) {}

std::shared_ptr<const AuthSession> AppState::session() const {
  std::lock_guard g(session_m_);
  return session_;
}
void AppState::set_session(std::shared_ptr<const AuthSession> s) {
  std::lock_guard g(session_m_);
  session_ = std::move(s);
}
std::shared_ptr<const model::AnalysisSnapshot> AppState::analysis() const {
  std::lock_guard g(analysis_m_);
  return analysis_;
}
void AppState::set_analysis(std::shared_ptr<const model::AnalysisSnapshot> r) {
  std::lock_guard g(analysis_m_);
  analysis_ = std::move(r);
}

void AppState::replace_analysis_lists(const std::function<void(model::AnalysisSnapshot&)>& place) {
  for (;;) {
    auto base = analysis();
    auto next = base ? std::make_shared<model::AnalysisSnapshot>(*base) : std::make_shared<model::AnalysisSnapshot>();
    place(*next);
    std::lock_guard g(analysis_m_);
    if (analysis_ == base) {
      analysis_ = std::move(next);
      return;
    }
  }
}

core::Result<AuthSession> require_session(const AppState& state) {
  auto s = state.session();
  if (!s) return core::err(std::string(kSessionMissing));
  return *s;
}

}  // namespace halvane::cloud
