/*
 * Takes peerings from a freshly launched browser into the current analysis and the saved results.
 * sync_peerings runs its stages in order, and a failure up to the end of collection answers an
 * error before either is touched. The collected list then goes to a blocking job, which updates
 * the analysis first and then calls update_saved_peerings for each path from synced_result_files.
 */
#include "console/peering_sync.h"

#include "console/peering_collector.h"
#include "core/atomic_file.h"
#include "core/http/http_client.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/runtime.h"
#include "model/record_json.h"
#include "platform/browser.h"
#include "store/saved_results.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <mutex>

namespace halvane::console {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLog = legacy::kConsoleCommandsLog;
// Held over the analysis update and the rewrites together, so overlapping syncs cannot leave one
// list in memory and another on disk.
std::mutex g_sync_update;
}  // namespace

std::optional<fs::path> tenant_result_file(const fs::path& results_dir, std::string_view tenant_id) {
  // The id becomes a file name: a separator would lead into another folder, and a NUL would cut
  // the path short. "t1" gives t1.json, "a/b" gives nothing.
  if (tenant_id.empty() || tenant_id == "." || tenant_id == "..") return std::nullopt;
  for (char c : tenant_id)
    if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
  return results_dir / (std::string(tenant_id) + ".json");
}

std::vector<fs::path> synced_result_files(const fs::path& results_dir, const cloud::AuthSession* session,
                                          std::string_view tenant_id) {
  std::vector<fs::path> out;
  if (session && session->tenant_id == tenant_id) {
    model::CheckMetadata named;
    named.tenant_id = session->tenant_id;
    named.region = session->region;
    named.cloud_type = session->cloud_type;
    out.push_back(results_dir / store::result_file_name(named));
  }
  // Both naming schemes can yield the same path, which must be listed once. The empty test comes
  // first because front() needs an element.
  if (auto own = tenant_result_file(results_dir, tenant_id); own && (out.empty() || out.front() != *own))
    out.push_back(std::move(*own));
  return out;
}

void update_saved_peerings(const fs::path& file, const std::vector<model::Peering>& peerings) {
  std::error_code ec;
  // A link could lead the rewrite out of the results folder.
  auto st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) return;
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto saved = model::parse_saved_result(text);
  // Text that does not parse leaves the file as it is; otherwise the other fields go back as
  // parsed.
  if (!saved) return;
  saved->result.peerings = peerings;
  std::string out = model::saved_result_to_pretty_json(*saved);
  if (auto w = core::write_file_atomic(file, out); !w) {
    log::error(kLog, "[CDP] peerings could not be saved to {}: {}", file.string(), w.error());
    return;
  }
  log::info(kLog, "[CDP] peerings saved to {}", file.string());
}

asio::awaitable<core::Result<std::string>> sync_peerings(ConsoleSettings settings, cloud::AppState& state,
                                                         core::EventSink& events, std::string console_url,
                                                         std::string tenant_id, asio::thread_pool& blocking) {
  // The address becomes a bare browser argument, where a leading dash would read as a switch.
  // Slashes alone, such as "//", shrink to nothing and count as no address.
  std::string address = console_url;
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.empty() || address.front() == '-') co_return core::err(std::string(kNoConsoleUrlText));
  const std::string event = "scan-progress:" + tenant_id;
  auto emit = [&](std::string_view text) { events.emit(event, nlohmann::json(std::string(text))); };
  emit("Edge 브라우저 실행 중...");

  auto exe = platform::find_browser(settings.browser_candidates);
  if (!exe) co_return core::err("Microsoft Edge를 찾을 수 없습니다.");
  const fs::path data_folder = settings.data_folder();
  const fs::path profile = platform::browser_profile_dir(data_folder, settings.sync_port);
  if (auto made = core::create_private_directories(profile); !made)
    co_return core::err(fmt::format("Edge 실행 실패: {}", made.error()));
  // A browser already running on the same profile would take over the launch and ignore the port
  // switch, hence the separate profile folder.
  auto pid = platform::start_detached(*exe, {fmt::format("--remote-debugging-port={}", settings.sync_port),
                                             fmt::format("--user-data-dir={}", profile.string()), address});
  if (!pid) co_return core::err(fmt::format("Edge 실행 실패: {}", pid.error()));

  {
    core::http::ClientOptions local;
    local.no_proxy = true;
    core::http::HttpClient client(local);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool ready = false;
    // A failed send and a status outside 200 to 299 both mean "not ready yet". The limit counts
    // attempts, and each failed one is followed by a pause, even the last.
    for (int attempt = 1; attempt <= settings.timings.endpoint_attempts && !ready; ++attempt) {
      core::http::Request req;
      req.url = fmt::format("http://127.0.0.1:{}/json/version", settings.sync_port);
      req.timeout = settings.timings.endpoint_attempt;
      auto resp = co_await client.send(std::move(req));
      if (resp && resp->status >= 200 && resp->status <= 299) {
        ready = true;
        break;
      }
      timer.expires_after(settings.timings.endpoint_pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!ready)
      co_return core::err(fmt::format("Edge CDP 포트 {}에 연결할 수 없습니다. (30초 초과)", settings.sync_port));
  }

  auto collected = co_await collect_console_peerings(settings, address, events, event);
  if (!collected) co_return core::err(collected.error());
  const std::vector<model::Peering>& peerings = *collected;
  log::info(kLog, "[CDP] sync_peerings: {}개 수집 완료", peerings.size());

  // Read after collection, so the file name follows the session current now, not at the start.
  const auto session = state.session();
  const auto files = synced_result_files(data_folder / store::kResultsFolderName, session.get(), tenant_id);
  const auto shared = model::share_list(peerings);
  // The captured references point into this coroutine's frame, which stays in place while the job
  // is awaited.
  co_await core::run_blocking(blocking, [&state, &peerings, &shared, &files] {
    std::lock_guard guard(g_sync_update);
    // Without a current analysis the files stay untouched too, yet the command still answers the
    // collected peerings.
    if (!state.analysis()) return;
    // Only the peerings change: a refresh finishing meanwhile keeps its lists too.
    state.replace_analysis_lists([&shared](model::AnalysisSnapshot& r) { r.peerings = shared; });
    for (const auto& file : files) update_saved_peerings(file, peerings);
  });

  emit(fmt::format("피어링 동기화 완료: {}개", peerings.size()));
  std::string out;
  model::write_peerings_json(out, peerings);
  co_return out;
}

}  // namespace halvane::console
