/*
 * Turns the network API's JSON answers into model records. Each element kind has one map function,
 * and the read functions for a document at hand and the collect functions that fetch first apply
 * the same one, so both give equal records. Plain lists need only a path, a key and a mapper for
 * collect_list. Peerings, routing tables and ACLs have their own coroutines, because they treat
 * some failed requests as acceptable or combine several answers.
 */
#include "cloud/network_collectors.h"

#include "cloud/api_request.h"
#include "cloud/collector_support.h"
#include "cloud/json_fields.h"
#include "cloud/task_group.h"
#include "core/log.h"

#include <unordered_map>

namespace halvane::cloud {

namespace asio = boost::asio;
using nlohmann::json;
namespace f = fields;

namespace {

model::FixedIP map_fixed_ip(const json& e) { return {f::text(e, "subnet_id"), f::text(e, "ip_address")}; }

model::Port map_port(const json& e) {
  model::Port p;
  p.id = f::text(e, "id");
  p.network_id = f::text(e, "network_id");
  p.device_id = f::text(e, "device_id");
  p.device_owner = f::text(e, "device_owner");
  p.mac_address = f::text(e, "mac_address");
  p.fixed_ips = read_list<model::FixedIP>(e, "fixed_ips", map_fixed_ip);
  p.security_group_ids = f::text_list(e, "security_groups");
  return p;
}

model::SGRule map_sg_rule(const json& e) {
  model::SGRule r;
  r.id = f::text(e, "id");
  r.direction = f::text(e, "direction");
  // The optional readers keep a rule that names no protocol, port range or remote distinct from
  // one that does.
  r.protocol = f::opt_text(e, "protocol");
  r.port_range_min = f::opt_number(e, "port_range_min");
  r.port_range_max = f::opt_number(e, "port_range_max");
  r.remote_ip_prefix = f::opt_text(e, "remote_ip_prefix");
  r.remote_group_id = f::opt_text(e, "remote_group_id");
  return r;
}

model::SecurityGroup map_security_group(const json& e) {
  model::SecurityGroup g;
  g.id = f::text(e, "id");
  g.name = f::text(e, "name");
  g.description = f::text(e, "description");
  // The rules come nested in the group's own element, so no second request or join is needed,
  // unlike the ACL rules below.
  g.rules = read_list<model::SGRule>(e, "security_group_rules", map_sg_rule);
  g.tenant_id = f::text(e, "tenant_id");
  return g;
}

model::FloatingIP map_floating_ip(const json& e) {
  model::FloatingIP ip;
  ip.id = f::text(e, "id");
  ip.floating_ip_address = f::text(e, "floating_ip_address");
  ip.port_id = f::opt_text(e, "port_id");
  ip.fixed_ip_address = f::opt_text(e, "fixed_ip_address");
  ip.status = f::text(e, "status");
  ip.tenant_id = f::text(e, "tenant_id");
  return ip;
}

// Filled by position, so the order here must follow the field order of model::Subnet. The values
// are all text, and a swapped pair would still compile. The VPC, peering and route mappers depend
// on order in the same way.
model::Subnet map_subnet(const json& e) {
  return {f::text(e, "id"),   f::text(e, "vpc_id"),  f::text(e, "name"),
          f::text(e, "cidr"), f::text(e, "gateway"), f::text(e, "tenant_id")};
}

model::VPC map_vpc(const json& e) {
  return {f::text(e, "id"), f::text(e, "name"), f::text(e, "cidrv4"), f::text(e, "state"), f::text(e, "tenant_id")};
}

// Both VPC ids are called "vpc_id" one level down, so only the enclosing object tells the local
// side from the remote one.
model::Peering map_peering(const json& e) {
  return {f::text(e, "id"),
          f::text(e, "name"),
          f::text(f::at(e, "local_vpc_info"), "vpc_id"),
          f::text(f::at(e, "remote_vpc_info"), "vpc_id"),
          f::text(e, "state"),
          f::text(e, "tenant_id")};
}

model::Route map_route(const json& e) {
  return {f::text(e, "cidr"), f::text(e, "gateway"), f::text(e, "gateway_type")};
}

// The ACL rule's source or destination: the "src_ip" string (even empty), else the
// "src_cidr" string, else "".
std::string ip_or_cidr(const json& e, std::string_view ip_key, std::string_view cidr_key) {
  const json& ip = f::at(e, ip_key);
  if (ip.is_string()) return ip.get<std::string>();
  return f::text(e, cidr_key);
}

// The ACL id comes from the caller, which has already checked it with usable_acl_id and uses it as
// the group key, so record and group agree.
model::ACLRule map_acl_rule(const json& e, std::string acl_id) {
  model::ACLRule r;
  r.id = f::text(e, "id");
  r.acl_id = std::move(acl_id);
  r.protocol = f::opt_text(e, "protocol");
  r.src_ip = ip_or_cidr(e, "src_ip", "src_cidr");
  r.dst_ip = ip_or_cidr(e, "dst_ip", "dst_cidr");
  r.src_port_min = f::opt_number(e, "src_port_range_min");
  r.src_port_max = f::opt_number(e, "src_port_range_max");
  r.dst_port_min = f::opt_number(e, "dst_port_range_min");
  r.dst_port_max = f::opt_number(e, "dst_port_range_max");
  // A rule without a policy text counts as "allow", and one without a number under "order" gets 0.
  r.policy = f::opt_text(e, "policy").value_or("allow");
  r.order = f::number_or(e, "order", 0);
  return r;
}

// Gives a pointer into the element, not a copy, so it is good only while the document lives. A
// missing, non-text or empty id gives null; otherwise such rules would gather under "" and be
// handed to an ACL whose own id is empty.
const std::string* usable_acl_id(const json& e) {
  const json& v = f::at(e, "acl_id");
  if (!v.is_string()) return nullptr;
  const auto* s = v.get_ptr<const std::string*>();
  return s->empty() ? nullptr : s;
}

}  // namespace

std::vector<model::Port> read_ports(const json& doc) { return read_list<model::Port>(doc, "ports", map_port); }
std::vector<model::SecurityGroup> read_security_groups(const json& doc) {
  return read_list<model::SecurityGroup>(doc, "security_groups", map_security_group);
}
std::vector<model::FloatingIP> read_floating_ips(const json& doc) {
  return read_list<model::FloatingIP>(doc, "floatingips", map_floating_ip);
}
// The list key is "vpcsubnets", here and in collect_subnets; the two must stay the same.
std::vector<model::Subnet> read_subnets(const json& doc) {
  return read_list<model::Subnet>(doc, "vpcsubnets", map_subnet);
}
std::vector<model::VPC> read_vpcs(const json& doc) { return read_list<model::VPC>(doc, "vpcs", map_vpc); }
std::vector<model::Peering> read_peerings(const json& doc) {
  return read_list<model::Peering>(doc, "peerings", map_peering);
}

// The simple collectors are not coroutines themselves: they hand back the awaitable of
// collect_list, and the request starts only when the caller awaits it.
Collected<model::Port> collect_ports(const RequestContext& ctx) {
  return collect_list<model::Port>(ctx, "/v2.0/ports", "ports", map_port);
}
Collected<model::SecurityGroup> collect_security_groups(const RequestContext& ctx) {
  return collect_list<model::SecurityGroup>(ctx, "/v2.0/security-groups", "security_groups", map_security_group);
}
Collected<model::FloatingIP> collect_floating_ips(const RequestContext& ctx) {
  return collect_list<model::FloatingIP>(ctx, "/v2.0/floatingips", "floatingips", map_floating_ip);
}
Collected<model::Subnet> collect_subnets(const RequestContext& ctx) {
  return collect_list<model::Subnet>(ctx, "/v2.0/vpcsubnets", "vpcsubnets", map_subnet);
}
Collected<model::VPC> collect_vpcs(const RequestContext& ctx) {
  return collect_list<model::VPC>(ctx, "/v2.0/vpcs", "vpcs", map_vpc);
}

// Written out instead of using collect_list, because one kind of failure has to become an empty
// success.
Collected<model::Peering> collect_peerings(const RequestContext& ctx) {
  const std::string url = ctx.session.network_endpoint + "/v2.0/peerings";
  auto doc = co_await api_get_json(ctx, url);
  if (!doc) {
    // The status is known only from the error text, so this prefix must match the wording
    // api_get_json uses. It stops right after 404, so whatever follows the number does not matter.
    // Other failures are passed on unchanged below.
    if (doc.error().find("API 오류 [404") != std::string::npos) {
      log::info(kNetworkLog, "Peering API is not available on this endpoint; skipping direct peering collection: {}",
                url);
      co_return std::vector<model::Peering>{};
    }
    co_return core::err(doc.error());
  }
  co_return read_peerings(*doc);
}

// Works with a null detail: the name, VPC id, default flag and gateway can then still come from
// the summary, but subnets and routes are read from the detail alone and stay empty.
model::RoutingTable read_routing_table(const json& summary, const json& detail) {
  // Detail first, then summary, each only when the value has the required type.
  auto pick = [&](std::string_view key, auto is_type) -> const json* {
    // Testing the type and not mere presence lets a null or mistyped detail value fall through: a
    // detail name of null with a summary name of "rt-a" gives "rt-a". The pointer leads into one
    // of the two arguments, and null means that neither fits, which leaves the record's default.
    const json& d = f::at(detail, key);
    if (is_type(d)) return &d;
    const json& s = f::at(summary, key);
    if (is_type(s)) return &s;
    return nullptr;
  };
  auto is_string = [](const json& v) { return v.is_string(); };
  auto is_bool = [](const json& v) { return v.is_boolean(); };

  model::RoutingTable t;
  // The id is read from the summary only, as that is the id the detail was requested with.
  t.id = f::text(summary, "id");
  if (const json* v = pick("name", is_string)) t.name = v->get<std::string>();
  // The first entry of the "vpcs" list wins and later entries are ignored. With "vpcs": ["v1",
  // "v2"] and "vpc_id": "v9" the table gets v1; with an empty list, or a first entry that is not
  // text, it gets v9.
  const json& vpcs = f::at(detail, "vpcs");
  if (vpcs.is_array() && !vpcs.empty() && vpcs.front().is_string()) {
    t.vpc_id = vpcs.front().get<std::string>();
  } else if (const json* v = pick("vpc_id", is_string)) {
    t.vpc_id = v->get<std::string>();
  }
  // An array under "subnets" settles the matter even when it is empty; "subnet_ids" is read only
  // when there is no such array.
  if (f::at(detail, "subnets").is_array())
    t.subnet_ids = f::text_list(detail, "subnets");
  else
    t.subnet_ids = f::text_list(detail, "subnet_ids");
  t.routes = read_list<model::Route>(detail, "routes", map_route);
  if (const json* v = pick("default_table", is_bool)) t.default_table = v->get<bool>();
  if (const json* v = pick("gateway_id", is_string)) t.gateway_id = v->get<std::string>();
  return t;
}

Collected<model::RoutingTable> collect_routing_tables(const RequestContext& ctx) {
  auto doc = co_await api_get_json(ctx, ctx.session.network_endpoint + "/v2.0/routingtables");
  if (!doc) co_return core::err(doc.error());
  // Points into doc, which lives in this coroutine's frame. The jobs below borrow it and ctx, so
  // the bounded run is awaited here and not handed back to the caller.
  const json* summaries = f::list_of(*doc, "routingtables");
  // A missing or empty list is a success with no tables, not an error.
  if (!summaries || summaries->empty()) co_return std::vector<model::RoutingTable>{};
  co_return co_await run_bounded<model::RoutingTable>(
      summaries->size(), 8, [&ctx, summaries](std::size_t i) -> asio::awaitable<model::RoutingTable> {
        const json& summary = (*summaries)[i];
        std::string id = f::text(summary, "id");
        // A failed detail leaves the table to its summary, without a log line.
        json detail;
        // An id that cannot be encoded sends no request; the detail stays null and the table is
        // read from its summary, as after a failed request.
        if (auto seg = encode_id(id)) {
          auto got = co_await api_get_json(ctx, ctx.session.network_endpoint + "/v2.0/routingtables/" + *seg);
          // The object is copied out of the answer, since got ends with this block while detail is
          // still needed for the mapping.
          if (got) detail = f::at(*got, "routingtable");
        }
        co_return read_routing_table(summary, detail);
      });
}

// Groups rules and bindings by ACL id first, so each list is walked once. ACLs keep the order of
// their own answer and rules the order of theirs, not sorted by their order field: rules a1, b1,
// a2 give ACL a the rules a1, a2. Groups whose id no ACL carries are dropped.
std::vector<model::NetworkACL> join_network_acls(const json& acls, const json& rules, const json& bindings) {
  std::unordered_map<std::string, std::vector<model::ACLRule>> rule_groups;
  if (const json* arr = f::list_of(rules, "acl_rules")) {
    for (const auto& e : *arr)
      if (const std::string* id = usable_acl_id(e)) rule_groups[*id].push_back(map_acl_rule(e, *id));
  }
  std::unordered_map<std::string, std::vector<model::ACLBinding>> binding_groups;
  if (const json* arr = f::list_of(bindings, "acl_bindings")) {
    for (const auto& e : *arr)
      if (const std::string* id = usable_acl_id(e)) binding_groups[*id].push_back({*id, f::text(e, "network_id")});
  }
  std::vector<model::NetworkACL> out;
  if (const json* arr = f::list_of(acls, "acls")) {
    out.reserve(arr->size());
    for (const auto& e : *arr) {
      model::NetworkACL acl;
      acl.id = f::text(e, "id");
      acl.name = f::text(e, "name");
      // Taking the groups out means a second ACL with the same id finds none.
      if (auto it = rule_groups.find(acl.id); it != rule_groups.end()) {
        acl.rules = std::move(it->second);
        rule_groups.erase(it);
      }
      if (auto it = binding_groups.find(acl.id); it != binding_groups.end()) {
        acl.bindings = std::move(it->second);
        binding_groups.erase(it);
      }
      acl.tenant_id = f::text(e, "tenant_id");
      out.push_back(std::move(acl));
    }
  }
  return out;
}

namespace {

// The URL is taken by value because the coroutine outlives the temporary string built at the spawn
// call. The slot stays empty until the answer or error is in.
asio::awaitable<void> fetch_into(const RequestContext* ctx, std::string url, std::optional<core::Result<json>>* out) {
  out->emplace(co_await api_get_json(*ctx, url));
}

asio::awaitable<core::Result<std::vector<model::NetworkACL>>> network_acls_body(const RequestContext& ctx) {
  const std::string& ep = ctx.session.network_endpoint;
  // Declared before the group, since the three tasks write into these slots through pointers.
  std::optional<core::Result<json>> acls, rules, bindings;
  TaskGroup group(co_await asio::this_coro::executor);
  group.spawn(fetch_into(&ctx, ep + "/v2.0/acls", &acls));
  group.spawn(fetch_into(&ctx, ep + "/v2.0/acl_rules", &rules));
  group.spawn(fetch_into(&ctx, ep + "/v2.0/acl_bindings", &bindings));
  // The slots may be read only after this wait; before it they can still be empty.
  co_await group.wait();
  // Only the ACL list itself can fail the collector.
  if (!*acls) co_return core::err(acls->error());
  // A failed rule or binding list leaves the ACLs without them, silently.
  co_return join_network_acls(acls->value(), or_null(std::move(*rules)), or_null(std::move(*bindings)));
}

}  // namespace

// The body passes its strand to the task group as executor, so the three fetches overlap while
// waiting but their code does not run in parallel.
Collected<model::NetworkACL> collect_network_acls(const RequestContext& ctx) {
  return on_own_strand(network_acls_body(ctx));
}

}  // namespace halvane::cloud
