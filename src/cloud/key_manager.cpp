/*
 * Fetches key-manager resources by walking a list of candidate URLs until one gives a usable
 * answer. Both fetch functions run the same loop: key_manager_url_candidates builds the list,
 * is_trusted_key_manager_url screens each entry, and only then does request_candidate send the
 * token. Each failed or refused candidate leaves one text entry, and the joined entries become the
 * error once the list is used up. Rebasing and screening both parse with libcurl's URL API, so
 * they split a URL by the same rules.
 */
#include "cloud/key_manager.h"

#include "cloud/api_request.h"
#include "core/json/bounded.h"
#include "core/text.h"
#include "core/white_space.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace halvane::cloud {

namespace asio = boost::asio;

namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  bool parse(std::string_view text) {
    std::string s(text);
    // The flag lets schemes that libcurl cannot transfer parse too, so a successful parse says
    // nothing about https; is_trusted_key_manager_url tests that itself.
    return curl_url_set(h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
    // libcurl allocates the part, so it is copied and then released with curl_free.
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;  // with the scheme's default filled in
};

std::optional<Origin> origin_of(std::string_view url) {
  UrlHandle u;
  if (!u.parse(url)) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  // The flag supplies the scheme's port when the URL names none, so an https URL without a port
  // compares equal to one with :443. A scheme with no known default leaves the port empty.
  auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return Origin{core::unicode_lower(*scheme), core::unicode_lower(*host), port.value_or("")};
}

std::string join_entries(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += " | ";
    out += entries[i];
  }
  return out;
}

// A set response means only that the status was 2xx; callers must still check body_error before
// using the body.
struct Attempt {
  std::optional<core::http::Response> response;  // a 2xx response whose body arrived or broke off
  std::string entry;                              // the failure entry otherwise
};

// One candidate: permit until the head, then the body without it.
asio::awaitable<Attempt> request_candidate(const RequestContext& ctx, const std::string& candidate,
                                           std::string_view accept) {
  Attempt a;
  auto permit = co_await await_api_slot(ctx);
  if (!permit) {
    a.entry = fmt::format("{} -> {}", candidate, permit.error());
    co_return a;
  }
  // Shared because the head callback and this coroutine both need the permit: whichever way the
  // request ends, it is given back.
  auto held = std::make_shared<core::AsyncSemaphore::Permit>(std::move(*permit));
  core::http::Request req;
  req.url = candidate;
  req.headers.push_back({"X-Auth-Token", ctx.session.token});
  req.headers.push_back({"Accept", std::string(accept)});
  req.timeout = ctx.timings.key_manager;
  // Releasing at the head frees the slot for other requests while a slow body is still being read.
  req.on_head = [held](int) { held->release(); };
  auto sent = co_await ctx.client->send(std::move(req));
  // Drops this coroutine's share, so that a send that ended without a head does not keep the slot
  // for as long as this function runs.
  held.reset();
  if (!sent) {
    a.entry = fmt::format("{} -> {}", candidate, sent.error());
    co_return a;
  }
  auto& resp = *sent;
  if (resp.status < 200 || resp.status > 299) {
    // A body that broke off is left out of the entry, which then carries the status alone.
    std::string body = resp.body_error ? std::string() : core::lossy_utf8(resp.body);
    a.entry = fmt::format("{} -> {} {}", candidate, core::http::status_text(resp.status), body_excerpt(body));
    co_return a;
  }
  a.response = std::move(resp);
  co_return a;
}

}  // namespace

std::string regional_key_manager_host(const AuthSession& session, const ProviderConfig& cfg) {
  const std::string& domain = core::ascii_iequals(session.cloud_type, "gov") ? cfg.gov_domain : cfg.public_domain;
  return regional_host(session.region, cfg.key_manager_label, domain);
}

