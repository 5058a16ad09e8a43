#pragma once
// The records of the network model: one collected cloud project (VPCs, subnets,
// routing tables, ports, security groups, floating IPs, peerings, load balancers,
// gateways, instances, network ACLs, transit hubs, traffic mirrors, private DNS
// zones), the outcomes of the connectivity analysis, the AnalysisResult that holds
// them all, and the SavedResult of one scan.
//
// Records are plain values: each owns its texts, lists and nested records, copying
// copies everything, and records refer to one another only by identifier texts. The
// model checks no value and no relation (empty ids, ids that name nothing, ports out
// of range are kept as they are). Member defaults are the values a field takes when
// its JSON key is absent. Their JSON forms are in model/record_json.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::model {

// --- Layer 3 -------------------------------------------------------------------------

struct VPC {
  std::string id;
  std::string name;
  std::string cidr;
  std::string state;
  std::string tenant_id;
  bool operator==(const VPC&) const = default;
};

struct Subnet {
  std::string id;
  std::string vpc_id;
  std::string name;
  std::string cidr;
  std::string gateway;
  std::string tenant_id;
  bool operator==(const Subnet&) const = default;
};

struct Route {
  std::string destination;  // "0.0.0.0/0" is the default route
  std::string gateway;
  // Contains "igw" or "internet" (any case) for an internet gateway, "nat" for NAT.
  std::string gateway_type;
  bool operator==(const Route&) const = default;
};

struct RoutingTable {
  std::string id;
  std::string name;
  std::string vpc_id;
  std::vector<std::string> subnet_ids;
  std::vector<Route> routes;
  // Serves every subnet of its VPC that no table lists in subnet_ids.
  bool default_table = false;
  std::string gateway_id;
  bool operator==(const RoutingTable&) const = default;
};

// --- Ports, security groups, floating IPs -------------------------------------------

struct FixedIP {
  std::string subnet_id;
  std::string ip_address;
  bool operator==(const FixedIP&) const = default;
};

struct Port {
  std::string id;
  std::string network_id;
  std::string device_id;     // an instance's id for an instance's port; may be empty
  std::string device_owner;  // "compute:..." for an instance's port; may be empty
  std::string mac_address;
  std::vector<FixedIP> fixed_ips;
  std::vector<std::string> security_group_ids;
  bool operator==(const Port&) const = default;
};

struct SGRule {
  std::string id;
  std::string direction;  // "ingress" or "egress"
  std::optional<std::string> protocol;  // none: every protocol
  std::optional<std::int32_t> port_range_min;
  std::optional<std::int32_t> port_range_max;
  std::optional<std::string> remote_ip_prefix;
  std::optional<std::string> remote_group_id;
  bool operator==(const SGRule&) const = default;
};

struct SecurityGroup {
  std::string id;
  std::string name;
  std::string description;
  std::vector<SGRule> rules;
  std::string tenant_id;
  bool operator==(const SecurityGroup&) const = default;
};

struct FloatingIP {
  std::string id;
  std::string floating_ip_address;
  std::optional<std::string> port_id;  // none (or empty) when not associated
  std::optional<std::string> fixed_ip_address;
  std::string status;
  std::string tenant_id;
  bool operator==(const FloatingIP&) const = default;
};

// --- Instances ------------------------------------------------------------------------

struct InstanceAddress {
  std::string addr;
  std::int32_t version = 0;
  std::string ip_type;  // JSON key "OS-EXT-IPS:type"; "fixed" marks a private address
  bool operator==(const InstanceAddress&) const = default;
};

// An instance's addresses by network name. Keeps the order in which networks were
// added (or read), so the same data always writes the same text; a network added again
// replaces its list in place. Network names are unique.
class AddressMap {
 public:
  using Entry = std::pair<std::string, std::vector<InstanceAddress>>;

  AddressMap() = default;
  AddressMap(std::initializer_list<Entry> entries);

  void insert_or_assign(std::string network, std::vector<InstanceAddress> addresses);
  // Nullptr when the network is not in the map.
  const std::vector<InstanceAddress>* find(std::string_view network) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // Takes entries whose names are already unique, in order (the reader's path).
  static AddressMap from_unique(std::vector<Entry> entries);

