#pragma once
// Two other ways to hold the 25 lists of an AnalysisResult.
//
// AnalysisSnapshot: an analysis whose every list is an immutable value of its own,
// shared by every snapshot that holds it. Copying a snapshot copies 25 shared pointers
// and no record, and a snapshot that replaces some lists of another shares all the
// others with it: replacing the load balancers of a large project never touches its
// pair list (which grows with the square of the instances). A list is never changed
// once shared, so a snapshot may be read from any number of threads; a snapshot itself
// changes only by pointing a member at another list, which its owner does on its own
// copy before publishing it. Every member always points at a list (an empty one by
// default): never assign null.
//
// AnalysisView: the 25 lists of an AnalysisResult or of a snapshot as references, for
// code that reads an analysis whichever way it is held (the connectivity analysis, the
// writers). It refers into what it was made from, which must stay alive and unchanged
// while the view is used; it cannot be made from a temporary.

#include "model/records.h"

#include <memory>
#include <vector>

namespace halvane::model {

template <class T>
using SharedList = std::shared_ptr<const std::vector<T>>;

template <class T>
SharedList<T> share_list(std::vector<T> list) {
  return std::make_shared<const std::vector<T>>(std::move(list));
}

// The one empty list of each record type, shared by every snapshot that has none.
template <class T>
const SharedList<T>& no_records() {
  static const SharedList<T> empty = std::make_shared<const std::vector<T>>();
  return empty;
}

struct AnalysisSnapshot {
  // Every list empty.
  AnalysisSnapshot() = default;
  // Takes the lists of `result` without copying a record; `result` is left empty.
  explicit AnalysisSnapshot(AnalysisResult&& result);

  // A copy of every record, as one plain result.
  AnalysisResult to_result() const;

  SharedList<VPC> vpcs = no_records<VPC>();
  SharedList<Subnet> subnets = no_records<Subnet>();
  SharedList<RoutingTable> routing_tables = no_records<RoutingTable>();
  SharedList<Port> ports = no_records<Port>();
  SharedList<SecurityGroup> security_groups = no_records<SecurityGroup>();
  SharedList<FloatingIP> floating_ips = no_records<FloatingIP>();
  SharedList<Peering> peerings = no_records<Peering>();
  SharedList<LoadBalancer> load_balancers = no_records<LoadBalancer>();
  SharedList<LBMember> lb_members = no_records<LBMember>();
  SharedList<NATGateway> nat_gateways = no_records<NATGateway>();
  SharedList<Instance> instances = no_records<Instance>();
  SharedList<LBListener> lb_listeners = no_records<LBListener>();
  SharedList<LBPool> lb_pools = no_records<LBPool>();
  SharedList<NetworkACL> network_acls = no_records<NetworkACL>();
  SharedList<TransitHub> transit_hubs = no_records<TransitHub>();
  SharedList<InternetGateway> internet_gateways = no_records<InternetGateway>();
  SharedList<ServiceGateway> service_gateways = no_records<ServiceGateway>();
  SharedList<ColocationGateway> colocation_gateways = no_records<ColocationGateway>();
  SharedList<VPNGateway> vpn_gateways = no_records<VPNGateway>();
  SharedList<TrafficMirrorSession> traffic_mirror_sessions = no_records<TrafficMirrorSession>();
  SharedList<TrafficMirrorFilterGroup> traffic_mirror_filter_groups = no_records<TrafficMirrorFilterGroup>();
  SharedList<PrivateDNSZone> private_dns_zones = no_records<PrivateDNSZone>();
  SharedList<ConnCheckResult> connectivity = no_records<ConnCheckResult>();
  SharedList<ExternalAccess> external_access = no_records<ExternalAccess>();
  SharedList<OrphanResource> orphans = no_records<OrphanResource>();
};

// Same records in every list (sharing is not looked at).
bool operator==(const AnalysisSnapshot& a, const AnalysisResult& b);
bool operator==(const AnalysisSnapshot& a, const AnalysisSnapshot& b);

struct AnalysisView {
  AnalysisView(const AnalysisResult& r);  // NOLINT: a result is read through its view
  AnalysisView(const AnalysisSnapshot& s);  // NOLINT: likewise a snapshot
  AnalysisView(AnalysisResult&&) = delete;
  AnalysisView(AnalysisSnapshot&&) = delete;

  const std::vector<VPC>& vpcs;
  const std::vector<Subnet>& subnets;
  const std::vector<RoutingTable>& routing_tables;
  const std::vector<Port>& ports;
  const std::vector<SecurityGroup>& security_groups;
  const std::vector<FloatingIP>& floating_ips;
  const std::vector<Peering>& peerings;
  const std::vector<LoadBalancer>& load_balancers;
  const std::vector<LBMember>& lb_members;
  const std::vector<NATGateway>& nat_gateways;
  const std::vector<Instance>& instances;
  const std::vector<LBListener>& lb_listeners;
  const std::vector<LBPool>& lb_pools;
  const std::vector<NetworkACL>& network_acls;
  const std::vector<TransitHub>& transit_hubs;
  const std::vector<InternetGateway>& internet_gateways;
  const std::vector<ServiceGateway>& service_gateways;
  const std::vector<ColocationGateway>& colocation_gateways;
  const std::vector<VPNGateway>& vpn_gateways;
  const std::vector<TrafficMirrorSession>& traffic_mirror_sessions;
  const std::vector<TrafficMirrorFilterGroup>& traffic_mirror_filter_groups;
  const std::vector<PrivateDNSZone>& private_dns_zones;
  const std::vector<ConnCheckResult>& connectivity;
  const std::vector<ExternalAccess>& external_access;
  const std::vector<OrphanResource>& orphans;
};

}  // namespace halvane::model
