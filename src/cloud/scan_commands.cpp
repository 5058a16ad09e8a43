#include "cloud/scan_commands.h"

#include "cloud/api_request.h"
#include "cloud/auth_session.h"
#include "cloud/collect_all.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/time_text.h"
#include "model/record_json.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

namespace halvane::cloud {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

void emit(core::EventSink& events, const std::string& name, std::string_view text) {
  events.emit(name, nlohmann::json(std::string(text)));
}

}  // namespace

asio::awaitable<core::Result<std::string>> run_scan(AppState& state, core::EventSink& events,
                                                    const SignInRequest& request, const CloudServices& services,
                                                    asio::thread_pool& blocking) {
  const std::string event = scan_progress_event(request.tenant_id);
  emit(events, event, "Authenticating...");
  auto session = co_await identity_login(request, services.access);
  if (!session) co_return core::err("인증 실패: " + session.error());
  state.set_session(std::make_shared<const AuthSession>(*session));

  model::AnalysisResult result;
  {
    RequestContext ctx = make_request_context(*session, state, services.access);
    auto collected = co_await collect_all(ctx, events, event);
    if (!collected) co_return core::err(collected.error());
    result = std::move(collected).value();
  }

  emit(events, event, "Analyzing connectivity...");
  // Empty lists here would read as "nothing reachable"; a scan without the analysis
  // says so instead.
  if (!services.analysis) co_return core::err(std::string(kAnalysisNotBuilt));
  // The analysis blocks for its whole evaluation, so it runs on the blocking pool. The
  // job borrows this frame's values (the frame outlives the wait): a job that owned the
  // result, moved in and back out through the pool, left it freed twice under GCC 12.
  const model::ConnectivityAnalysis& analysis = *services.analysis;
  co_await core::run_blocking(blocking, [&] {
    auto pairs = analysis.analyze_all_pairs(result);
    auto external = analysis.analyze_external_access(result);
    auto orphans = analysis.find_orphan_resources(result);
    result.connectivity = std::move(pairs);
    result.external_access = std::move(external);
    result.orphans = std::move(orphans);
  });
  // The collected lists become the current analysis as they are, without a copy; the
  // file and the reply are written from the same snapshot.
  const auto analysis_held = std::make_shared<const model::AnalysisSnapshot>(std::move(result));
  state.set_analysis(analysis_held);
  const model::AnalysisSnapshot& held = *analysis_held;

  model::CheckMetadata metadata;
  metadata.tenant_id = request.tenant_id;
  metadata.project_name = session->project_name;
  metadata.region = request.region;
  metadata.cloud_type = request.cloud_type;
  metadata.timestamp = core::rfc3339_utc(std::chrono::system_clock::now());
  metadata.console_url = "";
  metadata.app_version = "2.0";

  emit(events, event, "Saving result...");
  if (!services.save_result_file) co_return core::err(std::string(kResultWriterNotBuilt));
  // The file and the reply are two texts of the same immutable snapshot, each hundreds
  // of MB for a large project: they are written side by side on two threads of the
  // pool. A reply written for a scan whose file failed is dropped.
  auto [saved, reply] = co_await (
      core::run_blocking(blocking, [&] { return services.save_result_file(metadata, held); }) &&
      core::run_blocking(blocking, [&] { return model::scan_reply_json(metadata, held); }));
  if (!saved) co_return core::err(saved.error());
  emit(events, event, "Scan completed.");
  co_return std::move(reply);  // a structured binding is not moved by itself
}

asio::awaitable<core::Result<std::string>> run_authenticate(AppState& state, const SignInRequest& request,
                                                            const CloudServices& services) {
  auto session = co_await identity_login(request, services.access);
  if (!session) co_return core::err("인증 실패: " + session.error());
  state.set_session(std::make_shared<const AuthSession>(*session));
  nlohmann::ordered_json reply;
  reply["token"] = session->token;
  reply["project_name"] = session->project_name;
  reply["region"] = session->region;
  reply["cloud_type"] = session->cloud_type;
  co_return reply.dump();
}

}  // namespace halvane::cloud
