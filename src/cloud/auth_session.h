#pragma once
// AuthSession: one signed-in project, as the identity sign-in produced it. A plain
// value: copies are deep and share nothing. It never holds the password, the
// access-key id or the secret key; `token` is a bearer secret and is never logged.

#include "core/result.h"

#include <string>

namespace halvane::cloud {

struct AppState;

struct AuthSession {
  std::string tenant_id;
  std::string project_name;
  std::string username;
  std::string region;      // as given at sign-in (not lower-cased)
  std::string cloud_type;  // "public" or "gov"; other values are kept as given
  std::string token;       // sent as "X-Auth-Token"
  std::string network_endpoint;        // scheme and authority only
  std::string compute_endpoint;        // may carry a version and tenant path; no trailing "/"
  std::string image_endpoint;          // no trailing "/"
  std::string block_storage_endpoint;  // "https://<region>-<label>.<domain>"
  std::string key_manager_endpoint;    // no trailing "/"
  bool operator==(const AuthSession&) const = default;
};

inline constexpr std::string_view kSessionMissing = "Authentication session is missing. Please run SCAN first.";

// A copy of the session held in `state`, or kSessionMissing. Takes the session lock
// only to copy.
core::Result<AuthSession> require_session(const AppState& state);

}  // namespace halvane::cloud
