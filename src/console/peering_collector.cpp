/*
 * Turns a signed-in browser page into a list of peerings, using two channels: the page's DevTools
 * socket supplies the address, cookies and frame list, and a separate HTTP client sends the API
 * requests. The small parsers near the top take text or JSON and return nothing on unexpected
 * shapes, so the long coroutine at the end decides what is fatal. Failures up to the project list
 * end the run with an error text; after that, a missing network host or a failing project merely
 * shortens the result. The order matters: cookies are taken after sign-in, and the frame search
 * may navigate the page, so its address is read before that.
 */
#include "console/peering_collector.h"

#include "cloud/provider_config.h"
#include "console/console_session.h"
#include "core/http/http_client.h"
#include "core/json/bounded.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace halvane::console {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kLog = legacy::kConsolePeeringCollectorLog;
// The page returns the list as one JSON text, which cdp_evaluate can pass on as a string and
// api_host_from_frames parses again.
constexpr const char* kFramesScript =
    "JSON.stringify(Array.from(document.querySelectorAll('iframe')).map(f => f.src))";

// Gives null for a non-object as well as for a missing key, so lookups on odd answers need no type
// check first. The pointer refers into `obj` and is valid only while that value lives unchanged. A
// member holding JSON null still gives a non-null pointer.
const json* find_member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// No conversion takes place: an id sent as the number 42 counts as absent, just like a missing
// one.
std::optional<std::string> string_member(const json& obj, const char* key) {
  const json* v = find_member(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace

// Tries both schemes at each position, so an address embedded in longer text is found too. The
// result keeps the scheme and a port if present, and has no trailing slash, ready for a path to be
// appended.
std::optional<std::string> first_origin(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
      if (text.substr(i, scheme.size()) != scheme) continue;
      std::size_t start = i + scheme.size();
      std::size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) return std::string(text.substr(i, end - i));
    }
  }
  return std::nullopt;
}

core::Result<std::string> console_base_url(std::string_view page_url, std::string_view console_url,
                                           const cloud::ProviderConfig& cfg) {
  // The page's own origin wins because the sign-in happened there; the configured address is a
  // fallback when the origin is missing or not allowed.
  if (auto origin = first_origin(page_url); origin && provider_https_host_allowed(*origin, cfg)) return *origin;
  std::string_view trimmed = console_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Trailing slashes are gone by now, so appending "/api/..." gives no double slash. Anything else
  // after the host stays in the base.
  if (!trimmed.empty() && provider_https_host_allowed(trimmed, cfg)) return std::string(trimmed);
  return core::err(std::string(kNoConsoleDomainText));
}

std::optional<std::string> org_id_from_url(std::string_view page_url) {
  std::size_t from = 0;
  while ((from = page_url.find("/org/", from)) != std::string_view::npos) {
    std::size_t start = from + 5;
    std::size_t end = page_url.find('/', start);
    if (end == std::string_view::npos) end = page_url.size();
    if (end > start) return std::string(page_url.substr(start, end - start));
    // Stepping one character lets a match start at the slash that ended the last one: in
    // "/org//org/42/x" the empty match at 0 is passed over, the next is found at 5, and the result
    // is "42".
    from += 1;
  }
  return std::nullopt;
}

// The order of the result is the order of the requests: the collector stops at the first host that
// returns peerings.
std::vector<std::string> network_api_hosts(std::string_view console_base, const cloud::ProviderConfig& cfg) {
  std::vector<std::string> out;
  const bool gov = console_base.find("gov") != std::string_view::npos;
  if (gov) {
    for (const char* r : {"kr1", "kr2"}) out.push_back(cloud::regional_host(r, cfg.network_label, cfg.gov_domain));
  } else {
    for (const char* r : {"kr1", "kr2", "kr3", "jp1", "us1"})
      out.push_back(cloud::regional_host(r, cfg.network_label, cfg.public_domain));
  }
  return out;
}

