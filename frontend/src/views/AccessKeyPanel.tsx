import { useState } from 'react';
import type { AccessKey } from '../ipc/commands';
import { invoke } from '../ipc/client';
import { SAVED_PLACEHOLDER, secretError } from '../settings/validation';
import { ErrorText, Field, Section, useAction, useLoad } from '../ui/common';
import { askConfirm } from '../ui/confirm';

/**
 * The one cloud access key pair kept on this machine. Sign-ins have no editor of their own
 * beside it: each is kept in its project's record, because the store folds the single
 * sign-in file of older releases into the first project and deletes it once a project
 * list exists, even an empty one.
 */
export function AccessKeyPanel() {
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
