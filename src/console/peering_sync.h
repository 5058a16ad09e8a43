#pragma once
// The `sync_peerings` command: starts the browser on its own profile and the fixed
// debugging port, waits for the DevTools endpoint, runs the console peering collector,
// and puts the peerings into the current analysis and the tenant's saved result files
// that exist: the one the scan of the current session saved
// ("<results>/<cloud>_<region>_<tenant>.json", when the session is the tenant's) and
// "<results>/<tenantId>.json" (when the tenant id is a plain file name). Answers the
// peerings as a compact JSON array of Peering records.
//
// The saved file is rewritten atomically; a failed rewrite is logged and does not fail
// the command. File work runs on the blocking pool. Syncs in this process take turns
// over the analysis update and the file rewrite.
//
// Failure texts: kNoConsoleUrlText, "Microsoft Edge를 찾을 수 없습니다.", "Edge 실행
// 실패: {}", "Edge CDP 포트 {}에 연결할 수 없습니다. (30초 초과)", the collector's.

#include "cloud/app_state.h"
#include "cloud/auth_session.h"
#include "console/console_settings.h"
#include "core/events.h"
#include "core/result.h"
#include "model/records.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::console {

inline constexpr std::string_view kNoConsoleUrlText =
    "콘솔 URL이 설정되지 않았습니다. 프로젝트 설정에서 콘솔 URL을 입력해주세요.";

// The tenant's saved result file, or nothing when the tenant id is not a plain name.
std::optional<std::filesystem::path> tenant_result_file(const std::filesystem::path& results_dir,
                                                        std::string_view tenant_id);

// The saved result files a sync rewrites where they exist, each once: the file the scan
// of `session` saved when `session` is the tenant's (null: none), then
// tenant_result_file.
std::vector<std::filesystem::path> synced_result_files(const std::filesystem::path& results_dir,
                                                       const cloud::AuthSession* session,
                                                       std::string_view tenant_id);

// Replaces the peerings of the saved result in `file` when it exists and holds one.
// Blocking. Logs what it wrote or why a write failed.
void update_saved_peerings(const std::filesystem::path& file, const std::vector<model::Peering>& peerings);

boost::asio::awaitable<core::Result<std::string>> sync_peerings(ConsoleSettings settings, cloud::AppState& state,
                                                                core::EventSink& events, std::string console_url,
                                                                std::string tenant_id,
                                                                boost::asio::thread_pool& blocking);

}  // namespace halvane::console