// Each field takes the first key that holds a string, since answers name the same value
// differently. For {"peeringId":7,"id":"p-1"} the id is "p-1", because the number is passed over.
// A field with no match becomes an empty string, and a present but empty string still wins over
// later keys.
model::Peering peering_from_console(const json& e) {
  auto first = [&](std::initializer_list<std::optional<std::string>> tries) {
    for (const auto& t : tries)
      if (t) return *t;
    return std::string();
  };
  auto nested = [&](const char* outer, const char* inner) -> std::optional<std::string> {
    const json* o = find_member(e, outer);
    return o ? string_member(*o, inner) : std::nullopt;
  };
  model::Peering p;
  p.id = first({string_member(e, "peeringId"), string_member(e, "id")});
  p.name = first({string_member(e, "peeringName"), string_member(e, "name")});
  // The nested object is asked first; a bare "vpcId" on the element is read as the local side, and
  // only as the last resort.
  p.local_vpc_id = first({nested("localVpc", "vpcId"), string_member(e, "localVpcId"), string_member(e, "vpcId")});
  p.peer_vpc_id = first({nested("peerVpc", "vpcId"), string_member(e, "remoteVpcId"), string_member(e, "peerVpcId")});
  p.state = first({string_member(e, "peeringStatus"), string_member(e, "status"), string_member(e, "state")});
  p.tenant_id = first({string_member(e, "tenantId")});
  return p;
}

