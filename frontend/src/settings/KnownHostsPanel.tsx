// The server keys this machine trusts (the known_hosts file): each host with its key
// type and fingerprint, and forgetting a host so that its next connection asks again.
import { useState } from 'react';
import { invoke } from '../ipc/client';
import type { KnownHostEntry } from '../ipc/commands';
import { ErrorText, Notice, Section, useAction, useLoad } from '../ui/common';
import { askConfirm } from '../ui/confirm';

/** "host:port" for a pattern that names one host; the pattern itself otherwise. */
export function knownHostLabel(e: KnownHostEntry): string {
  if (e.host === null || e.port === null) return e.pattern.startsWith('|') ? '(해시된 이름)' : e.pattern;
  return `${e.host}:${e.port}`;
}

export function KnownHostsPanel() {
  const list = useLoad(() => invoke('ssh_list_known_hosts'));
  const [note, setNote] = useState<string | null>(null);
  const forget = useAction(async (e: KnownHostEntry) => {
    if (e.host === null || e.port === null) return;
    const label = knownHostLabel(e);
    const ok = await askConfirm({
      title: '서버 키 잊기',
      message: `${label}의 신뢰한 키를 모두 지웁니다. 다음에 연결할 때 서버 키를 다시 확인합니다.`,
      ok: '잊기',
      cancel: '취소',
      danger: true,
    });
    if (!ok) return;
    setNote(null);
    const removed = await invoke('ssh_forget_known_host', { host: e.host, port: e.port });
    setNote(`${label}: ${removed}줄을 지웠습니다.`);
    await list.reload();
  });
  const rows = list.value ?? [];
  return (
    <Section title="신뢰한 서버 키" actions={<button type="button" disabled={list.loading} onClick={() => void list.reload()}>새로 고침</button>}>
      <p className="muted">SSH로 연결하며 신뢰한 서버의 키입니다. 잊으면 그 서버에 다음에 연결할 때 키를 다시 확인합니다.</p>
      {list.value && !rows.length ? <p className="muted">신뢰한 서버 키가 없습니다.</p> : null}
      {rows.length ? (
        <table className="plain known-hosts" aria-label="신뢰한 서버 키 목록">
          <thead><tr><th>서버</th><th>키 종류</th><th>지문</th><th /></tr></thead>
          <tbody>
            {rows.map((e, i) => (
              <tr key={`${e.line}-${e.pattern}-${i}`} data-host={knownHostLabel(e)}>
                <td>{knownHostLabel(e)}</td>
                <td>{e.keyType}</td>
                <td>{e.fingerprint ? <code className="fingerprint">{e.fingerprint}</code> : <span className="error">읽을 수 없는 키 ({e.error})</span>}</td>
                <td className="row-actions">
                  {e.host !== null ? (
                    <button type="button" className="danger" aria-label={`${knownHostLabel(e)} 잊기`} disabled={forget.busy} onClick={() => void forget.run(e)}>잊기</button>
                  ) : (
                    <span className="muted" title="이름이 해시되었거나 패턴인 줄은 파일에서 직접 지워야 합니다.">직접 편집</span>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <Notice text={note} />
      <ErrorText error={list.error ?? forget.error} />
    </Section>
  );
}
