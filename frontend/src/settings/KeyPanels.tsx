import { useState } from 'react';
import type { KeyCheckResult, SSHKeyProfile, SessionKeySources } from '../ipc/commands';
import { invoke } from '../ipc/client';
import { ErrorText, Field, Notice, Section, localTime, newId, useAction, useLoad } from '../ui/common';
import { askConfirm } from '../ui/confirm';
import { keyProfileOf, linesOf, validateKeyProfile, type KeyProfileDraft } from './validation';

export const KEY_CHECK_LABELS: Record<string, string> = {
  ok: '사용할 수 있는 키입니다.',
  passphrase_required: '키 암호가 필요합니다.',
  invalid: '키를 읽을 수 없습니다.',
};

const blankDraft = (): KeyProfileDraft => ({ id: newId(), name: '', key_content: '', passphrase: '', source: '', source_name: '', created_at: 0 });

export function KeyProfilesPanel() {
  const list = useLoad(() => invoke('load_ssh_key_profiles'));
  const [editing, setEditing] = useState<KeyProfileDraft | null>(null);
  const remove = useAction(async (p: SSHKeyProfile) => {
    if (!(await askConfirm({ title: '키 프로필 삭제', message: `"${p.name}" 키 프로필을 삭제합니다.`, ok: '삭제', cancel: '취소', danger: true }))) return;
    await invoke('delete_ssh_key_profile', { profileId: p.id });
    await list.reload();
  });
  const profiles = list.value ?? [];
  return (
    <Section title="SSH 키 프로필" actions={<button type="button" className="primary" onClick={() => setEditing(blankDraft())}>키 추가</button>}>
      <ErrorText error={list.error} />
      {list.value && !profiles.length ? <p className="muted">저장된 키 프로필이 없습니다.</p> : null}
      <table className="plain" aria-label="키 프로필 목록">
        <thead><tr><th>이름</th><th>지문</th><th>출처</th><th>PuTTY 세션</th><th>저장</th><th /></tr></thead>
        <tbody>
          {profiles.map((p) => (
            <tr key={p.id}>
              <td>{p.name}</td>
              <td><code>{p.fingerprint === '-' ? '공개 키를 구할 수 없음' : p.fingerprint}</code></td>
              <td>{[p.source, p.source_name].filter(Boolean).join(': ')}</td>
              <td>{p.putty_session}</td>
              <td>{p.created_at ? localTime(new Date(p.created_at * 1000).toISOString()) : ''}</td>
              <td className="row-actions">
                <button type="button" onClick={() => setEditing({ id: p.id, name: p.name, key_content: p.key_content, passphrase: p.passphrase, source: p.source, source_name: p.source_name, created_at: p.created_at })}>편집</button>
                <button type="button" className="danger" disabled={remove.busy} onClick={() => void remove.run(p)}>삭제</button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <ErrorText error={remove.error} />
      {editing ? <KeyProfileForm key={editing.id} initial={editing} others={profiles} onDone={(saved) => { setEditing(null); if (saved) void list.reload(); }} /> : null}
    </Section>
  );
}

function KeyProfileForm({ initial, others, onDone }: { initial: KeyProfileDraft; others: SSHKeyProfile[]; onDone: (saved: boolean) => void }) {
  const [d, setD] = useState(initial);
  const [errors, setErrors] = useState<Partial<Record<keyof KeyProfileDraft, string>>>({});
  const [check, setCheck] = useState<KeyCheckResult | null>(null);
  const checking = useAction(async () => {
    setCheck(await invoke('check_private_key', d.passphrase ? { keyContent: d.key_content, passphrase: d.passphrase } : { keyContent: d.key_content }));
  });
  const save = useAction(async () => {
    await invoke('save_ssh_key_profile', { profile: keyProfileOf(d) });
    onDone(true);
  });
  const set = (k: keyof KeyProfileDraft) => (v: string) => {
    setD((x) => ({ ...x, [k]: v }));
    if (k === 'key_content' || k === 'passphrase') setCheck(null);
  };
  return (
    <form
      className="form-grid"
      aria-label="키 프로필"
      onSubmit={(e) => {
        e.preventDefault();
        const errs = validateKeyProfile(d, others);
        setErrors(errs);
        if (!Object.keys(errs).length) void save.run();
      }}
    >
      <Field label="이름" error={errors.name}><input value={d.name} onChange={(e) => set('name')(e.target.value)} /></Field>
      <Field label="개인 키" error={errors.key_content} hint="OpenSSH, PEM 또는 PuTTY PPK 형식">
        <textarea rows={6} className="code" spellCheck={false} value={d.key_content} onChange={(e) => set('key_content')(e.target.value)} />
      </Field>
      <Field label="키 암호" error={errors.passphrase}><input type="password" value={d.passphrase} onChange={(e) => set('passphrase')(e.target.value)} autoComplete="off" /></Field>
      <Field label="출처" hint="예: 파일 경로나 발급처"><input value={d.source_name} onChange={(e) => setD((x) => ({ ...x, source_name: e.target.value, source: x.source || (e.target.value ? 'manual' : '') }))} /></Field>
      <div className="form-actions">
        <button type="button" disabled={!d.key_content.trim() || checking.busy} onClick={() => void checking.run()}>키 확인</button>
        <button type="button" onClick={() => onDone(false)}>취소</button>
        <button type="submit" className="primary" disabled={save.busy}>저장</button>
      </div>
      {check ? (
        <p className={check.status === 'ok' ? 'notice' : 'error'} role="status">
          {check.keyType} — {KEY_CHECK_LABELS[check.status] ?? check.status} {check.message}
        </p>
      ) : null}
      <ErrorText error={checking.error ?? save.error} />
    </form>
  );
}

export function PuttyKeySourcesPanel() {
  const [sessions, setSessions] = useState('');
  const [files, setFiles] = useState('');
  const [result, setResult] = useState<SessionKeySources | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const lookup = useAction(async (puttySessions: string[], keyFiles: string[]) => {
    setResult(await invoke('lookup_session_key_sources', { puttySessions, keyFiles }));
  });
  return (
    <Section title="PuTTY 키 원본">
      <p className="muted">PuTTY 저장 세션이 가리키는 키 파일과, 키 파일이 있는지 확인합니다. 한 줄에 하나씩 입력하세요.</p>
      <form
        className="form-grid"
        onSubmit={(e) => {
          e.preventDefault();
          const s = linesOf(sessions);
          const f = linesOf(files);
          const err = !s.length && !f.length ? '세션 이름이나 키 파일 경로를 하나 이상 입력하세요.' : s.length > 500 || f.length > 500 ? '한 번에 500개까지 확인할 수 있습니다.' : null;
          setProblem(err);
          if (!err) void lookup.run(s, f);
        }}
      >
        <Field label="PuTTY 세션 이름"><textarea rows={4} value={sessions} onChange={(e) => setSessions(e.target.value)} /></Field>
        <Field label="키 파일 경로"><textarea rows={4} value={files} onChange={(e) => setFiles(e.target.value)} /></Field>
        <div className="form-actions"><button type="submit" className="primary" disabled={lookup.busy}>확인</button></div>
      </form>
      <ErrorText error={problem ?? lookup.error} />
      {result ? (
        <>
          {result.putty.length ? (
            <table className="plain" aria-label="세션 확인 결과">
              <thead><tr><th>세션</th><th>있음</th><th>키 파일</th><th>키 파일 있음</th></tr></thead>
              <tbody>{result.putty.map((p, i) => <tr key={i}><td>{p.name}</td><td>{p.found ? '예' : '아니요'}</td><td>{p.keyFile}</td><td>{p.keyFile ? (p.keyFileExists ? '예' : '아니요') : ''}</td></tr>)}</tbody>
            </table>
          ) : null}
          {result.files.length ? (
            <table className="plain" aria-label="파일 확인 결과">
              <thead><tr><th>파일</th><th>있음</th></tr></thead>
              <tbody>{result.files.map((f, i) => <tr key={i}><td>{f.path}</td><td>{f.exists ? '예' : '아니요'}</td></tr>)}</tbody>
            </table>
          ) : null}
          {!result.putty.length && !result.files.length ? <Notice text="결과가 없습니다." /> : null}
        </>
      ) : null}
    </Section>
  );
}