  bool operator==(const AddressMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

struct Instance {
  std::string id;
  std::string name;
  std::string status;
  AddressMap addresses;
  std::string tenant_id;
  std::string image_id;
  std::string image_name;
  std::string os_distro;
  std::string os_version;
  bool operator==(const Instance&) const = default;
};

// --- Network ACLs ---------------------------------------------------------------------

struct ACLRule {
  std::string id;
  std::string acl_id;
  std::optional<std::string> protocol;  // none: every protocol
  std::string src_ip;
  std::string dst_ip;
  std::optional<std::int32_t> src_port_min;
  std::optional<std::int32_t> src_port_max;
  std::optional<std::int32_t> dst_port_min;
  std::optional<std::int32_t> dst_port_max;
  std::string policy = "allow";  // "allow" in any case admits; anything else denies
  std::int32_t order = 0;        // rules are tried by ascending order
  bool operator==(const ACLRule&) const = default;
};

struct ACLBinding {
  std::string acl_id;
  std::string network_id;  // the bound subnet's id
  bool operator==(const ACLBinding&) const = default;
};

struct NetworkACL {
  std::string id;
  std::string name;
  std::vector<ACLRule> rules;  // collection order breaks ties of equal `order`
  std::vector<ACLBinding> bindings;
  std::string tenant_id;
  bool operator==(const NetworkACL&) const = default;
};

// --- Load balancers -------------------------------------------------------------------

struct LoadBalancer {
  std::string id;
  std::string name;
  std::string vip_address;
  std::string vip_subnet_id;
  std::string provisioning_status;
  std::string operating_status;
  std::vector<std::string> listeners;  // LBListener ids
  std::vector<std::string> pools;      // LBPool ids
  bool operator==(const LoadBalancer&) const = default;
};

struct LBListener {
  std::string id;
  std::string name;
  std::string protocol;
  std::int32_t protocol_port = 0;
  std::string loadbalancer_id;
  std::string default_pool_id;
  std::string operating_status;
  std::string cert_name;
  std::string cert_domain;  // DNS names (else subject common names), joined by ", "
  std::string cert_expiry;  // YYYY-MM-DD, or the key manager's own text
  bool operator==(const LBListener&) const = default;
};

struct LBPool {
  std::string id;
  std::string name;
  std::string protocol;
  std::string lb_algorithm;
  std::string loadbalancer_id;
  std::string listener_id;
  std::string operating_status;
  bool operator==(const LBPool&) const = default;
};

struct LBMember {
  std::string id;
  std::string address;
  std::int32_t protocol_port = 0;
  std::optional<std::string> subnet_id;
  std::string pool_id;
  std::string operating_status;
  bool operator==(const LBMember&) const = default;
};

// --- Gateways -------------------------------------------------------------------------

struct NATGateway {
  std::string id;
  std::string name;
  std::string vpc_id;
  std::string subnet_id;
  std::string floating_ip;
  std::string status;
  bool operator==(const NATGateway&) const = default;
};

struct InternetGateway {
  std::string id;
  std::string name;
  std::string external_network_id;
  std::string routingtable_id;  // the served VPC is that table's VPC
  std::string state;
  std::string tenant_id;
  bool operator==(const InternetGateway&) const = default;
};

struct ServiceGateway {
  std::string id;
  std::string name;
  std::string vpc_id;
  std::string subnet_id;
  std::string state;
  std::string tenant_id;
  bool operator==(const ServiceGateway&) const = default;
};

struct ColocationGateway {
  std::string id;
  std::string name;
  std::string vpc_id;
  std::string status;
  std::string tenant_id;
  bool operator==(const ColocationGateway&) const = default;
};

struct VPNGateway {
  std::string id;
  std::string name;
  std::string vpc_id;
  std::string subnet_id;
  std::string state;
  std::string tenant_id;
  bool operator==(const VPNGateway&) const = default;
};

// --- Peerings and transit hubs --------------------------------------------------------

struct Peering {
  std::string id;
  std::string name;
  std::string local_vpc_id;
  std::string peer_vpc_id;
  std::string state;
  std::string tenant_id;
  bool operator==(const Peering&) const = default;
};

struct TransitHubAttachment {
  std::string id;
  std::string transithub_id;
  std::string resource_id;  // a VPC's id where the hub joins VPCs
  std::string subnet_id;
  bool operator==(const TransitHubAttachment&) const = default;
};

struct TransitHub {
  std::string id;
  std::string name;
  std::vector<TransitHubAttachment> attachments;
  std::string tenant_id;
  bool operator==(const TransitHub&) const = default;
};

// --- Traffic mirrors and private DNS --------------------------------------------------

struct TrafficMirrorSession {
  std::string id;
  std::string name;
  std::string state;
  std::string tenant_id;
  bool operator==(const TrafficMirrorSession&) const = default;
};

struct TrafficMirrorFilterGroup {
  std::string id;
  std::string name;
  std::string tenant_id;
  bool operator==(const TrafficMirrorFilterGroup&) const = default;
};

struct PrivateDNSZone {
  std::string id;
  std::string name;
  std::string state;
  std::string tenant_id;
  bool operator==(const PrivateDNSZone&) const = default;
};

// --- Connectivity outcomes ------------------------------------------------------------

// Written as the JSON strings "FULL", "PARTIAL", "BLOCKED", "NO_ROUTE", "ISOLATED".
enum class ConnectivityStatus : std::uint8_t {
  Full,      // every check along the path passed
  Partial,   // a route exists, another check failed; no protocol or port named
  Blocked,   // a route exists, another check failed; a protocol or port named
  NoRoute,   // no route, or no port holds the source or target address
  Isolated,  // the VPCs are joined by neither a peering nor a transit hub
};

std::string_view to_string(ConnectivityStatus s);

struct ConnCheckResult {
  std::string source_instance;  // "[External] <text>" for a source outside the project
  std::string target_instance;
  std::string source_ip;
  std::string target_ip;
  ConnectivityStatus status = ConnectivityStatus::Full;
  std::string check_type = "internal";  // "internal", "inbound" or "outbound"
  bool igw_ok = false;
  bool access_route_ok = false;
  bool route_ok = false;
  bool nacl_egress_ok = true;
  bool nacl_ingress_ok = true;
  bool sg_egress_ok = false;
  bool sg_ingress_ok = false;
  std::optional<std::string> protocol;  // none: all protocols checked
  std::optional<std::int32_t> port;     // none: all ports checked
  std::vector<std::string> details;
  std::vector<std::string> issues;
  std::vector<std::string> recommendations;
  bool operator==(const ConnCheckResult&) const = default;
};

struct ExternalAccess {
  std::string instance_name;
  std::string instance_id;
  std::optional<std::string> floating_ip;
  std::optional<std::string> nat_gateway;  // "<name> (<floating ip>)"
  std::optional<std::string> internet_gateway;
  std::string internet_access = "NONE";  // "IN/OUT", "OUT" or "NONE"
  bool operator==(const ExternalAccess&) const = default;
};

struct OrphanResource {
  std::string resource_type;  // "Floating IP", "Network Interface" or "Security Group"
  std::string resource_id;
  std::string detail;
  std::string sub_type;  // a port's device owner, or "unowned"; empty for other kinds
  bool operator==(const OrphanResource&) const = default;
};

// --- One scan -------------------------------------------------------------------------

// The 25 lists of one scan; all empty is the empty analysis.
struct AnalysisResult {
  std::vector<VPC> vpcs;
  std::vector<Subnet> subnets;
  std::vector<RoutingTable> routing_tables;
  std::vector<Port> ports;
  std::vector<SecurityGroup> security_groups;
  std::vector<FloatingIP> floating_ips;
  std::vector<Peering> peerings;
  std::vector<LoadBalancer> load_balancers;
  std::vector<LBMember> lb_members;
  std::vector<NATGateway> nat_gateways;
  std::vector<Instance> instances;
  std::vector<LBListener> lb_listeners;
  std::vector<LBPool> lb_pools;
  std::vector<NetworkACL> network_acls;
  std::vector<TransitHub> transit_hubs;
  std::vector<InternetGateway> internet_gateways;
  std::vector<ServiceGateway> service_gateways;
  std::vector<ColocationGateway> colocation_gateways;
  std::vector<VPNGateway> vpn_gateways;
  std::vector<TrafficMirrorSession> traffic_mirror_sessions;
  std::vector<TrafficMirrorFilterGroup> traffic_mirror_filter_groups;
  std::vector<PrivateDNSZone> private_dns_zones;
  std::vector<ConnCheckResult> connectivity;
  std::vector<ExternalAccess> external_access;
  std::vector<OrphanResource> orphans;
  bool operator==(const AnalysisResult&) const = default;
};

inline constexpr std::string_view kSavedLayoutVersion = "2.0";

struct CheckMetadata {
  std::string tenant_id;
  std::string project_name;
  std::string region;
  std::string cloud_type;  // e.g. "public" or "gov"
  std::string timestamp;   // RFC 3339 in UTC, as written by the scan and save commands
  std::string console_url;
  std::string app_version = std::string(kSavedLayoutVersion);
  bool operator==(const CheckMetadata&) const = default;
};

struct SavedResult {
  CheckMetadata metadata;
  AnalysisResult result;
  bool operator==(const SavedResult&) const = default;
};

}  // namespace halvane::model
