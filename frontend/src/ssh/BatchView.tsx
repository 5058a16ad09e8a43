// Running one command on many servers: connect the listed hosts into the batch pool,
// run the command on the selected ones and show each host's result as it arrives.
import { useEffect, useState } from 'react';
import { errorText, invoke, listen } from '../ipc/client';
import type { BatchHostResult, BatchTestResult, SSHKeyProfile } from '../ipc/commands';
import { ErrorText, ExplainedText, Field, newId, Section, useAction, useLoad } from '../ui/common';
import { recordCommand } from './history';
import { openHistoryWindow } from './windows';

export interface BatchHost { id: string; host: string; port: number; username: string }

/** "user@host[:port]" entries, one a line or separated by commas or blanks; "#" starts a comment. */
export function parseHostList(text: string): { hosts: BatchHost[]; errors: string[] } {
  const hosts: BatchHost[] = [];
  const errors: string[] = [];
  const words = text.split('\n').flatMap((l) => l.replace(/#.*/, '').split(/[\s,]+/));
  for (const raw of words) {
    const line = raw.trim();
    if (!line) continue;
    const m = /^([^@\s]+)@([^\s:]+)(?::(\d+))?$/.exec(line);
    const port = m?.[3] ? Number(m[3]) : 22;
    if (!m || port < 1 || port > 65535) {
      errors.push(`"${line}": 사용자@호스트[:포트] 꼴로 적으세요.`);
      continue;
    }
    const id = `${m[1]}@${m[2]}:${port}`;
    if (!hosts.some((h) => h.id === id)) hosts.push({ id, host: m[2], port, username: m[1] });
  }
  return { hosts, errors };
}

const RESULT_TEXT: Record<string, string> = { success: '성공', failed: '실패', timeout: '시간 초과' };

type HostState = { phase: 'idle' | 'connecting' | 'ready' | 'failed'; error?: string };

export function BatchView() {
  const profiles = useLoad(() => invoke('load_ssh_key_profiles'));
  const [list, setList] = useState('');
  const [auth, setAuth] = useState<'password' | 'profile'>('password');
  const [password, setPassword] = useState('');
  const [profileId, setProfileId] = useState('');
  const [command, setCommand] = useState('');
  const [timeout, setTimeoutSecs] = useState('60');
  const [hosts, setHosts] = useState<BatchHost[]>([]);
  const [states, setStates] = useState<Record<string, HostState>>({});
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [results, setResults] = useState<Record<string, BatchHostResult>>({});
  const [listErrors, setListErrors] = useState<string[]>([]);
  const [tests, setTests] = useState<Record<string, BatchTestResult>>({});

  useEffect(() => () => void invoke('ansible_disconnect_all').catch(() => {}), []);

  const connect = useAction(async () => {
    const parsed = parseHostList(list);
    setListErrors(parsed.errors);
    if (parsed.errors.length || !parsed.hosts.length) return;
    setHosts(parsed.hosts);
    setPicked(new Set(parsed.hosts.map((h) => h.id)));
    const profile = (profiles.value ?? []).find((p: SSHKeyProfile) => p.id === profileId);
    setStates(Object.fromEntries(parsed.hosts.map((h) => [h.id, { phase: 'connecting' }])));
    await Promise.all(
      parsed.hosts.map(async (h) => {
        try {
          await invoke('ansible_connect', {
            hostId: h.id, host: h.host, port: h.port, username: h.username,
            password: auth === 'password' ? password : null,
            keyContent: auth === 'profile' ? (profile?.key_content ?? '') : null,
            passphrase: auth === 'profile' ? profile?.passphrase || null : null,
          });
          setStates((s) => ({ ...s, [h.id]: { phase: 'ready' } }));
        } catch (e) {
          setStates((s) => ({ ...s, [h.id]: { phase: 'failed', error: errorText(e) } }));
        }
      }),
    );
  });

  const run = useAction(async () => {
    const ids = hosts.filter((h) => picked.has(h.id) && states[h.id]?.phase === 'ready').map((h) => h.id);
    if (!ids.length || !command.trim()) return;
    const runId = newId();
    setResults({});
    const stop = await listen<BatchHostResult>(`ansible-host-result-${runId}`, (r) => setResults((x) => ({ ...x, [r.host_id]: r })));
    try {
      const secs = Number(timeout);
      const batch = await invoke('ansible_exec_batch', { runId, hostIds: ids, command, timeoutSecs: Number.isFinite(secs) && secs > 0 ? Math.floor(secs) : undefined });
      setResults(Object.fromEntries(batch.results.map((r) => [r.host_id, r])));
      const ok = batch.results.filter((r) => r.status === 'success').length;
      recordCommand({ at: Date.now(), target: `${ids.length}대 일괄 실행`, command, outcome: `${ok}/${ids.length} 성공` });
    } finally {
      stop();
    }
  });

  // Each ready host's connection answers a probe before anything runs on it.
  const test = useAction(async () => {
    const ids = hosts.filter((h) => picked.has(h.id) && states[h.id]?.phase === 'ready').map((h) => h.id);
    if (!ids.length) return;
    setTests({});
    const answers = await invoke('ansible_test_batch', { hostIds: ids });
    setTests(Object.fromEntries(answers.map((r) => [r.host_id, r])));
  });

  // One host out of the pool and the list; the others stay connected.
  const drop = useAction(async (id: string) => {
    await invoke('ansible_disconnect', { hostId: id });
    const without = <T,>(m: Record<string, T>) => Object.fromEntries(Object.entries(m).filter(([k]) => k !== id));
    setHosts((hs) => hs.filter((h) => h.id !== id));
    setPicked((p) => new Set([...p].filter((x) => x !== id)));
    setStates((m) => without(m));
    setResults((m) => without(m));
    setTests((m) => without(m));
  });

  const toggle = (id: string) => setPicked((p) => {
    const n = new Set(p);
    if (n.has(id)) n.delete(id);
    else n.add(id);
    return n;
  });

  return (
    <div className="page">
      <Section title="일괄 실행" actions={<button type="button" onClick={() => void openHistoryWindow().catch(() => {})}>명령 기록</button>}>
        <div className="form-grid">
          <Field label="서버 목록" hint="사용자@호스트[:포트]를 줄바꿈이나 쉼표로 나눠서" error={listErrors.join('\n') || undefined}>
            <textarea className="code" rows={5} value={list} onChange={(e) => setList(e.target.value)} />
          </Field>
          <Field label="인증 방식">
            <select value={auth} onChange={(e) => setAuth(e.target.value as 'password' | 'profile')}>
              <option value="password">비밀번호</option>
              <option value="profile">키 프로필</option>
            </select>
          </Field>
          {auth === 'password' ? (
            <Field label="비밀번호"><input type="password" value={password} onChange={(e) => setPassword(e.target.value)} /></Field>
          ) : (
            <Field label="키 프로필">
              <select value={profileId} onChange={(e) => setProfileId(e.target.value)}>
                <option value="">고르세요</option>
                {(profiles.value ?? []).map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
              </select>
            </Field>
          )}
          <div className="form-actions"><button type="button" className="primary" onClick={() => void connect.run()} disabled={connect.busy}>{connect.busy ? '연결 중…' : '서버 연결'}</button></div>
        </div>
        <ErrorText error={connect.error ?? profiles.error} />
      </Section>
      {hosts.length ? (
        <Section title="명령">
          <div className="form-grid">
            <Field label="실행할 명령"><textarea className="code" rows={3} value={command} onChange={(e) => setCommand(e.target.value)} /></Field>
            <Field label="제한 시간(초)"><input inputMode="numeric" value={timeout} onChange={(e) => setTimeoutSecs(e.target.value)} /></Field>
            <div className="form-actions">
              <button type="button" onClick={() => void test.run()} disabled={test.busy || run.busy}>{test.busy ? '확인 중…' : '선택한 서버 연결 확인'}</button>
              <button type="button" className="primary" onClick={() => void run.run()} disabled={run.busy || !command.trim()}>{run.busy ? '실행 중…' : '선택한 서버에서 실행'}</button>
            </div>
          </div>
          <ErrorText error={run.error ?? test.error ?? drop.error} />
          <table className="plain" aria-label="서버별 결과">
            <thead><tr><th /><th>서버</th><th>연결</th><th>연결 확인</th><th>결과</th><th>종료 코드</th><th>시간</th><th>출력</th><th /></tr></thead>
            <tbody>
              {hosts.map((h) => {
                const st = states[h.id];
                const r = results[h.id];
                const t = tests[h.id];
                return (
                  <tr key={h.id} data-host={h.id}>
                    <td><input type="checkbox" aria-label={`${h.id} 선택`} checked={picked.has(h.id)} onChange={() => toggle(h.id)} /></td>
                    <td>{h.id}</td>
                    <td>{st?.phase === 'ready' ? '연결됨' : st?.phase === 'connecting' ? '연결 중…' : st?.phase === 'failed' ? <span className="error" role="alert"><ExplainedText text={st.error ?? ''} /></span> : ''}</td>
                    <td data-test={t ? (t.connected ? 'ok' : 'failed') : undefined}>{t ? (t.connected ? `응답 ${t.latency_ms} ms` : <span className="error" role="alert"><ExplainedText text={t.error ?? '응답 없음'} /></span>) : test.busy && picked.has(h.id) && st?.phase === 'ready' ? '확인 중…' : ''}</td>
                    <td data-status={r?.status}>{r ? (RESULT_TEXT[r.status] ?? r.status) : run.busy && picked.has(h.id) && st?.phase === 'ready' ? '실행 중…' : ''}</td>
                    <td>{r?.exit_code ?? ''}</td>
                    <td>{r ? `${r.duration_ms} ms` : ''}</td>
                    <td>{r ? <pre className="batch-output">{r.stdout}{r.stderr ? `\n${r.stderr}` : ''}{r.error ? `\n${r.error}` : ''}</pre> : null}</td>
                    <td><button type="button" aria-label={`${h.id} 빼기`} disabled={drop.busy || run.busy} onClick={() => void drop.run(h.id)}>빼기</button></td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </Section>
      ) : null}
    </div>
  );
}
