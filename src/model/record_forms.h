/*
 * Pairs each JSON key with a pointer to the member it fills, in compile-time tables from which the
 * generic code of core/json reads and writes the records. Records nest by type, from the small
 * ones such as Route up to AnalysisResult, which SavedResult joins with its metadata.
 * ConnectivityStatus and AddressMap are not plain records and get a Codec instead: its write is a
 * template over the writer, its read is defined in record_json.cpp. The order of the entries
 * matters as much as the keys, because it also gives each field its place in the array form.
 */
#pragma once
// The one declaration of every model record's JSON form: its keys in declaration order
// and which of them are required. Both writers and the reader follow from these
// tables (core/json/record.h); the defaults are the member defaults in records.h.
// Internal to the model: other areas go through model/record_json.h.

#include "core/json/record.h"
#include "model/records.h"

namespace halvane::core::json {

template <>
struct Record<model::VPC> {
  static constexpr std::string_view name = "VPC";
  // The type of the tuple is deduced from its entries, so a field is added here by adding one
  // entry. The compiler checks the member pointer but not the key: a misspelt key still compiles
  // and silently changes the format, and texts with the former key then no longer fill the member.
  static constexpr auto fields = std::tuple{
      required("id", &model::VPC::id), required("name", &model::VPC::name), required("cidr", &model::VPC::cidr),
      required("state", &model::VPC::state), defaulted("tenant_id", &model::VPC::tenant_id)};
};

// A subnet has to name its VPC: without `vpc_id` it is refused, whereas a missing `gateway` or
// `tenant_id` just leaves that member at its default.
template <>
struct Record<model::Subnet> {
  static constexpr std::string_view name = "Subnet";
  static constexpr auto fields = std::tuple{
      required("id", &model::Subnet::id),          required("vpc_id", &model::Subnet::vpc_id),
      required("name", &model::Subnet::name),      required("cidr", &model::Subnet::cidr),
      defaulted("gateway", &model::Subnet::gateway), defaulted("tenant_id", &model::Subnet::tenant_id)};
};

// The element of a routing table's `routes`. Its required keys bind there too: one route without a
// `gateway` makes the reading of the whole table fail, and with it that of the result around it.
template <>
struct Record<model::Route> {
  static constexpr std::string_view name = "Route";
  static constexpr auto fields = std::tuple{required("destination", &model::Route::destination),
                                            required("gateway", &model::Route::gateway),
                                            defaulted("gateway_type", &model::Route::gateway_type)};
};

template <>
struct Record<model::RoutingTable> {
  static constexpr std::string_view name = "RoutingTable";
  // Only the first three keys are needed, so {"id":"r","name":"n","vpc_id":"v"} reads as a table.
  // Code that walks `subnet_ids` or `routes` must therefore cope with both being left at their
  // defaults.
  static constexpr auto fields = std::tuple{
      required("id", &model::RoutingTable::id),
      required("name", &model::RoutingTable::name),
      required("vpc_id", &model::RoutingTable::vpc_id),
      defaulted("subnet_ids", &model::RoutingTable::subnet_ids),
      defaulted("routes", &model::RoutingTable::routes),
      defaulted("default_table", &model::RoutingTable::default_table),
      defaulted("gateway_id", &model::RoutingTable::gateway_id)};
};

// Neither field has a default, so an address without its subnet, or a subnet without an address,
// is refused and not half filled.
template <>
struct Record<model::FixedIP> {
  static constexpr std::string_view name = "FixedIP";
  static constexpr auto fields = std::tuple{required("subnet_id", &model::FixedIP::subnet_id),
                                            required("ip_address", &model::FixedIP::ip_address)};
};

template <>
struct Record<model::Port> {
  static constexpr std::string_view name = "Port";
  // `device_id` and `device_owner` are required as keys, so a port has to carry both even when it
  // belongs to no device; leaving a key out is not a way to say so.
  static constexpr auto fields = std::tuple{
      required("id", &model::Port::id),
      required("network_id", &model::Port::network_id),
      required("device_id", &model::Port::device_id),
      required("device_owner", &model::Port::device_owner),
      defaulted("mac_address", &model::Port::mac_address),
      defaulted("fixed_ips", &model::Port::fixed_ips),
      defaulted("security_group_ids", &model::Port::security_group_ids)};
};

// The two forms differ in what they need: an object needs `id` and `direction`, an array needs its
// first three places. The remaining four fields are defaulted in both, so code that reads a rule
// must handle unset port bounds and an unset remote side.
template <>
struct Record<model::SGRule> {
  static constexpr std::string_view name = "SGRule";
  // `protocol` may be absent from an object but holds the third place of the array.
  static constexpr auto fields = std::tuple{
      required("id", &model::SGRule::id),
      required("direction", &model::SGRule::direction),
      array_required("protocol", &model::SGRule::protocol),
      defaulted("port_range_min", &model::SGRule::port_range_min),
      defaulted("port_range_max", &model::SGRule::port_range_max),
      defaulted("remote_ip_prefix", &model::SGRule::remote_ip_prefix),
      defaulted("remote_group_id", &model::SGRule::remote_group_id)};
};

template <>
struct Record<model::SecurityGroup> {
  static constexpr std::string_view name = "SecurityGroup";
  // A group whose `rules` key is missing reads like a group without rules and not as an error, so
  // the two cannot be told apart afterwards.
  static constexpr auto fields = std::tuple{
      required("id", &model::SecurityGroup::id), required("name", &model::SecurityGroup::name),
      defaulted("description", &model::SecurityGroup::description),
      defaulted("rules", &model::SecurityGroup::rules),
      defaulted("tenant_id", &model::SecurityGroup::tenant_id)};
};

// Only the id and the address itself are required. A floating IP tied to no port is therefore
// readable, and code that follows `port_id` or `fixed_ip_address` has to expect the default there.
template <>
struct Record<model::FloatingIP> {
  static constexpr std::string_view name = "FloatingIP";
  static constexpr auto fields = std::tuple{
      required("id", &model::FloatingIP::id),
      required("floating_ip_address", &model::FloatingIP::floating_ip_address),
      defaulted("port_id", &model::FloatingIP::port_id),
      defaulted("fixed_ip_address", &model::FloatingIP::fixed_ip_address),
      defaulted("status", &model::FloatingIP::status),
      defaulted("tenant_id", &model::FloatingIP::tenant_id)};
};

template <>
struct Record<model::InstanceAddress> {
  static constexpr std::string_view name = "InstanceAddress";
  // The one record without a required field: {} is accepted and gives an address made of defaults.
  // It also holds the one key that differs from its member's name, "OS-EXT-IPS:type" for
  // `ip_type`; renaming the member is harmless, changing the key is a change of format.
  static constexpr auto fields = std::tuple{
      defaulted("addr", &model::InstanceAddress::addr), defaulted("version", &model::InstanceAddress::version),
      defaulted("OS-EXT-IPS:type", &model::InstanceAddress::ip_type)};
};

// `addresses` is not a list but a map from network name to addresses, read and written by the
// AddressMap codec at the end of this header. The image and OS fields are defaulted, so an
// instance without them still reads.
template <>
struct Record<model::Instance> {
  static constexpr std::string_view name = "Instance";
  static constexpr auto fields = std::tuple{
      required("id", &model::Instance::id),
      required("name", &model::Instance::name),
      required("status", &model::Instance::status),
      defaulted("addresses", &model::Instance::addresses),
      defaulted("tenant_id", &model::Instance::tenant_id),
      defaulted("image_id", &model::Instance::image_id),
      defaulted("image_name", &model::Instance::image_name),
      defaulted("os_distro", &model::Instance::os_distro),
      defaulted("os_version", &model::Instance::os_version)};
};

// `src_ip` and `dst_ip` follow the third place and are required, so an array needs its first five
// places, while an object needs four keys: `id`, `acl_id`, `src_ip` and `dst_ip`. A field put in
// before them would shift the places of every array.
template <>
struct Record<model::ACLRule> {
  static constexpr std::string_view name = "ACLRule";
  // `protocol` may be absent from an object but holds the third place of the array.
  static constexpr auto fields = std::tuple{
      required("id", &model::ACLRule::id),
      required("acl_id", &model::ACLRule::acl_id),
      array_required("protocol", &model::ACLRule::protocol),
      required("src_ip", &model::ACLRule::src_ip),
      required("dst_ip", &model::ACLRule::dst_ip),
      defaulted("src_port_min", &model::ACLRule::src_port_min),
      defaulted("src_port_max", &model::ACLRule::src_port_max),
      defaulted("dst_port_min", &model::ACLRule::dst_port_min),
      defaulted("dst_port_max", &model::ACLRule::dst_port_max),
      defaulted("policy", &model::ACLRule::policy),
      defaulted("order", &model::ACLRule::order)};
};

// `acl_id` is required although a binding sits inside the ACL it belongs to: nothing here fills it
// from the enclosing record's `id`.
template <>
struct Record<model::ACLBinding> {
  static constexpr std::string_view name = "ACLBinding";
  static constexpr auto fields = std::tuple{required("acl_id", &model::ACLBinding::acl_id),
                                            required("network_id", &model::ACLBinding::network_id)};
};

// Rules and bindings are nested whole, each checked by its own table above. Either list may be
// missing, but a rule or binding that is present and lacks a required key fails the ACL.
template <>
struct Record<model::NetworkACL> {
  static constexpr std::string_view name = "NetworkACL";
  static constexpr auto fields = std::tuple{
      required("id", &model::NetworkACL::id), required("name", &model::NetworkACL::name),
      defaulted("rules", &model::NetworkACL::rules), defaulted("bindings", &model::NetworkACL::bindings),
      defaulted("tenant_id", &model::NetworkACL::tenant_id)};
};

template <>
struct Record<model::LoadBalancer> {
  static constexpr std::string_view name = "LoadBalancer";
  // `listeners` and `pools` are separate from the `lb_listeners` and `lb_pools` lists of
  // AnalysisResult. These tables fill neither from the other, so whoever changes one side has to
  // keep the other in step.
  static constexpr auto fields = std::tuple{
      required("id", &model::LoadBalancer::id),
      required("name", &model::LoadBalancer::name),
      required("vip_address", &model::LoadBalancer::vip_address),
      required("vip_subnet_id", &model::LoadBalancer::vip_subnet_id),
      defaulted("provisioning_status", &model::LoadBalancer::provisioning_status),
      defaulted("operating_status", &model::LoadBalancer::operating_status),
      defaulted("listeners", &model::LoadBalancer::listeners),
      defaulted("pools", &model::LoadBalancer::pools)};
};

// A listener must name its load balancer, but its default pool may be missing. The three `cert_`
// fields come last and are defaulted, so a listener without a certificate needs no key for them.
template <>
struct Record<model::LBListener> {
  static constexpr std::string_view name = "LBListener";
  static constexpr auto fields = std::tuple{
      required("id", &model::LBListener::id),
      required("name", &model::LBListener::name),
      required("protocol", &model::LBListener::protocol),
      required("protocol_port", &model::LBListener::protocol_port),
      required("loadbalancer_id", &model::LBListener::loadbalancer_id),
      defaulted("default_pool_id", &model::LBListener::default_pool_id),
      defaulted("operating_status", &model::LBListener::operating_status),
      defaulted("cert_name", &model::LBListener::cert_name),
      defaulted("cert_domain", &model::LBListener::cert_domain),
      defaulted("cert_expiry", &model::LBListener::cert_expiry)};
};

// `loadbalancer_id` is defaulted here though required in LBListener: code that joins pools to load
// balancers must expect a pool that names none, and likewise one without a `listener_id`.
template <>
struct Record<model::LBPool> {
  static constexpr std::string_view name = "LBPool";
  static constexpr auto fields = std::tuple{
      required("id", &model::LBPool::id),
      required("name", &model::LBPool::name),
      required("protocol", &model::LBPool::protocol),
      required("lb_algorithm", &model::LBPool::lb_algorithm),
      defaulted("loadbalancer_id", &model::LBPool::loadbalancer_id),
      defaulted("listener_id", &model::LBPool::listener_id),
      defaulted("operating_status", &model::LBPool::operating_status)};
};

// The address and port are required, the link to the pool is not. A member read without `pool_id`
// is kept, so grouping members by pool has to allow for the default value.
template <>
struct Record<model::LBMember> {
  static constexpr std::string_view name = "LBMember";
  static constexpr auto fields = std::tuple{
      required("id", &model::LBMember::id),
      required("address", &model::LBMember::address),
      required("protocol_port", &model::LBMember::protocol_port),
      defaulted("subnet_id", &model::LBMember::subnet_id),
      defaulted("pool_id", &model::LBMember::pool_id),
      defaulted("operating_status", &model::LBMember::operating_status)};
};

// The only gateway whose VPC and subnet are both required; the others either default these links
// or have no such field.
template <>
struct Record<model::NATGateway> {
  static constexpr std::string_view name = "NATGateway";
  static constexpr auto fields = std::tuple{
      required("id", &model::NATGateway::id),          required("name", &model::NATGateway::name),
      required("vpc_id", &model::NATGateway::vpc_id),  required("subnet_id", &model::NATGateway::subnet_id),
      defaulted("floating_ip", &model::NATGateway::floating_ip),
      defaulted("status", &model::NATGateway::status)};
};

// Has no VPC field of its own; its link into the network is `routingtable_id`, which may be
// missing. That key is spelled without an underscore between its first two words, unlike
// `routing_tables`, and existing texts depend on the spelling.
template <>
struct Record<model::InternetGateway> {
  static constexpr std::string_view name = "InternetGateway";
  static constexpr auto fields = std::tuple{
      required("id", &model::InternetGateway::id),
      required("name", &model::InternetGateway::name),
      defaulted("external_network_id", &model::InternetGateway::external_network_id),
      defaulted("routingtable_id", &model::InternetGateway::routingtable_id),
      defaulted("state", &model::InternetGateway::state),
      defaulted("tenant_id", &model::InternetGateway::tenant_id)};
};

// Has the same six keys in the same order as VPNGateway. Nothing inside a record tells the two
// apart; only the list of the result that holds it does.
template <>
struct Record<model::ServiceGateway> {
  static constexpr std::string_view name = "ServiceGateway";
  static constexpr auto fields = std::tuple{
      required("id", &model::ServiceGateway::id),         required("name", &model::ServiceGateway::name),
      defaulted("vpc_id", &model::ServiceGateway::vpc_id), defaulted("subnet_id", &model::ServiceGateway::subnet_id),
      defaulted("state", &model::ServiceGateway::state),   defaulted("tenant_id", &model::ServiceGateway::tenant_id)};
};

// The condition of this gateway is kept under `status`, where the service, VPN and internet
// gateways use `state`. The keys are not interchangeable, so code copied between these tables
// needs a check.
template <>
struct Record<model::ColocationGateway> {
  static constexpr std::string_view name = "ColocationGateway";
  static constexpr auto fields = std::tuple{
      required("id", &model::ColocationGateway::id), required("name", &model::ColocationGateway::name),
      defaulted("vpc_id", &model::ColocationGateway::vpc_id),
      defaulted("status", &model::ColocationGateway::status),
      defaulted("tenant_id", &model::ColocationGateway::tenant_id)};
};

// Repeats the keys of ServiceGateway because a table cannot be shared: its entries are pointers to
// members of one particular type.
template <>
struct Record<model::VPNGateway> {
  static constexpr std::string_view name = "VPNGateway";
  static constexpr auto fields = std::tuple{
      required("id", &model::VPNGateway::id),          required("name", &model::VPNGateway::name),
      defaulted("vpc_id", &model::VPNGateway::vpc_id), defaulted("subnet_id", &model::VPNGateway::subnet_id),
      defaulted("state", &model::VPNGateway::state),   defaulted("tenant_id", &model::VPNGateway::tenant_id)};
};

// Both ends are required, so a peering with one known VPC cannot be read. This form is also
// written on its own, by write_peerings_json, so a change here shows in that text as well.
template <>
struct Record<model::Peering> {
  static constexpr std::string_view name = "Peering";
  static constexpr auto fields = std::tuple{
      required("id", &model::Peering::id),
      required("name", &model::Peering::name),
      required("local_vpc_id", &model::Peering::local_vpc_id),
      required("peer_vpc_id", &model::Peering::peer_vpc_id),
      defaulted("state", &model::Peering::state),
      defaulted("tenant_id", &model::Peering::tenant_id)};
};

// Names its hub again in `transithub_id`, which is required even though the attachment is nested
// in that hub. `subnet_id` is the only field that may be left out.
template <>
struct Record<model::TransitHubAttachment> {
  static constexpr std::string_view name = "TransitHubAttachment";
  static constexpr auto fields = std::tuple{
      required("id", &model::TransitHubAttachment::id),
      required("transithub_id", &model::TransitHubAttachment::transithub_id),
      required("resource_id", &model::TransitHubAttachment::resource_id),
      defaulted("subnet_id", &model::TransitHubAttachment::subnet_id)};
};

// `attachments` may be missing, which reads like a hub with nothing attached; an attachment that
// is present must satisfy the table above.
template <>
struct Record<model::TransitHub> {
  static constexpr std::string_view name = "TransitHub";
  static constexpr auto fields = std::tuple{
      required("id", &model::TransitHub::id), required("name", &model::TransitHub::name),
      defaulted("attachments", &model::TransitHub::attachments),
      defaulted("tenant_id", &model::TransitHub::tenant_id)};
};

// An id and a name make a session; `state` and `tenant_id` fall back to their defaults, so an
// absent state is not an error for the reader.
template <>
struct Record<model::TrafficMirrorSession> {
  static constexpr std::string_view name = "TrafficMirrorSession";
  static constexpr auto fields = std::tuple{
      required("id", &model::TrafficMirrorSession::id), required("name", &model::TrafficMirrorSession::name),
      defaulted("state", &model::TrafficMirrorSession::state),
      defaulted("tenant_id", &model::TrafficMirrorSession::tenant_id)};
};

// Has no `state`, so `tenant_id` holds the third place here but the fourth in
// TrafficMirrorSession. Adding a state before it would move it in the array form.
template <>
struct Record<model::TrafficMirrorFilterGroup> {
  static constexpr std::string_view name = "TrafficMirrorFilterGroup";
  static constexpr auto fields = std::tuple{
      required("id", &model::TrafficMirrorFilterGroup::id),
      required("name", &model::TrafficMirrorFilterGroup::name),
      defaulted("tenant_id", &model::TrafficMirrorFilterGroup::tenant_id)};
};

// Shares its four keys with TrafficMirrorSession, as other tables do; the table still has to be
// separate, since the member pointers belong to this type.
template <>
struct Record<model::PrivateDNSZone> {
  static constexpr std::string_view name = "PrivateDNSZone";
  static constexpr auto fields = std::tuple{
      required("id", &model::PrivateDNSZone::id), required("name", &model::PrivateDNSZone::name),
      defaulted("state", &model::PrivateDNSZone::state),
      defaulted("tenant_id", &model::PrivateDNSZone::tenant_id)};
};

// The two instances, their addresses and the status are required; the 13 fields of detail are
// defaulted. There is one such record for each checked pair, so a key added here weighs more than
// elsewhere: in compact text a written key of 10 letters takes 14 bytes with its quotes, colon and
// comma, about 140,000 bytes over 10,000 pairs before any value.
template <>
struct Record<model::ConnCheckResult> {
  static constexpr std::string_view name = "ConnCheckResult";
  static constexpr auto fields = std::tuple{
      required("source_instance", &model::ConnCheckResult::source_instance),
      required("target_instance", &model::ConnCheckResult::target_instance),
      required("source_ip", &model::ConnCheckResult::source_ip),
      required("target_ip", &model::ConnCheckResult::target_ip),
      required("status", &model::ConnCheckResult::status),
      defaulted("check_type", &model::ConnCheckResult::check_type),
      defaulted("igw_ok", &model::ConnCheckResult::igw_ok),
      defaulted("access_route_ok", &model::ConnCheckResult::access_route_ok),
      defaulted("route_ok", &model::ConnCheckResult::route_ok),
      defaulted("nacl_egress_ok", &model::ConnCheckResult::nacl_egress_ok),
      defaulted("nacl_ingress_ok", &model::ConnCheckResult::nacl_ingress_ok),
      defaulted("sg_egress_ok", &model::ConnCheckResult::sg_egress_ok),
      defaulted("sg_ingress_ok", &model::ConnCheckResult::sg_ingress_ok),
      defaulted("protocol", &model::ConnCheckResult::protocol),
      defaulted("port", &model::ConnCheckResult::port),
      defaulted("details", &model::ConnCheckResult::details),
      defaulted("issues", &model::ConnCheckResult::issues),
      defaulted("recommendations", &model::ConnCheckResult::recommendations)};
};

// The name comes before the id here, the reverse of the records that begin with `id`. The order is
// part of the format, so it should not be evened out.
template <>
struct Record<model::ExternalAccess> {
  static constexpr std::string_view name = "ExternalAccess";
  static constexpr auto fields = std::tuple{
      required("instance_name", &model::ExternalAccess::instance_name),
      required("instance_id", &model::ExternalAccess::instance_id),
      defaulted("floating_ip", &model::ExternalAccess::floating_ip),
      defaulted("nat_gateway", &model::ExternalAccess::nat_gateway),
      defaulted("internet_gateway", &model::ExternalAccess::internet_gateway),
      defaulted("internet_access", &model::ExternalAccess::internet_access)};
};

// `sub_type` stands last, away from `resource_type`, and is the only field that may be missing.
// Moving it up would change the place of the two required fields behind it.
template <>
struct Record<model::OrphanResource> {
  static constexpr std::string_view name = "OrphanResource";
  static constexpr auto fields = std::tuple{
      required("resource_type", &model::OrphanResource::resource_type),
      required("resource_id", &model::OrphanResource::resource_id),
      required("detail", &model::OrphanResource::detail),
      defaulted("sub_type", &model::OrphanResource::sub_type)};
};

template <>
struct Record<model::AnalysisResult> {
  static constexpr std::string_view name = "AnalysisResult";
  // The first 11 lists are required, even if empty; the other 14 may be missing, so a result
  // without `connectivity` or `orphans` still reads. The whole-scan writer does not use this table
  // but for_each_named_list in record_json.cpp, and write_result_entry has a third copy of the
  // order: a new list must be added in all of them, or it is read but never written.
  static constexpr auto fields = std::tuple{
      required("vpcs", &model::AnalysisResult::vpcs),
      required("subnets", &model::AnalysisResult::subnets),
      required("routing_tables", &model::AnalysisResult::routing_tables),
      required("ports", &model::AnalysisResult::ports),
      required("security_groups", &model::AnalysisResult::security_groups),
      required("floating_ips", &model::AnalysisResult::floating_ips),
      required("peerings", &model::AnalysisResult::peerings),
      required("load_balancers", &model::AnalysisResult::load_balancers),
      required("lb_members", &model::AnalysisResult::lb_members),
      required("nat_gateways", &model::AnalysisResult::nat_gateways),
      required("instances", &model::AnalysisResult::instances),
      defaulted("lb_listeners", &model::AnalysisResult::lb_listeners),
      defaulted("lb_pools", &model::AnalysisResult::lb_pools),
      defaulted("network_acls", &model::AnalysisResult::network_acls),
      defaulted("transit_hubs", &model::AnalysisResult::transit_hubs),
      defaulted("internet_gateways", &model::AnalysisResult::internet_gateways),
      defaulted("service_gateways", &model::AnalysisResult::service_gateways),
      defaulted("colocation_gateways", &model::AnalysisResult::colocation_gateways),
      defaulted("vpn_gateways", &model::AnalysisResult::vpn_gateways),
      defaulted("traffic_mirror_sessions", &model::AnalysisResult::traffic_mirror_sessions),
      defaulted("traffic_mirror_filter_groups", &model::AnalysisResult::traffic_mirror_filter_groups),
      defaulted("private_dns_zones", &model::AnalysisResult::private_dns_zones),
      defaulted("connectivity", &model::AnalysisResult::connectivity),
      defaulted("external_access", &model::AnalysisResult::external_access),
      defaulted("orphans", &model::AnalysisResult::orphans)};
};

template <>
struct Record<model::CheckMetadata> {
  static constexpr std::string_view name = "CheckMetadata";
  // Required and defaulted fields are mixed: `project_name` may be missing although `region`,
  // `cloud_type` and `timestamp` after it may not. Sorting the required ones to the front would
  // change the order in which the keys are written.
  static constexpr auto fields = std::tuple{
      required("tenant_id", &model::CheckMetadata::tenant_id),
      defaulted("project_name", &model::CheckMetadata::project_name),
      required("region", &model::CheckMetadata::region),
      required("cloud_type", &model::CheckMetadata::cloud_type),
      required("timestamp", &model::CheckMetadata::timestamp),
      defaulted("console_url", &model::CheckMetadata::console_url),
      defaulted("app_version", &model::CheckMetadata::app_version)};
};

// Serves the reading of a saved file. Its writing is spelled out in write_whole_scan, which can
// take the lists from a view, so the two keys and their order have to agree with that function.
template <>
struct Record<model::SavedResult> {
  static constexpr std::string_view name = "SavedResult";
  static constexpr auto fields = std::tuple{required("metadata", &model::SavedResult::metadata),
                                            required("result", &model::SavedResult::result)};
};

// A status is a JSON string holding its name, or an object whose one member is the
// name with the value null; names are compared exactly.
template <>
struct Codec<model::ConnectivityStatus> {
  // Comes after the records because their tables only take member pointers and need no codec yet.
  // It must still be visible before any code reads or writes such a record, which is why it is
  // declared in this header.
  static void read(Reader& r, model::ConnectivityStatus& v);
  // Writes only the plain string form, though read accepts two. The name has to be one of
  // kStatusNames in record_json.cpp, or the text could not be read back.
  template <class W>
  static void write(W& w, model::ConnectivityStatus v) {
    w.string(model::to_string(v));
  }
};

// Network names keep their order; a name given twice takes the later list in the
// place of the first.
template <>
struct Codec<model::AddressMap> {
  // Accepts an object only, and turns repeated names into one entry each, so that the map it
  // builds has unique names.
  static void read(Reader& r, model::AddressMap& v);
  template <class W>
  static void write(W& w, const model::AddressMap& v) {
    // The same count goes to begin_object and end_object: a writer decides by it whether the
    // object has inner lines, so differing counts would upset the indentation of all that follows.
    w.begin_object(v.size());
    bool first = true;
    for (const auto& [network, addresses] : v) {
      // Network names are data, so they go through `key` and not through `plain_key`, which the
      // writers in record_json.cpp use for fixed names. `first` suppresses the comma before the
      // first entry.
      w.key(network, first);
      first = false;
      Codec<std::vector<model::InstanceAddress>>::write(w, addresses);
    }
    w.end_object(v.size());
  }
};

}  // namespace halvane::core::json
