// Connecting a terminal: the form's values as the back end's connect arguments, and the
// stops for server keys that the operator must trust before the connection goes on.
import type { SshConnectArgs, SshJumpHop, SSHKeyProfile } from '../ipc/commands';

export type AuthKind = 'password' | 'profile' | 'key';

export interface AuthDraft { auth: AuthKind; password: string; profileId: string; keyContent: string; passphrase: string }
export interface HopDraft extends AuthDraft { host: string; port: string; username: string }
export interface ConnectDraft extends HopDraft { label: string; jumps: HopDraft[]; askHostKeys: boolean }

export const emptyAuth: AuthDraft = { auth: 'password', password: '', profileId: '', keyContent: '', passphrase: '' };
export const emptyHop: HopDraft = { ...emptyAuth, host: '', port: '22', username: '' };
export const emptyConnect: ConnectDraft = { ...emptyHop, label: '', jumps: [], askHostKeys: true };

export type DraftErrors = Record<string, string>;

function checkHop(h: HopDraft, prefix: string, errors: DraftErrors): void {
  if (!h.host.trim()) errors[`${prefix}host`] = '호스트를 입력하세요.';
  const port = Number(h.port);
  if (!/^\d+$/.test(h.port.trim()) || port < 1 || port > 65535) errors[`${prefix}port`] = '포트는 1–65535 사이의 숫자입니다.';
  if (!h.username.trim()) errors[`${prefix}username`] = '사용자 이름을 입력하세요.';
  if (h.auth === 'profile' && !h.profileId) errors[`${prefix}profileId`] = '키 프로필을 고르세요.';
  if (h.auth === 'key' && !h.keyContent.trim()) errors[`${prefix}keyContent`] = '개인 키를 붙여 넣으세요.';
}

export function validateConnect(d: ConnectDraft): DraftErrors {
  const errors: DraftErrors = {};
  checkHop(d, '', errors);
  d.jumps.forEach((j, i) => checkHop(j, `jump${i}.`, errors));
  return errors;
}

interface Credentials { password: string | null; keyContent: string | null; passphrase: string | null }

function credentials(a: AuthDraft, profiles: SSHKeyProfile[]): Credentials {
  if (a.auth === 'password') return { password: a.password, keyContent: null, passphrase: null };
  if (a.auth === 'profile') {
    const p = profiles.find((x) => x.id === a.profileId);
    return { password: null, keyContent: p?.key_content ?? '', passphrase: p?.passphrase || null };
  }
  return { password: null, keyContent: a.keyContent, passphrase: a.passphrase || null };
}

/** The connect arguments: one jump host in the jump fields, two or more as a chain. */
export function connectArgs(sessionId: string, d: ConnectDraft, profiles: SSHKeyProfile[], cols: number, rows: number): SshConnectArgs {
  const c = credentials(d, profiles);
  const args: SshConnectArgs = {
    sessionId, host: d.host.trim(), port: Number(d.port), username: d.username.trim(),
    password: c.password, keyContent: c.keyContent, passphrase: c.passphrase, cols, rows,
  };
  if (d.jumps.length === 1) {
    const j = d.jumps[0];
    const jc = credentials(j, profiles);
    Object.assign(args, {
      jumpHost: j.host.trim(), jumpPort: Number(j.port), jumpUsername: j.username.trim(),
      jumpPassword: jc.password, jumpKeyContent: jc.keyContent, jumpPassphrase: jc.passphrase,
    });
  } else if (d.jumps.length > 1) {
    args.jumpChain = d.jumps.map((j): SshJumpHop => {
      const jc = credentials(j, profiles);
      return { host: j.host.trim(), port: Number(j.port), username: j.username.trim(), password: jc.password, keyContent: jc.keyContent, passphrase: jc.passphrase };
    });
  }
  return args;
}

/** "user@host:port", through "via a → b" for jump hosts. */
export function targetLabel(d: ConnectDraft): string {
  const t = `${d.username.trim()}@${d.host.trim()}:${d.port.trim()}`;
  return d.jumps.length ? `${t} (경유 ${d.jumps.map((j) => j.host.trim()).join(' → ')})` : t;
}

export interface TrustStop<C extends string = string> {
  code: C;
  host: string;
  port: number;
  offered: string;
  previous: string[];
}

export type HostKeyStop = TrustStop<'HOST_KEY_APPROVAL_REQUIRED' | 'HOST_KEY_CHANGED'>;

/**
 * A trust stop inside a failure text: one of `codes` and the first compact JSON object
 * after it ({host, port, offered, previous}), wherever they stand in the text; null for
 * every other failure.
 */
export function parseTrustStop<C extends string>(text: string, codes: readonly C[]): TrustStop<C> | null {
  for (const code of codes) {
    const at = text.indexOf(code);
    if (at < 0) continue;
    const open = text.indexOf('{', at + code.length);
    if (open < 0) continue;
    const raw = text.slice(open);
    let depth = 0;
    let inString = false;
    let end = -1;
    for (let i = 0; i < raw.length; i++) {
      const ch = raw[i];
      if (inString) {
        if (ch === '\\') i++;
        else if (ch === '"') inString = false;
      } else if (ch === '"') inString = true;
      else if (ch === '{') depth++;
      else if (ch === '}' && --depth === 0) {
        end = i + 1;
        break;
      }
    }
    if (end < 0) continue;
    try {
      const p = JSON.parse(raw.slice(0, end)) as { host?: unknown; port?: unknown; offered?: unknown; previous?: unknown };
      if (typeof p.host !== 'string' || typeof p.port !== 'number' || typeof p.offered !== 'string') continue;
      const previous = Array.isArray(p.previous) ? p.previous.filter((x): x is string => typeof x === 'string') : [];
      return { code, host: p.host, port: p.port, offered: p.offered, previous };
    } catch {
      continue;
    }
  }
  return null;
}

const HOST_KEY_CODES = ['HOST_KEY_CHANGED', 'HOST_KEY_APPROVAL_REQUIRED'] as const;

export function parseHostKeyStop(text: string): HostKeyStop | null {
  return parseTrustStop(text, HOST_KEY_CODES);
}

export interface TrustSteps<S extends TrustStop = HostKeyStop> {
  connect(): Promise<void>;
  /** Shows the stop to the operator; true to trust what was offered. */
  ask(stop: S): Promise<boolean>;
  trust(stop: S): Promise<void>;
  /** the stop in a failure text, if it is one */
  parse?(text: string): S | null;
}

/**
 * Connects, stopping at each server key that needs the operator (a jump host's, then
 * the next hop's): a trusted key is recorded and the connect runs again. Resolves
 * false when the operator refused a key; a failure other than a key stop rejects.
 */
export async function connectTrusting<S extends TrustStop = HostKeyStop>(steps: TrustSteps<S>, maxStops = 8): Promise<boolean> {
  const parse = steps.parse ?? (parseHostKeyStop as unknown as (t: string) => S | null);
  for (let stops = 0; ; stops++) {
    try {
      await steps.connect();
      return true;
    } catch (e) {
      const stop = parse(e instanceof Error ? e.message : String(e));
      if (!stop || stops >= maxStops) throw e;
      if (!(await steps.ask(stop))) return false;
      await steps.trust(stop);
    }
  }
}
