import type { SSHKeyProfile, SSHSettings } from '../ipc/commands';

export const SAVED_PLACEHOLDER = '[SAVED]';

export interface SshSettingsDraft {
  username: string; port: string; auth_method: string; key_content: string; passphrase: string;
  password: string; screensaver_timeout: string;
}
export type SshErrors = Partial<Record<keyof SshSettingsDraft, string>>;

export const AUTH_METHODS: { value: string; label: string }[] = [
  { value: 'password', label: '비밀번호' },
  { value: 'key', label: '개인 키' },
];

export function sshDraftOf(s: SSHSettings): SshSettingsDraft {
  return {
    username: s.username, port: String(s.port), auth_method: s.auth_method, key_content: s.key_content,
    passphrase: s.passphrase, password: s.password, screensaver_timeout: String(s.screensaver_timeout),
  };
}

const isWhole = (t: string) => /^\d+$/.test(t);

export function validateSshSettings(d: SshSettingsDraft): SshErrors {
  const e: SshErrors = {};
  if (!d.username.trim()) e.username = '사용자 이름을 입력하세요.';
  else if (/\s/.test(d.username.trim())) e.username = '사용자 이름에는 공백이 들어갈 수 없습니다.';
  const port = d.port.trim();
  if (!isWhole(port) || Number(port) < 1 || Number(port) > 65535) e.port = '포트는 1부터 65535 사이의 정수입니다.';
  const t = d.screensaver_timeout.trim();
  if (!isWhole(t) || Number(t) > 4294967295) e.screensaver_timeout = '대기 시간은 0 이상의 정수(초)입니다.';
  if (d.auth_method === 'key' && !d.key_content.trim()) e.key_content = '개인 키를 붙여 넣거나 키 프로필에서 고르세요.';
  return e;
}

export function sshSettingsOf(d: SshSettingsDraft): SSHSettings {
  return {
    username: d.username.trim(), port: Number(d.port.trim()), auth_method: d.auth_method, key_content: d.key_content,
    passphrase: d.passphrase, password: d.password, screensaver_timeout: Number(d.screensaver_timeout.trim()),
  };
}

export interface KeyProfileDraft { id: string; name: string; key_content: string; passphrase: string; source: string; source_name: string; created_at: number }

export function validateKeyProfile(d: KeyProfileDraft, others: readonly SSHKeyProfile[]): Partial<Record<keyof KeyProfileDraft, string>> {
  const e: Partial<Record<keyof KeyProfileDraft, string>> = {};
  const name = d.name.trim();
  if (!name) e.name = '프로필 이름을 입력하세요.';
  else if (others.some((p) => p.id !== d.id && p.name.trim() === name)) e.name = '같은 이름의 프로필이 이미 있습니다.';
  if (!d.key_content.trim()) e.key_content = '개인 키를 붙여 넣으세요.';
  else if (/^ssh-(rsa|ed25519|dss) |^ecdsa-sha2-/.test(d.key_content.trim())) e.key_content = '공개 키가 아니라 개인 키를 넣어야 합니다.';
  return e;
}

export function keyProfileOf(d: KeyProfileDraft): SSHKeyProfile {
  return {
    id: d.id, name: d.name.trim(), key_content: d.key_content, passphrase: d.passphrase, created_at: d.created_at,
    source: d.source, source_name: d.source_name, fingerprint: '', putty_session: '',
  };
}

/** Refuses the masked placeholder the back end shows for stored secrets. */
export function secretError(value: string, label: string): string | null {
  if (value.trim() === SAVED_PLACEHOLDER) return '저장된 값의 자리표시가 아니라 실제 값을 입력하세요.';
  if (!value.trim()) return `${label}을(를) 입력하세요.`;
  return null;
}

export const MIN_MIGRATION_PASSWORD = 10;

/** The archive password counts characters, not bytes, as the back end does. */
export function migrationPasswordError(password: string, confirm: string | null): string | null {
  if ([...password].length < MIN_MIGRATION_PASSWORD) return '이관 비밀번호는 10자 이상이어야 합니다.';
  if (confirm !== null && password !== confirm) return '비밀번호 확인이 일치하지 않습니다.';
  return null;
}

/** Routing configurations are a JSON object keyed by project. */
export function parseRoutingConfigs(text: string): { value: Record<string, unknown> } | { error: string } {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return { error: `JSON 형식이 아닙니다: ${e instanceof Error ? e.message : String(e)}` };
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return { error: '라우팅 설정은 프로젝트별 항목을 가진 JSON 객체여야 합니다.' };
  return { value: v as Record<string, unknown> };
}

/** Names typed one per line, blanks and repeats dropped. */
export function linesOf(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const l of text.split(/\r?\n/)) {
    const t = l.trim();
    if (t && !seen.has(t)) {
      seen.add(t);
      out.push(t);
    }
  }
  return out;
}
