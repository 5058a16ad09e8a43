/*
 * Binds the console operations to the command names the front end calls. Each handler follows the
 * same path: it reads typed arguments from the call, runs the operation on the shared settings,
 * and turns the Result into an ipc::Answer or a thrown ipc::CommandError carrying the error text.
 * The handlers share one immutable settings object and keep nothing else between calls.
 */
#include "console/commands.h"

#include "cloud/app_state.h"
#include "console/console_commands.h"
#include "console/peering_sync.h"
#include "ipc/answer.h"

namespace halvane::console {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Checks the shape by hand so that a bad argument fails with a text naming the wrong type or
// length: [["a","1"]] gives one pair, while [["a"]] fails with "invalid length 1, expected a tuple
// of size 2". An empty array is valid and gives an empty list.
CookiePairs read_cookie_pairs(const json& v) {
  if (!v.is_array()) throw ipc::ValueError("invalid type: " + ipc::describe_json_value(v) + ", expected a sequence");
  CookiePairs out;
  for (const auto& e : v) {
    if (!e.is_array()) throw ipc::ValueError("invalid type: " + ipc::describe_json_value(e) + ", expected a tuple of size 2");
    if (e.size() != 2)
      throw ipc::ValueError("invalid length " + std::to_string(e.size()) + ", expected a tuple of size 2");
    for (const auto& s : e)
      if (!s.is_string()) throw ipc::ValueError("invalid type: " + ipc::describe_json_value(s) + ", expected a string");
    out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  }
  return out;
}

}  // namespace

void register_console_commands(ipc::CommandTable& table, ConsoleSettings settings) {
  // The handlers capture this pointer by value, so the settings live as long as a handler does,
  // after this function has returned; const keeps one run from changing what another reads.
  auto shared = std::make_shared<const ConsoleSettings>(std::move(settings));
  table.add_task("cdp_launch_edge", [shared](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    auto port = c.args().get<std::uint16_t>("port");
    if (auto r = launch_edge(*shared, port); !r) throw ipc::CommandError(r.error());
    co_return ipc::Answer::null();
  });
  table.add_task("cdp_wait_for_login", [shared](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    auto port = c.args().get<std::uint16_t>("port");
    auto r = co_await wait_for_login(*shared, port);
    if (!r) throw ipc::CommandError(r.error());
    co_return ipc::Answer::string(*r);
  });
  table.add_task("cdp_get_cookies", [shared](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    auto port = c.args().get<std::uint16_t>("port");
    auto r = co_await get_cookies(*shared, port);
    if (!r) throw ipc::CommandError(r.error());
    json out = json::array();
    // Pairs go out as two-element arrays, the shape read_cookie_pairs accepts, so this answer can
    // be passed back unchanged as the "cookies" argument of cdp_fetch_peerings.
    for (const auto& [n, v] : *r) out.push_back(json::array({n, v}));
    co_return ipc::Answer::json(out);
  });
  table.add_task("cdp_fetch_peerings", [shared](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    auto cookies = c.args().get_with("cookies", read_cookie_pairs);
    auto org = c.args().get<std::string>("orgId");
    auto project = c.args().get<std::string>("projectId");
    auto r = co_await fetch_peerings(*shared, std::move(cookies), std::move(org), std::move(project));
    if (!r) throw ipc::CommandError(r.error());
    // The dump comes from ordered_json and so keeps the member order set in peering_entry; a
    // detour through plain json would sort the members by name.
    co_return ipc::Answer::raw(r->dump());
  });
  table.add_task("sync_peerings", [shared](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    auto console_url = c.args().get<std::string>("consoleUrl");
    auto tenant = c.args().get<std::string>("tenantId");
    auto r = co_await sync_peerings(*shared, c.state<cloud::AppState>(), c.events(), std::move(console_url),
                                    std::move(tenant), c.runtime().blocking_pool());
    if (!r) throw ipc::CommandError(r.error());
    co_return ipc::Answer::raw(std::move(r).value());
  });
}

}  // namespace halvane::console
