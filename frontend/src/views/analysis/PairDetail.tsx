import type { ConnCheckResult } from '../../ipc/model';
import { CHECK_TYPE_LABELS, statusInfo } from '../../analysis/status';

export function StatusBadge({ status }: { status: string }) {
  const info = statusInfo(status);
  return <span className={`status ${info.className}`} title={info.label}>{info.status === 'UNKNOWN' ? status : info.status}</span>;
}

const CHECKS: { key: keyof ConnCheckResult; label: string }[] = [
  { key: 'igw_ok', label: '인터넷 게이트웨이' },
  { key: 'access_route_ok', label: '외부 접근 경로' },
  { key: 'route_ok', label: '라우팅' },
  { key: 'nacl_egress_ok', label: 'NACL 나가기' },
  { key: 'nacl_ingress_ok', label: 'NACL 들어오기' },
  { key: 'sg_egress_ok', label: '보안 그룹 나가기' },
  { key: 'sg_ingress_ok', label: '보안 그룹 들어오기' },
];

/** Which of the seven checks apply depends on the kind of check. */
function checksFor(kind: string) {
  if (kind === 'inbound') return CHECKS.filter((c) => c.key !== 'nacl_egress_ok' && c.key !== 'sg_egress_ok');
  if (kind === 'outbound') return CHECKS.filter((c) => c.key !== 'igw_ok' && c.key !== 'access_route_ok' && c.key !== 'nacl_ingress_ok' && c.key !== 'sg_ingress_ok');
  return CHECKS.filter((c) => c.key !== 'igw_ok' && c.key !== 'access_route_ok');
}

export function PairDetail({ pair }: { pair: ConnCheckResult }) {
  const info = statusInfo(pair.status);
  return (
    <article className="pair-detail" aria-label="연결 상세">
      <header>
        <StatusBadge status={pair.status} /> <strong>{pair.source_instance}</strong> <span className="muted">({pair.source_ip})</span>
        {' → '}
        <strong>{pair.target_instance}</strong> <span className="muted">({pair.target_ip})</span>
      </header>
      <p className="muted">
        {info.label} · {CHECK_TYPE_LABELS[pair.check_type] ?? pair.check_type} · 프로토콜 {pair.protocol ?? '전체'} · 포트 {pair.port ?? '전체'}
      </p>
      <ul className="checks">
        {checksFor(pair.check_type).map((c) => (
          <li key={c.key} className={pair[c.key] ? 'ok' : 'fail'}>{pair[c.key] ? '✔' : '✘'} {c.label}</li>
        ))}
      </ul>
      <h3>경로 추적</h3>
      {pair.details.length ? <ol className="trace">{pair.details.map((l, i) => <li key={i}>{l}</li>)}</ol> : <p className="muted">추적 기록이 없습니다.</p>}
      <h3>문제</h3>
      {pair.issues.length ? <ul className="issues">{pair.issues.map((l, i) => <li key={i}>{l}</li>)}</ul> : <p className="muted">발견된 문제가 없습니다.</p>}
      <h3>권장 조치</h3>
      {pair.recommendations.length ? <ul className="recs">{pair.recommendations.map((l, i) => <li key={i}>{l}</li>)}</ul> : <p className="muted">권장 조치가 없습니다.</p>}
    </article>
  );
}
