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

export function addSession(s: TermSession): void {
  set({ sessions: [...state.sessions.filter((x) => x.id !== s.id), s], activeId: s.id });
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
  streams.get(id)?.close();
  streams.delete(id);
}

export function resetSessions(): void {
  for (const s of streams.values()) s.close();
  streams.clear();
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
