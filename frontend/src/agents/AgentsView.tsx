// The Agents page: the agent-control switch and read-only mode, agent requests as they
// arrive, the RDP input permissions, MCP client registration and the bridge. Everything
// here is for the local operator only: the page is marked so that agents' ui.* actions
// cannot press its controls.
import { useCallback } from 'react';
import { invoke } from '../ipc/client';
import type { McpClientStatus, RdpInputPolicy } from '../ipc/commands';
import { ErrorText, Section, useAction, useLoad } from '../ui/common';
import { agentControl, useAgentControl } from './control';
import type { RequestStatus } from './performer';
import { argumentsText } from './redact';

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

export function AgentsView() {
  return (
    <div className="page agents-page" data-agent-protected>
      <h1>에이전트</h1>
      <ControlSection />
      <RequestsSection />
      <InputSection />
      <McpClientsSection />
      <BridgeSection />
    </div>
  );
}