std::string rebase_url(std::string_view url, std::string_view base) {
  UrlHandle u, b;
  // An empty or relative text fails here, so a missing endpoint or a bare identifier yields no
  // rebased URL.
  if (!u.parse(url) || !b.parse(base)) return {};
  auto scheme = b.get(CURLUPART_SCHEME);
  auto host = b.get(CURLUPART_HOST);
  if (!scheme || !host) return {};
  auto port = b.get(CURLUPART_PORT);
  if (curl_url_set(u.h, CURLUPART_SCHEME, scheme->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  if (curl_url_set(u.h, CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK) return {};
  // A null port clears the one already in the URL. Without this, a reference on port 9311 rebased
  // onto a base without a port would keep 9311 on the new host.
  if (curl_url_set(u.h, CURLUPART_PORT, port ? port->c_str() : nullptr, 0) != CURLUE_OK) return {};
  return u.get(CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("");
}

std::vector<std::string> key_manager_url_candidates(const AuthSession& session, const ProviderConfig& cfg,
                                                    std::string_view url) {
  std::vector<std::string> out;
  if (!url.empty()) out.emplace_back(url);
  std::string on_endpoint = rebase_url(url, session.key_manager_endpoint);
  // At this point the list holds at most the original URL, so comparing with front() is a full
  // duplicate check; the regional candidate below needs the search.
  if (!on_endpoint.empty() && (out.empty() || out.front() != on_endpoint)) out.push_back(on_endpoint);
  std::string on_region = rebase_url(url, regional_key_manager_host(session, cfg));
  if (!on_region.empty() && std::find(out.begin(), out.end(), on_region) == out.end()) out.push_back(on_region);
  return out;
}

bool is_trusted_key_manager_url(const AuthSession& session, const ProviderConfig& cfg, std::string_view url) {
  auto o = origin_of(url);
  if (!o || o->scheme != "https") return false;
  // Compares whole parsed hosts and ports, not text prefixes, so a host that merely begins with a
  // key-manager host's name does not match. An endpoint that is empty or not https matches
  // nothing.
  for (const std::string& trusted : {session.key_manager_endpoint, regional_key_manager_host(session, cfg)}) {
    auto t = origin_of(trusted);
    if (t && t->scheme == "https" && t->host == o->host && t->port == o->port) return true;
  }
  return false;
}

asio::awaitable<core::Result<nlohmann::json>> key_manager_get_json(const RequestContext& ctx, std::string url) {
  std::vector<std::string> entries;
  for (const auto& candidate : key_manager_url_candidates(ctx.session, ctx.provider, url)) {
    // This test must stay ahead of request_candidate, which attaches the token without checking
    // the host.
    if (!is_trusted_key_manager_url(ctx.session, ctx.provider, candidate)) {
      entries.push_back(fmt::format("{} -> {}", candidate, kUntrustedKeyManagerHost));
      continue;
    }
    Attempt a = co_await request_candidate(ctx, candidate, "application/json");
    if (!a.response) {
      entries.push_back(std::move(a.entry));
      continue;
    }
    if (a.response->body_error) {
      entries.push_back(fmt::format("{} -> json parse error: {}", candidate, *a.response->body_error));
      continue;
    }
    try {
      // Any JSON value that parses ends the search, even one that is not an object, so callers
      // must check the shape themselves.
      co_return core::json::parse_bounded(a.response->body);
    } catch (const nlohmann::json::exception& e) {
      entries.push_back(fmt::format("{} -> json parse error: {}", candidate, e.what()));
    }
  }
  co_return core::err(fmt::format("Key Manager JSON request failed: {}", join_entries(entries)));
}

asio::awaitable<core::Result<std::string>> fetch_key_manager_payload(const RequestContext& ctx, std::string url,
                                                                     std::string accept) {
  std::vector<std::string> entries;
  for (const auto& candidate : key_manager_url_candidates(ctx.session, ctx.provider, url)) {
    if (!is_trusted_key_manager_url(ctx.session, ctx.provider, candidate)) {
      entries.push_back(fmt::format("{} -> {}", candidate, kUntrustedKeyManagerHost));
      continue;
    }
    Attempt a = co_await request_candidate(ctx, candidate, accept);
    if (!a.response) {
      entries.push_back(std::move(a.entry));
      continue;
    }
    const auto& resp = *a.response;
    std::string content_type;
    if (const std::string* ct = resp.header("Content-Type")) {
      // A Content-Type with bytes outside printable ASCII and tab is treated as absent; the body's
      // first character can still mark it as JSON.
      bool visible = std::all_of(ct->begin(), ct->end(), [](unsigned char c) {
        return (c >= 0x20 && c < 0x7F) || c == '\t';
      });
      if (visible) content_type = core::unicode_lower(*ct);
    }
    if (resp.body_error) {
      entries.push_back(fmt::format("{} -> payload read error: {}", candidate, *resp.body_error));
      continue;
    }
    std::string body = core::lossy_utf8(resp.body);
    // Some answers wrap the payload in JSON. An object's string "payload" wins over its string
    // "certificate": {"certificate":"X"} gives X, while {"a":1} has neither and is returned whole.
    if (content_type.find("application/json") != std::string::npos || core::trim_white_space(body).starts_with("{")) {
      try {
        auto doc = core::json::parse_bounded(body);
        if (doc.is_object()) {
          auto p = doc.find("payload");
          if (p != doc.end() && p->is_string()) co_return p->get<std::string>();
          auto c = doc.find("certificate");
          if (c != doc.end() && c->is_string()) co_return c->get<std::string>();
        }
      } catch (const nlohmann::json::exception&) {
      }
    }
    // Reached for plain text and also for text that looked like JSON but did not parse, so a
    // leading "{" alone never fails a candidate.
    co_return body;
  }
  co_return core::err(fmt::format("Key Manager payload request failed: {}", join_entries(entries)));
}

}  // namespace halvane::cloud
