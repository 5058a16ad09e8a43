import { useState } from 'react';
import { setState, useAppState } from '../app/store';
import type { SSHSettings } from '../ipc/commands';
import { errorText, invoke } from '../ipc/client';
import { projectTitle } from '../projects/projectForm';
import { ErrorText, Field, Notice, Section, useAction, useLoad } from '../ui/common';
import { THEMES, applyTheme } from './themes';
import {
  AUTH_METHODS, SAVED_PLACEHOLDER, parseRoutingConfigs, secretError, sshDraftOf, sshSettingsOf, validateSshSettings,
  type SshErrors, type SshSettingsDraft,
} from './validation';

export function ThemePanel() {
  const theme = useAppState((s) => s.theme);
  const save = useAction(async (name: string) => {
    await invoke('set_theme', { name });
    applyTheme(name);
  });
  return (
    <Section title="테마">
      <div className="chips" role="radiogroup" aria-label="테마">
        {THEMES.map((t) => (
          <button key={t.id} type="button" role="radio" aria-checked={theme === t.id} className={`chip ${theme === t.id ? 'on' : ''}`} disabled={save.busy} onClick={() => void save.run(t.id)}>{t.label}</button>
        ))}
      </div>
      {!THEMES.some((t) => t.id === theme) ? <p className="muted">저장된 테마 "{theme}"는 이 버전에 없어 기본 테마로 보여 줍니다.</p> : null}
      <ErrorText error={save.error} />
    </Section>
  );
}

export async function loadAliases(): Promise<void> {
  try {
    setState({ aliases: await invoke('get_aliases') });
  } catch {
    /* aliases are only display names */
  }
}

export function AliasesPanel() {
  const aliases = useAppState((s) => s.aliases);
  const projects = useAppState((s) => s.projects);
  const [tenant, setTenant] = useState('');
  const [alias, setAlias] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const save = useAction(async () => {
    await invoke('set_alias', { tenantId: tenant.trim(), alias: alias.trim() });
    setTenant('');
    setAlias('');
    await loadAliases();
  });
  const remove = useAction(async (tenantId: string) => {
    await invoke('delete_alias', { tenantId });
    await loadAliases();
  });
  const tenants = [...new Set(projects.map((p) => p.tenant_id))];
  return (
    <Section title="테넌트 별칭">
      <p className="muted">테넌트 ID 대신 보여 줄 이름입니다.</p>
      <table className="plain" aria-label="별칭 목록">
        <thead><tr><th>테넌트</th><th>별칭</th><th /></tr></thead>
        <tbody>
          {Object.entries(aliases).map(([t, a]) => (
            <tr key={t}><td>{t}</td><td>{a}</td><td className="row-actions">
              <button type="button" onClick={() => { setTenant(t); setAlias(a); }}>편집</button>
              <button type="button" className="danger" disabled={remove.busy} onClick={() => void remove.run(t)}>삭제</button>
            </td></tr>
          ))}
        </tbody>
      </table>
      <form
        className="form-grid"
        onSubmit={(e) => {
          e.preventDefault();
          const err = !tenant.trim() ? '테넌트 ID를 입력하세요.' : !alias.trim() ? '별칭을 입력하세요.' : null;
          setProblem(err);
          if (!err) void save.run();
        }}
      >
        <Field label="테넌트 ID">
          <input list="alias-tenants" value={tenant} onChange={(e) => setTenant(e.target.value)} />
          <datalist id="alias-tenants">{tenants.map((t) => <option key={t} value={t}>{projectTitle(projects.find((p) => p.tenant_id === t)!)}</option>)}</datalist>
        </Field>
        <Field label="별칭"><input value={alias} onChange={(e) => setAlias(e.target.value)} /></Field>
        <div className="form-actions"><button type="submit" className="primary" disabled={save.busy}>저장</button></div>
      </form>
      <ErrorText error={problem ?? save.error ?? remove.error} />
    </Section>
  );
}

