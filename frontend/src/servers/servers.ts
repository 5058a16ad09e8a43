// The servers the operator can connect to: the instances of the current analysis and the
// servers added by hand, as one searchable list; the hand-added entries as the form edits
// them; and each server's SSH settings as the settings form shows and saves them.
import type { ManualInstance, SSHKeyProfile, SSHSettings } from '../ipc/commands';
import type { AnalysisResult, Instance } from '../ipc/model';
import { newId } from '../ui/common';

export interface ServerRow {
  /** unique in the list: the source and the instance id */
  key: string;
  instanceId: string;
  source: 'scan' | 'manual';
  name: string;
  /** the address a connect goes to */
  ip: string;
  /** every address of the server, for the search */
  addresses: string[];
  status: string;
  vpc: string;
  subnet: string;
  project: string;
}

/** The address to connect to: the first fixed one, else the first of any kind. */
function primaryAddress(i: Instance): { ip: string; all: string[] } {
  const all: { addr: string; floating: boolean }[] = [];
  for (const list of Object.values(i.addresses ?? {})) for (const a of list) all.push({ addr: a.addr, floating: a['OS-EXT-IPS:type'] === 'floating' });
  const fixed = all.find((a) => !a.floating) ?? all[0];
  return { ip: fixed?.addr ?? '', all: all.map((a) => a.addr) };
}

/** The scanned instances, with the VPC and subnet of their first port. */
export function scannedRows(result: AnalysisResult | null | undefined): ServerRow[] {
  if (!result) return [];
  const subnets = new Map((result.subnets ?? []).map((s) => [s.id, s]));
  const vpcs = new Map((result.vpcs ?? []).map((v) => [v.id, v]));
  const subnetOf = new Map<string, string>();
  for (const p of result.ports ?? []) {
    const sid = p.fixed_ips?.[0]?.subnet_id;
    if (sid && p.device_id && !subnetOf.has(p.device_id)) subnetOf.set(p.device_id, sid);
  }
  return (result.instances ?? []).map((i) => {
    const { ip, all } = primaryAddress(i);
    const subnet = subnets.get(subnetOf.get(i.id) ?? '');
    const vpc = subnet ? vpcs.get(subnet.vpc_id) : undefined;
    return {
      key: `scan:${i.id}`, instanceId: i.id, source: 'scan', name: i.name, ip, addresses: all, status: i.status,
      vpc: vpc?.name || subnet?.vpc_id || '', subnet: subnet?.name || subnet?.id || '', project: i.tenant_id ?? '',
    };
  });
}

export function manualRow(m: ManualInstance): ServerRow {
  return {
    key: `manual:${m.id}`, instanceId: m.id, source: 'manual', name: m.name, ip: m.ip, addresses: [m.ip], status: '',
    vpc: m.vpc_id ?? '', subnet: m.subnet_id ?? '', project: m.project_id ?? '',
  };
}

/** The scanned servers first, then the hand-added ones, each in its own order. */
export function joinServers(result: AnalysisResult | null | undefined, manual: ManualInstance[]): ServerRow[] {
  return [...scannedRows(result), ...manual.map(manualRow)];
}

