#pragma once
// ProjectIndex: every lookup of the connectivity analysis over one analysis (its lists
// as an AnalysisView, whether held as a result or as a snapshot),
// built once per call so that an evaluation never scans a list. Each lookup answers
// exactly what a scan of the list in stored order would: the first match.
//
// The index refers into the analysis it was built from (texts are views into it); the
// analysis must stay alive and unchanged while the index is used. Once built it is
// only read, so one index may be shared by any number of threads.

#include "analyzer/address.h"
#include "model/analysis_snapshot.h"
#include "model/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvane::analyzer {

using Index = std::int32_t;
inline constexpr Index kNone = -1;

// The security-group id list of a port, resolved once for every port that carries it.
struct GroupProfile {
  std::vector<Index> groups;  // the first group with each id, in id order; missing ids left out
  bool empty_list = true;     // the port lists no id at all
  std::string names;          // the groups' names joined with ", ", or "unknown"
};

// One side of a flow as the evaluations see it: an instance's private address with the
// port that address belongs to, or an outside address with no port.
struct Endpoint {
  std::string_view name;
  std::string_view address;
  std::optional<IpAddress> ip;
  Index address_id = kNone;  // the address among port addresses (remote-group matching)
  Index port = kNone;
  std::string_view subnet_id;  // the subnet_id of the port's first fixed address
  Index subnet = kNone;
  std::string_view vpc_id;     // that subnet's vpc_id; empty when the subnet does not exist
  Index network = kNone;       // vpc_id as a key shared by all subnets of that VPC
  Index table = kNone;
  Index acl = kNone;
  Index profile = kNone;
  std::string_view subnet_display;
};

// An instance's private address and, when the address was taken from a port, that port.
struct PrivateAddress {
  bool found = false;
  std::string_view address;
  Index port = kNone;
};

class ProjectIndex {
 public:
  explicit ProjectIndex(const model::AnalysisView& analysis);
  ProjectIndex(const ProjectIndex&) = delete;
  ProjectIndex& operator=(const ProjectIndex&) = delete;

  const model::AnalysisView& analysis() const { return a_; }

  Index subnet(std::string_view id) const { return find(subnet_by_id_, id); }
  Index vpc(std::string_view id) const { return find(vpc_by_id_, id); }
  Index group(std::string_view id) const { return find(group_by_id_, id); }
  Index port_by_id(std::string_view id) const { return find(port_by_id_, id); }
  // The first port having a fixed address with exactly this text.
  Index port_by_address(std::string_view ip) const { return find(port_by_address_, ip); }
  Index instance_by_name(std::string_view name) const { return find(instance_by_name_, name); }
  // A subnet's routing table: the first table listing the subnet id, else (when the
  // subnet exists) the first default table of the subnet's VPC.
  Index table_for_subnet(std::string_view subnet_id) const;
  // The first network ACL bound to the subnet id.
  Index acl_for_subnet(std::string_view subnet_id) const { return find(acl_by_subnet_, subnet_id); }
  // The first internet gateway whose routing table (by id) belongs to the VPC.
  Index internet_gateway_of_vpc(std::string_view vpc_id) const { return find(igw_by_vpc_, vpc_id); }
  // The first floating IP whose fixed_ip_address is exactly this text.
  Index floating_ip_by_fixed_address(std::string_view ip) const { return find(fip_by_fixed_, ip); }
  bool is_lb_member_address(std::string_view ip) const { return lb_member_addresses_.count(ip) != 0; }
  bool any_load_balancer_vip() const { return any_vip_; }
  // Ports whose device_id is this id, in list order.
  const std::vector<Index>& ports_of_device(std::string_view device_id) const;

  // The subnet's name when the subnet exists and has one, else the id's first eight
  // characters; the same rule over VPCs.
  std::string_view subnet_display_name(std::string_view id) const;
  std::string_view vpc_display_name(std::string_view id) const;

  // VPC keys: the distinct vpc_id texts of the subnets.
  Index network_of(std::string_view vpc_id) const { return find(network_by_vpc_id_, vpc_id); }
  // A peering in either direction, whatever its state, or a transit hub attached to both.
  bool networks_linked(Index a, Index b) const;
  // The valid CIDRs of every subnet of the VPC key.
  const std::vector<IpNetwork>& network_cidrs(Index network) const { return network_cidrs_[network]; }

  struct ParsedRoute {
    IpNetwork net;
    Index route;
  };
  // A table's routes with a valid destination, in list order.
  const std::vector<ParsedRoute>& parsed_routes(Index table) const { return parsed_routes_[table]; }

  Index profile_of_port(Index port) const { return port_profile_[port]; }
  const GroupProfile& profile(Index p) const { return profiles_[p]; }
  std::size_t profile_count() const { return profiles_.size(); }
  // A list of ids as a profile of its own (for lists no port carries).
  GroupProfile make_profile(const std::vector<std::string>& ids) const;

  // Remote-group matching: some port lists the group id and has a fixed address whose
  // text is exactly the address. `remote_group` is kNone for ids no port lists.
  Index remote_group(std::string_view group_id) const { return find(remote_group_by_id_, group_id); }
  Index address_id(std::string_view ip) const { return find(address_id_by_text_, ip); }
  bool group_holds_address(Index remote_group, Index address_id) const;

  PrivateAddress instance_private_ip(const model::Instance& instance) const;

  // Resolves a side. `port` is the port the address came from, when known; otherwise
  // the port is found by the address text.
  Endpoint endpoint(std::string_view name, std::string_view address, Index port) const;
  // An outside side: an address with no port.
  Endpoint outside(std::string_view address) const;

 private:
  using Map = std::unordered_map<std::string_view, Index>;
  static Index find(const Map& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? kNone : it->second;
  }

  const model::AnalysisView a_;
  Map subnet_by_id_, vpc_by_id_, group_by_id_, port_by_id_, port_by_address_, instance_by_name_;
  Map table_by_listed_subnet_, default_table_by_vpc_, table_by_id_, acl_by_subnet_, igw_by_vpc_, fip_by_fixed_;
  std::unordered_set<std::string_view> lb_member_addresses_;
  bool any_vip_ = false;
  std::unordered_map<std::string_view, std::vector<Index>> ports_by_device_;

  Map network_by_vpc_id_;
  std::vector<std::vector<IpNetwork>> network_cidrs_;
  std::unordered_set<std::uint64_t> peered_networks_;
  std::vector<std::vector<Index>> hubs_of_network_;  // sorted hub numbers per key

  std::vector<std::vector<ParsedRoute>> parsed_routes_;

  std::vector<GroupProfile> profiles_;
  std::vector<Index> port_profile_;

  Map remote_group_by_id_, address_id_by_text_;
  std::size_t address_count_ = 0;
  // Membership as one bit row per remote group when that stays small, else a set of
  // (group, address) keys.
  std::vector<std::uint64_t> member_bits_;
  std::size_t member_row_words_ = 0;
  std::unordered_set<std::uint64_t> member_set_;
  bool member_as_bits_ = true;
};

}  // namespace halvane::analyzer
