/*
 * Builds a project and its queries from a single generator, so the sequence of draws is part of
 * the result: adding, removing or reordering one changes what later draws give for the same seed.
 * Records take their ids and references from the same small pools, which makes some collide and
 * others dangle. Ports are drawn before instances but share a list of instance ids made ahead of
 * both. Queries come last because they pick from names and addresses already generated.
 */
#include "random_project.h"

#include <random>

namespace halvane::analyzer::testing {

namespace {

class Dice {
 public:
  explicit Dice(std::uint64_t seed) : rng_(seed) {}
  // Returns 0 to n-1, or 0 without drawing when n is not positive. The standard fixes the output
  // of mt19937_64 but not the algorithm of its distributions, so the plain modulo keeps a seed's
  // project the same across standard libraries.
  int below(int n) { return n <= 0 ? 0 : static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  // below(100) gives 0 to 99, so chance(40) is true for the 40 values 0 to 39.
  bool chance(int percent) { return below(100) < percent; }
  // The vector must not be empty, since index 0 is read even then. The result refers into the
  // vector.
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[static_cast<std::size_t>(below(static_cast<int>(v.size())))]; }
  // An absent value costs one draw, a present one two. A picked "" is present but empty, which
  // differs from nullopt.
  std::optional<std::string> maybe(const std::vector<std::string>& v, int percent_present) {
    if (!chance(percent_present)) return std::nullopt;
    return pick(v);
  }
  // Covers both ends of the 16-bit range and -1 outside it. Minimum and maximum are drawn
  // separately, so a range may be reversed or half open.
  std::optional<std::int32_t> maybe_port(int percent_present) {
    static const std::vector<std::int32_t> ports = {0, 1, 2, 22, 53, 80, 443, 8080, 65534, 65535, -1};
    if (!chance(percent_present)) return std::nullopt;
    return pick(ports);
  }

