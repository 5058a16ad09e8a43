// The session's own windows: a detached terminal ("session-…") and the resource
// monitor ("monitor-…"). Every window loads the same page; the query says what it shows.
import { emitEvent, openOrFocusWindow, openWindow } from '../ipc/client';
import { bytesToBase64 } from '../terminal/termio';

export const REATTACH_EVENT = 'session-reattach';
const HANDOVER_PREFIX = 'halvane.detached.';
/** What a detached window replays of the session's past output. */
const HANDOVER_LIMIT = 256 * 1024;

export function newWindowId(): string {
  let r = '';
  for (let i = 0; i < 4; i++) r += Math.floor(Math.random() * 36).toString(36);
  return `w${Date.now().toString(36)}${r}`;
}

export function sessionWindowLabel(windowId: string): string {
  return `session-${windowId.replace(/[^A-Za-z0-9_-]/g, '_')}`;
}

export interface DetachedInfo { windowId: string; sessionId: string; title: string }

export function detachedUrl(d: DetachedInfo): string {
  const q = new URLSearchParams({ detachedWindow: d.windowId, sessionId: d.sessionId, title: d.title });
  return `index.html?${q.toString()}`;
}

/** Opens the session in a window of its own; answers the window's label. */
export async function detachSession(sessionId: string, title: string, output: Uint8Array): Promise<string> {
  const windowId = newWindowId();
  const tail = output.length > HANDOVER_LIMIT ? output.subarray(output.length - HANDOVER_LIMIT) : output;
  try {
    window.localStorage.setItem(HANDOVER_PREFIX + windowId, bytesToBase64(tail));
  } catch {
    /* storage full: the window starts without the past output */
  }
  const label = sessionWindowLabel(windowId);
  await openWindow(label, { url: detachedUrl({ windowId, sessionId, title }), title: `${title} — Halvane`, width: 1000, height: 680, minWidth: 480, minHeight: 300, center: true });
  return label;
}

/** The past output handed to a detached window, read once. */
export function takeHandover(windowId: string): string | null {
  try {
    const v = window.localStorage.getItem(HANDOVER_PREFIX + windowId);
    window.localStorage.removeItem(HANDOVER_PREFIX + windowId);
    return v;
  } catch {
    return null;
  }
}

export function announceReattach(sessionId: string): Promise<void> {
  return emitEvent(REATTACH_EVENT, { sessionId });
}

export function monitorWindowLabel(sessionId: string): string {
  return `monitor-${sessionId}`;
}

export async function openMonitor(sessionId: string, title: string, accessControlled: boolean): Promise<'opened' | 'focused'> {
  const url = `index.html?sessionId=${encodeURIComponent(sessionId)}${accessControlled ? '&accessControlled=1' : ''}`;
  return openOrFocusWindow(monitorWindowLabel(sessionId), { url, title: `Monitor - ${title || 'Server'}`, width: 900, height: 700, minWidth: 600, minHeight: 400, center: true, resizable: true });
}

export const HISTORY_WINDOW = 'session-cmd-history';

export function openHistoryWindow(): Promise<'opened' | 'focused'> {
  return openOrFocusWindow(HISTORY_WINDOW, { url: 'index.html?cmdHistory=1', title: '명령 기록 — Halvane', width: 820, height: 600, minWidth: 480, minHeight: 300, center: true });
}
