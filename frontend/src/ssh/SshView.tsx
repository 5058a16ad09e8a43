// The terminal page: the connect form (jump hosts, key profiles, server-key trust),
// the sessions as tabs, and beside the active terminal its file browser and file tools.
import { useEffect, useState } from 'react';
import { errorText, focusWindow, invoke, listen } from '../ipc/client';
import type { SSHKeyProfile } from '../ipc/commands';
import { ServersPanel } from '../servers/ServersPanel';
import { SftpPanel } from '../sftp/SftpPanel';
import { PanelSwitches, SidePanels } from '../terminal/panels/SidePanels';
import { DEFAULT_COLS, DEFAULT_ROWS, TerminalPane } from '../terminal/TerminalPane';
import { ErrorText, Field, Notice, Section, useLoad } from '../ui/common';
import { TrustDialog } from '../ui/TrustDialog';
import { connectArgs, emptyConnect, emptyHop, targetLabel, validateConnect, type AuthDraft, type ConnectDraft, type DraftErrors, type HopDraft, type HostKeyStop } from './connect';
import { RemoteFilesPanel } from './RemoteFilesPanel';
import { groupOf, leaveGroup, MAX_GROUP, splitWith, useTerminalLayout } from './layout';
import { openTerminal } from './open';
import { canReconnect, isOver, reconnectSession, removeSession, renameSession, selectSession, streamOf, updateSession, useSessions, type TermSession } from './sessions';
import { detachSession, openHistoryWindow, openMonitor, REATTACH_EVENT } from './windows';

// ---- the server-key prompt ----

interface Ask { stop: HostKeyStop; resolve: (yes: boolean) => void }

export function HostKeyDialog({ ask, onAnswer }: { ask: Ask; onAnswer: (yes: boolean) => void }) {
  const { stop } = ask;
  const changed = stop.code === 'HOST_KEY_CHANGED';
  return (
    <TrustDialog
      label="서버 키 확인"
      title={changed ? '서버 키가 바뀌었습니다' : '처음 보는 서버 키'}
      text={changed
        ? `${stop.host}:${stop.port} 서버가 전에 신뢰한 것과 다른 키를 보냈습니다. 서버를 다시 설치한 것이 아니라면 중간에서 누군가 가로채고 있을 수 있습니다.`
        : `${stop.host}:${stop.port} 서버에 처음 연결합니다. 아래 지문이 서버 관리자가 알려 준 것과 같은지 확인하세요.`}
      offeredLabel="제시된 키"
      offered={stop.offered}
      previousLabel="이전 키"
      previous={stop.previous}
      ok={changed ? '새 키 신뢰하고 연결' : '신뢰하고 연결'}
      danger={changed}
      onAnswer={onAnswer}
    />
  );
}

// ---- the connect form ----