export function SshDefaultsPanel() {
  const loaded = useLoad(() => invoke('load_ssh_defaults'));
  return (
    <Section title="SSH 기본값">
      <ErrorText error={loaded.error} />
      {loaded.value ? <SshDefaultsForm key={JSON.stringify(loaded.value)} initial={loaded.value} onSaved={() => void loaded.reload()} /> : null}
    </Section>
  );
}

function SshDefaultsForm({ initial, onSaved }: { initial: SSHSettings; onSaved: () => void }) {
  const [d, setD] = useState<SshSettingsDraft>(sshDraftOf(initial));
  const [errors, setErrors] = useState<SshErrors>({});
  const [note, setNote] = useState<string | null>(null);
  const save = useAction(async () => {
    await invoke('save_ssh_defaults', { settings: sshSettingsOf(d) });
    setNote('저장했습니다.');
    onSaved();
  });
  const set = (k: keyof SshSettingsDraft) => (v: string) => setD((x) => ({ ...x, [k]: v }));
  return (
    <form
      className="form-grid"
      onSubmit={(e) => {
        e.preventDefault();
        const errs = validateSshSettings(d);
        setErrors(errs);
        setNote(null);
        if (!Object.keys(errs).length) void save.run();
      }}
    >
      <Field label="사용자 이름" error={errors.username}><input value={d.username} onChange={(e) => set('username')(e.target.value)} /></Field>
      <Field label="포트" error={errors.port}><input inputMode="numeric" value={d.port} onChange={(e) => set('port')(e.target.value)} /></Field>
      <Field label="인증 방식" error={errors.auth_method}>
        <select value={d.auth_method} onChange={(e) => set('auth_method')(e.target.value)}>
          <option value="">정하지 않음</option>
          {AUTH_METHODS.map((m) => <option key={m.value} value={m.value}>{m.label}</option>)}
          {d.auth_method && !AUTH_METHODS.some((m) => m.value === d.auth_method) ? <option value={d.auth_method}>{d.auth_method}</option> : null}
        </select>
      </Field>
      <Field label="비밀번호" error={errors.password}><input type="password" value={d.password} onChange={(e) => set('password')(e.target.value)} autoComplete="off" /></Field>
      <Field label="개인 키" error={errors.key_content}><textarea rows={4} value={d.key_content} onChange={(e) => set('key_content')(e.target.value)} spellCheck={false} /></Field>
      <Field label="키 암호" error={errors.passphrase}><input type="password" value={d.passphrase} onChange={(e) => set('passphrase')(e.target.value)} autoComplete="off" /></Field>
      <Field label="터미널 화면 보호기 대기(초)" error={errors.screensaver_timeout}><input inputMode="numeric" value={d.screensaver_timeout} onChange={(e) => set('screensaver_timeout')(e.target.value)} /></Field>
      <div className="form-actions"><button type="submit" className="primary" disabled={save.busy}>저장</button></div>
      <ErrorText error={save.error} />
      <Notice text={note} />
    </form>
  );
}

export function RoutingConfigsPanel() {
  const loaded = useLoad(async () => JSON.stringify(await invoke('load_routing_configs'), null, 2));
  const [text, setText] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const save = useAction(async (configs: Record<string, unknown>) => {
    await invoke('save_routing_configs', { configs });
    setNote('저장했습니다.');
    await loaded.reload();
    setText(null);
  });
  const value = text ?? loaded.value ?? '';
  return (
    <Section title="라우팅 설정">
      <p className="muted">프로젝트별 라우팅 설정을 JSON 객체로 보관합니다. 키는 프로젝트입니다.</p>
      <ErrorText error={loaded.error} />
      <textarea aria-label="라우팅 설정 JSON" className="code" rows={12} spellCheck={false} value={value} onChange={(e) => { setText(e.target.value); setNote(null); }} />
      <div className="button-row">
        <button
          type="button"
          className="primary"
          disabled={save.busy || loaded.loading}
          onClick={() => {
            const parsed = parseRoutingConfigs(value);
            if ('error' in parsed) {
              setProblem(parsed.error);
              return;
            }
            setProblem(null);
            void save.run(parsed.value);
          }}
        >
          저장
        </button>
        <button type="button" onClick={() => { setText(null); setProblem(null); }}>되돌리기</button>
      </div>
      <ErrorText error={problem ?? save.error} />
      <Notice text={note} />
    </Section>
  );
}

