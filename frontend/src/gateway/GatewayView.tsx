// The agent gateway: the connector's settings, a reachability test and a connect check,
// the pairing request for this machine, the live status, and the collaborative chat rooms.
import { useCallback, useEffect, useState } from 'react';
import { invoke, listen } from '../ipc/client';
import type { ConnectorStatus, OpenClawStatus } from '../ipc/commands';
import { connectorToken } from '../app/services';
import { readSetting, writeSetting } from '../storage/localSettings';
import { ErrorText, ExplainedText, Field, newId, Section, useAction, useLoad } from '../ui/common';
import {
  collabMessages, connectorConfig, KEY_COLLAB_ROOM, KEY_GATEWAY_URL, loadDraft, statusLabel, storeDraft, validateDraft,
  type CollabMessage, type DraftErrors, type GatewayDraft,
} from './gateway';

const STATUS_CLASS: Record<string, string> = { connected: 'st-full', connecting: 'st-partial', reconnecting: 'st-partial', error: 'st-blocked' };

function useConnectorStatus() {
  const [status, setStatus] = useState<ConnectorStatus | null>(null);
  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    void listen<ConnectorStatus>('connector-status', (s) => live && setStatus(s))
      .then((u) => (live ? (stop = u) : u()))
      .then(() => invoke('connector_get_status'))
      .then((s) => live && setStatus((cur) => cur ?? s))
      .catch(() => {});
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return status;
}

function CollabChat({ sender, senderId }: { sender: string; senderId: string }) {
  const [room, setRoom] = useState(() => readSetting(KEY_COLLAB_ROOM) ?? '');
  const [shown, setShown] = useState('');
  const [messages, setMessages] = useState<CollabMessage[]>([]);
  const [body, setBody] = useState('');
  const load = useAction(async (id: string) => {
    setMessages(collabMessages(await invoke('connector_collab_chat_history', { roomId: id })));
    setShown(id);
  });
  const send = useAction(async () => {
    const text = body.trim();
    if (!text || !shown) return;
    await invoke('connector_collab_chat_send', { roomId: shown, sender: sender || '이름 없음', senderId, body: text, messageId: newId(), createdAt: Date.now() });
    setBody('');
    await load.run(shown);
  });
  return (
    <Section title="공동 대화">
      <form className="form-grid" aria-label="대화방" onSubmit={(e) => { e.preventDefault(); const id = room.trim(); if (id) { writeSetting(KEY_COLLAB_ROOM, id); void load.run(id); } }}>
        <Field label="대화방"><input value={room} onChange={(e) => setRoom(e.target.value)} /></Field>
        <div className="form-actions"><button type="submit" disabled={!room.trim() || load.busy}>{shown && shown === room.trim() ? '새로 고침' : '들어가기'}</button></div>
      </form>
      <ErrorText error={load.error} />
      {shown ? (
        <>
          <ol className="chat-log" aria-label="대화방 메시지">
            {messages.map((m) => (
              <li key={m.id} className={`chat-entry ${m.senderId === senderId ? 'chat-user' : 'chat-assistant'}`}>
                <strong>{m.sender}</strong> <span className="chat-text">{m.body}</span>
              </li>
            ))}
          </ol>
          {!messages.length ? <p className="muted">메시지가 없습니다.</p> : null}
          <form className="composer" aria-label="메시지 보내기" onSubmit={(e) => { e.preventDefault(); void send.run(); }}>
            <Field label="메시지"><input value={body} onChange={(e) => setBody(e.target.value)} /></Field>
            <div className="form-actions"><button type="submit" className="primary" disabled={!body.trim() || send.busy}>보내기</button></div>
          </form>
          <ErrorText error={send.error} />
        </>
      ) : null}
    </Section>
  );
}

