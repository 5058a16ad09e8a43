// The page's terminal sessions: what the tabs show, and each session's output stream,
// which listens from before the connect (the shell's first output can come before the
// connect's answer) and keeps what came for views that attach later.
import { useSyncExternalStore } from 'react';
import { invoke, listen, type Unlisten } from '../ipc/client';
import { ByteSender } from '../ipc/serial';
import { base64ToBytes, bytesToBase64, OutputLog } from '../terminal/termio';

export type SessionStatus = 'connecting' | 'connected' | 'ended' | 'failed';

export interface TermSession {
  id: string;
  label: string;
  host: string;
  /** the port and login of the connection (the bridge's session list carries them) */
  port?: number;
  user?: string;
  viaJump: boolean;
  status: SessionStatus;
  phase: string;
  error: string | null;
  exitStatus: number | null;
  /** label of the window that shows the session instead of this page, if any */
  detachedTo: string | null;
  startedAt: number;
}

export interface SessionsState { sessions: TermSession[]; activeId: string | null }

let state: SessionsState = { sessions: [], activeId: null };
const listeners = new Set<() => void>();

function set(next: SessionsState): void {
  state = next;
  listeners.forEach((l) => l());
}

export function sessionsState(): SessionsState {
  return state;
}

export function subscribeSessions(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function useSessions(): SessionsState {
  return useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => state,
  );
}

/**
 * `label`, or when another tab already shows it, `label` with the first number from 2
 * that no tab shows with it: "me@host:22", "me@host:22 (2)", ...
 */
export function uniqueLabel(label: string, taken: readonly string[]): string {
  if (!taken.includes(label)) return label;
  for (let n = 2; ; n++) {
    const next = `${label} (${n})`;
    if (!taken.includes(next)) return next;
  }
}

/** A new tab, its label told apart from the other tabs'; it becomes the active one. */
export function addSession(s: TermSession): void {
  const others = state.sessions.filter((x) => x.id !== s.id);
  const label = uniqueLabel(s.label, others.map((x) => x.label));
  set({ sessions: [...others, { ...s, label }], activeId: s.id });
}

/** `s` takes the place of the tab `oldId` (same position and label); the old tab's stream goes. */
export function replaceSession(oldId: string, s: TermSession): void {
  const old = state.sessions.find((x) => x.id === oldId);
  if (!old) return addSession(s);
  set({ sessions: state.sessions.map((x) => (x.id === oldId ? { ...s, label: old.label } : x)), activeId: s.id });
  dropStream(oldId);
  reconnects.delete(oldId);
}

/** Renames a tab; a blank name is refused (false). */
export function renameSession(id: string, label: string): boolean {
  const name = label.trim();
  if (!name) return false;
  updateSession(id, { label: name });
  return true;
}

export function isOver(s: Pick<TermSession, 'status'>): boolean {
  return s.status === 'ended' || s.status === 'failed';
}

// ---- reconnecting a tab ----
// What reconnects a tab with its settings: held for as long as the tab is open (the
// settings include its secrets), dropped with the tab.
const reconnects = new Map<string, () => Promise<unknown>>();

export function keepReconnect(id: string, again: () => Promise<unknown>): void {
  if (state.sessions.some((s) => s.id === id)) reconnects.set(id, again);
}

export function canReconnect(id: string): boolean {
  return reconnects.has(id);
}

/** Connects an ended tab again with the same settings, in its place. */
export async function reconnectSession(id: string): Promise<void> {
  const again = reconnects.get(id);
  if (!again) throw new Error('RECONNECT_UNAVAILABLE: this tab keeps no connection settings');
  await again();
}

export function updateSession(id: string, patch: Partial<TermSession>): void {
  if (!state.sessions.some((s) => s.id === id)) return;
  set({ ...state, sessions: state.sessions.map((s) => (s.id === id ? { ...s, ...patch } : s)) });
}

export function selectSession(id: string | null): void {
  set({ ...state, activeId: id });
}

export function removeSession(id: string): void {
  const sessions = state.sessions.filter((s) => s.id !== id);
  const activeId = state.activeId === id ? (sessions[sessions.length - 1]?.id ?? null) : state.activeId;
  set({ sessions, activeId });
  dropStream(id);
  reconnects.delete(id);
}

function dropStream(id: string): void {
  streams.get(id)?.close();
  streams.delete(id);
}

export function resetSessions(): void {
  for (const s of streams.values()) s.close();
  streams.clear();
  reconnects.clear();
  set({ sessions: [], activeId: null });
}

type Sink = (bytes: Uint8Array) => void;

/** One session's output and end, from the back end's events. */
export class SessionStream {
  readonly log = new OutputLog();
  private sinks = new Set<Sink>();
  private exitHandlers = new Set<(status: number) => void>();
  private unlisten: Unlisten[] = [];
  exited: number | null = null;

  constructor(readonly id: string) {}

  /** Resolves once both events are registered. */
  async open(): Promise<void> {
    this.unlisten.push(
      await listen<string>(`ssh-data-${this.id}`, (b64) => {
        const bytes = base64ToBytes(b64);
        this.log.push(bytes);
        this.sinks.forEach((s) => s(bytes));
      }),
      await listen<number>(`ssh-exit-${this.id}`, (status) => {
        this.exited = typeof status === 'number' ? status : 0;
        this.exitHandlers.forEach((h) => h(this.exited!));
      }),
    );
  }

  /** Output from now on; the caller replays `log` itself when it wants the past. */
  attach(sink: Sink): () => void {
    this.sinks.add(sink);
    return () => this.sinks.delete(sink);
  }

  onExit(handler: (status: number) => void): () => void {
    this.exitHandlers.add(handler);
    return () => this.exitHandlers.delete(handler);
  }

  private sendErrors = new Set<(e: unknown | null) => void>();
  private sender = new ByteSender(
    (bytes) => invoke('ssh_send', { sessionId: this.id, data: bytesToBase64(bytes) }),
    (e) => this.sendErrors.forEach((h) => h(e)),
  );

  /** Input for the shell, delivered in order; `onSendResult` hears how each send went. */
  send(bytes: Uint8Array): void {
    this.sender.push(bytes);
  }

  onSendResult(handler: (error: unknown | null) => void): () => void {
    this.sendErrors.add(handler);
    return () => this.sendErrors.delete(handler);
  }

  close(): void {
    this.unlisten.forEach((u) => u());
    this.unlisten = [];
    this.sinks.clear();
    this.exitHandlers.clear();
    this.sendErrors.clear();
  }
}

const streams = new Map<string, SessionStream>();

export async function openStream(id: string): Promise<SessionStream> {
  streams.get(id)?.close();
  const s = new SessionStream(id);
  streams.set(id, s);
  await s.open();
  return s;
}

export function streamOf(id: string): SessionStream | undefined {
  return streams.get(id);
}
