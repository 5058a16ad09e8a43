import { useMemo, useState, type ReactNode } from 'react';
import type {
  AnalysisResult, LoadBalancer, NetworkACL, Port, RoutingTable, SecurityGroup, SGRule, TransitHub,
} from '../../ipc/model';
import { VirtualTable, type Column } from '../../ui/VirtualTable';
import { textFilter } from './textFilter';

interface Kind<T> {
  id: string;
  label: string;
  rows: (r: AnalysisResult) => T[];
  columns: Column<T>[];
  search: (row: T) => (string | null | undefined)[];
  detail?: (row: T, r: AnalysisResult) => ReactNode;
}

const col = <T,>(key: string, title: string, width: string, render: (r: T) => ReactNode): Column<T> => ({ key, title, width, render });
const nameOf = (list: { id: string; name: string }[], id: string) => list.find((x) => x.id === id)?.name || id;

export const portRange = (min: number | null, max: number | null) =>
  min === null && max === null ? '전체' : min === max ? String(min) : `${min ?? '*'}-${max ?? '*'}`;

function ruleRemote(r: SGRule, all: SecurityGroup[]): string {
  if (r.remote_ip_prefix) return r.remote_ip_prefix;
  if (r.remote_group_id) return `그룹 ${nameOf(all, r.remote_group_id)}`;
  return '*';
}

