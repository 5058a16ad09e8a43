// A session's terminal in a window of its own ("session-<window id>"). Closing the
// window hands the session back to the main window's tab.
import { useEffect, useMemo, useState } from 'react';
import { closeThisWindow, errorText, invoke } from '../ipc/client';
import { base64ToBytes } from '../terminal/termio';
import { TerminalPane } from '../terminal/TerminalPane';
import { SessionStream } from './sessions';
import { announceReattach, takeHandover } from './windows';

export function DetachedView({ windowId, sessionId, title }: { windowId: string; sessionId: string; title: string }) {
  const replay = useMemo(() => {
    const b64 = takeHandover(windowId);
    try {
      return b64 ? base64ToBytes(b64) : undefined;
    } catch {
      return undefined;
    }
  }, [windowId]);
  const [stream, setStream] = useState<SessionStream | null>(null);
  const [ended, setEnded] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    document.title = `${title} — Halvane`;
    const s = new SessionStream(sessionId);
    let alive = true;
    s.open().then(
      async () => {
        if (!alive) return;
        s.onExit(() => setEnded(true));
        setStream(s);
        if (!(await invoke('ssh_is_connected', { sessionId }))) setEnded(true);
      },
      (e) => setError(errorText(e)),
    );
    const back = () => void announceReattach(sessionId).catch(() => {});
    window.addEventListener('pagehide', back);
    return () => {
      alive = false;
      window.removeEventListener('pagehide', back);
      s.close();
    };
  }, [sessionId, title]);

  return (
    <div className="detached-page">
      <header className="card-head detached-head">
        <h1>{title}</h1>
        <button type="button" onClick={() => void announceReattach(sessionId).finally(() => void closeThisWindow().catch(() => {}))}>주 창으로 돌려보내기</button>
      </header>
      {error ? <p className="error" role="alert">{error}</p> : null}
      {stream ? <TerminalPane stream={stream} replay={replay} ended={ended} /> : <p className="muted" role="status">세션에 연결하는 중…</p>}
    </div>
  );
}
