/*
 * Starts a browser with a debugging port, reads the page it shows over DevTools, and uses the
 * cookies found there for the provider's HTTP APIs. Only the port ties the browser steps together:
 * launch_edge hands it to the browser, and wait_for_login and get_cookies each look the page up
 * through it and open a connection of their own. fetch_peerings needs no browser, just the cookie
 * pairs: it gets an app key from the console and then tries the regional network APIs in turn. The
 * coroutines take their settings by value, so a suspended run does not depend on the caller's
 * copy.
 */
#include "console/console_commands.h"

#include "cloud/provider_config.h"
#include "core/atomic_file.h"
#include "core/http/http_client.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "platform/browser.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace halvane::console {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
constexpr std::string_view kLog = legacy::kConsoleCommandsLog;
}

core::Result<void> launch_edge(const ConsoleSettings& settings, std::uint16_t port) {
  auto exe = platform::find_browser(settings.browser_candidates);
  if (!exe) return core::err("Microsoft Edge not found");
  auto profile = platform::browser_profile_dir(settings.data_folder(), port);
  // The profile will hold the operator's signed-in session, so its directory is created private,
  // and the launch is given up when that fails.
  if (auto made = core::create_private_directories(profile); !made)
    return core::err("Failed to launch Edge: " + made.error());
  // The separate user data directory matters for the debugging port: a Chromium browser started on
  // a profile that is already open hands over to the running process, and the new port would not
  // be opened.
  std::vector<std::string> args = {fmt::format("--remote-debugging-port={}", port),
                                   fmt::format("--user-data-dir={}", profile.string()), "--no-first-run",
                                   settings.access.provider.console_public};
  // Success here means the process was started, not that its debugging port answers yet;
  // find_console_page_ws_url covers that gap by retrying.
  auto pid = platform::start_detached(*exe, args);
  if (!pid) return core::err("Failed to launch Edge: " + pid.error());
  log::info(kLog, "[CDP] started {} on debugging port {}", exe->string(), port);
  return {};
}

