// The servers list: the current analysis' instances and the servers added by hand, found
// by any word, connected in one step with their saved SSH settings; the hand-added ones
// added, edited and removed here, and each server's SSH settings saved from its form.
import { useEffect, useMemo, useState } from 'react';
import { useAppState } from '../app/store';
import { errorText, invoke } from '../ipc/client';
import type { SSHKeyProfile, SSHSettings } from '../ipc/commands';
import type { HostKeyStop } from '../ssh/connect';
import { HostKeyDialog } from '../ssh/SshView';
import { ErrorText, Field, Notice, useAction, useLoad } from '../ui/common';
import { askConfirm } from '../ui/confirm';
import { ROW_HEIGHT, VirtualTable, type Column } from '../ui/VirtualTable';
import { openServer, settingsBackend, settingsFor, type SettingsSource } from './connectServer';
import { answerLegacy, loadManualServers, saveManualServers, useManualServers } from './manualStore';
import {
  emptyManual, filterServers, hasCredentials, joinServers, manualDraftOf, manualOf, putManual, settingsOf, sshDraftOf,
  validateManual, validateSsh, type ManualDraft, type ServerRow, type SshDraft,
} from './servers';

const TABLE_MAX = 420;

/** A rejection handler that says what failed before the back end's words. */
const failedTo = (what: string) => (e: unknown): never => {
  throw new Error(`${what}: ${errorText(e)}`);
};

interface Editing { id: string | null; draft: ManualDraft; errors: Record<string, string> }
interface SshEditing { row: ServerRow; draft: SshDraft; base: SSHSettings; source: SettingsSource; errors: Record<string, string>; note: string | null }
interface Ask { stop: HostKeyStop; resolve: (yes: boolean) => void }

const SOURCE_NOTE: Record<SettingsSource, string> = {
  server: '이 서버에 저장된 SSH 설정입니다.',
  defaults: '이 서버에 저장된 설정이 없어 SSH 기본 설정을 채웠습니다.',
  blank: '저장된 설정이 없습니다.',
};

function ManualForm({ e, onChange, onSave, onCancel, busy }: { e: Editing; onChange: (d: Partial<ManualDraft>) => void; onSave: () => void; onCancel: () => void; busy: boolean }) {
  const fields: [keyof ManualDraft, string, string?][] = [['name', '이름'], ['ip', 'IP 주소'], ['vpc', 'VPC', '선택'], ['subnet', '서브넷', '선택'], ['project', '프로젝트', '선택']];
  return (
    <form className="form-grid" aria-label={e.id ? '서버 편집' : '서버 추가'} onSubmit={(ev) => { ev.preventDefault(); onSave(); }}>
      {fields.map(([k, label, hint]) => (
        <Field key={k} label={label} hint={hint} error={e.errors[k]}><input value={e.draft[k]} onChange={(ev) => onChange({ [k]: ev.target.value })} /></Field>
      ))}
      <div className="form-actions">
        <button type="button" onClick={onCancel}>취소</button>
        <button type="submit" className="primary" disabled={busy}>저장</button>
      </div>
    </form>
  );
}

