/*
 * Builders take their arguments by value and move them into model records, filling the fields a
 * case does not care about with defaults, so a test states what it varies. Records refer to one
 * another through id strings, so ids handed to different builders must agree. A test takes a fresh
 * project, changes its own copy, then loops over engines() and reads the outcome through checked,
 * or through compact when it compares exact JSON text.
 */
#pragma once
// Small projects for the analyzer's case tables, and the two engines (production and
// reference) behind one face so that every case runs against both.

#include "analyzer/connectivity.h"
#include "model/record_json.h"
#include "reference_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvane::analyzer::testing {

using model::AnalysisResult;
using model::ConnCheckResult;
using model::ConnectivityStatus;
using std::nullopt;
using std::optional;
using std::string;
using std::vector;

// An optional left out stays nullopt, which the engines treat as no restriction: sg_rule("egress")
// shows up in the findings as proto=all remote=* and matches any peer.
inline model::SGRule sg_rule(string direction, optional<string> protocol = nullopt, optional<int> min = nullopt,
                             optional<int> max = nullopt, optional<string> prefix = nullopt,
                             optional<string> group = nullopt) {
  model::SGRule r;
  r.direction = std::move(direction);
  r.protocol = std::move(protocol);
  r.port_range_min = min;
  r.port_range_max = max;
  r.remote_ip_prefix = std::move(prefix);
  r.remote_group_id = std::move(group);
  return r;
}

inline model::SecurityGroup group(string id, string name, vector<model::SGRule> rules) {
  model::SecurityGroup g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.rules = std::move(rules);
  return g;
}

// Both rules are needed because a check consults one direction per side: a group holding just the
// ingress rule blocks outbound traffic.
inline model::SecurityGroup open_group(string id = "sg-open", string name = "open") {
  return group(std::move(id), std::move(name), {sg_rule("egress"), sg_rule("ingress")});
}

// An empty src or dst restricts nothing, so a deny rule with both empty blocks any address. The
// policy comes last, so a deny rule has to spell out nullopt for unused ports.
inline model::ACLRule acl_rule(int order, optional<string> protocol = nullopt, string src = "", string dst = "",
                               optional<int> min = nullopt, optional<int> max = nullopt, string policy = "allow") {
  model::ACLRule r;
  r.order = order;
  r.protocol = std::move(protocol);
  r.src_ip = std::move(src);
  r.dst_ip = std::move(dst);
  r.dst_port_min = min;
  r.dst_port_max = max;
  r.policy = std::move(policy);
  return r;
}

inline model::NetworkACL acl(string name, vector<model::ACLRule> rules, vector<string> subnets) {
  model::NetworkACL a;
  // The id must be built before name is moved from on the next line; "edge" gives "acl-edge".
  a.id = "acl-" + name;
  a.name = std::move(name);
  a.rules = std::move(rules);
  // The bindings repeat the ACL's own id, so a.id has to be set by now.
  for (auto& s : subnets) a.bindings.push_back({a.id, std::move(s)});
  return a;
}

// Gives the port exactly one fixed address. The default group id matches the default id of
// open_group, so a project without that group leaves the port with a dangling reference.
inline model::Port port(string id, string device, string subnet, string ip, vector<string> groups = {"sg-open"},
                        string owner = "compute:nova") {
  model::Port p;
  p.id = std::move(id);
  p.device_id = std::move(device);
  p.device_owner = std::move(owner);
  p.fixed_ips.push_back({std::move(subnet), std::move(ip)});
  p.security_group_ids = std::move(groups);
  return p;
}

// Leaves the address map empty. Such an instance gets its address from a port whose device id
// equals its id; with neither, a check fails with an error.
inline model::Instance instance(string id, string name) {
  model::Instance i;
  i.id = std::move(id);
  i.name = std::move(name);
  return i;
}

inline model::Instance instance_with_address(string id, string name, string network, string addr,
                                             string type = "fixed") {
  model::Instance i = instance(std::move(id), std::move(name));
  i.addresses.insert_or_assign(std::move(network), {model::InstanceAddress{std::move(addr), 4, std::move(type)}});
  return i;
}

// A default table applies to subnets that no list names: the base project passes an empty subnet
// list and its subnet still gets the routes.
inline model::RoutingTable table(string id, string name, string vpc, vector<string> subnets,
                                 vector<model::Route> routes, bool is_default = false) {
  model::RoutingTable t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.vpc_id = std::move(vpc);
  t.subnet_ids = std::move(subnets);
  t.routes = std::move(routes);
  t.default_table = is_default;
  return t;
}

// The port and the fixed address are independent; a floating IP with nullopt for the port is still
// matched through its fixed address.
inline model::FloatingIP floating(string id, string address, optional<string> port_id, optional<string> fixed) {
  model::FloatingIP f;
  f.id = std::move(id);
  f.floating_ip_address = std::move(address);
  f.port_id = std::move(port_id);
  f.fixed_ip_address = std::move(fixed);
  return f;
}