function SgDetail({ sg, result }: { sg: SecurityGroup; result: AnalysisResult }) {
  const users = result.ports.filter((p) => p.security_group_ids.includes(sg.id)).length;
  return (
    <>
      <p className="muted">{sg.description} · 사용하는 포트 {users}개</p>
      <table className="plain">
        <thead><tr><th>방향</th><th>프로토콜</th><th>포트</th><th>원격</th></tr></thead>
        <tbody>
          {sg.rules.map((r) => (
            <tr key={r.id}><td>{r.direction === 'ingress' ? '들어오기' : r.direction === 'egress' ? '나가기' : r.direction}</td><td>{r.protocol ?? '전체'}</td><td>{portRange(r.port_range_min, r.port_range_max)}</td><td>{ruleRemote(r, result.security_groups)}</td></tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

function RoutesDetail({ t, result }: { t: RoutingTable; result: AnalysisResult }) {
  return (
    <>
      <p className="muted">{t.default_table ? '기본 라우팅 테이블 · ' : ''}서브넷: {t.subnet_ids.map((s) => nameOf(result.subnets, s)).join(', ') || '없음'}</p>
      <table className="plain">
        <thead><tr><th>목적지</th><th>게이트웨이</th><th>종류</th></tr></thead>
        <tbody>{t.routes.map((r, i) => <tr key={i}><td>{r.destination}</td><td>{r.gateway}</td><td>{r.gateway_type}</td></tr>)}</tbody>
      </table>
    </>
  );
}

function AclDetail({ acl, result }: { acl: NetworkACL; result: AnalysisResult }) {
  const rules = [...acl.rules].sort((a, b) => a.order - b.order);
  return (
    <>
      <p className="muted">연결된 서브넷: {acl.bindings.map((b) => nameOf(result.subnets, b.network_id)).join(', ') || '없음'}</p>
      <table className="plain">
        <thead><tr><th>순서</th><th>정책</th><th>프로토콜</th><th>출발</th><th>대상</th><th>대상 포트</th></tr></thead>
        <tbody>{rules.map((r) => <tr key={r.id}><td>{r.order}</td><td>{r.policy}</td><td>{r.protocol ?? '전체'}</td><td>{r.src_ip}</td><td>{r.dst_ip}</td><td>{portRange(r.dst_port_min, r.dst_port_max)}</td></tr>)}</tbody>
      </table>
    </>
  );
}

function LbDetail({ lb, result }: { lb: LoadBalancer; result: AnalysisResult }) {
  const listeners = result.lb_listeners.filter((l) => l.loadbalancer_id === lb.id || lb.listeners.includes(l.id));
  const pools = result.lb_pools.filter((p) => p.loadbalancer_id === lb.id || lb.pools.includes(p.id));
  return (
    <>
      <h3>리스너</h3>
      <table className="plain">
        <thead><tr><th>이름</th><th>프로토콜</th><th>포트</th><th>인증서</th><th>만료</th></tr></thead>
        <tbody>{listeners.map((l) => <tr key={l.id}><td>{l.name}</td><td>{l.protocol}</td><td>{l.protocol_port}</td><td>{[l.cert_name, l.cert_domain].filter(Boolean).join(' · ')}</td><td>{l.cert_expiry}</td></tr>)}</tbody>
      </table>
      <h3>풀과 멤버</h3>
      {pools.map((p) => (
        <div key={p.id}>
          <p><strong>{p.name || p.id}</strong> <span className="muted">{p.protocol} · {p.lb_algorithm} · {p.operating_status}</span></p>
          <ul>{result.lb_members.filter((m) => m.pool_id === p.id).map((m) => <li key={m.id}>{m.address}:{m.protocol_port} <span className="muted">{m.operating_status}</span></li>)}</ul>
        </div>
      ))}
    </>
  );
}

function HubDetail({ hub, result }: { hub: TransitHub; result: AnalysisResult }) {
  return <ul>{hub.attachments.map((a) => <li key={a.id}>{nameOf(result.vpcs, a.resource_id)} {a.subnet_id ? <span className="muted">({nameOf(result.subnets, a.subnet_id)})</span> : null}</li>)}</ul>;
}

interface GatewayRow { kind: string; id: string; name: string; where: string; state: string; extra: string }

function gateways(r: AnalysisResult): GatewayRow[] {
  const vpc = (id: string) => (id ? nameOf(r.vpcs, id) : '');
  return [
    ...r.internet_gateways.map((g) => {
      const table = r.routing_tables.find((t) => t.id === g.routingtable_id);
      return { kind: '인터넷', id: g.id, name: g.name, where: table ? vpc(table.vpc_id) : g.routingtable_id, state: g.state, extra: g.external_network_id };
    }),
    ...r.nat_gateways.map((g) => ({ kind: 'NAT', id: g.id, name: g.name, where: vpc(g.vpc_id), state: g.status, extra: g.floating_ip })),
    ...r.service_gateways.map((g) => ({ kind: '서비스', id: g.id, name: g.name, where: vpc(g.vpc_id), state: g.state, extra: g.subnet_id })),
    ...r.colocation_gateways.map((g) => ({ kind: '코로케이션', id: g.id, name: g.name, where: vpc(g.vpc_id), state: g.status, extra: '' })),
    ...r.vpn_gateways.map((g) => ({ kind: 'VPN', id: g.id, name: g.name, where: vpc(g.vpc_id), state: g.state, extra: g.subnet_id })),
  ];
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyKind = Kind<any>;

export const RESOURCE_KINDS: AnyKind[] = [
  {
    id: 'vpcs', label: 'VPC', rows: (r) => r.vpcs, search: (v) => [v.id, v.name, v.cidr],
    columns: [col('name', '이름', '1fr', (v) => v.name), col('cidr', 'CIDR', '160px', (v) => v.cidr), col('state', '상태', '100px', (v) => v.state), col('id', 'ID', '1fr', (v) => v.id)],
  },
  {
    id: 'subnets', label: '서브넷', rows: (r) => r.subnets, search: (s) => [s.id, s.name, s.cidr],
    columns: [col('name', '이름', '1fr', (s) => s.name), col('cidr', 'CIDR', '160px', (s) => s.cidr), col('gw', '게이트웨이', '140px', (s) => s.gateway), col('vpc', 'VPC', '1fr', (s) => s.vpc_id)],
  },
  {
    id: 'routing_tables', label: '라우팅 테이블', rows: (r) => r.routing_tables, search: (t: RoutingTable) => [t.id, t.name],
    columns: [col('name', '이름', '1fr', (t: RoutingTable) => t.name + (t.default_table ? ' (기본)' : '')), col('vpc', 'VPC', '1fr', (t: RoutingTable) => t.vpc_id), col('routes', '경로', '80px', (t: RoutingTable) => String(t.routes.length))],
    detail: (t: RoutingTable, r) => <RoutesDetail t={t} result={r} />,
  },
  {
    id: 'security_groups', label: '보안 그룹', rows: (r) => r.security_groups, search: (g: SecurityGroup) => [g.id, g.name, g.description],
    columns: [col('name', '이름', '1fr', (g: SecurityGroup) => g.name), col('rules', '규칙', '80px', (g: SecurityGroup) => String(g.rules.length)), col('desc', '설명', '2fr', (g: SecurityGroup) => g.description)],
    detail: (g: SecurityGroup, r) => <SgDetail sg={g} result={r} />,
  },
  {
    id: 'network_acls', label: '네트워크 ACL', rows: (r) => r.network_acls, search: (a: NetworkACL) => [a.id, a.name],
    columns: [col('name', '이름', '1fr', (a: NetworkACL) => a.name), col('rules', '규칙', '80px', (a: NetworkACL) => String(a.rules.length)), col('bind', '서브넷', '80px', (a: NetworkACL) => String(a.bindings.length))],
    detail: (a: NetworkACL, r) => <AclDetail acl={a} result={r} />,
  },
  {
    id: 'gateways', label: '게이트웨이', rows: gateways, search: (g: GatewayRow) => [g.id, g.name, g.where, g.extra],
    columns: [col('kind', '종류', '110px', (g: GatewayRow) => g.kind), col('name', '이름', '1fr', (g: GatewayRow) => g.name), col('where', 'VPC', '1fr', (g: GatewayRow) => g.where), col('state', '상태', '100px', (g: GatewayRow) => g.state), col('extra', '주소/서브넷', '1fr', (g: GatewayRow) => g.extra)],
  },
  {
    id: 'peerings', label: '피어링', rows: (r) => r.peerings, search: (p) => [p.id, p.name, p.local_vpc_id, p.peer_vpc_id],
    columns: [col('name', '이름', '1fr', (p) => p.name), col('local', '로컬 VPC', '1fr', (p) => p.local_vpc_id), col('peer', '상대 VPC', '1fr', (p) => p.peer_vpc_id), col('state', '상태', '100px', (p) => p.state)],
  },
  {
    id: 'transit_hubs', label: '트랜짓 허브', rows: (r) => r.transit_hubs, search: (h: TransitHub) => [h.id, h.name],
    columns: [col('name', '이름', '1fr', (h: TransitHub) => h.name), col('att', '연결', '80px', (h: TransitHub) => String(h.attachments.length))],
    detail: (h: TransitHub, r) => <HubDetail hub={h} result={r} />,
  },
  {
    id: 'load_balancers', label: '로드 밸런서', rows: (r) => r.load_balancers, search: (l: LoadBalancer) => [l.id, l.name, l.vip_address],
    columns: [col('name', '이름', '1fr', (l: LoadBalancer) => l.name), col('vip', 'VIP', '140px', (l: LoadBalancer) => l.vip_address), col('prov', '프로비저닝', '110px', (l: LoadBalancer) => l.provisioning_status), col('op', '운영', '100px', (l: LoadBalancer) => l.operating_status)],
    detail: (l: LoadBalancer, r) => <LbDetail lb={l} result={r} />,
  },
  {
    id: 'ports', label: '포트', rows: (r) => r.ports, search: (p: Port) => [p.id, p.device_id, p.device_owner, ...p.fixed_ips.map((f) => f.ip_address)],
    columns: [col('ip', '주소', '160px', (p: Port) => p.fixed_ips.map((f) => f.ip_address).join(', ')), col('owner', '소유', '1fr', (p: Port) => p.device_owner), col('dev', '장치', '1fr', (p: Port) => p.device_id), col('sg', '보안 그룹', '80px', (p: Port) => String(p.security_group_ids.length))],
  },
  {
    id: 'floating_ips', label: 'Floating IP', rows: (r) => r.floating_ips, search: (f) => [f.id, f.floating_ip_address, f.fixed_ip_address],
    columns: [col('fip', '주소', '160px', (f) => f.floating_ip_address), col('fixed', '연결된 사설 IP', '160px', (f) => f.fixed_ip_address ?? ''), col('status', '상태', '100px', (f) => f.status), col('port', '포트', '1fr', (f) => f.port_id ?? '')],
  },
  {
    id: 'others', label: '미러·DNS', search: (o) => [o.id, o.name],
    rows: (r) => [
      ...r.traffic_mirror_sessions.map((x) => ({ kind: '트래픽 미러 세션', id: x.id, name: x.name, state: x.state })),
      ...r.traffic_mirror_filter_groups.map((x) => ({ kind: '트래픽 미러 필터 그룹', id: x.id, name: x.name, state: '' })),
      ...r.private_dns_zones.map((x) => ({ kind: '프라이빗 DNS 영역', id: x.id, name: x.name, state: x.state })),
    ],
    columns: [col('kind', '종류', '180px', (o: { kind: string }) => o.kind), col('name', '이름', '1fr', (o: { name: string }) => o.name), col('state', '상태', '100px', (o: { state: string }) => o.state)],
  },
];

export function ResourcesTab({ result }: { result: AnalysisResult }) {
  const [kindId, setKindId] = useState('vpcs');
  const [text, setText] = useState('');
  const [selected, setSelected] = useState<number | null>(null);
  const kind = RESOURCE_KINDS.find((k) => k.id === kindId) ?? RESOURCE_KINDS[0];
  const all = useMemo(() => kind.rows(result), [kind, result]);
  const rows = useMemo(() => textFilter(all, text, kind.search), [all, text, kind]);
  const row = selected !== null ? rows[selected] : null;
  return (
    <div>
      <div className="filter-bar">
        <div className="chips" role="tablist" aria-label="리소스 종류">
          {RESOURCE_KINDS.map((k) => (
            <button key={k.id} type="button" role="tab" aria-selected={k.id === kindId} className={`chip ${k.id === kindId ? 'on' : ''}`} onClick={() => { setKindId(k.id); setSelected(null); }}>
              {k.label} <span className="count">{k.rows(result).length}</span>
            </button>
          ))}
        </div>
        <input type="search" aria-label="리소스 검색" placeholder="이름이나 ID로 검색" value={text} onChange={(e) => { setText(e.target.value); setSelected(null); }} />
      </div>
      <div className={kind.detail ? 'master-detail' : ''}>
        <VirtualTable label={kind.label} columns={kind.columns} count={rows.length} rowAt={(i) => rows[i]} selected={selected} onSelect={kind.detail ? setSelected : undefined} empty={`${kind.label}이(가) 없습니다.`} />
        {kind.detail ? (row ? <article className="pair-detail">{kind.detail(row, result)}</article> : <p className="muted detail-hint">항목을 고르면 규칙과 연결을 봅니다.</p>) : null}
      </div>
    </div>
  );
}
