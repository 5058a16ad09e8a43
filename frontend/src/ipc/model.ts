// The records of a collected project and of its analysis, as the back end writes them:
// every field always present, optional values as null, keys in snake_case.

export type ConnectivityStatus = 'FULL' | 'PARTIAL' | 'BLOCKED' | 'NO_ROUTE' | 'ISOLATED';
export const CONNECTIVITY_STATUSES: readonly ConnectivityStatus[] = ['FULL', 'PARTIAL', 'BLOCKED', 'NO_ROUTE', 'ISOLATED'];

export interface VPC { id: string; name: string; cidr: string; state: string; tenant_id: string }
export interface Subnet { id: string; vpc_id: string; name: string; cidr: string; gateway: string; tenant_id: string }
export interface Route { destination: string; gateway: string; gateway_type: string }
export interface RoutingTable {
  id: string; name: string; vpc_id: string; subnet_ids: string[]; routes: Route[];
  default_table: boolean; gateway_id: string;
}
export interface FixedIP { subnet_id: string; ip_address: string }
export interface Port {
  id: string; network_id: string; device_id: string; device_owner: string; mac_address: string;
  fixed_ips: FixedIP[]; security_group_ids: string[];
}
export interface SGRule {
  id: string; direction: string; protocol: string | null; port_range_min: number | null;
  port_range_max: number | null; remote_ip_prefix: string | null; remote_group_id: string | null;
}
export interface SecurityGroup { id: string; name: string; description: string; rules: SGRule[]; tenant_id: string }
export interface FloatingIP {
  id: string; floating_ip_address: string; port_id: string | null; fixed_ip_address: string | null;
  status: string; tenant_id: string;
}
export interface InstanceAddress { addr: string; version: number; 'OS-EXT-IPS:type': string }
export interface Instance {
  id: string; name: string; status: string; addresses: Record<string, InstanceAddress[]>;
  tenant_id: string; image_id: string; image_name: string; os_distro: string; os_version: string;
}
export interface ACLRule {
  id: string; acl_id: string; protocol: string | null; src_ip: string; dst_ip: string;
  src_port_min: number | null; src_port_max: number | null; dst_port_min: number | null; dst_port_max: number | null;
  policy: string; order: number;
}
export interface ACLBinding { acl_id: string; network_id: string }
export interface NetworkACL { id: string; name: string; rules: ACLRule[]; bindings: ACLBinding[]; tenant_id: string }
export interface LoadBalancer {
  id: string; name: string; vip_address: string; vip_subnet_id: string; provisioning_status: string;
  operating_status: string; listeners: string[]; pools: string[];
}
export interface LBListener {
  id: string; name: string; protocol: string; protocol_port: number; loadbalancer_id: string;
  default_pool_id: string; operating_status: string; cert_name: string; cert_domain: string; cert_expiry: string;
}
export interface LBPool {
  id: string; name: string; protocol: string; lb_algorithm: string; loadbalancer_id: string;
  listener_id: string; operating_status: string;
}
export interface LBMember {
  id: string; address: string; protocol_port: number; subnet_id: string | null; pool_id: string; operating_status: string;
}
export interface NATGateway { id: string; name: string; vpc_id: string; subnet_id: string; floating_ip: string; status: string }
export interface InternetGateway {
  id: string; name: string; external_network_id: string; routingtable_id: string; state: string; tenant_id: string;
}
export interface ServiceGateway { id: string; name: string; vpc_id: string; subnet_id: string; state: string; tenant_id: string }
export interface ColocationGateway { id: string; name: string; vpc_id: string; status: string; tenant_id: string }
export interface VPNGateway { id: string; name: string; vpc_id: string; subnet_id: string; state: string; tenant_id: string }
export interface Peering { id: string; name: string; local_vpc_id: string; peer_vpc_id: string; state: string; tenant_id: string }
export interface TransitHubAttachment { id: string; transithub_id: string; resource_id: string; subnet_id: string }
export interface TransitHub { id: string; name: string; attachments: TransitHubAttachment[]; tenant_id: string }
export interface TrafficMirrorSession { id: string; name: string; state: string; tenant_id: string }
export interface TrafficMirrorFilterGroup { id: string; name: string; tenant_id: string }
export interface PrivateDNSZone { id: string; name: string; state: string; tenant_id: string }

export interface ConnCheckResult {
  source_instance: string; target_instance: string; source_ip: string; target_ip: string;
  status: ConnectivityStatus; check_type: string;
  igw_ok: boolean; access_route_ok: boolean; route_ok: boolean;
  nacl_egress_ok: boolean; nacl_ingress_ok: boolean; sg_egress_ok: boolean; sg_ingress_ok: boolean;
  protocol: string | null; port: number | null;
  details: string[]; issues: string[]; recommendations: string[];
}
export interface ExternalAccess {
  instance_name: string; instance_id: string; floating_ip: string | null; nat_gateway: string | null;
  internet_gateway: string | null; internet_access: string;
}
export interface OrphanResource { resource_type: string; resource_id: string; detail: string; sub_type: string }

export interface AnalysisResult {
  vpcs: VPC[]; subnets: Subnet[]; routing_tables: RoutingTable[]; ports: Port[];
  security_groups: SecurityGroup[]; floating_ips: FloatingIP[]; peerings: Peering[];
  load_balancers: LoadBalancer[]; lb_members: LBMember[]; nat_gateways: NATGateway[]; instances: Instance[];
  lb_listeners: LBListener[]; lb_pools: LBPool[]; network_acls: NetworkACL[]; transit_hubs: TransitHub[];
  internet_gateways: InternetGateway[]; service_gateways: ServiceGateway[]; colocation_gateways: ColocationGateway[];
  vpn_gateways: VPNGateway[]; traffic_mirror_sessions: TrafficMirrorSession[];
  traffic_mirror_filter_groups: TrafficMirrorFilterGroup[]; private_dns_zones: PrivateDNSZone[];
  connectivity: ConnCheckResult[]; external_access: ExternalAccess[]; orphans: OrphanResource[];
}

export type AnalysisListKey = keyof AnalysisResult;

export function emptyAnalysis(): AnalysisResult {
  return {
    vpcs: [], subnets: [], routing_tables: [], ports: [], security_groups: [], floating_ips: [], peerings: [],
    load_balancers: [], lb_members: [], nat_gateways: [], instances: [], lb_listeners: [], lb_pools: [],
    network_acls: [], transit_hubs: [], internet_gateways: [], service_gateways: [], colocation_gateways: [],
    vpn_gateways: [], traffic_mirror_sessions: [], traffic_mirror_filter_groups: [], private_dns_zones: [],
    connectivity: [], external_access: [], orphans: [],
  };
}

export interface CheckMetadata {
  tenant_id: string; project_name: string; region: string; cloud_type: string;
  timestamp: string; console_url: string; app_version: string;
}

export interface SavedResult { metadata: CheckMetadata; result: AnalysisResult }

export interface SavedCheckEntry { filepath: string; metadata: CheckMetadata }
