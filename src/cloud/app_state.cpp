#include "cloud/app_state.h"

#include "cloud/auth_session.h"

namespace halvane::cloud {

AppState::AppState() : api_limiter(std::make_shared<core::AsyncSemaphore>(kProviderApiPermits)) {}

std::shared_ptr<const AuthSession> AppState::session() const {
  std::lock_guard g(session_m_);
  return session_;
}

void AppState::set_session(std::shared_ptr<const AuthSession> s) {
  std::optional<model::SignedInProject> project;
  if (s) project = model::SignedInProject{s->tenant_id, s->project_name, s->region, s->cloud_type};
  std::lock_guard g(session_m_);
  session_ = std::move(s);
  // Under the session lock, so that concurrent sign-ins leave the project of the
  // session that stays.
  set_signed_in_project(std::move(project));
}

core::Result<AuthSession> require_session(const AppState& state) {
  auto s = state.session();
  if (!s) return core::err(std::string(kSessionMissing));
  return *s;
}

}  // namespace halvane::cloud
