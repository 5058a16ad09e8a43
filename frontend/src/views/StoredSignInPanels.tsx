import { useState } from 'react';
import type { AccessKey, Credentials } from '../ipc/commands';
import { invoke } from '../ipc/client';
import { CLOUD_REGIONS, type ProjectDraft } from '../projects/projectForm';
import { SAVED_PLACEHOLDER, secretError } from '../settings/validation';
import { ErrorText, Field, Notice, Section, useAction, useLoad } from '../ui/common';
import { askConfirm } from '../ui/confirm';

/** The single sign-in record older versions kept, and the cloud access key. */
export function StoredSignInPanels({ onUseCredentials }: { onUseCredentials: (d: Partial<ProjectDraft>) => void }) {
  return (
    <>
      <CredentialsPanel onUse={onUseCredentials} />
      <AccessKeyPanel />
    </>
  );
}

function CredentialsPanel({ onUse }: { onUse: (d: Partial<ProjectDraft>) => void }) {
  const creds = useLoad(() => invoke('load_credentials'));
  const [d, setD] = useState<Credentials>({ tenant_id: '', username: '', password: '', region: 'kr1', cloud_type: 'public' });
  const [open, setOpen] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const save = useAction(async () => {
    await invoke('save_credentials', { tenantId: d.tenant_id, username: d.username, password: d.password, region: d.region, cloudType: d.cloud_type });
    setNote('저장했습니다.');
    setOpen(false);
    await creds.reload();
  });
  const c = creds.value;
  return (
    <Section title="저장된 로그인 정보" actions={<button type="button" onClick={() => { setOpen(!open); if (c) setD(c); }}>{open ? '닫기' : '편집'}</button>}>
      <ErrorText error={creds.error} />
      {c ? (
        <div className="kv">
          <span>테넌트</span><span>{c.tenant_id}</span>
          <span>사용자</span><span>{c.username}</span>
          <span>리전</span><span>{c.cloud_type} · {c.region}</span>
          <button type="button" onClick={() => onUse({ tenant_id: c.tenant_id, username: c.username, password: c.password, region: c.region, cloud_type: c.cloud_type })}>이 정보로 프로젝트 만들기</button>
        </div>
      ) : !creds.loading && !creds.error ? <p className="muted">저장된 로그인 정보가 없습니다.</p> : null}
      {open ? (
        <form className="form-grid" onSubmit={(e) => { e.preventDefault(); void save.run(); }}>
          <Field label="클라우드"><select value={d.cloud_type} onChange={(e) => setD({ ...d, cloud_type: e.target.value })}>{Object.keys(CLOUD_REGIONS).map((k) => <option key={k}>{k}</option>)}</select></Field>
          <Field label="리전"><select value={d.region} onChange={(e) => setD({ ...d, region: e.target.value })}>{(CLOUD_REGIONS[d.cloud_type] ?? []).map((r) => <option key={r}>{r}</option>)}</select></Field>
          <Field label="테넌트 ID"><input value={d.tenant_id} onChange={(e) => setD({ ...d, tenant_id: e.target.value })} /></Field>
          <Field label="사용자 이름"><input value={d.username} onChange={(e) => setD({ ...d, username: e.target.value })} /></Field>
          <Field label="비밀번호"><input type="password" value={d.password} onChange={(e) => setD({ ...d, password: e.target.value })} /></Field>
          <div className="form-actions"><button type="submit" className="primary" disabled={save.busy}>저장</button></div>
        </form>
      ) : null}
      <ErrorText error={save.error} />
      <Notice text={note} />
    </Section>
  );
}

function AccessKeyPanel() {
  const key = useLoad(() => invoke('load_vyr_access_key'));
  const [id, setId] = useState('');
  const [secret, setSecret] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const save = useAction(async () => {
    await invoke('save_vyr_access_key', { accessKeyId: id, secretKey: secret });
    setSecret('');
    await key.reload();
  });
  const remove = useAction(async () => {
    if (!(await askConfirm({ title: '액세스 키 삭제', message: '저장된 클라우드 액세스 키를 지웁니다.', ok: '삭제', cancel: '취소', danger: true }))) return;
    await invoke('delete_vyr_access_key');
    await key.reload();
  });
  const k: AccessKey | null | undefined = key.value;
  return (
    <Section title="클라우드 액세스 키" actions={k ? <button type="button" className="danger" onClick={() => void remove.run()}>삭제</button> : null}>
      <ErrorText error={key.error} />
      {k ? <p>저장된 키: <code>{k.access_key_id}</code> (비밀 키 {k.secret_key === SAVED_PLACEHOLDER ? '저장됨' : k.secret_key})</p> : !key.loading ? <p className="muted">저장된 액세스 키가 없습니다.</p> : null}
      <form
        className="form-grid"
        onSubmit={(e) => {
          e.preventDefault();
          const err = !id.trim() ? '액세스 키 ID를 입력하세요.' : secretError(secret, '비밀 키');
          setProblem(err);
          if (!err) void save.run();
        }}
      >
        <Field label="액세스 키 ID"><input value={id} onChange={(e) => setId(e.target.value)} autoComplete="off" /></Field>
        <Field label="비밀 키"><input type="password" value={secret} onChange={(e) => setSecret(e.target.value)} autoComplete="off" /></Field>
        <div className="form-actions"><button type="submit" className="primary" disabled={save.busy}>{k ? '바꾸기' : '저장'}</button></div>
      </form>
      <ErrorText error={problem ?? save.error ?? remove.error} />
    </Section>
  );
}
