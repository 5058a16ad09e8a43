import type { ConnectivityStatus } from '../ipc/model';

export interface StatusInfo {
  status: ConnectivityStatus | 'UNKNOWN';
  label: string;
  /** css class carrying the status colour */
  className: string;
  /** index into per-status counters; UNKNOWN last */
  code: number;
}

const TABLE: Record<ConnectivityStatus, Omit<StatusInfo, 'status'>> = {
  FULL: { label: '연결 가능', className: 'st-full', code: 0 },
  PARTIAL: { label: '부분 허용', className: 'st-partial', code: 1 },
  BLOCKED: { label: '차단됨', className: 'st-blocked', code: 2 },
  NO_ROUTE: { label: '경로 없음', className: 'st-noroute', code: 3 },
  ISOLATED: { label: '격리됨', className: 'st-isolated', code: 4 },
};

export const UNKNOWN_CODE = 5;
export const STATUS_SLOTS = 6;

const UNKNOWN: StatusInfo = { status: 'UNKNOWN', label: '알 수 없음', className: 'st-unknown', code: UNKNOWN_CODE };

/** Display facts of a verdict; anything the model does not know maps to one neutral entry. */
export function statusInfo(s: unknown): StatusInfo {
  if (typeof s === 'string' && Object.prototype.hasOwnProperty.call(TABLE, s)) {
    const key = s as ConnectivityStatus;
    return { status: key, ...TABLE[key] };
  }
  return UNKNOWN;
}

export function statusCode(s: unknown): number {
  return statusInfo(s).code;
}

export const CHECK_TYPE_LABELS: Record<string, string> = {
  internal: '내부',
  inbound: '인바운드',
  outbound: '아웃바운드',
};

export const INTERNET_ACCESS_LABELS: Record<string, string> = {
  'IN/OUT': '양방향',
  OUT: '나가기만',
  NONE: '없음',
};

export const CONNECTIVITY_STATUS_ORDER: ConnectivityStatus[] = ['FULL', 'PARTIAL', 'BLOCKED', 'NO_ROUTE', 'ISOLATED'];