// Whether the gateway can answer the assistant's chats: its endpoint, model and agents.
// "시작" asks the back end to bring the gateway's chat up and answers the status it then has.
function ChatGatewaySection({ connected }: { connected: boolean }) {
  const [status, setStatus] = useState<OpenClawStatus | null>(null);
  const check = useAction(async (start: boolean) => setStatus(await invoke(start ? 'start_openclaw_gateway' : 'get_openclaw_status')));
  useEffect(() => {
    void check.run(false);
    // The connection's state decides the answer: ask again when it changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [connected]);
  return (
    <Section title="AI 대화 게이트웨이" actions={<button type="button" disabled={check.busy} onClick={() => void check.run(true)}>{check.busy ? '확인 중…' : '게이트웨이 시작'}</button>}>
      <div className="kv" aria-label="AI 대화 게이트웨이 상태">
        <div className="kv-row"><span className="muted">대화</span><span className={`status ${status?.available ? 'st-full' : 'st-blocked'}`}>{status ? (status.available ? '사용 가능' : '사용할 수 없음') : ''}</span></div>
        <div className="kv-row"><span className="muted">내용</span><span className="openclaw-message">{status ? <ExplainedText text={status.message} /> : ''}</span></div>
        {status?.endpoint ? <div className="kv-row"><span className="muted">주소</span><code>{status.endpoint}</code></div> : null}
        {status?.model ? <div className="kv-row"><span className="muted">모델</span><span>{status.model}</span></div> : null}
        {status?.agents.length ? (
          <div className="kv-row"><span className="muted">에이전트</span><span>{status.agents.map((a) => `${a.name ?? a.id}${a.isDefault ? ' (기본)' : ''}`).join(', ')}</span></div>
        ) : null}
      </div>
      {status && !status.available ? <p className="muted">위의 "게이트웨이 연결"에서 연결하면 대화를 쓸 수 있습니다.</p> : null}
      <ErrorText error={check.error} />
    </Section>
  );
}

export function GatewayView() {
  const slot = connectorToken();
  const [d, setD] = useState<GatewayDraft>(() => loadDraft(slot.value));
  const [errors, setErrors] = useState<DraftErrors>({});
  const [result, setResult] = useState<string | null>(null);
  const status = useConnectorStatus();
  const deviceId = useLoad(() => invoke('connector_get_device_id'));
  const hostname = useLoad(() => invoke('connector_get_hostname'));

  useEffect(() => {
    let live = true;
    void slot.get().then((t) => live && t && setD((x) => (x.token ? x : { ...x, token: t })));
    return () => {
      live = false;
    };
  }, [slot]);

  // The first visit takes the settings older versions left behind, where there are any.
  useEffect(() => {
    if (readSetting(KEY_GATEWAY_URL) !== null) return;
    let live = true;
    invoke('discover_legacy_connector_settings').then((l) => {
      if (!live) return;
      setD((x) => ({
        gatewayUrl: x.gatewayUrl || l.gatewayUrl || '',
        token: x.token || l.authToken || '',
        displayName: x.displayName || l.displayId || '',
      }));
    }, () => {});
    return () => {
      live = false;
    };
  }, []);

  const set = (k: keyof GatewayDraft) => (v: string) => setD((x) => ({ ...x, [k]: v }));

  // Every action starts from the settings as entered: checked, kept, and the token saved.
  const prepared = useCallback(async () => {
    const errs = validateDraft(d);
    setErrors(errs);
    if (Object.keys(errs).length) return null;
    storeDraft(d);
    if (d.token.trim() !== slot.value) {
      const failed = await slot.set(d.token.trim());
      if (failed) throw new Error(failed);
    }
    const id = deviceId.value ?? (await invoke('connector_get_device_id'));
    return connectorConfig({ ...d, displayName: d.displayName || hostname.value || '' }, id);
  }, [d, slot, deviceId.value, hostname.value]);

  const act = useAction(async (what: 'test' | 'probe' | 'pair' | 'start' | 'stop') => {
    setResult(null);
    if (what === 'stop') {
      await invoke('connector_stop');
      setResult('연결을 끊었습니다.');
      return;
    }
    const config = await prepared();
    if (!config) return;
    if (what === 'test') setResult(await invoke('connector_test_ws', { url: config.gatewayUrl }));
    if (what === 'probe') setResult(await invoke('connector_probe_connect', { config }));
    if (what === 'pair') setResult(await invoke('connector_request_pairing', { config }));
    if (what === 'start') {
      await invoke('connector_start', { config });
      setResult('연결을 시작했습니다.');
    }
  });

  const running = status && status.status !== 'disconnected';
  return (
    <div className="page">
      <div className="split">
        <div className="stack">
          <Section title="게이트웨이 연결">
            <form className="form-grid" aria-label="게이트웨이 설정" onSubmit={(e) => { e.preventDefault(); void act.run('start'); }}>
              <Field label="게이트웨이 주소" error={errors.gatewayUrl} hint="예: wss://gateway.example:18789">
                <input value={d.gatewayUrl} onChange={(e) => set('gatewayUrl')(e.target.value)} />
              </Field>
              <Field label="게이트웨이 토큰"><input type="password" autoComplete="off" value={d.token} onChange={(e) => set('token')(e.target.value)} /></Field>
              <Field label="표시 이름" hint={hostname.value ? `비우면 ${hostname.value}` : undefined}>
                <input value={d.displayName} onChange={(e) => set('displayName')(e.target.value)} />
              </Field>
              <div className="form-actions">
                <button type="button" onClick={() => void act.run('test')} disabled={act.busy}>주소 확인</button>
                <button type="button" onClick={() => void act.run('probe')} disabled={act.busy}>연결 확인</button>
                <button type="button" onClick={() => void act.run('pair')} disabled={act.busy}>페어링 요청</button>
                {running ? (
                  <button type="button" onClick={() => void act.run('stop')} disabled={act.busy}>연결 끊기</button>
                ) : (
                  <button type="submit" className="primary" disabled={act.busy}>연결</button>
                )}
              </div>
            </form>
            {result ? <p className="notice" role="status">{result}</p> : null}
            <ErrorText error={act.error} />
          </Section>
          <Section title="상태">
            <div className="kv" aria-label="게이트웨이 상태">
              <div className="kv-row"><span className="muted">상태</span><span><span className={`status ${STATUS_CLASS[status?.status ?? ''] ?? 'st-unknown'}`}>{statusLabel(status)}</span></span></div>
              <div className="kv-row"><span className="muted">내용</span><span className="gateway-message">{status?.message ? <ExplainedText text={status.message} /> : ''}</span></div>
              <div className="kv-row"><span className="muted">장치 ID</span><code className="device-id">{deviceId.value ?? ''}</code></div>
              <div className="kv-row"><span className="muted">장치 토큰</span><span>{status?.deviceToken ? '발급됨' : '없음'}</span></div>
              {status?.operatorScopes.length ? <div className="kv-row"><span className="muted">운영자 권한</span><span>{status.operatorScopes.join(', ')}</span></div> : null}
            </div>
            <ErrorText error={deviceId.error} />
            <p className="muted">페어링 요청 뒤에는 게이트웨이 쪽에서 이 장치를 승인해야 연결됩니다.</p>
          </Section>
          <ChatGatewaySection connected={status?.status === 'connected'} />
        </div>
        <CollabChat sender={d.displayName || hostname.value || ''} senderId={deviceId.value ?? ''} />
      </div>
    </div>
  );
}
