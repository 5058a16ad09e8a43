// The operator's dialogs for agent work, over whatever page is shown: an agent request
// that waits for confirmation, a bridge command that needs approval, a sudo password
// the bridge asks for. One at a time, oldest first. Agents cannot press these controls
// (they sit in a dialog).
import { useState } from 'react';
import { argumentsText } from './redact';
import { agentControl, useAgentControl, type OperatorPrompt } from './control';
import type { ConfirmReason } from './performer';

const REASON_TEXT: Record<ConfirmReason, string> = {
  confirmation: '이 작업은 로컬 운영자의 확인이 필요합니다.',
  readOnly: '읽기 전용 모드입니다. 변경 작업은 운영자가 허용해야 실행됩니다.',
  protectedPath: '보호된 위치(데이터 폴더, 장치 ID 파일 또는 ~/.ssh)에 접근하려고 합니다.',
  hostKey: '처음 보거나 바뀐 서버 키입니다. 지문을 확인한 뒤에만 신뢰하세요.',
  certificate: 'RDP 서버 인증서를 확인해야 합니다. 지문을 확인한 뒤에만 자격 증명을 보냅니다.',
  command: '이 터미널 명령은 운영자의 확인이 필요합니다.',
  input: '원격 데스크톱에 입력을 보내려고 합니다. 로컬 키보드·마우스가 쓰일 수 있습니다.',
};

function AgentRequestDialog({ p }: { p: Extract<OperatorPrompt, { kind: 'agent' }> }) {
  const q = p.question;
  const danger = q.reasons.includes('protectedPath') || q.reasons.includes('hostKey');
  return (
    <div className="modal" role="dialog" aria-modal="true" aria-label="에이전트 요청 승인">
      <h2>에이전트 요청 승인</h2>
      <p className="modal-text">외부 AI 에이전트가 <code>{q.action}</code> 작업을 요청했습니다.</p>
      <ul className="agent-reasons">{q.reasons.map((r) => <li key={r} className={r === 'protectedPath' ? 'warn' : ''}>{REASON_TEXT[r]}</li>)}</ul>
      {q.protectedPaths.length ? <p className="modal-text">경로: {q.protectedPaths.map((x) => <code key={x}>{x} </code>)}</p> : null}
      {q.detail ? <pre className="agent-args" aria-label="확인할 내용">{q.detail}</pre> : null}
      <pre className="agent-args" aria-label="요청 인수">{argumentsText(q.arguments)}</pre>
      <p className="muted">요청 ID {q.requestId}</p>
      <div className="modal-actions">
        <button type="button" onClick={() => p.answer(false)}>거부</button>
        <button type="button" className={danger ? 'danger' : 'primary'} onClick={() => p.answer(true)}>허용</button>
      </div>
    </div>
  );
}

function BridgeApprovalDialog({ p }: { p: Extract<OperatorPrompt, { kind: 'bridgeApproval' }> }) {
  const r = p.request;
  const c = agentControl();
  return (
    <div className="modal" role="dialog" aria-modal="true" aria-label="브리지 명령 승인">
      <h2>브리지 명령 승인</h2>
      <p className="modal-text">에이전트가 {r.instanceName} ({r.connectedHost})에서 다음 명령을 실행하려고 합니다.</p>
      <pre className="agent-args" aria-label="명령">{r.command}</pre>
      <p className="modal-text">사유: {r.reason}</p>
      <div className="modal-actions">
        <button type="button" onClick={() => void c.answerBridgeApproval(r.requestId, false)}>거부</button>
        <button type="button" className="primary" onClick={() => void c.answerBridgeApproval(r.requestId, true)}>실행 허용</button>
      </div>
    </div>
  );
}

function BridgePasswordDialog({ p }: { p: Extract<OperatorPrompt, { kind: 'bridgePassword' }> }) {
  const r = p.request;
  const c = agentControl();
  const [password, setPassword] = useState('');
  return (
    <div className="modal" role="dialog" aria-modal="true" aria-label="sudo 비밀번호">
      <h2>sudo 비밀번호</h2>
      <p className="modal-text agent-prompt-text">{r.promptText}</p>
      {r.command ? <pre className="agent-args" aria-label="명령">{r.command}</pre> : null}
      <form onSubmit={(e) => { e.preventDefault(); void c.answerBridgePassword(r.requestId, password); }}>
        <div className="field">
          <label className="field-label" htmlFor="bridge-sudo-password">비밀번호</label>
          <input id="bridge-sudo-password" type="password" autoComplete="off" autoFocus value={password} onChange={(e) => setPassword(e.target.value)} />
        </div>
        <div className="modal-actions">
          <button type="button" onClick={() => void c.answerBridgePassword(r.requestId, null)}>취소</button>
          <button type="submit" className="primary">보내기</button>
        </div>
      </form>
    </div>
  );
}

export function AgentPrompts() {
  const { prompts } = useAgentControl();
  const p = prompts[0];
  if (!p) return null;
  return (
    <div className="modal-backdrop" data-agent-protected>
      {p.kind === 'agent' ? <AgentRequestDialog key={p.id} p={p} /> : null}
      {p.kind === 'bridgeApproval' ? <BridgeApprovalDialog key={p.id} p={p} /> : null}
      {p.kind === 'bridgePassword' ? <BridgePasswordDialog key={p.id} p={p} /> : null}
    </div>
  );
}
