#pragma once
// The console peering collector: reads the peerings the provider's web console shows,
// through the operator's own signed-in console in the browser on the sync's debugging
// port. It waits for the sign-in (a "QIAMSID" or "QIAMSID.GOV" cookie on a console
// page), asks the console's API for the organisation, its projects and each project's
// Infrastructure app key, finds the network API host the console's own frames use,
// and reads each project's peering list with the console cookies.
//
// One run is one coroutine, strictly sequential; it takes no lock (two runs at once
// would share the port and the page). Progress texts go to `event` as JSON strings.
// Failure texts: see the constants below and those of console_session.h. Only https
// hosts under the provider's or the console's domains are ever sent the cookies.

#include "console/console_settings.h"
#include "core/events.h"
#include "core/result.h"
#include "model/records.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::console {

inline constexpr std::string_view kInfraProductId = "IYNgjNOp";
inline constexpr std::string_view kNoConsoleDomainText = "콘솔 도메인을 알 수 없습니다.";

// The first "(https?://[^/]+)" in `text`.
std::optional<std::string> first_origin(std::string_view text);

// The page's origin when it is an allowed console host, else the console URL without
// trailing "/" when that is allowed, else kNoConsoleDomainText.
core::Result<std::string> console_base_url(std::string_view page_url, std::string_view console_url,
                                           const cloud::ProviderConfig& cfg);

// The first capture of "/org/([^/]+)".
std::optional<std::string> org_id_from_url(std::string_view page_url);

// Government bases (kr1, kr2) when the console base holds "gov", else public ones
// (kr1, kr2, kr3, jp1, us1).
std::vector<std::string> network_api_hosts(std::string_view console_base, const cloud::ProviderConfig& cfg);

// One Peering from one element of a "peeringList".
model::Peering peering_from_console(const nlohmann::json& element);

// The Infrastructure product's app key in a products answer, if any.
std::optional<std::string> infra_app_key(const nlohmann::json& products_answer);

// The network API host named by the first frame address holding "/iaas-console/",
// when that host is allowed.
std::optional<std::string> api_host_from_frames(std::string_view frames_json, const cloud::ProviderConfig& cfg);

boost::asio::awaitable<core::Result<std::vector<model::Peering>>> collect_console_peerings(
    ConsoleSettings settings, std::string console_url, core::EventSink& events, std::string event);

}  // namespace halvane::console
