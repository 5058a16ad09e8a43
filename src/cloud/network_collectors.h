#pragma once
// Collectors of the network API: ports, security groups, floating IPs, subnets, routing
// tables, VPCs, peerings and network ACLs. Each reads through api_get_json over the
// borrowed request context and yields its list or the failed request's message.
// Malformed content never fails a collector and never drops an item (only inside
// text lists are non-strings left out; ACL rules and bindings need a usable acl_id).
//
// `collect_routing_tables` fetches one detail per table, at most 8 at a time, and lists
// the tables in the order their details arrived; a failed detail keeps the table from
// its summary and is not logged. `collect_peerings` takes a 404 as "no peering API
// here" (one info line, empty list). `collect_network_acls` joins three lists; failed
// rule or binding requests leave the ACLs without them and are not logged.
// Log target: `tidewell_lib::collector::network`.
//
// The read_* functions map one list document; they are what the collectors apply.

#include "cloud/request_context.h"
#include "core/legacy_names.h"
#include "core/result.h"
#include "model/records.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <vector>

namespace halvane::cloud {

inline constexpr std::string_view kNetworkLog = legacy::kNetworkCollectorLog;

template <class T>
using Collected = boost::asio::awaitable<core::Result<std::vector<T>>>;

Collected<model::Port> collect_ports(const RequestContext& ctx);
Collected<model::SecurityGroup> collect_security_groups(const RequestContext& ctx);
Collected<model::FloatingIP> collect_floating_ips(const RequestContext& ctx);
Collected<model::Subnet> collect_subnets(const RequestContext& ctx);
Collected<model::RoutingTable> collect_routing_tables(const RequestContext& ctx);
Collected<model::VPC> collect_vpcs(const RequestContext& ctx);
Collected<model::Peering> collect_peerings(const RequestContext& ctx);
Collected<model::NetworkACL> collect_network_acls(const RequestContext& ctx);

std::vector<model::Port> read_ports(const nlohmann::json& doc);
std::vector<model::SecurityGroup> read_security_groups(const nlohmann::json& doc);
std::vector<model::FloatingIP> read_floating_ips(const nlohmann::json& doc);
std::vector<model::Subnet> read_subnets(const nlohmann::json& doc);
std::vector<model::VPC> read_vpcs(const nlohmann::json& doc);
std::vector<model::Peering> read_peerings(const nlohmann::json& doc);
// One table from its summary element and its detail object (null when none).
model::RoutingTable read_routing_table(const nlohmann::json& summary, const nlohmann::json& detail);
// The ACL join over the three answers (null for a failed rule or binding request).
std::vector<model::NetworkACL> join_network_acls(const nlohmann::json& acls, const nlohmann::json& rules,
                                                 const nlohmann::json& bindings);

}  // namespace halvane::cloud