/** The rows that hold every word of `query` (case-insensitive) in one of their fields. */
export function filterServers(rows: ServerRow[], query: string): ServerRow[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return rows;
  return rows.filter((r) => {
    const hay = [r.name, r.instanceId, r.vpc, r.subnet, r.project, r.status, ...r.addresses].join('\n').toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

// ---- hand-added servers ----

export interface ManualDraft { name: string; ip: string; vpc: string; subnet: string; project: string }
export const emptyManual: ManualDraft = { name: '', ip: '', vpc: '', subnet: '', project: '' };

export function manualDraftOf(m: ManualInstance): ManualDraft {
  return { name: m.name, ip: m.ip, vpc: m.vpc_id ?? '', subnet: m.subnet_id ?? '', project: m.project_id ?? '' };
}

export function validateManual(d: ManualDraft): Record<string, string> {
  const errors: Record<string, string> = {};
  if (!d.name.trim()) errors.name = '이름을 입력하세요.';
  if (!d.ip.trim()) errors.ip = 'IP 주소를 입력하세요.';
  else if (/\s/.test(d.ip.trim())) errors.ip = 'IP 주소에는 공백이 들어갈 수 없습니다.';
  return errors;
}

const optional = (s: string) => (s.trim() ? s.trim() : null);

/** The entry the draft describes; a new one gets a fresh id, an edited one keeps its own. */
export function manualOf(d: ManualDraft, id?: string): ManualInstance {
  return { id: id ?? `manual-${newId()}`, name: d.name.trim(), ip: d.ip.trim(), vpc_id: optional(d.vpc), subnet_id: optional(d.subnet), project_id: optional(d.project) };
}

/** The list with `entry` in place of the one with its id, or added at the end. */
export function putManual(list: ManualInstance[], entry: ManualInstance): ManualInstance[] {
  return list.some((m) => m.id === entry.id) ? list.map((m) => (m.id === entry.id ? entry : m)) : [...list, entry];
}

/** The legacy entries whose ids the list does not hold yet, after the list. */
export function mergeLegacy(list: ManualInstance[], legacy: ManualInstance[]): ManualInstance[] {
  const ids = new Set(list.map((m) => m.id));
  const out = [...list];
  for (const m of legacy) {
    if (ids.has(m.id)) continue;
    ids.add(m.id);
    out.push(m);
  }
  return out;
}

// ---- a server's SSH settings ----

export type SshAuth = 'password' | 'profile' | 'key';
export interface SshDraft { username: string; port: string; auth: SshAuth; password: string; profileId: string; keyContent: string; passphrase: string }

export const blankSettings: SSHSettings = { username: '', port: 22, auth_method: 'password', key_content: '', passphrase: '', password: '', screensaver_timeout: 300 };

/** The form's values for saved settings; a key that matches a profile shows as that profile. */
export function sshDraftOf(s: SSHSettings, profiles: SSHKeyProfile[]): SshDraft {
  const key = s.auth_method === 'key';
  const profile = key ? profiles.find((p) => p.key_content === s.key_content && s.key_content !== '') : undefined;
  return {
    username: s.username, port: String(s.port || 22), auth: key ? (profile ? 'profile' : 'key') : 'password',
    password: key ? '' : s.password, profileId: profile?.id ?? '', keyContent: key && !profile ? s.key_content : '', passphrase: key ? s.passphrase : '',
  };
}

export function validateSsh(d: SshDraft): Record<string, string> {
  const errors: Record<string, string> = {};
  if (!d.username.trim()) errors.username = '사용자 이름을 입력하세요.';
  const port = Number(d.port);
  if (!/^\d+$/.test(d.port.trim()) || port < 1 || port > 65535) errors.port = '포트는 1–65535 사이의 숫자입니다.';
  if (d.auth === 'profile' && !d.profileId) errors.profileId = '키 프로필을 고르세요.';
  if (d.auth === 'key' && !d.keyContent.trim()) errors.keyContent = '개인 키를 붙여 넣으세요.';
  return errors;
}

/** The settings record of the form, keeping the parts the form does not show from `base`. */
export function settingsOf(d: SshDraft, profiles: SSHKeyProfile[], base: SSHSettings): SSHSettings {
  const common = { ...base, username: d.username.trim(), port: Number(d.port) };
  if (d.auth === 'password') return { ...common, auth_method: 'password', password: d.password, key_content: '', passphrase: '' };
  if (d.auth === 'profile') {
    const p = profiles.find((x) => x.id === d.profileId);
    return { ...common, auth_method: 'key', password: '', key_content: p?.key_content ?? '', passphrase: p?.passphrase ?? '' };
  }
  return { ...common, auth_method: 'key', password: '', key_content: d.keyContent, passphrase: d.passphrase };
}

/** Whether the settings are enough to log in without asking: a user and a password or key. */
export function hasCredentials(s: SSHSettings | null | undefined): s is SSHSettings {
  if (!s || !s.username.trim()) return false;
  return s.auth_method === 'key' ? s.key_content.trim() !== '' : s.password !== '';
}