namespace {

// The page's WebSocket address is not known in advance, so it is looked up through the port first.
// The settings are held by reference across the awaits: a caller must await this while its own
// copy is alive, as both callers here do.
asio::awaitable<core::Result<std::unique_ptr<PageConnection>>> open_console_page(const ConsoleSettings& settings,
                                                                                 std::uint16_t port) {
  auto url = co_await find_console_page_ws_url(port, console_domain_of(settings.access.provider.console_public),
                                               settings.devtools);
  if (!url) co_return core::err(url.error());
  co_return co_await PageConnection::open(std::move(url).value(), port, settings.devtools);
}

// Walks nested objects without throwing or inserting missing keys. The result points into v, so it
// is valid only while v lives unchanged; null means that a key was missing or that a value on the
// way was not an object.
const json* member_path(const json& v, std::initializer_list<const char*> path) {
  const json* cur = &v;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A missing key, a null and a value of another type all read as an empty string; the number 5 is
// not converted to "5".
std::string text_member(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

asio::awaitable<core::Result<std::string>> wait_for_login(ConsoleSettings settings, std::uint16_t port) {
  auto page = co_await open_console_page(settings, port);
  if (!page) co_return core::err(page.error());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The pause follows each unsuccessful poll, so the default 300 polls with 1000 ms between them
  // take at least 300 seconds before "Login timeout", plus the time of the calls. A failed call
  // ends the wait at once and is not counted as a poll.
  for (int poll = 1; poll <= settings.timings.login_polls; ++poll) {
    json params = json::object();
    params["expression"] = "window.location.href";
    auto reply = co_await (*page)->call(std::string("Runtime.evaluate"), std::move(params));
    if (!reply) co_return core::err(reply.error());
    // PageConnection::call returns the whole reply: the first "result" is the reply's own, the
    // second is the evaluated object inside it, and "value" is the string.
    const json* value = member_path(*reply, {"result", "result", "value"});
    if (value && value->is_string()) {
      auto href = value->get<std::string>();
      if (href.find("/org/") != std::string::npos || href.find("/project/") != std::string::npos) co_return href;
    }
    timer.expires_after(settings.timings.login_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return core::err("Login timeout");
}

// Expects the whole reply, unlike cookie_map_from_result, which takes the inner result. A
// malformed cookie is skipped without losing the others, a missing list gives no pairs, and
// cookies of the same name stay separate pairs.
CookiePairs cookie_pairs_from_result(const json& reply, const cloud::ProviderConfig& cfg) {
  CookiePairs out;
  const json* cookies = member_path(reply, {"result", "cookies"});
  if (!cookies || !cookies->is_array()) return out;
  for (const auto& c : *cookies) {
    if (!c.is_object()) continue;
    auto n = c.find("name");
    auto v = c.find("value");
    if (n == c.end() || v == c.end() || !n->is_string() || !v->is_string()) continue;
    // A cookie without a string domain reads as empty here, and cookie_domain_allowed refuses an
    // empty domain, so it is dropped.
    if (!cookie_domain_allowed(text_member(c, "domain"), cfg)) continue;
    out.emplace_back(n->get<std::string>(), v->get<std::string>());
  }
  return out;
}

asio::awaitable<core::Result<CookiePairs>> get_cookies(ConsoleSettings settings, std::uint16_t port) {
  auto page = co_await open_console_page(settings, port);
  if (!page) co_return core::err(page.error());
  auto reply = co_await (*page)->call(std::string("Network.getCookies"), json::object());
  if (!reply) co_return core::err(reply.error());
  co_return cookie_pairs_from_result(*reply, settings.access.provider);
}

// The pairs (a, 1) and (b, 2) give "a=1; b=2"; the separator goes in only once something has been
// written, so an empty list gives an empty string.
std::string cookie_header_value(const CookiePairs& cookies) {
  std::string out;
  for (const auto& [n, v] : cookies) {
    if (!out.empty()) out += "; ";
    out += n + "=" + v;
  }
  return out;
}

// fetch_peerings tries the bases in this order and stops at the first usable answer, so moving a
// region can change whose peerings are reported. A region for which regional_bases gives nothing
// is left out.
std::vector<std::string> peering_api_bases(const cloud::ProviderConfig& cfg) {
  std::vector<std::string> out;
  for (const char* r : {"kr1", "kr2", "kr3", "jp1", "us1"})
    if (auto b = cloud::regional_bases(cfg, "public", r)) out.push_back(b->network);
  for (const char* r : {"kr1", "kr2"})
    if (auto b = cloud::regional_bases(cfg, "gov", r)) out.push_back(b->network);
  return out;
}

// Only "id" is renamed; the other members keep their names. Each member is written even when the
// source lacks it, then as an empty string, so the entries have the same shape throughout.
nlohmann::ordered_json peering_entry(const json& e) {
  nlohmann::ordered_json out;
  out["peering_id"] = text_member(e, "id");
  for (const char* k : {"name", "local_vpc_id", "peer_vpc_id", "peer_tenant_id", "state"}) out[k] = text_member(e, k);
  return out;
}

asio::awaitable<core::Result<nlohmann::ordered_json>> fetch_peerings(ConsoleSettings settings, CookiePairs cookies,
                                                                     std::string org_id, std::string project_id) {
  const std::string cookie = cookie_header_value(cookies);
  core::http::HttpClient client(settings.access.http);
  const auto& cfg = settings.access.provider;
  core::http::Request products;
  products.url = cfg.console_public + "/api/v1/organizations/" + org_id + "/projects/" + project_id + "/products";
  products.headers = {{"Cookie", cookie}};
  products.timeout = settings.timings.console_request;
  auto resp = co_await client.send(std::move(products));
  if (!resp) co_return core::err(resp.error());
  auto body = decode_json_body(resp->body);
  if (!body) co_return core::err(body.error());
  std::optional<std::string> app_key;
  if (const json* list = member_path(*body, {"products"}); list && list->is_array()) {
    for (const auto& p : *list) {
      if (!p.is_object()) continue;
      auto id = p.find("productId");
      auto key = p.find("appKey");
      // An entry counts only with the exact product id and a string appKey; one with the id but no
      // usable key is passed over and the search goes on.
      if (id != p.end() && id->is_string() && *id == "Infrastructure" && key != p.end() && key->is_string()) {
        app_key = key->get<std::string>();
        break;
      }
    }
  }
  if (!app_key) co_return core::err("Infrastructure product not found");

  // Holds one reason for each host that failed. The reasons are reported only if the loop runs out
  // of hosts; a usable answer from a later one discards them.
  std::vector<std::string> failures;
  for (const auto& base : peering_api_bases(cfg)) {
    core::http::Request req;
    req.url = base + "/v2.0/peerings?fields=id,name,local_vpc_id,peer_vpc_id,peer_tenant_id,state";
    req.headers = {{"X-Auth-Token", *app_key}, {"Cookie", cookie}};
    req.timeout = settings.timings.console_request;
    auto r = co_await client.send(std::move(req));
    if (!r) {
      failures.push_back(base + " request error: " + r.error());
      continue;
    }
    if (r->status < 200 || r->status > 299) {
      failures.push_back(base + " status " + core::http::status_text(r->status));
      continue;
    }
    // A body that could not be received properly becomes the same kind of error as one that is not
    // valid JSON, so the branch below handles both.
    auto doc = r->body_error ? core::Result<json>(core::err("error decoding response body: " + *r->body_error))
                             : decode_json_body(r->body);
    if (!doc) {
      failures.push_back(base + " json error: " + doc.error());
      continue;
    }
    const json* peerings = member_path(*doc, {"peerings"});
    if (!peerings || !peerings->is_array()) {
      failures.push_back(base + " missing 'peerings' field");
      continue;
    }
    // An empty "peerings" array is a valid answer too: it gives an empty array and ends the
    // search, and the remaining hosts are not asked.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : *peerings) out.push_back(peering_entry(e));
    co_return out;
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : " | ") + f;
  co_return core::err("Failed to fetch peerings from all candidate hosts: " + joined);
}

}  // namespace halvane::console
