/*
 * Lists load balancers, pools, members and listeners from the network API and adds certificate
 * details to the listeners. The read_ functions turn a JSON document into model values, and the
 * collect_ functions fetch that document and pass it on. Members need the pool list first, since
 * they are requested pool by pool. Each listener goes through lookup_listener_certificate, which
 * follows its container reference to a secret and then to the secret's payload. The collectors
 * return plain vectors, so a failed request is not reported to the caller as an error.
 */
#include "cloud/loadbalancer_collectors.h"

#include "cloud/api_request.h"
#include "cloud/certificate.h"
#include "cloud/collector_support.h"
#include "cloud/json_fields.h"
#include "cloud/key_manager.h"
#include "cloud/task_group.h"
#include "core/log.h"
#include "core/text.h"
#include "core/white_space.h"

#include <array>

namespace halvane::cloud {

namespace asio = boost::asio;
using nlohmann::json;
namespace f = fields;

namespace {

model::LoadBalancer map_load_balancer(const json& e) {
  model::LoadBalancer lb;
  lb.id = f::text(e, "id");
  lb.name = f::text(e, "name");
  lb.vip_address = f::text(e, "vip_address");
  lb.vip_subnet_id = f::text(e, "vip_subnet_id");
  lb.provisioning_status = f::text(e, "provisioning_status");
  lb.operating_status = f::text(e, "operating_status");
  lb.listeners = f::id_list(e, "listeners");
  lb.pools = f::id_list(e, "pools");
  return lb;
}

model::LBPool map_pool(const json& e) {
  // The values are positional and must follow the field order of model::LBPool. Only the first
  // load balancer and first listener of a pool are kept.
  return {f::text(e, "id"),           f::text(e, "name"),
          f::text(e, "protocol"),     f::text(e, "lb_algorithm"),
          f::first_id(e, "loadbalancers"), f::first_id(e, "listeners"),
          f::text(e, "operating_status")};
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// "ref:" and the first eight characters of `id`.
std::string ref_name(std::string_view id) { return "ref:" + std::string(core::first_chars(id, 8)); }

// The reference itself, then its identifier under `kind` on the session's key-manager
// endpoint and on the regional key-manager host.
std::vector<std::string> resource_urls(const RequestContext& ctx, const std::string& ref, std::string_view kind) {
  std::vector<std::string> urls{ref};
  // When no identifier can be encoded, the reference itself is the only URL left to try.
  if (auto id = encode_id(trim_trailing_slashes(ref))) {
    for (const std::string& base :
         {ctx.session.key_manager_endpoint, regional_key_manager_host(ctx.session, ctx.provider)}) {
      urls.push_back(std::string(strip_trailing_slashes(base)) + "/v1/" + std::string(kind) + "/" + *id);
    }
  }
  return urls;
}

// From the first begin marker to the end of the first end marker after it, else all.
std::string_view certificate_span(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  auto b = text.find(kBegin);
  if (b == std::string_view::npos) return text;
  // The search starts after the begin marker, so an end marker earlier in the text is ignored. For
  // a chain of two certificates the span covers just the first. The result is a view into the
  // caller's text, which must outlive it.
  auto e = text.find(kEnd, b + kBegin.size());
  if (e == std::string_view::npos) return text;
  return text.substr(b, e + kEnd.size() - b);
}

// Tried in this order for each payload URL; the last one accepts any type.
constexpr std::array<std::string_view, 3> kPayloadAccepts{"application/pkix-cert", "text/plain",
                                                          "application/octet-stream, text/plain, */*"};

}  // namespace

std::vector<model::LoadBalancer> read_load_balancers(const json& doc) {
  return read_list<model::LoadBalancer>(doc, "loadbalancers", map_load_balancer);
}
std::vector<model::LBPool> read_pools(const json& doc) { return read_list<model::LBPool>(doc, "pools", map_pool); }

std::vector<model::LBMember> read_members(const json& doc, const std::string& pool_id) {
  return read_list<model::LBMember>(doc, "members", [&](const json& e) {
    // The pool id is the one the request was made for, not a field of the answer. A missing port
    // becomes 0, while a missing subnet stays unset.
    return model::LBMember{f::text(e, "id"),           f::text(e, "address"), f::number_or(e, "protocol_port", 0),
                           f::opt_text(e, "subnet_id"), pool_id,              f::text(e, "operating_status")};
  });
}

std::vector<ListedListener> read_listeners(const json& doc) {
  return read_list<ListedListener>(doc, "listeners", [](const json& e) {
    ListedListener l;
    l.listener.id = f::text(e, "id");
    l.listener.name = f::text(e, "name");
    l.listener.protocol = f::text(e, "protocol");
    l.listener.protocol_port = f::number_or(e, "protocol_port", 0);
    l.listener.loadbalancer_id = f::first_id(e, "loadbalancers");
    l.listener.default_pool_id = f::text(e, "default_pool_id");
    l.listener.operating_status = f::text(e, "operating_status");
    // Kept beside the listener instead of in the model, because it serves only as input to the
    // certificate lookup.
    l.container_ref = f::text(e, "default_tls_container_ref");
    return l;
  });
}

asio::awaitable<std::vector<model::LoadBalancer>> collect_load_balancers(const RequestContext& ctx) {
  co_return read_load_balancers(
      or_null(co_await api_get_json(ctx, ctx.session.network_endpoint + "/v2.0/lbaas/loadbalancers")));
}

asio::awaitable<std::vector<model::LBPool>> collect_pools(const RequestContext& ctx) {
  co_return read_pools(or_null(co_await api_get_json(ctx, ctx.session.network_endpoint + "/v2.0/lbaas/pools")));
}

asio::awaitable<std::vector<model::LBMember>> collect_members(const RequestContext& ctx,
                                                              const std::vector<model::LBPool>& pools) {
  // Runs at most 8 member requests at a time. The lambda holds references to ctx and pools, so
  // both must stay alive until this await finishes.
  auto per_pool = co_await run_bounded<std::vector<model::LBMember>>(
      pools.size(), 8, [&ctx, &pools](std::size_t i) -> asio::awaitable<std::vector<model::LBMember>> {
        const std::string& pool_id = pools[i].id;
        auto seg = encode_id(pool_id);
        // A pool id that cannot be encoded as a path segment yields no members and sends no
        // request.
        if (!seg) co_return std::vector<model::LBMember>{};
        co_return read_members(
            or_null(co_await api_get_json(ctx, ctx.session.network_endpoint + "/v2.0/lbaas/pools/" + *seg + "/members")),
            pool_id);
      });
  std::vector<model::LBMember> out;
  for (auto& list : per_pool)
    for (auto& m : list) out.push_back(std::move(m));
  co_return out;
}

asio::awaitable<std::vector<model::LBListener>> collect_listeners_with_certs(const RequestContext& ctx) {
  auto listed =
      read_listeners(or_null(co_await api_get_json(ctx, ctx.session.network_endpoint + "/v2.0/lbaas/listeners")));
  co_return co_await run_bounded<model::LBListener>(
      listed.size(), 6, [&ctx, &listed](std::size_t i) -> asio::awaitable<model::LBListener> {
        // Moves the entry out of the list, which relies on each index being handled once. The list
        // lives in this coroutine's frame, so it outlasts the lookups awaited here.
        co_return co_await lookup_listener_certificate(ctx, std::move(listed[i].listener),
                                                       std::move(listed[i].container_ref));
      });
}

asio::awaitable<model::LBListener> lookup_listener_certificate(const RequestContext& ctx, model::LBListener listener,
                                                               std::string container_ref) {
  // Without a container reference the listener comes back unchanged and no key-manager request is
  // made.
  if (container_ref.empty()) co_return listener;

  std::optional<json> container;
  std::vector<std::string> failures;
  // Each URL here is itself expanded by key_manager_get_json into its own candidates, so one entry
  // in failures may describe several attempts.
  for (const auto& url : resource_urls(ctx, container_ref, "containers")) {
    auto got = co_await key_manager_get_json(ctx, url);
    if (got) {
      container = std::move(got).value();
      break;
    }
    failures.push_back(got.error());
  }
  if (!container) {
    log::warn(kLoadBalancerLog, "certificate fetch failed [{}]: {}", listener.name,
              "container lookup failed: " + join(failures, " | "));
    auto slash = container_ref.rfind('/');
    // Falls back to a short label from the last path segment: a reference ending in
    // /containers/0123456789ab gives ref:01234567. The listener is still returned, so one failed
    // lookup does not drop it from the list.
    listener.cert_name = ref_name(slash == std::string::npos ? container_ref : container_ref.substr(slash + 1));
    co_return listener;
  }

  // May be empty; the steps below then fill it from the certificate or the secret reference. The
  // early returns that follow leave the name as it is here.
  listener.cert_name = f::text(*container, "name");
  const json& secret_refs = f::at(*container, "secret_refs");
  if (!secret_refs.is_array()) co_return listener;
  const json* cert_entry = nullptr;
  for (const auto& e : secret_refs) {
    // Takes the first entry named exactly "certificate"; other entries of the container are passed
    // over.
    const json& name = f::at(e, "name");
    if (name.is_string() && name.get_ref<const std::string&>() == "certificate") {
      cert_entry = &e;
      break;
    }
  }
  if (!cert_entry) co_return listener;
  std::string secret_ref = f::text(*cert_entry, "secret_ref");
  if (secret_ref.empty()) co_return listener;
  const auto secret_urls = resource_urls(ctx, secret_ref, "secrets");

  // The secret's metadata can give the expiry without reading the certificate. A failed request or
  // an empty expiration moves on to the next URL, and finding none is no failure, as the payload
  // may still supply the date.
  for (const auto& url : secret_urls) {
    auto meta = co_await key_manager_get_json(ctx, url);
    if (!meta) continue;
    std::string expiration = f::text(*meta, "expiration");
    if (!expiration.empty()) {
      listener.cert_expiry = normalize_cert_date(expiration);
      break;
    }
  }

  for (const auto& url : secret_urls) {
    std::string payload_url(strip_trailing_slashes(url));
    // A reference that already ends in /payload is not given the suffix twice.
    if (!payload_url.ends_with("/payload")) payload_url += "/payload";
    // All accept types are tried on one URL before the next URL is used.
    for (std::string_view accept : kPayloadAccepts) {
      auto payload = co_await fetch_key_manager_payload(ctx, payload_url, std::string(accept));
      if (!payload) continue;
      CertificateSummary summary = read_certificate_summary(certificate_span(*payload));
      // A payload that gives neither names nor an expiry counts as unreadable, so the next accept
      // type or URL gets its turn.
      if (summary.names.empty() && summary.expiry.empty()) continue;
      listener.cert_domain = summary.names;
      if (listener.cert_name.empty()) {
        std::string_view names = summary.names;
        // Takes the first of the comma-separated names: "a.example, b.example" gives "a.example".
        // Without a comma, find returns npos and substr keeps the whole text.
        listener.cert_name = std::string(core::trim_white_space(names.substr(0, names.find(','))));
      }
      // The date from the secret's metadata takes precedence; the certificate's own expiry only
      // fills a gap.
      if (listener.cert_expiry.empty()) listener.cert_expiry = normalize_cert_date(summary.expiry);
      co_return listener;
    }
  }
  // No payload could be read: cert_domain was not set here, and any name or expiry found earlier
  // is kept.
  if (listener.cert_name.empty()) listener.cert_name = ref_name(trim_trailing_slashes(secret_ref));
  co_return listener;
}

}  // namespace halvane::cloud
