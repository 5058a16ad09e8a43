// The session's own windows: a detached terminal ("session-…") and the resource
// monitor ("monitor-…"). Every window loads the same page; the query says what it shows.
import { emitEvent, listen, openOrFocusWindow, openWindow, type Unlisten } from '../ipc/client';
import { base64ToBytes, bytesToBase64 } from '../terminal/termio';
import { streamOf } from './sessions';

export const REATTACH_EVENT = 'session-reattach';
/** What a detached window replays of the session's past output. */
export const HANDOVER_LIMIT = 256 * 1024;
/** How long a detached window waits for the past output before it starts without it. */
export const HANDOVER_WAIT_MS = 20_000;
/** How long the main window keeps its offer for a window that has not asked yet. */
const OFFER_LIFETIME_MS = 10 * 60_000;

// The past output goes from the main window to the detached one over two events: the
// window asks once its own listeners are in place, and the main window answers with the
// session's output as it has it at that moment. Neither side depends on when the other
// loads, and no storage shared between the windows' processes is involved.
export const handoverAskEvent = (windowId: string) => `session-handover-ask-${windowId}`;
export const handoverEvent = (windowId: string) => `session-handover-${windowId}`;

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

export function handoverTail(output: Uint8Array): Uint8Array {
  return output.length > HANDOVER_LIMIT ? output.subarray(output.length - HANDOVER_LIMIT) : output;
}

/**
 * Answers the one ask of window `windowId` with the session's output at the time of the
 * ask (`output()`); the offer ends with the answer, `cancel`, or after a long while.
 */
export async function offerHandover(windowId: string, output: () => Uint8Array): Promise<() => void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stop: Unlisten = () => {};
  const end = () => {
    if (timer !== undefined) clearTimeout(timer);
    stop();
  };
  stop = await listen(handoverAskEvent(windowId), () => {
    end();
    void emitEvent(handoverEvent(windowId), { data: bytesToBase64(handoverTail(output())) }).catch(() => {});
  });
  timer = setTimeout(end, OFFER_LIFETIME_MS);
  return end;
}

/**
 * The past output handed to detached window `windowId`: listens for the answer, asks,
 * and waits up to `waitMs`. Undefined when none came or it could not be read.
 */
export async function receiveHandover(windowId: string, waitMs = HANDOVER_WAIT_MS): Promise<Uint8Array | undefined> {
  let settle: (b64: string | null) => void = () => {};
  const answered = new Promise<string | null>((resolve) => (settle = resolve));
  let stop: Unlisten = () => {};
  const timer = setTimeout(() => settle(null), waitMs);
  try {
    stop = await listen<{ data?: unknown }>(handoverEvent(windowId), (p) => settle(typeof p?.data === 'string' ? p.data : null));
    await emitEvent(handoverAskEvent(windowId), {});
    const b64 = await answered;
    return b64 ? base64ToBytes(b64) : undefined;
  } catch {
    return undefined;
  } finally {
    clearTimeout(timer);
    stop();
  }
}

/** Opens the session in a window of its own; answers the window's label. */
export async function detachSession(sessionId: string, title: string, output: Uint8Array): Promise<string> {
  const windowId = newWindowId();
  // The session's output by the time the window asks; what the caller had, without a stream.
  const cancel = await offerHandover(windowId, () => streamOf(sessionId)?.log.bytes() ?? output);
  const label = sessionWindowLabel(windowId);
  try {
    await openWindow(label, { url: detachedUrl({ windowId, sessionId, title }), title: `${title} — Halvane`, width: 1000, height: 680, minWidth: 480, minHeight: 300, center: true });
  } catch (e) {
    cancel();
    throw e;
  }
  return label;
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
