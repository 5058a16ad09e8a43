#pragma once
// Load-balancer collectors: load balancers, pools, members (one request per pool, at
// most 8 at a time) and listeners with their certificates (one key-manager lookup per
// listener that names a container, at most 6 at a time). They never fail: a request
// without an answer empties its list (or that pool's members) silently. Members and
// listeners come back in the order their jobs finished.
//
// The one logged failure is a certificate container that no candidate URL answered:
// "certificate fetch failed [{name}]: container lookup failed: {messages}" at warning
// under `tidewell_lib::collector::loadbalancer`.

#include "cloud/request_context.h"
#include "core/legacy_names.h"
#include "model/records.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace halvane::cloud {

inline constexpr std::string_view kLoadBalancerLog = legacy::kLoadBalancerCollectorLog;

boost::asio::awaitable<std::vector<model::LoadBalancer>> collect_load_balancers(const RequestContext& ctx);
boost::asio::awaitable<std::vector<model::LBPool>> collect_pools(const RequestContext& ctx);
boost::asio::awaitable<std::vector<model::LBMember>> collect_members(const RequestContext& ctx,
                                                                     const std::vector<model::LBPool>& pools);
boost::asio::awaitable<std::vector<model::LBListener>> collect_listeners_with_certs(const RequestContext& ctx);

// The listener with its certificate fields filled from the key manager.
boost::asio::awaitable<model::LBListener> lookup_listener_certificate(const RequestContext& ctx,
                                                                      model::LBListener listener,
                                                                      std::string container_ref);

std::vector<model::LoadBalancer> read_load_balancers(const nlohmann::json& doc);
std::vector<model::LBPool> read_pools(const nlohmann::json& doc);
std::vector<model::LBMember> read_members(const nlohmann::json& doc, const std::string& pool_id);
struct ListedListener {
  model::LBListener listener;
  std::string container_ref;  // "default_tls_container_ref"
};
std::vector<ListedListener> read_listeners(const nlohmann::json& doc);

}  // namespace halvane::cloud
