import { emptyAnalysis, type AnalysisListKey, type AnalysisResult, type Peering } from '../ipc/model';

const LIST_KEYS = new Set<string>(Object.keys(emptyAnalysis()));

/**
 * The current analysis after a refresh: the lists the refresh answered replace their
 * namesakes, every other list stays. Refreshing without an analysis starts from the empty
 * one, as the back end does. Members that are not lists of the result are ignored.
 */
export function applyRefresh(current: AnalysisResult | null, reply: Partial<AnalysisResult>): AnalysisResult {
  const next: AnalysisResult = { ...(current ?? emptyAnalysis()) };
  for (const [k, v] of Object.entries(reply)) {
    if (!LIST_KEYS.has(k) || !Array.isArray(v)) continue;
    (next as unknown as Record<string, unknown>)[k] = v;
  }
  return next;
}

export function applyPeerings(current: AnalysisResult | null, peerings: Peering[]): AnalysisResult | null {
  return current ? { ...current, peerings } : null;
}

export type RefreshCommand = 'refresh_check' | 'refresh_topology' | 'refresh_external' | 'refresh_orphans' | 'refresh_lb';

export const REFRESHES: { cmd: RefreshCommand; label: string; lists: AnalysisListKey[] }[] = [
  { cmd: 'refresh_check', label: '연결성', lists: ['vpcs', 'subnets', 'routing_tables', 'ports', 'security_groups', 'instances', 'peerings', 'network_acls', 'transit_hubs', 'connectivity'] },
  { cmd: 'refresh_external', label: '인터넷 접근', lists: ['instances', 'ports', 'subnets', 'floating_ips', 'nat_gateways', 'routing_tables', 'internet_gateways', 'external_access'] },
  { cmd: 'refresh_orphans', label: '미사용 리소스', lists: ['ports', 'security_groups', 'floating_ips', 'orphans'] },
  { cmd: 'refresh_topology', label: '토폴로지', lists: ['vpcs', 'subnets', 'ports', 'security_groups', 'instances'] },
  { cmd: 'refresh_lb', label: '로드 밸런서', lists: ['load_balancers', 'lb_listeners', 'lb_pools', 'lb_members'] },
];
