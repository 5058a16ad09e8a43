// A session's terminal in a window of its own ("session-<window id>"). Closing the
// window hands the session back to the main window's tab.
import { useEffect, useState } from 'react';
import { closeThisWindow, errorText, invoke } from '../ipc/client';
import { TerminalPane } from '../terminal/TerminalPane';
import { ExplainedText } from '../ui/common';
import { SessionStream } from './sessions';
import { announceReattach, HANDOVER_LIMIT, receiveHandover } from './windows';

/**
 * A session stream that keeps what arrives before its terminal attaches and gives it to
 * the terminal first: output printed while the past output is on its way is neither
 * lost nor shown ahead of it.
 */
export class HeldStream extends SessionStream {
  private held: Uint8Array[] = [];
  private heldBytes = 0;
  private release: (() => void) | null = super.attach((bytes) => {
    this.held.push(bytes);
    this.heldBytes += bytes.length;
    while (this.heldBytes > HANDOVER_LIMIT && this.held.length > 1) this.heldBytes -= this.held.shift()!.length;
  });

  attach(sink: (bytes: Uint8Array) => void): () => void {
    if (this.release) {
      this.release();
      this.release = null;
      const held = this.held;
      this.held = [];
      this.heldBytes = 0;
      held.forEach(sink);
    }
    return super.attach(sink);
  }
}

export function DetachedView({ windowId, sessionId, title }: { windowId: string; sessionId: string; title: string }) {
  const [view, setView] = useState<{ stream: SessionStream; replay?: Uint8Array } | null>(null);
  const [ended, setEnded] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    document.title = `${title} — Halvane`;
    const s = new HeldStream(sessionId);
    let alive = true;
    // The session's output is listened to first, then the past output asked for.
    s.open().then(
      async () => {
        if (!alive) return;
        s.onExit(() => setEnded(true));
        const replay = await receiveHandover(windowId);
        if (!alive) return;
        setView({ stream: s, replay });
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
  }, [windowId, sessionId, title]);

  return (
    <div className="detached-page">
      <header className="card-head detached-head">
        <h1>{title}</h1>
        <button type="button" onClick={() => void announceReattach(sessionId).finally(() => void closeThisWindow().catch(() => {}))}>주 창으로 돌려보내기</button>
      </header>
      {error ? <p className="error" role="alert"><ExplainedText text={error} /></p> : null}
      {view ? <TerminalPane stream={view.stream} replay={view.replay} ended={ended} /> : <p className="muted" role="status">세션에 연결하는 중…</p>}
    </div>
  );
}