// VPC "alpha" (vpc-alpha-0001) with subnet "web" (subnet-web-0001, 10.0.1.0/24) whose
// default table "main" (rt-main) sends 0.0.0.0/0 to an internet gateway; instances A
// (10.0.1.10) and B (10.0.1.20) with the open group; no ACL.
inline AnalysisResult one_vpc_two_instances() {
  AnalysisResult a;
  a.vpcs = {{"vpc-alpha-0001", "alpha", "10.0.0.0/16", "", ""}};
  a.subnets = {{"subnet-web-0001", "vpc-alpha-0001", "web", "10.0.1.0/24", "", ""}};
  // The route points at igw-1, but no internet gateway record is added here, so an inbound check
  // on this project reports the gateway as missing.
  a.routing_tables = {table("rt-main", "main", "vpc-alpha-0001", {}, {{"0.0.0.0/0", "igw-1", "IGW"}}, true)};
  a.security_groups = {open_group()};
  a.ports = {port("p-a", "i-a", "subnet-web-0001", "10.0.1.10"), port("p-b", "i-b", "subnet-web-0001", "10.0.1.20")};
  a.instances = {instance("i-a", "A"), instance("i-b", "B")};
  return a;
}

// Adds VPC "beta" (vpc-beta-0002) with subnet "db" (subnet-db-0002, 10.2.0.0/24, its
// own default table "beta-main" with only a 10.0.0.0/8 route to a peering) and
// instance C (10.2.0.30, open group).
inline void add_beta_vpc(AnalysisResult& a) {
  a.vpcs.push_back({"vpc-beta-0002", "beta", "10.2.0.0/16", "", ""});
  a.subnets.push_back({"subnet-db-0002", "vpc-beta-0002", "db", "10.2.0.0/24", "", ""});
  a.routing_tables.push_back(
      table("rt-beta", "beta-main", "vpc-beta-0002", {}, {{"10.0.0.0/8", "pcx-1", "peering"}}, true));
  // The port relies on the group sg-open, which is not added here, so the project passed in must
  // already hold it.
  a.ports.push_back(port("p-c", "i-c", "subnet-db-0002", "10.2.0.30"));
  a.instances.push_back(instance("i-c", "C"));
}

// Gives both engines identical signatures. Only check can fail and therefore returns a Result.
// engines() fills the members by position, so reordering them means reordering both entries there.
struct Engine {
  string name;
  std::function<core::Result<vector<ConnCheckResult>>(const AnalysisResult&, const string&, const string&,
                                                      optional<string>, optional<int>)>
      check;
  std::function<vector<ConnCheckResult>(const AnalysisResult&)> all_pairs;
  std::function<vector<model::ExternalAccess>(const AnalysisResult&)> external_access;
  std::function<vector<model::OrphanResource>(const AnalysisResult&)> orphans;
};

// The list is built once, on the first call, and shared by reference. The lambdas capture nothing,
// so no state passes from one case to the next through them.
inline const vector<Engine>& engines() {
  static const vector<Engine> all = {
      {"production",
       [](const AnalysisResult& a, const string& s, const string& t, optional<string> proto, optional<int> port) {
         return analyzer::check_reachability(a, {s, t, std::move(proto), port});
       },
       [](const AnalysisResult& a) { return analyzer::analyze_all_pairs(a, 2); },
       [](const AnalysisResult& a) { return analyzer::analyze_external_access(a); },
       [](const AnalysisResult& a) { return analyzer::find_orphan_resources(a); }},
      {"reference",
       [](const AnalysisResult& a, const string& s, const string& t, optional<string> proto, optional<int> port) {
         return reference::check_reachability(a, s, t, {std::move(proto), port});
       },
       [](const AnalysisResult& a) { return reference::analyze_all_pairs(a); },
       [](const AnalysisResult& a) { return reference::analyze_external_access(a); },
       [](const AnalysisResult& a) { return reference::find_orphan_resources(a); }},
  };
  return all;
}

// The records of a check that must succeed.
inline vector<ConnCheckResult> checked(const Engine& e, const AnalysisResult& a, const string& s, const string& t,
                                       optional<string> proto = nullopt, optional<int> port = nullopt) {
  // EXPECT is used because a gtest ASSERT cannot return from a function with a value. A failed
  // check is recorded and yields an empty vector, so callers must assert the size before they
  // index a record.
  auto r = e.check(a, s, t, std::move(proto), port);
  EXPECT_TRUE(r.ok()) << e.name << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : vector<ConnCheckResult>{};
}

// Both engines' records go through the same writer, so a difference in the text comes from the
// records themselves. Comparing the whole text also pins field order and nulls.
inline string compact(const vector<ConnCheckResult>& records) {
  string out;
  model::write_conn_check_result(out, records);
  return out;
}

inline string status_name(ConnectivityStatus s) { return string(model::to_string(s)); }

}  // namespace halvane::analyzer::testing
