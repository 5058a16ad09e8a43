// The Agents page: the agent-control switch and read-only mode, agent requests as they
// arrive, the RDP input permissions, MCP client registration and the bridge. Everything
// here is for the local operator only: the page is marked so that agents' ui.* actions
// cannot press its controls.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { invoke } from '../ipc/client';
import type { BridgeHistoryEntry, McpClientStatus, RdpInputPolicy } from '../ipc/commands';
import { ErrorText, ExplainedText, Section, useAction, useLoad } from '../ui/common';
import { agentControl, useAgentControl } from './control';
import type { RequestStatus } from './performer';
import { argumentsText } from './redact';
import { closePreview, openPreview, usePreview } from './preview';
import { desktopPoint, scanCodeOf } from '../rdp/input';
import { errorText } from '../ipc/client';

const STATUS_TEXT: Record<RequestStatus, string> = {
  queued: '대기 중',
  confirming: '운영자 확인 대기',
  running: '실행 중',
  answered: '완료',
  failed: '실패',
};

const CLIENT_STATE_TEXT: Record<McpClientStatus['state'], string> = {
  registered: '등록됨',
  other_copy: '다른 사본에 등록됨',
  not_registered: '등록 안 됨',
  not_installed: '설치되지 않음',
  unreadable: '설정을 읽을 수 없음',
};

