#pragma once
// The `start_scan` and `authenticate` commands.
//
// `start_scan` signs in, keeps the new session in AppState, collects every resource
// with a request context of its own, completes the result with the connectivity
// analysis, keeps the result in AppState, saves it as a result file and answers
// {"metadata":…,"result":…}. Progress goes to "scan-progress:" + tenant id as JSON
// strings: "Authenticating...", the collection's messages, "Analyzing
// connectivity...", "Saving result...", "Scan completed.". The metadata names the
// project of the scan's own session (a concurrent sign-in cannot relabel it).
// `authenticate` signs in, keeps the session and answers
// {"token","project_name","region","cloud_type"}.
//
// Failures: "인증 실패: {}" with the sign-in's message; the collection's message; the
// result writer's message. AppState's locks are taken only to swap values in.

#include "cloud/app_state.h"
#include "model/connectivity_analysis.h"
#include "cloud/identity_login.h"
#include "cloud/request_context.h"
#include "core/events.h"
#include "core/result.h"
#include "model/analysis_snapshot.h"
#include "model/records.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <string>

namespace halvane::cloud {

// Writes one saved result file; answers its path or a failure text. Blocking.
using ResultFileWriter =
    std::function<core::Result<std::string>(const model::CheckMetadata&, const model::AnalysisView&)>;

inline constexpr std::string_view kResultWriterNotBuilt = "NOT_BUILT: saving result files is not built yet";
inline constexpr std::string_view kAnalysisNotBuilt = "NOT_BUILT: the connectivity analysis is not built yet";

struct CloudServices {
  ProviderAccess access;
  // Null until the connectivity analysis is built in; the scan then fails after the
  // collection with kAnalysisNotBuilt rather than answer lists that were never computed.
  std::shared_ptr<const model::ConnectivityAnalysis> analysis;
  // Empty until the store's result files are built in; the scan then fails at the
  // saving step with kResultWriterNotBuilt.
  ResultFileWriter save_result_file;
};

inline std::string scan_progress_event(std::string_view tenant_id) {
  return "scan-progress:" + std::string(tenant_id);
}

// The whole scan; the reply's JSON text or the failure message. File work runs on
// `blocking`.
boost::asio::awaitable<core::Result<std::string>> run_scan(AppState& state, core::EventSink& events,
                                                           const SignInRequest& request,
                                                           const CloudServices& services,
                                                           boost::asio::thread_pool& blocking);

boost::asio::awaitable<core::Result<std::string>> run_authenticate(AppState& state, const SignInRequest& request,
                                                                   const CloudServices& services);

}  // namespace halvane::cloud
