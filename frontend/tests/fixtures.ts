import type { ConnCheckResult } from '../src/ipc/model';

export function pair(p: Partial<ConnCheckResult>): ConnCheckResult {
  return {
    source_instance: 'a', target_instance: 'b', source_ip: '10.0.0.1', target_ip: '10.0.0.2', status: 'FULL',
    check_type: 'internal', igw_ok: true, access_route_ok: true, route_ok: true, nacl_egress_ok: true,
    nacl_ingress_ok: true, sg_egress_ok: true, sg_ingress_ok: true, protocol: null, port: null,
    details: [], issues: [], recommendations: [], ...p,
  };
}

export const PAIRS: ConnCheckResult[] = [
  pair({ source_instance: 'web-1', source_ip: '10.0.1.10', target_instance: 'db-1', target_ip: '10.0.2.20', status: 'FULL' }),
  pair({ source_instance: 'web-1', source_ip: '10.0.1.10', target_instance: 'cache-1', target_ip: '10.0.3.30', status: 'PARTIAL', issues: ['SG 차단'], details: ['라우팅: 확인'], recommendations: ['SG 규칙 추가'] }),
  pair({ source_instance: 'db-1', source_ip: '10.0.2.20', target_instance: 'cache-1', target_ip: '10.0.3.30', status: 'BLOCKED', issues: ['NACL 차단'] }),
  pair({ source_instance: 'Batch', source_ip: '10.9.0.5', target_instance: 'web-1', target_ip: '10.0.1.10', status: 'NO_ROUTE', issues: ['경로 없음'] }),
  pair({ source_instance: 'batch-2', source_ip: '172.16.0.1', target_instance: 'db-1', target_ip: '10.0.2.20', status: 'ISOLATED' }),
  pair({ source_instance: '[External] 8.8.8.8', source_ip: '8.8.8.8', target_instance: 'web-1', target_ip: '10.0.1.10', status: 'FULL', check_type: 'inbound' }),
];
