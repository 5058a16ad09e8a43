#pragma once
// RequestContext: what every provider API read of one command shares — a copy of the
// sign-in session, one HTTP client and a handle on AppState's request limiter — plus
// the provider settings and the request timings. A command builds one at its start
// and lends it to all of its collectors, which only read it; it is safe to read from
// any number of coroutines at once.

#include "cloud/auth_session.h"
#include "cloud/provider_config.h"
#include "core/async_sync.h"
#include "core/http/http_client.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace halvane::cloud {

struct AppState;

struct RequestTimings {
  std::chrono::milliseconds api_attempt{30000};  // one attempt of api_get_json
  std::chrono::milliseconds key_manager{12000};  // one key-manager request
  std::chrono::milliseconds sign_in{10000};      // each request of the identity sign-in
  std::chrono::milliseconds console_output{30000};  // the one console-output request
  // The wait between attempts. Empty: a steady timer on the caller's executor. Tests
  // record the waits instead of sitting them out.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
};

// How the cloud area reaches the provider: host settings, client settings (production
// leaves them at their defaults) and timings.
struct ProviderAccess {
  ProviderConfig provider;
  core::http::ClientOptions http;
  RequestTimings timings;
};

struct RequestContext {
  AuthSession session;
  std::shared_ptr<core::http::HttpClient> client;
  std::shared_ptr<core::AsyncSemaphore> limiter;
  ProviderConfig provider;
  RequestTimings timings;
};

// A context over a copy of `session`, a new client with `access.http`, and a further
// handle on `state.api_limiter`.
RequestContext make_request_context(const AuthSession& session, const AppState& state,
                                    const ProviderAccess& access);

}  // namespace halvane::cloud
