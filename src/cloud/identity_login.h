#pragma once
// The identity sign-in: password credentials to an identity token, the tenant's
// display name and the service endpoints, as one AuthSession.
//
// Requests, one after another on the calling coroutine, each bounded by
// `timings.sign_in`, through a client of its own (not the request limiter): the token
// POST; and, only when the tenant's name looks like an identifier and an access key is
// given, an OAuth client-credentials token and the organisation's project list. Only
// the token request can fail the sign-in; its failures are libcurl's error text,
// "[{status}] {body}" (body cut to 200 bytes at a character boundary) and the JSON
// reader's text. Logs under `tidewell_lib::auth`; never the password, the secret key
// or either token.

#include "cloud/auth_session.h"
#include "cloud/request_context.h"
#include "core/legacy_names.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvane::cloud {

inline constexpr std::string_view kAuthLog = legacy::kSignInLog;

struct SignInRequest {
  std::string tenant_id;
  std::string username;
  std::string password;
  std::string region;
  std::string cloud_type;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_key;
};

boost::asio::awaitable<core::Result<AuthSession>> identity_login(const SignInRequest& request,
                                                                 const ProviderAccess& access);

// True when the candidate (trimmed) looks like an identifier rather than a name.
bool looks_like_code(std::string_view candidate, std::string_view tenant_id);

}  // namespace halvane::cloud
