import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { lockBackend, useLockFlag } from '../app/services';
import { IdleTimer, readScreensaverSettings, verifyLockPassword, type IdleState } from './screensaver';
import { ScreenSaver } from './ScreenSaver';
import { onScreensaverSettings } from './settingsSignal';
import { agentControl } from '../agents/control';
import { invoke } from '../ipc/client';

export interface ConnectedSession { id: string; host: string }

/**
 * The workspace's main area with its idle timer: activity inside it restarts the timer;
 * when the timer fires while a session is connected, the screen saver covers the area.
 */
/** Drag-out copies are cleared every five minutes while the workspace is shown. */
export const TEMP_CLEANUP_MS = 300_000;
export const TEMP_CLEANUP_ARGS = { maxAgeSecs: 600, maxTotalBytes: 500_000_000 };

export function Workspace({ sessions, children }: { sessions: ConnectedSession[]; children: ReactNode }) {
  const passwordSet = useLockFlag();
  const [settings, setSettings] = useState(readScreensaverSettings);
  const [idle, setIdle] = useState<IdleState>({ shown: false, locked: false });
  const timer = useRef<IdleTimer | null>(null);
  if (!timer.current) {
    timer.current = new IdleTimer(
      { setTimeout: (f, ms) => window.setTimeout(f, ms), clearTimeout: (h) => window.clearTimeout(h as number), setInterval: (f, ms) => window.setInterval(f, ms), clearInterval: (h) => window.clearInterval(h as number) },
      setIdle,
    );
  }
  useEffect(() => onScreensaverSettings(() => setSettings(readScreensaverSettings())), []);
  const sessionKey = sessions.map((s) => s.id).join('\n');
  useEffect(() => {
    timer.current!.configure({ mode: settings.mode, timeout: settings.timeout, passwordSet, connected: sessionKey !== '' });
  }, [settings, passwordSet, sessionKey]);
  useEffect(() => () => timer.current!.stop(), []);
  useEffect(() => {
    const every = window.setInterval(() => void invoke('sftp_cleanup_temp', TEMP_CLEANUP_ARGS).catch(() => undefined), TEMP_CLEANUP_MS);
    return () => window.clearInterval(every);
  }, []);
  // Agents are kept out while the lock is up.
  useEffect(() => void agentControl().setLocked(idle.shown && idle.locked), [idle]);

  const activity = useCallback(() => timer.current!.reset(), []);
  const dismiss = useCallback(() => timer.current!.dismiss(), []);
  const verify = useCallback((pw: string) => verifyLockPassword(lockBackend, pw), []);
  const host = useMemo(() => sessions[0]?.host, [sessions]);

  return (
    <div className="workspace" onMouseMove={activity} onMouseDown={activity} onKeyDown={activity}>
      {children}
      {idle.shown ? <ScreenSaver mode={settings.mode} locked={idle.locked} host={host} onDismiss={dismiss} verify={verify} /> : null}
    </div>
  );
}
