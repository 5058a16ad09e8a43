// The gateway's collaborative chat beside the terminals: a chat session's history read
// from the gateway, and a message added to it.
import { useState } from 'react';
import { invoke } from '../../ipc/client';
import { ErrorText, Field, Notice } from '../../ui/common';
import { chatErrorText, chatLines, type ChatLine } from './gatewayChat';

export const DEFAULT_CHAT_SESSION = 'main';

export function ChatPanel() {
  const [sessionKey, setSessionKey] = useState(DEFAULT_CHAT_SESSION);
  const [shown, setShown] = useState<string | null>(null);
  const [lines, setLines] = useState<ChatLine[]>([]);
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      await work();
    } catch (e) {
      setError(chatErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  const load = (key: string) => run(async () => {
    const payload = await invoke('connector_chat_history', { sessionKey: key });
    setLines(chatLines(payload));
    setShown(key);
  });
  const send = () => run(async () => {
    const key = shown ?? sessionKey.trim();
    const text = message.trim();
    if (!key || !text) return;
    await invoke('connector_chat_inject', { sessionKey: key, message: text, label: 'Halvane' });
    setMessage('');
    setNote('메시지를 보냈습니다.');
    setLines(chatLines(await invoke('connector_chat_history', { sessionKey: key })));
    setShown(key);
  });

  return (
    <section className="side-panel" aria-label="채팅 패널">
      <h3>게이트웨이 채팅</h3>
      <form className="form-grid" aria-label="채팅 세션" onSubmit={(e) => { e.preventDefault(); if (sessionKey.trim()) void load(sessionKey.trim()); }}>
        <Field label="채팅 세션 키"><input value={sessionKey} onChange={(e) => setSessionKey(e.target.value)} /></Field>
        <div className="form-actions">
          <button type="submit" disabled={busy || !sessionKey.trim()}>불러오기</button>
        </div>
      </form>
      <ErrorText error={error} />
      <Notice text={note} />
      {shown !== null ? (
        <>
          <ol className="chat-log side-chat" aria-label="채팅 기록">
            {lines.map((l, i) => (
              <li key={i} className="chat-entry">
                {l.who ? <strong>{l.who}</strong> : null} <span className="chat-text">{l.text}</span>
              </li>
            ))}
          </ol>
          {!lines.length ? <p className="muted">이 세션에는 메시지가 없습니다.</p> : null}
          <form className="composer" aria-label="채팅 보내기" onSubmit={(e) => { e.preventDefault(); void send(); }}>
            <Field label="채팅 메시지"><textarea rows={2} value={message} onChange={(e) => setMessage(e.target.value)} /></Field>
            <div className="form-actions">
              <button type="button" onClick={() => void load(shown)} disabled={busy}>새로 고침</button>
              <button type="submit" className="primary" disabled={busy || !message.trim()}>보내기</button>
            </div>
          </form>
        </>
      ) : null}
    </section>
  );
}
