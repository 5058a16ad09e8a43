export interface ReachabilityDraft { source: string; target: string; protocol: string; port: string }
export type ReachabilityErrors = Partial<Record<keyof ReachabilityDraft, string>>;

export const PROTOCOLS = ['', 'tcp', 'udp', 'icmp'];

export function validateReachability(d: ReachabilityDraft): ReachabilityErrors {
  const e: ReachabilityErrors = {};
  if (!d.source.trim()) e.source = '출발지 인스턴스 이름이나 주소를 입력하세요.';
  if (!d.target.trim()) e.target = '대상 인스턴스 이름이나 주소를 입력하세요.';
  if (!e.source && !e.target && d.source.trim() === d.target.trim()) e.target = '출발지와 대상이 같습니다.';
  const port = d.port.trim();
  if (port) {
    if (!/^\d+$/.test(port) || Number(port) < 1 || Number(port) > 65535) e.port = '포트는 1부터 65535 사이의 정수입니다.';
    else if (d.protocol === 'icmp') e.port = 'ICMP에는 포트가 없습니다.';
  }
  return e;
}

export function reachabilityArgs(d: ReachabilityDraft): { source: string; target: string; protocol?: string; port?: number } {
  const args: { source: string; target: string; protocol?: string; port?: number } = { source: d.source.trim(), target: d.target.trim() };
  if (d.protocol) args.protocol = d.protocol;
  if (d.port.trim()) args.port = Number(d.port.trim());
  return args;
}
