// Stands in for the shell's IPC object that the real window injects: commands answer from
// a table of handlers (a missing handler fails like a command that is not built yet) and
// events are delivered to the page's listeners by name.
import type { HalvaneBridge, ShellEvent } from '../src/ipc/client';

export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeShell implements HalvaneBridge {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private listeners = new Map<string, Map<number, (e: ShellEvent) => void>>();
  private nextId = 1;

  constructor(public handlers: Record<string, Handler> = {}) {}

  install(): this {
    (window as { __HALVANE__?: HalvaneBridge }).__HALVANE__ = this;
    return this;
  }

  async invoke(cmd: string, args?: unknown): Promise<unknown> {
    const a = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd, args: a });
    const h = this.handlers[cmd];
    if (!h) throw `NOT_BUILT: command ${cmd} is not built yet`;
    return await h(a);
  }

  async listen(event: string, handler: (e: ShellEvent) => void): Promise<() => Promise<unknown>> {
    const id = this.nextId++;
    if (!this.listeners.has(event)) this.listeners.set(event, new Map());
    this.listeners.get(event)!.set(id, handler);
    return async () => this.listeners.get(event)?.delete(id);
  }

  emit(event: string, payload: unknown): void {
    for (const [id, h] of this.listeners.get(event) ?? []) h({ event, id, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}