function Switch({ label, checked, onChange, disabled }: { label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <label className="check agent-switch">
      <input type="checkbox" role="switch" aria-label={label} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

function ControlSection() {
  const v = useAgentControl();
  const c = agentControl();
  const block = useAction((blocked: boolean) => c.setBlockExec(blocked));
  return (
    <Section title="에이전트 제어">
      <Switch label="MCP 앱 제어 허용" checked={v.enabled} onChange={(on) => void c.setEnabled(on)} />
      <Switch label="읽기 전용 모드" checked={v.readOnly} onChange={(on) => c.setReadOnly(on)} />
      <Switch label="팩트시트 전용 모드 (브리지 명령 실행 차단)" checked={v.blockExec} disabled={block.busy} onChange={(on) => void block.run(on)} />
      <p className="muted" role="status" aria-label="에이전트 제어 상태">
        {v.locked ? '화면 잠금 중: 에이전트 요청을 받지 않습니다.' : v.enabled ? '에이전트 요청을 받는 중입니다.' : '에이전트 제어가 꺼져 있습니다.'}
      </p>
      <ErrorText error={v.error ?? block.error} />
    </Section>
  );
}

function RequestsSection() {
  const { records } = useAgentControl();
  return (
    <Section title="에이전트 요청">
      {records.length === 0 ? <p className="muted">아직 받은 요청이 없습니다.</p> : (
        <table className="agent-requests" aria-label="에이전트 요청 목록">
          <thead><tr><th>작업</th><th>상태</th><th>인수</th><th>받은 시각</th></tr></thead>
          <tbody>
            {records.map((r) => (
              <tr key={r.requestId} data-request-id={r.requestId}>
                <td><code>{r.action}</code></td>
                <td className={`st-${r.status}`}>{STATUS_TEXT[r.status]}{r.error ? <div className="error">{r.error}</div> : null}</td>
                <td><pre className="agent-args">{argumentsText(r.arguments, 400)}</pre></td>
                <td>{new Date(r.receivedAt).toLocaleTimeString()}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Section>
  );
}

function InputSection() {
  const policy = useLoad(() => invoke('get_rdp_input_policy'));
  const change = useAction(async (cmd: 'set_rdp_foreground_mouse_enabled' | 'set_rdp_foreground_keyboard_enabled' | 'set_rdp_background_enabled', enabled: boolean) => {
    await invoke(cmd, { enabled });
    await policy.reload();
  });
  const revoke = useAction(() => invoke('revoke_rdp_input_grants'));
  const p: RdpInputPolicy | undefined = policy.value;
  return (
    <Section title="RDP 입력 권한" actions={<button type="button" disabled={revoke.busy} onClick={() => void revoke.run()}>승인된 입력 모두 취소</button>}>
      {p ? (
        <>
          <Switch label="전경 마우스 허용" checked={p.foregroundMouseEnabled} disabled={change.busy} onChange={(on) => void change.run('set_rdp_foreground_mouse_enabled', on)} />
          <Switch label="전경 키보드 허용" checked={p.foregroundKeyboardEnabled} disabled={change.busy} onChange={(on) => void change.run('set_rdp_foreground_keyboard_enabled', on)} />
          <Switch label="백그라운드 세션 허용 (재시작 후에도 유지)" checked={p.backgroundEnabled} disabled={change.busy} onChange={(on) => void change.run('set_rdp_background_enabled', on)} />
        </>
      ) : null}
      <ErrorText error={policy.error ?? change.error ?? revoke.error} />
    </Section>
  );
}

function McpClientsSection() {
  const status = useLoad(() => invoke('mcp_clients_status'));
  const change = useAction(useCallback(async (cmd: 'mcp_client_register' | 'mcp_client_remove', client: string) => {
    status.setValue(await invoke(cmd, { client }));
  }, [status.setValue]));
  const s = status.value;
  return (
    <Section title="MCP 클라이언트" actions={<button type="button" disabled={status.loading} onClick={() => void status.reload()}>새로 고침</button>}>
      {s ? (
        <>
          <p className="muted">서버 이름 <code>{s.serverName}</code> · 실행 파일 <code>{s.exePath}</code></p>
          <table className="agent-clients" aria-label="MCP 클라이언트 목록">
            <thead><tr><th>클라이언트</th><th>상태</th><th>설정 파일</th><th /></tr></thead>
            <tbody>
              {s.clients.map((c) => (
                <tr key={c.id} data-client={c.id}>
                  <td>{c.label}</td>
                  <td>{CLIENT_STATE_TEXT[c.state] ?? c.state}{c.detail ? <div className="muted">{c.detail}</div> : null}</td>
                  <td><code>{c.configPath ?? '—'}</code></td>
                  <td>
                    {c.state === 'registered'
                      ? <button type="button" disabled={change.busy} onClick={() => void change.run('mcp_client_remove', c.id)}>제거</button>
                      : <button type="button" disabled={change.busy || c.state === 'unreadable'} onClick={() => void change.run('mcp_client_register', c.id)}>등록</button>}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      ) : null}
      <ErrorText error={status.error ?? change.error} />
    </Section>
  );
}

interface Capture { frameId: string; data: string; width: number; height: number; possiblyBlank?: boolean }
interface AgentSession { sessionId: string; instanceName?: string; connectionState?: string; operatorReady?: boolean; leaseSecondsRemaining?: number; operationsRemaining?: number }

const MODIFIERS = new Set(['ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight']);

/**
 * The operator's view of one background session: its picture, the operator's own
 * clicks and keys for a manual login (sent without a request id, as the operator's
 * input), and readiness, which hands the session to agents for a lease.
 */
function PreviewSection() {
  const preview = usePreview();
  return preview.open ? <PreviewBody wanted={preview.sessionId} /> : null;
}

function PreviewBody({ wanted }: { wanted: string | null }) {
  const sessions = useLoad(async () => {
    const all = (await invoke('rdp_agent_sessions')) as AgentSession[] | { sessions?: AgentSession[] };
    return Array.isArray(all) ? all : (all.sessions ?? []);
  });
  const [capture, setCapture] = useState<Capture | null>(null);
  const [error, setError] = useState<string | null>(null);
  const held = useRef(new Map<string, { scanCode: number; extended: boolean }>());
  const list = sessions.value ?? [];
  const sessionId = wanted ?? list[0]?.sessionId ?? null;
  const session = list.find((s) => s.sessionId === sessionId);

  const run = async (fn: () => Promise<unknown>) => {
    try {
      setError(null);
      await fn();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const grab = () => run(async () => {
    if (!sessionId) return;
    setCapture((await invoke('rdp_agent_capture', { sessionId })) as Capture);
  });
  useEffect(() => {
    setCapture(null);
    if (sessionId) void grab();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  const input = (value: unknown) => run(async () => {
    if (!sessionId || !capture) return;
    const receipt = (await invoke('rdp_agent_input', { sessionId, frameId: capture.frameId, input: value })) as { deliveryStatus?: string; error?: string | null };
    if (receipt.deliveryStatus === 'blocked') setError(receipt.error ?? 'blocked');
    await grab();
  });
  const click = (e: MouseEvent<HTMLImageElement>) => {
    if (!capture) return;
    const p = desktopPoint(e.clientX, e.clientY, e.currentTarget.getBoundingClientRect(), capture.width, capture.height);
    void input({ kind: 'mouse', x: p.x, y: p.y, button: e.button === 2 ? 'right' : 'left', delta: 0 });
  };
  const key = (e: KeyboardEvent<HTMLImageElement>, pressed: boolean) => {
    const sc = scanCodeOf(e.code);
    if (!sc) return;
    e.preventDefault();
    const k = { scanCode: sc.scancode, extended: sc.extended };
    if (MODIFIERS.has(e.code)) {
      if (pressed) held.current.set(e.code, k);
      else held.current.delete(e.code);
      return;
    }
    if (pressed) return;
    // One key with the modifiers held around it, so the sequence is balanced.
    const mods = [...held.current.values()];
    void input({ kind: 'keys', keys: [...mods.map((m) => ({ ...m, pressed: true })), { ...k, pressed: true }, { ...k, pressed: false }, ...mods.reverse().map((m) => ({ ...m, pressed: false }))] });
  };
  const ready = (enabled: boolean) => run(async () => {
    if (!sessionId) return;
    await invoke('rdp_agent_ready', { sessionId, frameId: capture?.frameId ?? '', enabled });
    await sessions.reload();
  });

  return (
    <Section title="백그라운드 세션 미리 보기" actions={<button type="button" onClick={() => closePreview()}>닫기</button>}>
      {list.length === 0 ? <p className="muted">열린 백그라운드 세션이 없습니다.</p> : (
        <>
          <label className="field-inline">세션{' '}
            <select aria-label="미리 볼 세션" value={sessionId ?? ''} onChange={(e) => openPreview(e.target.value)}>
              {list.map((s) => <option key={s.sessionId} value={s.sessionId}>{s.instanceName ?? s.sessionId} ({s.connectionState})</option>)}
            </select>
          </label>
          <p className="muted" role="status" aria-label="에이전트 제어 임대">
            {session?.operatorReady ? `에이전트 제어 중: ${session.leaseSecondsRemaining}초, ${session.operationsRemaining}회 남음` : '에이전트 제어 꺼짐 (로그인 등은 여기서 직접 하세요)'}
          </p>
          <div className="button-row">
            <button type="button" onClick={() => void grab()}>화면 다시 받기</button>
            <button type="button" disabled={!capture || session?.operatorReady} onClick={() => void ready(true)}>이 화면에서 에이전트에게 넘기기</button>
            <button type="button" disabled={!session?.operatorReady} onClick={() => void ready(false)}>제어 되찾기</button>
          </div>
          {capture ? (
            <img className="agent-preview" tabIndex={0} alt="백그라운드 세션 화면" src={`data:image/png;base64,${capture.data}`}
              onClick={click} onContextMenu={(e) => { e.preventDefault(); click(e); }}
              onKeyDown={(e) => key(e, true)} onKeyUp={(e) => key(e, false)} />
          ) : null}
        </>
      )}
      <ErrorText error={error ?? sessions.error} />
    </Section>
  );
}

function BridgeSection() {
  const started = useLoad(() => invoke('ensure_openclaw_bridge_started'));
  const { prompts } = useAgentControl();
  const waiting = prompts.filter((p) => p.kind !== 'agent').length;
  return (
    <Section title="에이전트 브리지">
      <p role="status" aria-label="브리지 상태">
        {started.loading ? '브리지를 시작하는 중…' : started.error ? '브리지를 시작하지 못했습니다.' : '브리지 실행 중 (127.0.0.1)'}
        {waiting ? ` · 운영자 응답 대기 ${waiting}건` : ''}
      </p>
      <ErrorText error={started.error} />
    </Section>
  );
}

// The commands agents ran through the bridge, newest first, as the bridge keeps them
// (secrets in the output already masked there); new ones are fetched after the last seen.
function BridgeHistorySection() {
  const [entries, setEntries] = useState<BridgeHistoryEntry[]>([]);
  const last = useRef(0);
  const load = useAction(async (fresh: boolean) => {
    const since = fresh ? 0 : last.current;
    const got = await invoke('get_openclaw_bridge_history', since ? { sinceSeq: since } : {});
    if (got.length) last.current = Math.max(last.current, ...got.map((e) => e.seq));
    setEntries((now) => (fresh ? got : [...now, ...got]).slice(-500));
  });
  useEffect(() => {
    void load.run(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const shown = [...entries].reverse();
  return (
    <Section title="브리지 명령 기록" actions={<button type="button" disabled={load.busy} onClick={() => void load.run(false)}>새로 고침</button>}>
      {!shown.length && !load.busy ? <p className="muted">브리지로 실행된 명령이 없습니다.</p> : null}
      {shown.length ? (
        <table className="plain bridge-history" aria-label="브리지 명령 기록">
          <thead><tr><th>#</th><th>서버</th><th>명령</th><th>시간</th><th>결과</th></tr></thead>
          <tbody>
            {shown.map((e) => (
              <tr key={e.seq} data-seq={e.seq}>
                <td>{e.seq}</td>
                <td>{e.instanceName || e.target}<div className="muted">{e.connectedHost}</div></td>
                <td><code>{e.command}</code></td>
                <td>{e.elapsedMs} ms</td>
                <td>
                  {e.error ? <span className="error"><ExplainedText text={e.error} /></span> : null}
                  {e.stdout ? <details><summary>출력</summary><pre className="batch-output">{e.stdout}</pre></details> : null}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <ErrorText error={load.error} />
    </Section>
  );
}

export function AgentsView() {
  return (
    <div className="page agents-page" data-agent-protected>
      <h1>에이전트</h1>
      <ControlSection />
      <RequestsSection />
      <InputSection />
      <PreviewSection />
      <McpClientsSection />
      <BridgeSection />
      <BridgeHistorySection />
    </div>
  );
}
