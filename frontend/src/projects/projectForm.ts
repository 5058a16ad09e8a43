import type { Credentials, Project } from '../ipc/commands';
import type { SavedCheckEntry } from '../ipc/model';

export const CLOUD_REGIONS: Record<string, readonly string[]> = {
  public: ['kr1', 'kr2', 'kr3', 'jp1', 'us1'],
  gov: ['kr1', 'kr2'],
};

export const CLOUD_LABELS: Record<string, string> = { public: '민간 (public)', gov: '공공 (gov)' };

export interface ProjectDraft {
  id: string;
  name: string;
  cloud_type: string;
  region: string;
  tenant_id: string;
  username: string;
  password: string;
  access_key_id: string;
  secret_key: string;
  console_url: string;
  project_type: string;
}

export type ProjectField = keyof ProjectDraft;
export type ProjectErrors = Partial<Record<ProjectField, string>>;

export function newDraft(id: string): ProjectDraft {
  return {
    id, name: '', cloud_type: 'public', region: 'kr1', tenant_id: '', username: '', password: '',
    access_key_id: '', secret_key: '', console_url: '', project_type: 'cloud',
  };
}

export function draftOf(p: Project): ProjectDraft {
  return {
    id: p.id, name: p.name ?? '', cloud_type: p.cloud_type, region: p.region, tenant_id: p.tenant_id,
    username: p.username, password: p.password, access_key_id: p.access_key_id ?? '', secret_key: p.secret_key ?? '',
    console_url: p.console_url ?? '', project_type: p.project_type || 'cloud',
  };
}

const REQUIRED: [ProjectField, string][] = [
  ['tenant_id', '테넌트 ID를 입력하세요.'],
  ['username', '사용자 이름을 입력하세요.'],
  ['password', '비밀번호를 입력하세요.'],
];

export function validateProject(d: ProjectDraft): ProjectErrors {
  const errors: ProjectErrors = {};
  for (const [field, message] of REQUIRED) if (!d[field].trim()) errors[field] = message;
  const regions = CLOUD_REGIONS[d.cloud_type];
  if (!regions) errors.cloud_type = '클라우드 종류를 고르세요.';
  else if (!regions.includes(d.region)) errors.region = `${d.cloud_type} 클라우드에는 ${d.region || '(빈)'} 리전이 없습니다.`;
  if (/\s/.test(d.tenant_id.trim())) errors.tenant_id = '테넌트 ID에는 공백이 들어갈 수 없습니다.';
  const hasId = d.access_key_id.trim() !== '';
  const hasSecret = d.secret_key.trim() !== '';
  if (hasId !== hasSecret) errors[hasId ? 'secret_key' : 'access_key_id'] = '액세스 키 ID와 비밀 키는 함께 입력하세요.';
  if (d.secret_key.trim() === '[SAVED]') errors.secret_key = '저장된 값의 자리표시가 아니라 실제 비밀 키를 입력하세요.';
  const url = d.console_url.trim();
  if (url) {
    let ok = false;
    try {
      const u = new URL(url);
      ok = (u.protocol === 'https:' || u.protocol === 'http:') && u.hostname !== '';
    } catch {
      ok = false;
    }
    if (!ok) errors.console_url = '콘솔 주소는 https://로 시작하는 전체 주소여야 합니다.';
  }
  return errors;
}

const orNull = (s: string) => (s.trim() === '' ? null : s.trim());

/** The record to store. Sign-in texts are kept exactly as typed, apart from surrounding blanks of ids. */
export function projectOf(d: ProjectDraft): Project {
  return {
    id: d.id,
    project_type: d.project_type || 'cloud',
    cloud_type: d.cloud_type,
    tenant_id: d.tenant_id.trim(),
    username: d.username.trim(),
    password: d.password,
    region: d.region,
    name: orNull(d.name),
    access_key_id: orNull(d.access_key_id),
    secret_key: d.secret_key.trim() === '' ? null : d.secret_key,
    console_url: orNull(d.console_url),
  };
}

export function projectTitle(p: Pick<Project, 'name' | 'tenant_id'>, aliases: Record<string, string> = {}): string {
  return aliases[p.tenant_id] || p.name || p.tenant_id;
}

/** The list with the item at `from` moved to position `to` (positions in the list before the move). */
export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  if (from < 0 || from >= list.length || to < 0 || to >= list.length || from === to) return list.slice();
  const out = list.slice();
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}

/**
 * The form with the saved sign-in filled in: tenant, user, password, cloud and region.
 * A cloud this page does not know keeps the form's cloud; a region it does not offer
 * keeps the form's region, so the draft stays one the form can show.
 */
export function applyCredentials(d: ProjectDraft, c: Credentials): ProjectDraft {
  const cloud = CLOUD_REGIONS[c.cloud_type] ? c.cloud_type : d.cloud_type;
  const regions = CLOUD_REGIONS[cloud] ?? [];
  const region = regions.includes(c.region) ? c.region : regions.includes(d.region) ? d.region : (regions[0] ?? '');
  return { ...d, tenant_id: c.tenant_id, username: c.username, password: c.password, cloud_type: cloud, region };
}

/** The tenants with saved results, each with the project name and count of its latest results. */
export function tenantChoices(groups: Record<string, SavedCheckEntry[]>): { tenantId: string; label: string }[] {
  return Object.entries(groups)
    .filter(([id]) => id.trim() !== '')
    .map(([tenantId, list]) => {
      const named = list.find((e) => e.metadata?.project_name)?.metadata.project_name;
      return { tenantId, label: `${named ? `${named} · ` : ''}저장된 결과 ${list.length}개` };
    })
    .sort((a, b) => a.tenantId.localeCompare(b.tenantId));
}