// Works in two passes so that an exact product id anywhere in the list beats a name match that
// comes earlier. The chosen product is final: if it has no string "appKey", the answer is nothing
// and no other product is tried.
std::optional<std::string> infra_app_key(const json& answer) {
  const json* products = find_member(answer, "products");
  if (!products || !products->is_array() || products->empty()) return std::nullopt;
  const json* chosen = nullptr;
  for (const auto& p : *products)
    if (p.is_object() && string_member(p, "productId") == std::string(kInfraProductId)) {
      chosen = &p;
      break;
    }
  if (!chosen) {
    for (const auto& p : *products) {
      if (!p.is_object()) continue;
      std::string name = string_member(p, "productName").value_or("");
      // The name fallback accepts the Korean word as written or the English one in any letter
      // case.
      if (name.find("인프라") != std::string::npos || core::ascii_lower(name).find("infrastructure") != std::string::npos) {
        chosen = &p;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  return string_member(*chosen, "appKey");
}

std::optional<std::string> api_host_from_frames(std::string_view frames_json, const cloud::ProviderConfig& cfg) {
  json frames = core::json::parse_bounded_or_discarded(frames_json);
  // Text that fails to parse comes back as a discarded value, which is not an array, so it ends
  // here as well.
  if (!frames.is_array()) return std::nullopt;
  for (const auto& f : frames) {
    if (!f.is_string()) continue;
    const std::string src = f.get<std::string>();
    if (src.find("/iaas-console/") == std::string::npos) continue;
    auto origin = first_origin(src);
    if (!origin) continue;
    if (!provider_https_host_allowed(*origin, cfg)) {
      log::warn(kLog, "[CDP] frame host {} is not a provider host; ignored", *origin);
      // A refused host does not end the search; a later frame may still name an allowed one.
      continue;
    }
    return origin;
  }
  return std::nullopt;
}

namespace {

// Holds references only, so it must not outlive the coroutine whose parameters it points to.
struct Run {
  ConsoleSettings& settings;
  core::EventSink& events;
  const std::string& event;
  void emit(std::string_view text) { events.emit(event, json(std::string(text))); }
};

// Suspends the coroutine rather than blocking the thread, so other work on the executor continues.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// An evaluation error and a result without text both count as no host yet, which lets the caller
// simply try again.
asio::awaitable<std::optional<std::string>> scan_frames(CdpPageSession& session, const cloud::ProviderConfig& cfg) {
  auto text = co_await cdp_evaluate(session, std::string(kFramesScript));
  if (!text || !*text) co_return std::nullopt;
  co_return api_host_from_frames(**text, cfg);
}

// A console API GET decoded as JSON; `send_failed` tells a request that got no answer
// from an answer that is not JSON.
asio::awaitable<core::Result<json>> console_get(core::http::HttpClient& client, std::string url, std::string cookie,
                                                std::chrono::milliseconds timeout, bool& send_failed) {
  core::http::Request req;
  req.url = std::move(url);
  req.headers = {{"Cookie", std::move(cookie)}};
  req.timeout = timeout;
  auto resp = co_await client.send(std::move(req));
  // The flag refers to a local of the awaiting coroutine and is set on both outcomes, so the
  // caller can word its error by it. The HTTP status is not examined here; callers go by the
  // members they find.
  send_failed = !resp.ok();
  if (!resp) co_return core::err(resp.error());
  co_return decode_json_body(resp->body);
}

// An empty list stands alike for a failed request, a status outside 200 to 299, an unreadable body
// and a project without peerings. The caller reacts the same way to each, by trying the next host.
asio::awaitable<std::vector<model::Peering>> fetch_project_peerings(core::http::HttpClient& client, std::string host,
                                                                    std::string app_key, std::string cookie,
                                                                    std::chrono::milliseconds timeout) {
  const std::string url = fmt::format("{}/iaas-console/v2.0/appkeys/{}/peerings", host, app_key);
  // The app key is part of the path, so the logged address is built separately with the key
  // masked.
  log::info(kLog, "[CDP] peering API call: {}", fmt::format("{}/iaas-console/v2.0/appkeys/[REDACTED]/peerings", host));
  core::http::Request req;
  req.url = url;
  req.headers = {{"Cookie", std::move(cookie)},
                 {"Accept", "application/json, text/plain, */*"},
                 {"Cache-Control", "no-cache"},
                 {"Pragma", "no-cache"}};
  req.timeout = timeout;
  auto resp = co_await client.send(std::move(req));
  std::vector<model::Peering> out;
  if (!resp) {
    log::warn(kLog, "[CDP] peering API error: {}", resp.error());
    co_return out;
  }
  log::info(kLog, "[CDP] peering API status: {}", resp->status);
  if (resp->status < 200 || resp->status > 299) co_return out;
  json doc = core::json::parse_bounded_or_discarded(resp->body);
  if (doc.is_discarded()) co_return out;
  if (const json* list = find_member(doc, "peeringList"); list && list->is_array())
    for (const auto& e : *list) out.push_back(peering_from_console(e));
  log::info(kLog, "[CDP] parsed {} peerings", out.size());
  co_return out;
}

// Looks at cookie names alone; the value and the domain play no part.
bool signed_in(const CookieMap& cookies) { return cookies.count("QIAMSID") || cookies.count("QIAMSID.GOV"); }

}  // namespace

// Settings, address and event name are taken by value because the coroutine keeps using them after
// it suspends. `events` is a reference, so the sink must outlive the run.
asio::awaitable<core::Result<std::vector<model::Peering>>> collect_console_peerings(ConsoleSettings settings,
                                                                                    std::string console_url,
                                                                                    core::EventSink& events,
                                                                                    std::string event) {
  Run run{settings, events, event};
  const auto& cfg = settings.access.provider;
  const auto& t = settings.timings;
  core::http::HttpClient client(settings.access.http);
  run.emit("콘솔 로그인 대기 중...");

  // The page list.
  std::string ws_url;
  {
    core::http::ClientOptions local;
    // The browser listens on loopback, where a proxy could not reach it, so this request gets its
    // own client instead of the one built from the access settings.
    local.no_proxy = true;
    core::http::HttpClient devtools_client(local);
    core::http::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/json", settings.sync_port);
    req.timeout = t.collector_page_list;
    auto resp = co_await devtools_client.send(std::move(req));
    if (!resp) co_return core::err(fmt::format("CDP 연결 실패: {}", resp.error()));
    auto doc = decode_json_body(resp->body);
    if (!doc) co_return core::err(fmt::format("CDP 응답 파싱 실패: {}", doc.error()));
    if (!doc->is_array())
      co_return core::err("CDP 응답 파싱 실패: error decoding response body: invalid type: expected a sequence");
    // The first target of type "page" is used even if other tabs are open. If it has no socket
    // address, the run ends; later pages are not tried.
    const json* page = nullptr;
    for (const auto& target : *doc)
      if (target.is_object() && string_member(target, "type") == std::string("page")) {
        page = &target;
        break;
      }
    auto ws = page ? string_member(*page, "webSocketDebuggerUrl") : std::nullopt;
    if (!ws) co_return core::err("활성 페이지를 찾을 수 없습니다.");
    ws_url = *ws;
  }
  // The address comes from the answer on the port, so it is checked before a connection is made to
  // it.
  auto address = check_devtools_address(ws_url, settings.sync_port);
  if (!address) co_return core::err(fmt::format("WebSocket 연결 실패: {}", address.error()));
  auto socket = co_await DevToolsSocket::connect(std::move(address).value(), settings.devtools.connect_timeout);
  if (!socket) co_return core::err(fmt::format("WebSocket 연결 실패: {}", socket.error()));
  // The filter keeps a pointer into this coroutine's own copy of the settings, which lives as long
  // as the session that uses the filter.
  const ConsoleSettings* settings_ptr = &settings;
  CookieDomainFilter console_cookie_filter = [settings_ptr](std::string_view domain) {
    return cookie_domain_allowed(domain, settings_ptr->access.provider);
  };
  CdpPageSession session;
  session.socket = std::move(socket).value();
  session.reply_timeout = settings.devtools.reply_timeout;
  // The sign-in time starts after the socket is connected, so connecting does not use it up.
  const auto deadline = std::chrono::steady_clock::now() + t.sign_in_deadline;

  // Sign-in wait.
  for (;;) {
    auto href = co_await cdp_evaluate(session, std::string("window.location.href"));
    if (!href) co_return core::err(href.error());
    std::string address_text = href->value_or("");
    // The address alone is not proof of a sign-in, so it merely decides whether reading the
    // cookies is worthwhile.
    if (address_text.find("/org/") != std::string::npos || address_text.find("/project/") != std::string::npos) {
      // This read is unfiltered and serves the sign-in test alone; its cookies are dropped when
      // the loop ends.
      auto cookies = co_await cdp_read_cookies(session);
      if (!cookies) co_return core::err(cookies.error());
      if (signed_in(*cookies)) {
        log::info(kLog, "[CDP] 로그인 감지 URL: {}", address_text);
        run.emit("로그인 감지됨");
        break;
      }
      run.emit("로그인 페이지 감지됨, 세션 쿠키 대기 중...");
    }
    // The time is tested after an attempt, so at least one check is made however short the
    // deadline is, and the last pause may run slightly past it.
    if (std::chrono::steady_clock::now() > deadline) co_return core::err("로그인 시간 초과 (180초)");
    co_await pause(t.sign_in_poll);
  }

  // Only the console's own cookies travel on to the console API and the network hosts.
  auto cookies = co_await cdp_read_cookies(session, console_cookie_filter);
  if (!cookies) co_return core::err(cookies.error());
  // The address is read again because the page may have moved since the loop; the base and the
  // organisation id then both come from this one text.
  auto href = co_await cdp_evaluate(session, std::string("window.location.href"));
  if (!href) co_return core::err(href.error());
  const std::string page_url = href->value_or("");
  auto base_result = console_base_url(page_url, console_url, cfg);
  if (!base_result) co_return core::err(base_result.error());
  const std::string base = *base_result;
  std::string cookie;
  // Joins the parts into one header value: "a=1" and "b=2" become "a=1; b=2".
  for (const auto& part : build_cookie_header(*cookies)) cookie += (cookie.empty() ? "" : "; ") + part;

  run.emit("프로젝트 정보 조회 중...");
  std::string org_id;
  // An id in the address is the organisation the operator has open, and it saves a request.
  if (auto from_url = org_id_from_url(page_url)) {
    org_id = *from_url;
  } else {
    run.emit("URL에서 조직 ID를 찾을 수 없어 API로 조회 중...");
    bool send_failed = false;
    auto orgs = co_await console_get(client, base + "/api/cab/v7.0/organizations?limit=9999", cookie, t.console_api,
                                     send_failed);
    if (!orgs) co_return core::err((send_failed ? "조직 조회 실패: " : "조직 응답 파싱 실패: ") + orgs.error());
    // Two answer shapes are accepted, "orgList" with the id inside a nested "org" and
    // "organizationList" with it directly on the entry. In both, the first entry is taken.
    std::optional<std::string> id;
    if (const json* l = find_member(*orgs, "orgList"); l && l->is_array() && !l->empty())
      if (const json* o = find_member((*l)[0], "org")) id = string_member(*o, "orgId");
    // Also reached when "orgList" was there but gave no string id.
    if (!id)
      if (const json* l = find_member(*orgs, "organizationList"); l && l->is_array() && !l->empty())
        id = string_member((*l)[0], "orgId");
    if (!id) co_return core::err("조직 정보를 찾을 수 없습니다.");
    org_id = *id;
  }

  bool send_failed = false;
  auto projects_doc = co_await console_get(
      client, fmt::format("{}/api/cab/v5.0/organizations/{}/projects?page=1&limit=1000", base, org_id), cookie,
      t.console_api, send_failed);
  if (!projects_doc)
    co_return core::err(
        (send_failed ? "프로젝트 조회 실패: " : "프로젝트 응답 파싱 실패: ") + projects_doc.error());
  std::vector<json> projects;
  if (const json* l = find_member(*projects_doc, "projectList"); l && l->is_array())
    projects.assign(l->begin(), l->end());
  // A missing or mistyped "projectList" ends here too, which also makes projects[0] below valid.
  if (projects.empty()) co_return core::err("프로젝트를 찾을 수 없습니다.");

  run.emit("API 호스트 탐색 중...");
  std::optional<std::string> api_host;
  // Up to three looks at the page as it stands, each miss followed by a pause, before the
  // operator's tab is disturbed.
  for (int i = 0; i < 3 && !api_host; ++i) {
    api_host = co_await scan_frames(session, cfg);
    if (!api_host) co_await pause(t.frame_pause);
  }
  if (!api_host) {
    if (auto first_project = string_member(projects[0], "projectId")) {
      run.emit("API 호스트 탐색: 피어링 페이지 이동 중...");
      json params = json::object();
      // Opening the peering page makes the console load the frame whose address names the API
      // host. It changes what the operator sees in that tab, and any project will do for this
      // purpose, so the first is used.
      params["url"] = fmt::format("{}/project/{}/network/peering-gateway#peering", base, *first_project);
      auto nav = co_await cdp_request(session, std::string("Page.navigate"), std::move(params));
      // A failed navigation is not fatal: without a host, the loop below goes straight to the
      // regional hosts.
      if (nav) {
        for (int i = 0; i < 20 && !api_host; ++i) {
          // The pause comes first here because the new page needs time to create its frames; there
          // are at most 20 rounds.
          co_await pause(t.frame_pause);
          api_host = co_await scan_frames(session, cfg);
        }
      }
    }
  }
  log::info(kLog, "[CDP] final api_host: {}", api_host ? fmt::format("Some(\"{}\")", *api_host) : std::string("None"));

  std::vector<model::Peering> all;
  for (const auto& project : projects) {
    const std::string project_id = string_member(project, "projectId").value_or("");
    const std::string label = string_member(project, "projectName").value_or(project_id);
    run.emit(fmt::format("프로젝트 [{}] appKey 조회 중...", label));
    bool failed = false;
    auto products =
        co_await console_get(client, fmt::format("{}/api/cab/v5.0/projects/{}/products", base, project_id), cookie,
                             t.console_api, failed);
    std::optional<std::string> app_key = products ? infra_app_key(*products) : std::nullopt;
    // A failed request, an unreadable answer and a project without the product all skip this
    // project and leave the others to run.
    if (!app_key) {
      run.emit(fmt::format("프로젝트 [{}] 인프라 서비스 없음, 건너뜀", label));
      continue;
    }
    run.emit(fmt::format("프로젝트 [{}] 피어링 조회 중...", label));
    std::vector<model::Peering> found;
    if (api_host) found = co_await fetch_project_peerings(client, *api_host, *app_key, cookie, t.peering_api);
    // The regional hosts are tried even when the frame's host answered with an empty list. A
    // project without peerings on a public console thus costs up to six requests, one to the
    // frame's host and five to the regions.
    if (found.empty()) {
      for (const auto& candidate : network_api_hosts(base, cfg)) {
        found = co_await fetch_project_peerings(client, candidate, *app_key, cookie, t.peering_api);
        // Lists from different hosts are not merged; the first non-empty one is the project's
        // result.
        if (!found.empty()) break;
      }
    }
    if (found.empty()) {
      run.emit(fmt::format("프로젝트 [{}] 피어링 없음", label));
      continue;
    }
    run.emit(fmt::format("프로젝트 [{}] 피어링 {}개 수집", label, found.size()));
    // Nothing is deduplicated, so a peering listed under two projects appears twice and counts
    // twice in the total.
    all.insert(all.end(), found.begin(), found.end());
  }
  run.emit(fmt::format("총 피어링 {}개 수집 완료", all.size()));
  // An empty list is still a success: it means that no project yielded peerings, whatever the
  // reason.
  co_return all;
}

}  // namespace halvane::console
