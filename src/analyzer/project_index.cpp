/*
 * Turns the lists of one analysis into hash maps keyed by text and into arrays addressed by small
 * integer keys, so that later lookups need no scan. The constructor does all the filling, and its
 * steps depend on each other: gateways need the table map, while peerings and hubs need the VPC
 * keys taken from the subnets. endpoint() then gathers the port, subnet, VPC key, table, ACL and
 * group profile for one address, and networks_linked() and group_holds_address() work on such
 * integers instead of texts.
 */
#include "analyzer/project_index.h"

#include "core/text.h"

#include <algorithm>

namespace halvane::analyzer {

namespace {

using Map = std::unordered_map<std::string_view, Index>;

// Keeps the first index seen for a key: scanning in list order gives first-match.
void first(Map& m, std::string_view key, std::size_t i) { m.emplace(key, static_cast<Index>(i)); }

// Orders the two keys so that a link is found from either side: (5, 2) and (2, 5) both give 2 in
// the high half and 5 in the low half.
std::uint64_t pair_key(Index a, Index b) {
  if (a > b) std::swap(a, b);
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

// Order counts here as it does in vector equality, so the same ids listed in another order form a
// separate profile.
struct IdListHash {
  std::size_t operator()(const std::vector<std::string_view>& v) const {
    std::size_t h = v.size();
    for (auto s : v) h = h * 1000003u ^ std::hash<std::string_view>{}(s);
    return h;
  }
};

// Bit rows for membership up to this many bits (8 MiB); beyond that a key set.
constexpr std::size_t kMaxMemberBits = std::size_t{64} << 20;

}  // namespace

ProjectIndex::ProjectIndex(const model::AnalysisView& a) : a_(a) {
  for (std::size_t i = 0; i < a.subnets.size(); ++i) first(subnet_by_id_, a.subnets[i].id, i);
  for (std::size_t i = 0; i < a.vpcs.size(); ++i) first(vpc_by_id_, a.vpcs[i].id, i);
  for (std::size_t i = 0; i < a.security_groups.size(); ++i) first(group_by_id_, a.security_groups[i].id, i);
  for (std::size_t i = 0; i < a.instances.size(); ++i) first(instance_by_name_, a.instances[i].name, i);
  for (std::size_t i = 0; i < a.ports.size(); ++i) {
    const auto& p = a.ports[i];
    first(port_by_id_, p.id, i);
    for (const auto& f : p.fixed_ips) first(port_by_address_, f.ip_address, i);
    ports_by_device_[p.device_id].push_back(static_cast<Index>(i));
  }

  parsed_routes_.resize(a.routing_tables.size());
  for (std::size_t i = 0; i < a.routing_tables.size(); ++i) {
    const auto& t = a.routing_tables[i];
    first(table_by_id_, t.id, i);
    for (const auto& s : t.subnet_ids) first(table_by_listed_subnet_, s, i);
    if (t.default_table) first(default_table_by_vpc_, t.vpc_id, i);
    for (std::size_t r = 0; r < t.routes.size(); ++r) {
      // The route's position in its table is stored with the network, since skipping destinations
      // that fail to parse shifts positions in the parsed list.
      if (auto net = parse_network(t.routes[r].destination)) parsed_routes_[i].push_back({*net, static_cast<Index>(r)});
    }
  }
  for (std::size_t i = 0; i < a.network_acls.size(); ++i) {
    for (const auto& b : a.network_acls[i].bindings) first(acl_by_subnet_, b.network_id, i);
  }
  for (std::size_t i = 0; i < a.internet_gateways.size(); ++i) {
    Index t = find(table_by_id_, a.internet_gateways[i].routingtable_id);
    if (t != kNone) first(igw_by_vpc_, a.routing_tables[static_cast<std::size_t>(t)].vpc_id, i);
  }
  for (std::size_t i = 0; i < a.floating_ips.size(); ++i) {
    if (a.floating_ips[i].fixed_ip_address) first(fip_by_fixed_, *a.floating_ips[i].fixed_ip_address, i);
  }
  for (const auto& m : a.lb_members) lb_member_addresses_.insert(m.address);
  for (const auto& lb : a.load_balancers) any_vip_ = any_vip_ || !lb.vip_address.empty();

  // VPC keys come from the subnets; peerings and hubs naming other texts link nothing
  // an evaluation can reach.
  for (const auto& s : a.subnets) {
    // The next free key is the current size, and it is used only when the vpc_id is new. A key
    // exists even if none of its CIDRs parse, which leaves its list empty.
    auto [it, fresh] = network_by_vpc_id_.emplace(s.vpc_id, static_cast<Index>(network_cidrs_.size()));
    if (fresh) network_cidrs_.emplace_back();
    if (auto net = parse_network(s.cidr)) network_cidrs_[static_cast<std::size_t>(it->second)].push_back(*net);
  }
  for (const auto& p : a.peerings) {
    Index l = network_of(p.local_vpc_id), r = network_of(p.peer_vpc_id);
    if (l != kNone && r != kNone) peered_networks_.insert(pair_key(l, r));
  }
  hubs_of_network_.resize(network_cidrs_.size());
  for (std::size_t h = 0; h < a.transit_hubs.size(); ++h) {
    for (const auto& att : a.transit_hubs[h].attachments) {
      Index n = network_of(att.resource_id);
      if (n == kNone) continue;
      auto& hubs = hubs_of_network_[static_cast<std::size_t>(n)];
      // Hubs are visited in rising order, so comparing with the last entry is enough to drop a
      // second attachment of the same hub, and the list stays sorted for the merge in
      // networks_linked.
      if (hubs.empty() || hubs.back() != static_cast<Index>(h)) hubs.push_back(static_cast<Index>(h));
    }
  }

  // Group profiles: one per distinct id list.
  std::unordered_map<std::vector<std::string_view>, Index, IdListHash> profile_by_ids;
  port_profile_.resize(a.ports.size());
  for (std::size_t i = 0; i < a.ports.size(); ++i) {
    const auto& ids = a.ports[i].security_group_ids;
    std::vector<std::string_view> key(ids.begin(), ids.end());
    auto [it, fresh] = profile_by_ids.emplace(std::move(key), static_cast<Index>(profiles_.size()));
    if (fresh) profiles_.push_back(make_profile(ids));
    port_profile_[i] = it->second;
  }

  // Remote groups: only ids some rule names matter.
  for (const auto& g : a.security_groups) {
    for (const auto& r : g.rules) {
      // kNone is a placeholder; numbers are dealt out below once duplicates have collapsed, which
      // keeps them dense for use as row numbers.
      if (r.remote_group_id) remote_group_by_id_.emplace(*r.remote_group_id, kNone);
    }
  }
  Index next_group = 0;
  for (auto& [id, ref] : remote_group_by_id_) ref = next_group++;
  for (const auto& p : a.ports) {
    // An address seen before is not inserted, so the size does not grow and ids run from 0 without
    // gaps.
    for (const auto& f : p.fixed_ips) address_id_by_text_.emplace(f.ip_address, static_cast<Index>(address_id_by_text_.size()));
  }
  address_count_ = address_id_by_text_.size();
  std::size_t groups = static_cast<std::size_t>(next_group);
  // Rounds up to whole 64-bit words: 64 addresses need one word per group, 65 need two.
  member_row_words_ = (address_count_ + 63) / 64;
  member_as_bits_ = groups * member_row_words_ * 64 <= kMaxMemberBits;
  if (member_as_bits_) member_bits_.assign(groups * member_row_words_, 0);
  for (const auto& p : a.ports) {
    for (const auto& gid : p.security_group_ids) {
      Index g = remote_group(gid);
      if (g == kNone) continue;
      for (const auto& f : p.fixed_ips) {
        auto addr = static_cast<std::size_t>(address_id(f.ip_address));
        if (member_as_bits_) {
          // With two words per row, address 70 of group 2 lands in word 2 * 2 + 1 = 5, bit 6.
          member_bits_[static_cast<std::size_t>(g) * member_row_words_ + addr / 64] |= std::uint64_t{1} << (addr % 64);
        } else {
          member_set_.insert((static_cast<std::uint64_t>(g) << 32) | addr);
        }
      }
    }
  }
}

// The separator depends on groups already found, so a missing first id leaves no leading comma. A
// list whose ids are all missing is named "unknown" just like an empty one; empty_list tells the
// two apart.
GroupProfile ProjectIndex::make_profile(const std::vector<std::string>& ids) const {
  GroupProfile p;
  p.empty_list = ids.empty();
  for (const auto& id : ids) {
    Index g = group(id);
    if (g == kNone) continue;
    if (!p.groups.empty()) p.names += ", ";
    p.names += a_.security_groups[static_cast<std::size_t>(g)].name;
    p.groups.push_back(g);
  }
  if (p.groups.empty()) p.names = "unknown";
  return p;
}

// An explicit listing wins even when the subnet itself is not in the analysis; the default table
// is reached only through an existing subnet, whose vpc_id it needs.
Index ProjectIndex::table_for_subnet(std::string_view subnet_id) const {
  Index t = find(table_by_listed_subnet_, subnet_id);
  if (t != kNone) return t;
  Index s = subnet(subnet_id);
  if (s == kNone) return kNone;
  return find(default_table_by_vpc_, a_.subnets[static_cast<std::size_t>(s)].vpc_id);
}

const std::vector<Index>& ProjectIndex::ports_of_device(std::string_view device_id) const {
  static const std::vector<Index> kNoPorts;
  auto it = ports_by_device_.find(device_id);
  return it == ports_by_device_.end() ? kNoPorts : it->second;
}

std::string_view ProjectIndex::subnet_display_name(std::string_view id) const {
  Index s = subnet(id);
  if (s != kNone && !a_.subnets[static_cast<std::size_t>(s)].name.empty()) return a_.subnets[static_cast<std::size_t>(s)].name;
  return core::first_chars(id, 8);
}

std::string_view ProjectIndex::vpc_display_name(std::string_view id) const {
  Index v = vpc(id);
  if (v != kNone && !a_.vpcs[static_cast<std::size_t>(v)].name.empty()) return a_.vpcs[static_cast<std::size_t>(v)].name;
  return core::first_chars(id, 8);
}

// Both keys must be real ones, since they index the hub lists unchecked. The loop merges two
// sorted lists: for {1, 4} and {2, 4} it steps past 1, then past 2, and meets at 4.
bool ProjectIndex::networks_linked(Index a, Index b) const {
  if (peered_networks_.count(pair_key(a, b))) return true;
  const auto& ha = hubs_of_network_[static_cast<std::size_t>(a)];
  const auto& hb = hubs_of_network_[static_cast<std::size_t>(b)];
  auto i = ha.begin(), j = hb.begin();
  while (i != ha.end() && j != hb.end()) {
    if (*i == *j) return true;
    *i < *j ? ++i : ++j;
  }
  return false;
}

bool ProjectIndex::group_holds_address(Index g, Index addr) const {
  // An address that no port has carries kNone, and a negative value must not reach the index
  // arithmetic below.
  if (g == kNone || addr == kNone) return false;
  auto a = static_cast<std::size_t>(addr);
  if (member_as_bits_) return (member_bits_[static_cast<std::size_t>(g) * member_row_words_ + a / 64] >> (a % 64)) & 1;
  return member_set_.count((static_cast<std::uint64_t>(g) << 32) | a) != 0;
}

// Tries sources in order of preference: the first fixed address of a compute port, which also
// yields the port, then an entry of the instance marked "fixed", then the first entry of its first
// network. The last two return no port, leaving endpoint() to look it up by address text.
PrivateAddress ProjectIndex::instance_private_ip(const model::Instance& instance) const {
  for (Index p : ports_of_device(instance.id)) {
    const auto& port = a_.ports[static_cast<std::size_t>(p)];
    if (port.device_owner.starts_with("compute:") && !port.fixed_ips.empty()) return {true, port.fixed_ips.front().ip_address, p};
  }
  for (const auto& [network, entries] : instance.addresses) {
    for (const auto& e : entries) {
      if (e.ip_type == "fixed") return {true, e.addr, kNone};
    }
  }
  if (!instance.addresses.empty()) {
    const auto& entries = instance.addresses.begin()->second;
    if (!entries.empty()) return {true, entries.front().addr, kNone};
  }
  return {};
}

Endpoint ProjectIndex::endpoint(std::string_view name, std::string_view address, Index port) const {
  Endpoint e = outside(address);
  e.name = name;
  e.port = port != kNone ? port : port_by_address(address);
  if (e.port == kNone) return e;
  const auto& p = a_.ports[static_cast<std::size_t>(e.port)];
  // front() needs a port with at least one fixed address. Ports found by address text or by
  // instance_private_ip have one; a port passed in from elsewhere must too.
  e.subnet_id = p.fixed_ips.front().subnet_id;
  e.subnet = subnet(e.subnet_id);
  if (e.subnet != kNone) {
    e.vpc_id = a_.subnets[static_cast<std::size_t>(e.subnet)].vpc_id;
    e.network = network_of(e.vpc_id);
    e.acl = acl_for_subnet(e.subnet_id);
  }
  // Outside the block above because a table may list a subnet id that has no subnet record.
  e.table = table_for_subnet(e.subnet_id);
  e.profile = profile_of_port(e.port);
  e.subnet_display = subnet_display_name(e.subnet_id);
  return e;
}

Endpoint ProjectIndex::outside(std::string_view address) const {
  Endpoint e;
  e.name = address;
  e.address = address;
  e.ip = parse_address(address);
  e.address_id = address_id(address);
  return e;
}

}  // namespace halvane::analyzer