 private:
  std::mt19937_64 rng_;
};

// These pools are initialized at program start in no fixed order relative to other source files,
// so random_project must not be called from a static initializer elsewhere.
const std::vector<std::string> kCidrs = {
    "10.0.0.0/24", "10.0.1.0/24", "10.0.0.0/16", "10.0.0.0/255.255.255.0", "10.0.0.0/255.0.255.0", "10.1.0.0/16",
    "10.0.0.0/8",  "0.0.0.0/0",   "0.0.0.0/1",   "fd00::/64",              "fd00::/8",             "::/0",
    "10.0.0.5",    "bad-cidr",    "10.0.0.0/33", "",                       "10.0.0.0/8/1",         "192.168.0.0/16",
    "10.0.0.0/08", "fd00::1/128"};
// The leading zeros, the zone suffix and the IPv4-mapped form are spellings on which address
// parsers tend to disagree.
const std::vector<std::string> kAddresses = {
    "10.0.0.5", "10.0.0.6", "10.0.1.5", "10.0.1.7", "10.1.0.9", "192.168.1.1", "fd00::5", "fd00::6",
    "10.0.0.x", "010.0.0.5", "fe80::1%eth0", "", "10.0.0.05", "::ffff:10.0.0.5"};
// The no-break space and the ß lie outside ASCII, where bytewise and Unicode trimming or case
// mapping can differ.
const std::vector<std::string> kProtocols = {"tcp", "TCP ", "udp", "icmp", "icmpv6", "-1", "any", "ALL", "6", "", "\u00a0tcp", "straße"};
const std::vector<std::string> kPolicies = {"allow", "ALLOW", "Allow", "deny", "Deny", "reject", ""};
const std::vector<std::string> kGatewayTypes = {"IGW", "internet_gateway", "nat", "NAT_GW", "vpn", "", "Igw", "peering"};
const std::vector<std::string> kOwners = {"compute:nova", "compute:az-1", "network:dhcp", "", "Compute:nova", "network:router_interface"};
// The two exact spellings appear twice, so four draws in six give a usable direction.
const std::vector<std::string> kDirections = {"ingress", "egress", "ingress", "egress", "Ingress", ""};
const std::vector<std::string> kNames = {"web", "db", "", "웹서버", "default", "Default", "app", "web"};
const std::vector<std::string> kOutside = {"8.8.8.8", "203.0.113.7", "2001:db8::1", "not-an-ip", "", "10.0.0.5", "fd00::5"};

}  // namespace

RandomProject random_project(std::uint64_t seed, int scale) {
  Dice d(seed);
  RandomProject out;
  auto& a = out.analysis;

  // Records draw their own ids from these pools too, so even a ghost id can exist in some
  // projects.
  std::vector<std::string> vpc_ids = {"vpc-0000-aaaa", "vpc-1111-bbbb", "브이피씨-한국어-아이디", "vpc-ghost"};
  std::vector<std::string> subnet_ids = {"subnet-a-000001", "subnet-b-000002", "subnet-c", "서브넷-다-0003", "subnet-ghost"};
  std::vector<std::string> group_ids = {"sg-1", "sg-2", "sg-3", "sg-4", "sg-ghost"};
  std::vector<std::string> table_ids = {"rt-1", "rt-2", "rt-3", "rt-ghost"};
  std::vector<std::string> igw_ids = {"igw-1", "igw-2", "igw-ghost"};

  int vpcs = 1 + d.below(3);
  for (int i = 0; i < vpcs; ++i) a.vpcs.push_back({d.pick(vpc_ids), d.pick(kNames), d.pick(kCidrs), "", ""});
  int subnets = 1 + d.below(5);
  // Several draws in one statement sit in a braced list, which C++ evaluates left to right; as
  // function arguments their order would be unspecified.
  for (int i = 0; i < subnets; ++i)
    a.subnets.push_back({d.pick(subnet_ids), d.pick(vpc_ids), d.pick(kNames), d.pick(kCidrs), "", ""});

  int tables = d.below(5);
  for (int i = 0; i < tables; ++i) {
    model::RoutingTable t;
    t.id = d.pick(table_ids);
    t.name = d.pick(kNames);
    t.vpc_id = d.pick(vpc_ids);
    // Counting down draws the length once; a draw in the loop condition would be repeated on each
    // pass.
    for (int k = d.below(3); k > 0; --k) t.subnet_ids.push_back(d.pick(subnet_ids));
    // About 43 percent of routes are default routes: 40 from the chance, plus one in twenty of the
    // remaining 60.
    for (int k = d.below(4); k > 0; --k)
      t.routes.push_back({d.chance(40) ? "0.0.0.0/0" : d.pick(kCidrs), "gw-" + std::to_string(d.below(3)), d.pick(kGatewayTypes)});
    t.default_table = d.chance(50);
    t.gateway_id = d.chance(50) ? "" : d.pick(igw_ids);
    a.routing_tables.push_back(t);
  }

  int groups = d.below(6);
  for (int i = 0; i < groups; ++i) {
    model::SecurityGroup g;
    g.id = d.pick(group_ids);
    g.name = d.pick(kNames);
    for (int k = d.below(6); k > 0; --k) {
      model::SGRule r;
      r.direction = d.pick(kDirections);
      r.protocol = d.maybe(kProtocols, 60);
      r.port_range_min = d.maybe_port(40);
      r.port_range_max = d.maybe_port(40);
      r.remote_ip_prefix = d.maybe(kCidrs, 35);
      r.remote_group_id = d.maybe(group_ids, 25);
      g.rules.push_back(r);
    }
    a.security_groups.push_back(g);
  }

  int acls = d.below(4);
  for (int i = 0; i < acls; ++i) {
    model::NetworkACL acl;
    acl.id = "acl-" + std::to_string(i);
    acl.name = d.pick(kNames);
    for (int k = d.below(6); k > 0; --k) {
      model::ACLRule r;
      r.protocol = d.maybe(kProtocols, 60);
      r.src_ip = d.chance(30) ? "" : d.pick(kCidrs);
      r.dst_ip = d.chance(30) ? "" : d.pick(kCidrs);
      r.dst_port_min = d.maybe_port(30);
      r.dst_port_max = d.maybe_port(30);
      r.policy = d.pick(kPolicies);
      // The repeated 5 makes ties in order likely, and rules are stored in the order drawn, not
      // sorted.
      r.order = std::vector<int>{0, 5, 5, 10, -1, 100}[static_cast<std::size_t>(d.below(6))];
      acl.rules.push_back(r);
    }
    for (int k = d.below(3); k > 0; --k) acl.bindings.push_back({acl.id, d.pick(subnet_ids)});
    a.network_acls.push_back(acl);
  }

  // With scale 1 this gives 0 to 12 instances.
  int instances = d.below(8 * scale + 5);
  std::vector<std::string> instance_ids;
  // Drawing with replacement leaves duplicates and gaps. The two extra entries keep the list
  // non-empty when there are no instances, as pick requires, and let a port name a device that has
  // no instance.
  for (int i = 0; i < instances + 2; ++i) instance_ids.push_back("i-" + std::to_string(d.below(instances + 2)));
  std::vector<std::string> instance_names;
  for (int i = 0; i < instances; ++i) instance_names.push_back(d.chance(10) ? "dup" : "vm-" + std::to_string(i));

  int ports = d.below(10 * scale + 6);
  std::vector<std::string> port_ids;
  for (int i = 0; i < ports; ++i) {
    model::Port p;
    p.id = d.chance(10) ? "port-dup" : "port-" + std::to_string(i);
    p.device_id = d.chance(15) ? "" : d.pick(instance_ids);
    p.device_owner = d.pick(kOwners);
    for (int k = d.chance(10) ? 0 : 1 + d.below(2); k > 0; --k) p.fixed_ips.push_back({d.pick(subnet_ids), d.pick(kAddresses)});
    for (int k = d.below(4); k > 0; --k) p.security_group_ids.push_back(d.pick(group_ids));
    port_ids.push_back(p.id);
    a.ports.push_back(p);
  }
  // Keeps the list non-empty when there are no ports, and matches no port's id.
  port_ids.push_back("port-ghost");

  for (int i = 0; i < instances; ++i) {
    model::Instance inst;
    inst.id = instance_ids[static_cast<std::size_t>(i)];
    inst.name = instance_names[static_cast<std::size_t>(i)];
    for (int n = d.below(3); n > 0; --n) {
      std::vector<model::InstanceAddress> entries;
      // The types split 60 percent fixed, 20 floating and 20 empty. A list may stay empty, and a
      // repeated network name replaces the earlier list.
      for (int k = d.below(3); k > 0; --k)
        entries.push_back({d.pick(kAddresses), 4, d.chance(60) ? "fixed" : (d.chance(50) ? "floating" : "")});
      inst.addresses.insert_or_assign("net-" + std::to_string(d.below(3)), std::move(entries));
    }
    a.instances.push_back(inst);
  }

  for (int k = d.below(4); k > 0; --k) {
    model::FloatingIP f;
    f.id = "fip-" + std::to_string(k);
    f.floating_ip_address = "203.0.113." + std::to_string(d.below(4));
    f.port_id = d.maybe(port_ids, 70);
    // Turns some set port ids into present but empty ones; the second draw happens only when an id
    // is set.
    if (f.port_id && d.chance(15)) f.port_id = "";
    f.fixed_ip_address = d.maybe(kAddresses, 70);
    a.floating_ips.push_back(f);
  }
  for (int k = d.below(3); k > 0; --k) {
    model::Peering p;
    p.local_vpc_id = d.pick(vpc_ids);
    p.peer_vpc_id = d.pick(vpc_ids);
    p.state = d.chance(50) ? "ACTIVE" : "PENDING";
    a.peerings.push_back(p);
  }
  if (d.chance(30)) {
    model::TransitHub hub;
    for (int k = d.below(4); k > 0; --k) hub.attachments.push_back({"", "", d.pick(vpc_ids), ""});
    a.transit_hubs.push_back(hub);
  }
  for (int k = d.below(3); k > 0; --k) {
    model::LoadBalancer lb;
    lb.vip_address = d.chance(50) ? "" : "10.0.0.100";
    a.load_balancers.push_back(lb);
  }
  for (int k = d.below(3); k > 0; --k) {
    model::LBMember m;
    m.address = d.pick(kAddresses);
    a.lb_members.push_back(m);
  }
  for (int k = d.below(3); k > 0; --k)
    a.nat_gateways.push_back({"nat-" + std::to_string(k), d.pick(kNames), d.pick(vpc_ids), "", "198.51.100." + std::to_string(k), ""});
  for (int k = d.below(3); k > 0; --k) a.internet_gateways.push_back({d.pick(igw_ids), d.pick(kNames), "", d.pick(table_ids), "", ""});

  // Queries: names, port and map addresses, floating addresses, outside texts, ids.
  std::vector<std::string> sides = kOutside;
  // The list starts with the outside texts, so there is something to pick even in a project
  // without instances.
  for (const auto& i : a.instances) {
    sides.push_back(i.name);
    sides.push_back(i.id);
  }
  for (const auto& p : a.ports)
    for (const auto& f : p.fixed_ips) sides.push_back(f.ip_address);
  for (const auto& f : a.floating_ips) sides.push_back(f.floating_ip_address);
  for (int k = 0; k < 8; ++k)
    out.queries.push_back({d.pick(sides), d.pick(sides), d.maybe(kProtocols, 50), d.maybe_port(50)});
  return out;
}

}  // namespace halvane::analyzer::testing
