#pragma once
// The Edge console commands: start the browser on the console, wait for the operator's
// sign-in, read the console page's cookies, and list the project's peerings with them.
//
// Each runs as its own coroutine and holds no shared state; several may run at once
// against the same browser. Failure texts (besides those of devtools_connection.h):
// "Microsoft Edge not found", "Failed to launch Edge: {}", "Login timeout",
// "Infrastructure product not found", "Failed to fetch peerings from all candidate
// hosts: {}" (each host's reason, joined with " | ").

#include "console/console_settings.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvane::console {

using CookiePairs = std::vector<std::pair<std::string, std::string>>;

// Starts the browser with "--remote-debugging-port=<port>", "--user-data-dir=<the
// port's own profile>", "--no-first-run" and the console start page; never waits for
// it. Blocking only for the start itself.
core::Result<void> launch_edge(const ConsoleSettings& settings, std::uint16_t port);

// The console page's address once it holds "/org/" or "/project/".
boost::asio::awaitable<core::Result<std::string>> wait_for_login(ConsoleSettings settings, std::uint16_t port);

// The console page's cookies, [name, value] in the browser's order, only those set
// for hosts under a console domain.
boost::asio::awaitable<core::Result<CookiePairs>> get_cookies(ConsoleSettings settings, std::uint16_t port);
CookiePairs cookie_pairs_from_result(const nlohmann::json& reply, const cloud::ProviderConfig& cfg);

// "name=value; ..." in list order.
std::string cookie_header_value(const CookiePairs& cookies);

// The seven network API bases: public kr1, kr2, kr3, jp1, us1, then gov kr1, kr2.
std::vector<std::string> peering_api_bases(const cloud::ProviderConfig& cfg);

// One reply element from one element of the network API's "peerings".
nlohmann::ordered_json peering_entry(const nlohmann::json& element);

// The JSON array of peering entries.
boost::asio::awaitable<core::Result<nlohmann::ordered_json>> fetch_peerings(ConsoleSettings settings,
                                                                            CookiePairs cookies, std::string org_id,
                                                                            std::string project_id);

}  // namespace halvane::console
