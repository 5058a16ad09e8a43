#pragma once
// The one declaration of every model record's JSON form: its keys in declaration order
// and which of them are required. Both writers and the reader follow from these
// tables (core/json/record.h); the defaults are the member defaults in records.h.
// Internal to the model: other areas go through model/record_json.h.

#include "core/json/record.h"
#include "model/records.h"

namespace halvane::core::json {

using namespace halvane::model;  // NOLINT: the tables below name nothing else

template <>
struct Record<VPC> {
  static constexpr std::string_view name = "VPC";
  static constexpr auto fields = std::tuple{
      required("id", &VPC::id), required("name", &VPC::name), required("cidr", &VPC::cidr),
      required("state", &VPC::state), defaulted("tenant_id", &VPC::tenant_id)};
};

template <>
struct Record<Subnet> {
  static constexpr std::string_view name = "Subnet";
  static constexpr auto fields = std::tuple{
      required("id", &Subnet::id),          required("vpc_id", &Subnet::vpc_id),
      required("name", &Subnet::name),      required("cidr", &Subnet::cidr),
      defaulted("gateway", &Subnet::gateway), defaulted("tenant_id", &Subnet::tenant_id)};
};

template <>
struct Record<Route> {
  static constexpr std::string_view name = "Route";
  static constexpr auto fields = std::tuple{required("destination", &Route::destination),
                                            required("gateway", &Route::gateway),
                                            defaulted("gateway_type", &Route::gateway_type)};
};

template <>
struct Record<RoutingTable> {
  static constexpr std::string_view name = "RoutingTable";
  static constexpr auto fields = std::tuple{
      required("id", &RoutingTable::id),
      required("name", &RoutingTable::name),
      required("vpc_id", &RoutingTable::vpc_id),
      defaulted("subnet_ids", &RoutingTable::subnet_ids),
      defaulted("routes", &RoutingTable::routes),
      defaulted("default_table", &RoutingTable::default_table),
      defaulted("gateway_id", &RoutingTable::gateway_id)};
};

template <>
struct Record<FixedIP> {
  static constexpr std::string_view name = "FixedIP";
  static constexpr auto fields = std::tuple{required("subnet_id", &FixedIP::subnet_id),
                                            required("ip_address", &FixedIP::ip_address)};
};

template <>
struct Record<Port> {
  static constexpr std::string_view name = "Port";
  static constexpr auto fields = std::tuple{
      required("id", &Port::id),
      required("network_id", &Port::network_id),
      required("device_id", &Port::device_id),
      required("device_owner", &Port::device_owner),
      defaulted("mac_address", &Port::mac_address),
      defaulted("fixed_ips", &Port::fixed_ips),
      defaulted("security_group_ids", &Port::security_group_ids)};
};

template <>
struct Record<SGRule> {
  static constexpr std::string_view name = "SGRule";
  // `protocol` may be absent from an object but holds the third place of the array.
  static constexpr auto fields = std::tuple{
      required("id", &SGRule::id),
      required("direction", &SGRule::direction),
      array_required("protocol", &SGRule::protocol),
      defaulted("port_range_min", &SGRule::port_range_min),
      defaulted("port_range_max", &SGRule::port_range_max),
      defaulted("remote_ip_prefix", &SGRule::remote_ip_prefix),
      defaulted("remote_group_id", &SGRule::remote_group_id)};
};

template <>
struct Record<SecurityGroup> {
  static constexpr std::string_view name = "SecurityGroup";
  static constexpr auto fields = std::tuple{
      required("id", &SecurityGroup::id), required("name", &SecurityGroup::name),
      defaulted("description", &SecurityGroup::description),
      defaulted("rules", &SecurityGroup::rules),
      defaulted("tenant_id", &SecurityGroup::tenant_id)};
};

template <>
struct Record<FloatingIP> {
  static constexpr std::string_view name = "FloatingIP";
  static constexpr auto fields = std::tuple{
      required("id", &FloatingIP::id),
      required("floating_ip_address", &FloatingIP::floating_ip_address),
      defaulted("port_id", &FloatingIP::port_id),
      defaulted("fixed_ip_address", &FloatingIP::fixed_ip_address),
      defaulted("status", &FloatingIP::status),
      defaulted("tenant_id", &FloatingIP::tenant_id)};
};

template <>
struct Record<InstanceAddress> {
  static constexpr std::string_view name = "InstanceAddress";
  static constexpr auto fields = std::tuple{
      defaulted("addr", &InstanceAddress::addr), defaulted("version", &InstanceAddress::version),
      defaulted("OS-EXT-IPS:type", &InstanceAddress::ip_type)};
};

template <>
struct Record<Instance> {
  static constexpr std::string_view name = "Instance";
  static constexpr auto fields = std::tuple{
      required("id", &Instance::id),
      required("name", &Instance::name),
      required("status", &Instance::status),
      defaulted("addresses", &Instance::addresses),
      defaulted("tenant_id", &Instance::tenant_id),
      defaulted("image_id", &Instance::image_id),
      defaulted("image_name", &Instance::image_name),
      defaulted("os_distro", &Instance::os_distro),
      defaulted("os_version", &Instance::os_version)};
};

template <>
struct Record<ACLRule> {
  static constexpr std::string_view name = "ACLRule";
  // `protocol` may be absent from an object but holds the third place of the array.
  static constexpr auto fields = std::tuple{
      required("id", &ACLRule::id),
      required("acl_id", &ACLRule::acl_id),
      array_required("protocol", &ACLRule::protocol),
      required("src_ip", &ACLRule::src_ip),
      required("dst_ip", &ACLRule::dst_ip),
      defaulted("src_port_min", &ACLRule::src_port_min),
      defaulted("src_port_max", &ACLRule::src_port_max),
      defaulted("dst_port_min", &ACLRule::dst_port_min),
      defaulted("dst_port_max", &ACLRule::dst_port_max),
      defaulted("policy", &ACLRule::policy),
      defaulted("order", &ACLRule::order)};
};

template <>
struct Record<ACLBinding> {
  static constexpr std::string_view name = "ACLBinding";
  static constexpr auto fields = std::tuple{required("acl_id", &ACLBinding::acl_id),
                                            required("network_id", &ACLBinding::network_id)};
};

template <>
struct Record<NetworkACL> {
  static constexpr std::string_view name = "NetworkACL";
  static constexpr auto fields = std::tuple{
      required("id", &NetworkACL::id), required("name", &NetworkACL::name),
      defaulted("rules", &NetworkACL::rules), defaulted("bindings", &NetworkACL::bindings),
      defaulted("tenant_id", &NetworkACL::tenant_id)};
};

template <>
struct Record<LoadBalancer> {
  static constexpr std::string_view name = "LoadBalancer";
  static constexpr auto fields = std::tuple{
      required("id", &LoadBalancer::id),
      required("name", &LoadBalancer::name),
      required("vip_address", &LoadBalancer::vip_address),
      required("vip_subnet_id", &LoadBalancer::vip_subnet_id),
      defaulted("provisioning_status", &LoadBalancer::provisioning_status),
      defaulted("operating_status", &LoadBalancer::operating_status),
      defaulted("listeners", &LoadBalancer::listeners),
      defaulted("pools", &LoadBalancer::pools)};
};

template <>
struct Record<LBListener> {
  static constexpr std::string_view name = "LBListener";
  static constexpr auto fields = std::tuple{
      required("id", &LBListener::id),
      required("name", &LBListener::name),
      required("protocol", &LBListener::protocol),
      required("protocol_port", &LBListener::protocol_port),
      required("loadbalancer_id", &LBListener::loadbalancer_id),
      defaulted("default_pool_id", &LBListener::default_pool_id),
      defaulted("operating_status", &LBListener::operating_status),
      defaulted("cert_name", &LBListener::cert_name),
      defaulted("cert_domain", &LBListener::cert_domain),
      defaulted("cert_expiry", &LBListener::cert_expiry)};
};

template <>
struct Record<LBPool> {
  static constexpr std::string_view name = "LBPool";
  static constexpr auto fields = std::tuple{
      required("id", &LBPool::id),
      required("name", &LBPool::name),
      required("protocol", &LBPool::protocol),
      required("lb_algorithm", &LBPool::lb_algorithm),
      defaulted("loadbalancer_id", &LBPool::loadbalancer_id),
      defaulted("listener_id", &LBPool::listener_id),
      defaulted("operating_status", &LBPool::operating_status)};
};

template <>
struct Record<LBMember> {
  static constexpr std::string_view name = "LBMember";
  static constexpr auto fields = std::tuple{
      required("id", &LBMember::id),
      required("address", &LBMember::address),
      required("protocol_port", &LBMember::protocol_port),
      defaulted("subnet_id", &LBMember::subnet_id),
      defaulted("pool_id", &LBMember::pool_id),
      defaulted("operating_status", &LBMember::operating_status)};
};

template <>
struct Record<NATGateway> {
  static constexpr std::string_view name = "NATGateway";
  static constexpr auto fields = std::tuple{
      required("id", &NATGateway::id),          required("name", &NATGateway::name),
      required("vpc_id", &NATGateway::vpc_id),  required("subnet_id", &NATGateway::subnet_id),
      defaulted("floating_ip", &NATGateway::floating_ip),
      defaulted("status", &NATGateway::status)};
};

template <>
struct Record<InternetGateway> {
  static constexpr std::string_view name = "InternetGateway";
  static constexpr auto fields = std::tuple{
      required("id", &InternetGateway::id),
      required("name", &InternetGateway::name),
      defaulted("external_network_id", &InternetGateway::external_network_id),
      defaulted("routingtable_id", &InternetGateway::routingtable_id),
      defaulted("state", &InternetGateway::state),
      defaulted("tenant_id", &InternetGateway::tenant_id)};
};

template <>
struct Record<ServiceGateway> {
  static constexpr std::string_view name = "ServiceGateway";
  static constexpr auto fields = std::tuple{
      required("id", &ServiceGateway::id),         required("name", &ServiceGateway::name),
      defaulted("vpc_id", &ServiceGateway::vpc_id), defaulted("subnet_id", &ServiceGateway::subnet_id),
      defaulted("state", &ServiceGateway::state),   defaulted("tenant_id", &ServiceGateway::tenant_id)};
};

template <>
struct Record<ColocationGateway> {
  static constexpr std::string_view name = "ColocationGateway";
  static constexpr auto fields = std::tuple{
      required("id", &ColocationGateway::id), required("name", &ColocationGateway::name),
      defaulted("vpc_id", &ColocationGateway::vpc_id),
      defaulted("status", &ColocationGateway::status),
      defaulted("tenant_id", &ColocationGateway::tenant_id)};
};

template <>
struct Record<VPNGateway> {
  static constexpr std::string_view name = "VPNGateway";
  static constexpr auto fields = std::tuple{
      required("id", &VPNGateway::id),          required("name", &VPNGateway::name),
      defaulted("vpc_id", &VPNGateway::vpc_id), defaulted("subnet_id", &VPNGateway::subnet_id),
      defaulted("state", &VPNGateway::state),   defaulted("tenant_id", &VPNGateway::tenant_id)};
};

template <>
struct Record<Peering> {
  static constexpr std::string_view name = "Peering";
  static constexpr auto fields = std::tuple{
      required("id", &Peering::id),
      required("name", &Peering::name),
      required("local_vpc_id", &Peering::local_vpc_id),
      required("peer_vpc_id", &Peering::peer_vpc_id),
      defaulted("state", &Peering::state),
      defaulted("tenant_id", &Peering::tenant_id)};
};

template <>
struct Record<TransitHubAttachment> {
  static constexpr std::string_view name = "TransitHubAttachment";
  static constexpr auto fields = std::tuple{
      required("id", &TransitHubAttachment::id),
      required("transithub_id", &TransitHubAttachment::transithub_id),
      required("resource_id", &TransitHubAttachment::resource_id),
      defaulted("subnet_id", &TransitHubAttachment::subnet_id)};
};

template <>
struct Record<TransitHub> {
  static constexpr std::string_view name = "TransitHub";
  static constexpr auto fields = std::tuple{
      required("id", &TransitHub::id), required("name", &TransitHub::name),
      defaulted("attachments", &TransitHub::attachments),
      defaulted("tenant_id", &TransitHub::tenant_id)};
};

template <>
struct Record<TrafficMirrorSession> {
  static constexpr std::string_view name = "TrafficMirrorSession";
  static constexpr auto fields = std::tuple{
      required("id", &TrafficMirrorSession::id), required("name", &TrafficMirrorSession::name),
      defaulted("state", &TrafficMirrorSession::state),
      defaulted("tenant_id", &TrafficMirrorSession::tenant_id)};
};

template <>
struct Record<TrafficMirrorFilterGroup> {
  static constexpr std::string_view name = "TrafficMirrorFilterGroup";
  static constexpr auto fields = std::tuple{
      required("id", &TrafficMirrorFilterGroup::id),
      required("name", &TrafficMirrorFilterGroup::name),
      defaulted("tenant_id", &TrafficMirrorFilterGroup::tenant_id)};
};

template <>
struct Record<PrivateDNSZone> {
  static constexpr std::string_view name = "PrivateDNSZone";
  static constexpr auto fields = std::tuple{
      required("id", &PrivateDNSZone::id), required("name", &PrivateDNSZone::name),
      defaulted("state", &PrivateDNSZone::state),
      defaulted("tenant_id", &PrivateDNSZone::tenant_id)};
};

template <>
struct Record<ConnCheckResult> {
  static constexpr std::string_view name = "ConnCheckResult";
  static constexpr auto fields = std::tuple{
      required("source_instance", &ConnCheckResult::source_instance),
      required("target_instance", &ConnCheckResult::target_instance),
      required("source_ip", &ConnCheckResult::source_ip),
      required("target_ip", &ConnCheckResult::target_ip),
      required("status", &ConnCheckResult::status),
      defaulted("check_type", &ConnCheckResult::check_type),
      defaulted("igw_ok", &ConnCheckResult::igw_ok),
      defaulted("access_route_ok", &ConnCheckResult::access_route_ok),
      defaulted("route_ok", &ConnCheckResult::route_ok),
      defaulted("nacl_egress_ok", &ConnCheckResult::nacl_egress_ok),
      defaulted("nacl_ingress_ok", &ConnCheckResult::nacl_ingress_ok),
      defaulted("sg_egress_ok", &ConnCheckResult::sg_egress_ok),
      defaulted("sg_ingress_ok", &ConnCheckResult::sg_ingress_ok),
      defaulted("protocol", &ConnCheckResult::protocol),
      defaulted("port", &ConnCheckResult::port),
      defaulted("details", &ConnCheckResult::details),
      defaulted("issues", &ConnCheckResult::issues),
      defaulted("recommendations", &ConnCheckResult::recommendations)};
};

template <>
struct Record<ExternalAccess> {
  static constexpr std::string_view name = "ExternalAccess";
  static constexpr auto fields = std::tuple{
      required("instance_name", &ExternalAccess::instance_name),
      required("instance_id", &ExternalAccess::instance_id),
      defaulted("floating_ip", &ExternalAccess::floating_ip),
      defaulted("nat_gateway", &ExternalAccess::nat_gateway),
      defaulted("internet_gateway", &ExternalAccess::internet_gateway),
      defaulted("internet_access", &ExternalAccess::internet_access)};
};

template <>
struct Record<OrphanResource> {
  static constexpr std::string_view name = "OrphanResource";
  static constexpr auto fields = std::tuple{
      required("resource_type", &OrphanResource::resource_type),
      required("resource_id", &OrphanResource::resource_id),
      required("detail", &OrphanResource::detail),
      defaulted("sub_type", &OrphanResource::sub_type)};
};

template <>
struct Record<AnalysisResult> {
  static constexpr std::string_view name = "AnalysisResult";
  static constexpr auto fields = std::tuple{
      required("vpcs", &AnalysisResult::vpcs),
      required("subnets", &AnalysisResult::subnets),
      required("routing_tables", &AnalysisResult::routing_tables),
      required("ports", &AnalysisResult::ports),
      required("security_groups", &AnalysisResult::security_groups),
      required("floating_ips", &AnalysisResult::floating_ips),
      required("peerings", &AnalysisResult::peerings),
      required("load_balancers", &AnalysisResult::load_balancers),
      required("lb_members", &AnalysisResult::lb_members),
      required("nat_gateways", &AnalysisResult::nat_gateways),
      required("instances", &AnalysisResult::instances),
      defaulted("lb_listeners", &AnalysisResult::lb_listeners),
      defaulted("lb_pools", &AnalysisResult::lb_pools),
      defaulted("network_acls", &AnalysisResult::network_acls),
      defaulted("transit_hubs", &AnalysisResult::transit_hubs),
      defaulted("internet_gateways", &AnalysisResult::internet_gateways),
      defaulted("service_gateways", &AnalysisResult::service_gateways),
      defaulted("colocation_gateways", &AnalysisResult::colocation_gateways),
      defaulted("vpn_gateways", &AnalysisResult::vpn_gateways),
      defaulted("traffic_mirror_sessions", &AnalysisResult::traffic_mirror_sessions),
      defaulted("traffic_mirror_filter_groups", &AnalysisResult::traffic_mirror_filter_groups),
      defaulted("private_dns_zones", &AnalysisResult::private_dns_zones),
      defaulted("connectivity", &AnalysisResult::connectivity),
      defaulted("external_access", &AnalysisResult::external_access),
      defaulted("orphans", &AnalysisResult::orphans)};
};

template <>
struct Record<CheckMetadata> {
  static constexpr std::string_view name = "CheckMetadata";
  static constexpr auto fields = std::tuple{
      required("tenant_id", &CheckMetadata::tenant_id),
      defaulted("project_name", &CheckMetadata::project_name),
      required("region", &CheckMetadata::region),
      required("cloud_type", &CheckMetadata::cloud_type),
      required("timestamp", &CheckMetadata::timestamp),
      defaulted("console_url", &CheckMetadata::console_url),
      defaulted("app_version", &CheckMetadata::app_version)};
};

template <>
struct Record<SavedResult> {
  static constexpr std::string_view name = "SavedResult";
  static constexpr auto fields = std::tuple{required("metadata", &SavedResult::metadata),
                                            required("result", &SavedResult::result)};
};

// A status is a JSON string holding its name, or an object whose one member is the
// name with the value null; names are compared exactly.
template <>
struct Codec<ConnectivityStatus> {
  static void read(Reader& r, ConnectivityStatus& v);
  template <class W>
  static void write(W& w, ConnectivityStatus v) {
    w.string(to_string(v));
  }
};

// Network names keep their order; a name given twice takes the later list in the
// place of the first.
template <>
struct Codec<AddressMap> {
  static void read(Reader& r, AddressMap& v);
  template <class W>
  static void write(W& w, const AddressMap& v) {
    w.begin_object(v.size());
    bool first = true;
    for (const auto& [network, addresses] : v) {
      w.key(network, first);
      first = false;
      Codec<std::vector<InstanceAddress>>::write(w, addresses);
    }
    w.end_object(v.size());
  }
};

}  // namespace halvane::core::json