function AuthFields({ value, onChange, profiles, prefix, errors }: { value: AuthDraft; onChange: (p: Partial<AuthDraft>) => void; profiles: SSHKeyProfile[]; prefix: string; errors: DraftErrors }) {
  return (
    <>
      <Field label={`${prefix}인증 방식`}>
        <select value={value.auth} onChange={(e) => onChange({ auth: e.target.value as AuthDraft['auth'] })}>
          <option value="password">비밀번호</option>
          <option value="profile">키 프로필</option>
          <option value="key">개인 키 붙여 넣기</option>
        </select>
      </Field>
      {value.auth === 'password' ? <Field label={`${prefix}비밀번호`}><input type="password" autoComplete="off" value={value.password} onChange={(e) => onChange({ password: e.target.value })} /></Field> : null}
      {value.auth === 'profile' ? (
        <Field label={`${prefix}키 프로필`} error={errors.profileId}>
          <select value={value.profileId} onChange={(e) => onChange({ profileId: e.target.value })}>
            <option value="">고르세요</option>
            {profiles.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
          </select>
        </Field>
      ) : null}
      {value.auth === 'key' ? (
        <>
          <Field label={`${prefix}개인 키`} error={errors.keyContent}><textarea className="code" rows={4} value={value.keyContent} onChange={(e) => onChange({ keyContent: e.target.value })} /></Field>
          <Field label={`${prefix}키 암호`}><input type="password" autoComplete="off" value={value.passphrase} onChange={(e) => onChange({ passphrase: e.target.value })} /></Field>
        </>
      ) : null}
    </>
  );
}

function pick(errors: DraftErrors, prefix: string): DraftErrors {
  const out: DraftErrors = {};
  for (const [k, v] of Object.entries(errors)) if (k.startsWith(prefix) && !k.slice(prefix.length).includes('.')) out[k.slice(prefix.length)] = v;
  return out;
}

function ConnectForm({ profiles, onConnect }: { profiles: SSHKeyProfile[]; onConnect: (d: ConnectDraft) => void }) {
  const [d, setD] = useState<ConnectDraft>(emptyConnect);
  const [errors, setErrors] = useState<DraftErrors>({});
  const patch = (p: Partial<ConnectDraft>) => setD((x) => ({ ...x, ...p }));
  const patchHop = (i: number, p: Partial<HopDraft>) => setD((x) => ({ ...x, jumps: x.jumps.map((j, k) => (k === i ? { ...j, ...p } : j)) }));
  const own = pick(errors, '');
  return (
    <form
      className="form-grid"
      aria-label="SSH 연결"
      onSubmit={(e) => {
        e.preventDefault();
        const errs = validateConnect(d);
        setErrors(errs);
        if (!Object.keys(errs).length) onConnect(d);
      }}
    >
      <Field label="호스트" error={own.host}><input value={d.host} onChange={(e) => patch({ host: e.target.value })} /></Field>
      <Field label="포트" error={own.port}><input inputMode="numeric" value={d.port} onChange={(e) => patch({ port: e.target.value })} /></Field>
      <Field label="사용자 이름" error={own.username}><input value={d.username} onChange={(e) => patch({ username: e.target.value })} /></Field>
      <Field label="탭 이름" hint="비우면 사용자@호스트"><input value={d.label} onChange={(e) => patch({ label: e.target.value })} /></Field>
      <AuthFields value={d} onChange={patch} profiles={profiles} prefix="" errors={own} />
      {d.jumps.map((j, i) => {
        const he = pick(errors, `jump${i}.`);
        return (
          <fieldset key={i} className="jump-hop" aria-label={`점프 호스트 ${i + 1}`}>
            <legend>점프 호스트 {i + 1}{i === 0 ? ' (가장 먼저 연결)' : ''}</legend>
            <div className="form-grid">
              <Field label="점프 호스트" error={he.host}><input value={j.host} onChange={(e) => patchHop(i, { host: e.target.value })} /></Field>
              <Field label="점프 포트" error={he.port}><input inputMode="numeric" value={j.port} onChange={(e) => patchHop(i, { port: e.target.value })} /></Field>
              <Field label="점프 사용자" error={he.username}><input value={j.username} onChange={(e) => patchHop(i, { username: e.target.value })} /></Field>
              <AuthFields value={j} onChange={(p) => patchHop(i, p)} profiles={profiles} prefix="점프 " errors={he} />
              <div className="form-actions"><button type="button" className="danger" onClick={() => setD((x) => ({ ...x, jumps: x.jumps.filter((_, k) => k !== i) }))}>이 점프 호스트 빼기</button></div>
            </div>
          </fieldset>
        );
      })}
      <div className="form-actions">
        <label className="check"><input type="checkbox" checked={d.askHostKeys} onChange={(e) => patch({ askHostKeys: e.target.checked })} />처음 보는 서버 키는 확인하고 신뢰</label>
        <span className="rail-spacer" />
        <button type="button" onClick={() => setD((x) => ({ ...x, jumps: [...x.jumps, { ...emptyHop }] }))}>점프 호스트 추가</button>
        <button type="submit" className="primary">연결</button>
      </div>
    </form>
  );
}

// ---- one session's tab body ----

function SessionBody({ s, visible }: { s: TermSession; visible: boolean }) {
  const { sftpVisible, panelRevision } = useTerminalLayout();
  const [side, setSide] = useState<'sftp' | 'files' | null>(sftpVisible ? 'sftp' : null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (panelRevision) setSide((now) => (sftpVisible ? 'sftp' : now === 'sftp' ? null : now));
  }, [panelRevision, sftpVisible]);
  const stream = streamOf(s.id);
  const connected = s.status === 'connected';
  const detach = async () => {
    if (!stream) return;
    try {
      const label = await detachSession(s.id, s.label, stream.log.bytes());
      updateSession(s.id, { detachedTo: label });
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const close = () => closeTab(s);
  const reconnect = async () => {
    try {
      setError(null);
      await reconnectTab(s);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <div className="session-body" hidden={!visible} data-session-id={s.id}>
      <div className="session-bar">
        <strong>{s.label}</strong>
        <span className={`session-status st-${s.status}`}>{STATUS[s.status]}</span>
        {s.status === 'connecting' ? <span className="spinner" role="status">{s.phase}</span> : null}
        <span className="rail-spacer" />
        <button type="button" onClick={() => void detach()} disabled={!connected || s.detachedTo !== null}>창으로 분리</button>
        <button type="button" onClick={() => void openMonitor(s.id, s.host, s.viaJump).catch((e) => setError(errorText(e)))} disabled={!connected}>모니터</button>
        <button type="button" className={side === 'sftp' ? 'on' : ''} onClick={() => setSide(side === 'sftp' ? null : 'sftp')} disabled={!connected}>파일 탐색기</button>
        <button type="button" className={side === 'files' ? 'on' : ''} onClick={() => setSide(side === 'files' ? null : 'files')} disabled={!connected}>파일 보기·찾기</button>
        <PanelSwitches />
        {isOver(s) && canReconnect(s.id) ? <button type="button" className="primary" onClick={() => void reconnect()}>다시 연결</button> : null}
        <button type="button" className="danger" onClick={() => void close()}>{s.status === 'connected' || s.status === 'connecting' ? '연결 끊기' : '탭 닫기'}</button>
      </div>
      <ErrorText error={error} />
      {s.status === 'failed' ? <ErrorText error={s.error ?? '연결하지 못했습니다.'} /> : null}
      {s.status !== 'failed' ? (
        <div className="session-split">
          {s.detachedTo ? (
            <div className="detached-note">
              <p>이 세션은 분리된 창에서 열려 있습니다.</p>
              <button type="button" onClick={() => void focusWindow(s.detachedTo!).catch((e) => setError(errorText(e)))}>그 창 보기</button>
            </div>
          ) : stream && s.status !== 'connecting' ? (
            <TerminalPane stream={stream} opened={{ cols: DEFAULT_COLS, rows: DEFAULT_ROWS }} replay={stream.log.bytes()} ended={s.status === 'ended'} />
          ) : (
            <div className="terminal-wait" />
          )}
          {connected && side ? (
            <aside className="session-side">
              {side === 'sftp' ? <SftpPanel sessionId={s.id} serverLabel={s.host} /> : <RemoteFilesPanel sessionId={s.id} />}
            </aside>
          ) : null}
          <SidePanels session={s} />
        </div>
      ) : null}
    </div>
  );
}

const STATUS: Record<TermSession['status'], string> = { connecting: '연결 중', connected: '연결됨', ended: '끝남', failed: '실패' };

async function closeTab(s: TermSession): Promise<void> {
  await invoke('ssh_disconnect', { sessionId: s.id }).catch(() => {});
  leaveGroup(s.id);
  removeSession(s.id);
}

async function reconnectTab(s: TermSession): Promise<void> {
  // The ended session's leftovers go before its settings connect again in its place.
  await invoke('ssh_disconnect', { sessionId: s.id }).catch(() => {});
  await reconnectSession(s.id);
}

// ---- the tab strip: close, rename, ended marks, split ----

function Tab({ s, active }: { s: TermSession; active: boolean }) {
  const [name, setName] = useState<string | null>(null);
  const over = isOver(s);
  const title = `${s.user ?? ''}${s.user ? '@' : ''}${s.host}${s.port ? `:${s.port}` : ''} · ${STATUS[s.status]}`;
  if (name !== null) {
    return (
      <form className="tab-rename" aria-label="탭 이름 바꾸기" onSubmit={(e) => { e.preventDefault(); if (renameSession(s.id, name)) setName(null); }}>
        <input aria-label="새 탭 이름" value={name} autoFocus onChange={(e) => setName(e.target.value)} onKeyDown={(e) => { if (e.key === 'Escape') setName(null); }} />
        <button type="submit" className="primary" disabled={!name.trim()}>확인</button>
        <button type="button" onClick={() => setName(null)}>취소</button>
      </form>
    );
  }
  return (
    <span className={`tab${active ? ' on' : ''}${over ? ' ended' : ''}`} data-session-id={s.id} data-status={s.status}>
      <button type="button" role="tab" aria-selected={active} className="tab-label" title={title} onClick={() => selectSession(s.id)} onDoubleClick={() => setName(s.label)}>
        <span className={`dot st-${s.status}`} aria-hidden>●</span> {s.label}{over ? <span className="tab-ended"> ({STATUS[s.status]})</span> : null}
      </button>
      <button type="button" className="tab-icon" aria-label={`${s.label} 탭 이름 바꾸기`} title="이름 바꾸기" onClick={() => setName(s.label)}>✎</button>
      <button type="button" className="tab-icon" aria-label={`${s.label} 탭 닫기`} title={over ? '탭 닫기' : '연결 끊고 탭 닫기'} onClick={() => void closeTab(s)}>×</button>
    </span>
  );
}

function SplitControls({ sessions, activeId, group }: { sessions: TermSession[]; activeId: string | null; group: { tabIds: string[] } | null }) {
  const [other, setOther] = useState('');
  const candidates = sessions.filter((x) => x.id !== activeId && !group?.tabIds.includes(x.id));
  const full = (group?.tabIds.length ?? 1) >= MAX_GROUP;
  if (!activeId) return null;
  return (
    <span className="tab-split">
      {candidates.length && !full ? (
        <>
          <select aria-label="나란히 볼 탭" value={other} onChange={(e) => setOther(e.target.value)}>
            <option value="">나란히 볼 탭…</option>
            {candidates.map((x) => <option key={x.id} value={x.id}>{x.label}</option>)}
          </select>
          <button type="button" disabled={!other || !candidates.some((x) => x.id === other)} onClick={() => { splitWith(activeId, other); setOther(''); }}>나란히 보기</button>
        </>
      ) : null}
      {group ? <button type="button" onClick={() => leaveGroup(activeId)}>이 탭 따로 보기</button> : null}
    </span>
  );
}

// ---- the page ----

export function SshView() {
  const { sessions, activeId } = useSessions();
  const profiles = useLoad(() => invoke('load_ssh_key_profiles'));
  const [ask, setAsk] = useState<Ask | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [showForm, setShowForm] = useState(true);
  const [showServers, setShowServers] = useState(false);
  useTerminalLayout();
  const group = groupOf(activeId, sessions.map((s) => s.id));

  useEffect(() => {
    let stop: (() => void) | null = null;
    let alive = true;
    void listen<{ sessionId?: string }>(REATTACH_EVENT, (p) => {
      if (p?.sessionId) updateSession(p.sessionId, { detachedTo: null });
    }).then((u) => (alive ? (stop = u) : u()));
    return () => {
      alive = false;
      stop?.();
    };
  }, []);

  const connect = async (d: ConnectDraft) => {
    setShowForm(false);
    setNotice(null);
    const opened = await openTerminal({
      label: d.label.trim() || targetLabel(d),
      host: d.host.trim(), port: Number(d.port), user: d.username.trim(), viaJump: d.jumps.length > 0,
      phase: d.jumps.length ? `점프 호스트 ${d.jumps.map((j) => j.host).join(' → ')}를 거쳐 연결하는 중…` : '연결하는 중…',
      askHostKeys: d.askHostKeys,
      args: (id) => connectArgs(id, d, profiles.value ?? [], DEFAULT_COLS, DEFAULT_ROWS),
      ask: (stop) => new Promise<boolean>((resolve) => setAsk({ stop, resolve })),
    });
    const learned = opened.learned;
    if (learned.length) setNotice(`처음 연결한 서버의 키를 저장했습니다: ${learned.map((k) => `${k.host}:${k.port} ${k.fingerprint}`).join(', ')}`);
  };

  return (
    <div className="page ssh-page">
      <Section
        title="SSH 터미널"
        actions={
          <>
            <button type="button" onClick={() => void openHistoryWindow().catch(() => {})}>명령 기록</button>
            <button type="button" className={showServers ? 'on' : ''} onClick={() => setShowServers((v) => !v)}>서버 목록</button>
            <button type="button" onClick={() => setShowForm((v) => !v)}>{showForm ? '연결 양식 접기' : '새 연결'}</button>
          </>
        }
      >
        {showServers ? <ServersPanel /> : null}
        {showForm ? <ConnectForm profiles={profiles.value ?? []} onConnect={(d) => void connect(d)} /> : null}
        <ErrorText error={profiles.error} />
        <Notice text={notice} />
      </Section>
      {sessions.length ? (
        <div className="sessions">
          <div className="tab-strip">
            <div className="tabs" role="tablist" aria-label="터미널 세션">
              {sessions.map((s) => <Tab key={s.id} s={s} active={s.id === activeId} />)}
            </div>
            <span className="rail-spacer" />
            <SplitControls sessions={sessions} activeId={activeId} group={group} />
            {sessions.some(isOver) ? <button type="button" onClick={() => sessions.filter(isOver).forEach((x) => void closeTab(x))}>끝난 탭 닫기</button> : null}
          </div>
          <div className={group ? 'session-bodies grouped' : 'session-bodies'} data-group={group?.groupId}>
            {sessions.map((s) => <SessionBody key={s.id} s={s} visible={group ? group.tabIds.includes(s.id) : s.id === activeId} />)}
          </div>
        </div>
      ) : (
        <p className="empty">열린 터미널이 없습니다. 위 양식으로 서버에 연결하세요.</p>
      )}
      {ask ? (
        <HostKeyDialog
          ask={ask}
          onAnswer={(yes) => {
            setAsk(null);
            ask.resolve(yes);
          }}
        />
      ) : null}
    </div>
  );
}