export const AI_PROVIDERS: { key: string; label: string; secret: boolean }[] = [
  { key: 'OpenAI', label: 'OpenAI API 키', secret: true },
  { key: 'OpenAI_endpoint', label: 'OpenAI 호환 주소', secret: false },
  { key: 'OpenAI_model', label: 'OpenAI 모델', secret: false },
  { key: 'LMStudio_endpoint', label: 'LM Studio 주소', secret: false },
];

export function AiKeysPanel() {
  const keys = useLoad(() => invoke('load_all_ai_keys'));
  const [values, setValues] = useState<Record<string, string>>({});
  const [custom, setCustom] = useState('');
  const [customValue, setCustomValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
      await keys.reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const stored = keys.value ?? {};
  const rows = [...AI_PROVIDERS, ...Object.keys(stored).filter((k) => !AI_PROVIDERS.some((p) => p.key === k)).map((k) => ({ key: k, label: k, secret: true }))];
  const saveRow = (key: string) => {
    const v = values[key] ?? '';
    if (v.trim() === SAVED_PLACEHOLDER) {
      setError('저장된 값의 자리표시가 아니라 실제 값을 입력하세요.');
      return;
    }
    void run(async () => {
      await invoke('save_ai_key', { provider: key, apiKey: v });
      setValues((x) => ({ ...x, [key]: '' }));
    });
  };
  return (
    <Section title="AI 제공자 키">
      <p className="muted">저장된 값은 다시 보여 주지 않습니다. 새 값을 입력하면 바뀝니다.</p>
      <ErrorText error={keys.error} />
      <table className="plain" aria-label="AI 키 목록">
        <thead><tr><th>항목</th><th>상태</th><th>새 값</th><th /></tr></thead>
        <tbody>
          {rows.map((p) => (
            <tr key={p.key}>
              <td>{p.label} <span className="muted">{p.key !== p.label ? p.key : ''}</span></td>
              <td>{stored[p.key] ? '저장됨' : '없음'}</td>
              <td><input aria-label={`${p.label} 새 값`} type={p.secret ? 'password' : 'text'} value={values[p.key] ?? ''} onChange={(e) => setValues((x) => ({ ...x, [p.key]: e.target.value }))} autoComplete="off" /></td>
              <td className="row-actions">
                <button type="button" disabled={busy} onClick={() => saveRow(p.key)}>저장</button>
                <button type="button" className="danger" disabled={busy || !stored[p.key]} onClick={() => void run(() => invoke('delete_ai_key', { provider: p.key }))}>삭제</button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <form
        className="button-row"
        onSubmit={(e) => {
          e.preventDefault();
          const name = custom.trim();
          const err = !name ? '제공자 이름을 입력하세요.' : secretError(customValue, '값');
          if (err) {
            setError(err);
            return;
          }
          void run(async () => {
            await invoke('save_ai_key', { provider: name, apiKey: customValue });
            setCustom('');
            setCustomValue('');
          });
        }}
      >
        <input aria-label="다른 제공자 이름" placeholder="다른 제공자 이름" value={custom} onChange={(e) => setCustom(e.target.value)} />
        <input aria-label="다른 제공자 값" type="password" placeholder="API 키" value={customValue} onChange={(e) => setCustomValue(e.target.value)} autoComplete="off" />
        <button type="submit" disabled={busy}>추가</button>
      </form>
      <ErrorText error={error} />
    </Section>
  );
}