function SshForm({ e, profiles, onChange, onSave, onCancel, busy }: { e: SshEditing; profiles: SSHKeyProfile[]; onChange: (d: Partial<SshDraft>) => void; onSave: (connect: boolean) => void; onCancel: () => void; busy: boolean }) {
  const d = e.draft;
  return (
    <form className="form-grid" aria-label="서버 SSH 설정" onSubmit={(ev) => { ev.preventDefault(); onSave(true); }}>
      <p className="muted">{e.row.name} ({e.row.ip}) · {e.note ?? SOURCE_NOTE[e.source]}</p>
      <Field label="사용자 이름" error={e.errors.username}><input value={d.username} onChange={(ev) => onChange({ username: ev.target.value })} /></Field>
      <Field label="포트" error={e.errors.port}><input inputMode="numeric" value={d.port} onChange={(ev) => onChange({ port: ev.target.value })} /></Field>
      <Field label="인증 방식">
        <select value={d.auth} onChange={(ev) => onChange({ auth: ev.target.value as SshDraft['auth'] })}>
          <option value="password">비밀번호</option>
          <option value="profile">키 프로필</option>
          <option value="key">개인 키 붙여 넣기</option>
        </select>
      </Field>
      {d.auth === 'password' ? <Field label="비밀번호"><input type="password" autoComplete="off" value={d.password} onChange={(ev) => onChange({ password: ev.target.value })} /></Field> : null}
      {d.auth === 'profile' ? (
        <Field label="키 프로필" error={e.errors.profileId}>
          <select value={d.profileId} onChange={(ev) => onChange({ profileId: ev.target.value })}>
            <option value="">고르세요</option>
            {profiles.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
          </select>
        </Field>
      ) : null}
      {d.auth === 'key' ? (
        <>
          <Field label="개인 키" error={e.errors.keyContent}><textarea className="code" rows={4} value={d.keyContent} onChange={(ev) => onChange({ keyContent: ev.target.value })} /></Field>
          <Field label="키 암호"><input type="password" autoComplete="off" value={d.passphrase} onChange={(ev) => onChange({ passphrase: ev.target.value })} /></Field>
        </>
      ) : null}
      <div className="form-actions">
        <button type="button" onClick={onCancel}>닫기</button>
        <button type="button" onClick={() => onSave(false)} disabled={busy}>저장</button>
        <button type="submit" className="primary" disabled={busy}>저장하고 연결</button>
      </div>
    </form>
  );
}

/** `compact` drops the network columns, for the panel beside a terminal. */
export function ServersPanel({ compact = false }: { compact?: boolean }) {
  const analysis = useAppState((s) => s.analysis);
  const manual = useManualServers();
  const savedIds = useLoad(() => invoke('load_all_instance_ssh_ids').then((ids) => new Set(ids)));
  const profiles = useLoad(() => invoke('load_ssh_key_profiles'));
  const [query, setQuery] = useState('');
  const [editing, setEditing] = useState<Editing | null>(null);
  const [ssh, setSsh] = useState<SshEditing | null>(null);
  const [ask, setAsk] = useState<Ask | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  useEffect(() => {
    void loadManualServers();
  }, []);

  const all = useMemo(() => joinServers(analysis?.result, manual.instances), [analysis, manual.instances]);
  const rows = useMemo(() => filterServers(all, query), [all, query]);
  const askHostKey = (stop: HostKeyStop) => new Promise<boolean>((resolve) => setAsk({ stop, resolve }));

  const openSettings = (row: ServerRow, settings: SSHSettings, source: SettingsSource, note: string | null) =>
    setSsh({ row, draft: sshDraftOf(settings, profiles.value ?? []), base: settings, source, errors: {}, note });

  const connectRow = async (row: ServerRow, settings: SSHSettings) => {
    setNotice(null);
    const opened = await openServer(row, settings, askHostKey);
    if (opened.connected) setNotice(`${row.name}에 연결했습니다.`);
  };

  const connect = useAction(async (row: ServerRow) => {
    if (!row.ip) throw new Error(`${row.name}에는 연결할 주소가 없습니다.`);
    const { settings, source } = await settingsFor(settingsBackend, row.instanceId);
    if (!hasCredentials(settings)) {
      openSettings(row, settings, source, '저장된 로그인 정보가 없습니다. 입력하고 연결하세요.');
      return;
    }
    await connectRow(row, settings);
  });

  const editSsh = useAction(async (row: ServerRow) => {
    const { settings, source } = await settingsFor(settingsBackend, row.instanceId);
    openSettings(row, settings, source, null);
  });

  const saveSsh = useAction(async (withConnect: boolean) => {
    if (!ssh) return;
    const errors = validateSsh(ssh.draft);
    setSsh({ ...ssh, errors });
    if (Object.keys(errors).length) return;
    const settings = settingsOf(ssh.draft, profiles.value ?? [], ssh.base);
    await invoke('save_instance_ssh', { instanceId: ssh.row.instanceId, settings }).catch(failedTo('SSH 설정을 저장하지 못했습니다'));
    savedIds.setValue(new Set([...(savedIds.value ?? []), ssh.row.instanceId]));
    const row = ssh.row;
    setSsh(null);
    setNotice(`${row.name}의 SSH 설정을 저장했습니다.`);
    if (withConnect) await connectRow(row, settings);
  });

  const saveManual = useAction(async () => {
    if (!editing) return;
    const errors = validateManual(editing.draft);
    setEditing({ ...editing, errors });
    if (Object.keys(errors).length) return;
    const entry = manualOf(editing.draft, editing.id ?? undefined);
    await saveManualServers(putManual(manual.instances, entry)).catch(failedTo('서버 목록을 저장하지 못했습니다'));
    setEditing(null);
    setNotice(`${entry.name}을(를) 저장했습니다.`);
  });

  const remove = useAction(async (row: ServerRow) => {
    const yes = await askConfirm({ title: '서버 삭제', message: `${row.name} (${row.ip})을(를) 목록에서 지울까요? 저장된 SSH 설정은 남습니다.`, ok: '삭제', cancel: '취소', danger: true });
    if (!yes) return;
    await saveManualServers(manual.instances.filter((m) => m.id !== row.instanceId)).catch(failedTo('서버 목록을 저장하지 못했습니다'));
    setNotice(`${row.name}을(를) 지웠습니다.`);
  });

  const legacy = useAction((take: boolean) => answerLegacy(take));

  const startEdit = (row: ServerRow) => {
    const m = manual.instances.find((x) => x.id === row.instanceId);
    if (m) setEditing({ id: m.id, draft: manualDraftOf(m), errors: {} });
  };

  const columns: Column<ServerRow>[] = [
    { key: 'name', title: '이름', width: 'minmax(90px, 1fr)', render: (r) => <span title={r.instanceId}>{r.name}</span> },
    { key: 'ip', title: 'IP', width: compact ? '104px' : '120px', render: (r) => r.ip || '—' },
    ...(compact ? [] : [
      { key: 'vpc', title: 'VPC', width: 'minmax(70px, 0.7fr)', render: (r: ServerRow) => r.vpc || '—' },
      { key: 'subnet', title: '서브넷', width: 'minmax(70px, 0.7fr)', render: (r: ServerRow) => r.subnet || '—' },
      { key: 'project', title: '프로젝트', width: 'minmax(70px, 0.7fr)', render: (r: ServerRow) => r.project || '—' },
    ]),
    ...(compact ? [] : [
      { key: 'source', title: '출처', width: '96px', render: (r: ServerRow) => (r.source === 'manual' ? '수동' : '스캔') + (savedIds.value?.has(r.instanceId) ? ' · 설정 저장됨' : '') },
    ]),
    {
      key: 'actions', title: '', width: '236px',
      render: (r) => (
        <span className="server-actions">
          <button type="button" className="inline" aria-label={`${r.name} 연결`} disabled={connect.busy} onClick={() => void connect.run(r)}>연결</button>
          <button type="button" className="inline" aria-label={`${r.name} SSH 설정`} onClick={() => void editSsh.run(r)}>SSH</button>
          {r.source === 'manual' ? (
            <>
              <button type="button" className="inline" aria-label={`${r.name} 편집`} onClick={() => startEdit(r)}>편집</button>
              <button type="button" className="inline" aria-label={`${r.name} 삭제`} onClick={() => void remove.run(r)}>삭제</button>
            </>
          ) : null}
        </span>
      ),
    },
  ];

  return (
    <div className={compact ? 'servers-list compact' : 'servers-list'}>
      <div className="servers-tools">
        <input type="search" aria-label="서버 찾기" placeholder="이름, IP, VPC, 서브넷, 프로젝트" value={query} onChange={(e) => setQuery(e.target.value)} />
        <span className="muted">{rows.length === all.length ? `${all.length}대` : `${rows.length} / ${all.length}대`}</span>
        <span className="rail-spacer" />
        <button type="button" onClick={() => setEditing({ id: null, draft: { ...emptyManual }, errors: {} })}>서버 추가</button>
      </div>
      {manual.legacy.length ? (
        <div className="notice" role="status" aria-label="이전 서버 목록">
          이전 버전에서 직접 추가한 서버 {manual.legacy.length}대를 찾았습니다. 이 목록으로 가져올까요?
          <button type="button" onClick={() => void legacy.run(true)} disabled={legacy.busy}>가져오기</button>
          <button type="button" onClick={() => void legacy.run(false)} disabled={legacy.busy}>가져오지 않기</button>
        </div>
      ) : null}
      {editing ? <ManualForm e={editing} busy={saveManual.busy} onChange={(p) => setEditing({ ...editing, draft: { ...editing.draft, ...p } })} onSave={() => void saveManual.run()} onCancel={() => setEditing(null)} /> : null}
      <ErrorText error={saveManual.error} />
      {ssh ? <SshForm e={ssh} profiles={profiles.value ?? []} busy={saveSsh.busy} onChange={(p) => setSsh({ ...ssh, draft: { ...ssh.draft, ...p } })} onSave={(c) => void saveSsh.run(c)} onCancel={() => setSsh(null)} /> : null}
      <ErrorText error={saveSsh.error} />
      <ErrorText error={manual.error ?? savedIds.error ?? connect.error ?? editSsh.error ?? remove.error ?? legacy.error} />
      <Notice text={notice} />
      <div className="servers-table" style={{ height: Math.min(TABLE_MAX, ROW_HEIGHT * (Math.max(rows.length, 2) + 1) + 8) }}>
      <VirtualTable
        label="서버 목록" columns={columns} count={rows.length} rowAt={(i) => rows[i]} rowKey={(r) => r.key}
        empty={all.length ? '찾는 서버가 없습니다.' : manual.loaded ? '서버가 없습니다. 프로젝트를 스캔하거나 서버를 직접 추가하세요.' : manual.error ? '직접 추가한 서버를 불러오지 못했습니다.' : '불러오는 중…'}
      />
      </div>
      {ask ? <HostKeyDialog ask={ask} onAnswer={(yes) => { setAsk(null); ask.resolve(yes); }} /> : null}
    </div>
  );
}
