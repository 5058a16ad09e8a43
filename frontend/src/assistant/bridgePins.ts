// The bridge keeps the sessions of a running AI flow even when their tabs close: a pin
// takes a snapshot of the bridge's sessions and an unpin drops every pin at once. Flows
// can overlap (a chat turn while a diagnosis runs), so the page pins when the first flow
// starts and unpins when the last one ends. A failing pin or unpin is logged and never
// stops the flow itself.
import { errorText, invoke, logToBackend } from '../ipc/client';

export interface PinBackend {
  pin(): Promise<unknown>;
  unpin(): Promise<unknown>;
}

export class BridgePins {
  private running = 0;
  // Pins and unpins are sent one after another, in the order the flows asked for them.
  private queue: Promise<void> = Promise.resolve();

  constructor(private backend: PinBackend, private log: (message: string) => void = () => {}) {}

  get activeFlows(): number {
    return this.running;
  }

  /** Runs `flow` with the bridge's sessions pinned. */
  async around<T>(flow: () => Promise<T>): Promise<T> {
    if (this.running++ === 0) this.send('pin', () => this.backend.pin());
    try {
      // The flow starts once its sessions are pinned (or the pin has failed).
      await this.queue;
      return await flow();
    } finally {
      if (--this.running === 0) this.send('unpin', () => this.backend.unpin());
    }
  }

  /** Resolves once every pin and unpin asked for so far has been answered. */
  settled(): Promise<void> {
    return this.queue;
  }

  private send(what: string, call: () => Promise<unknown>): void {
    this.queue = this.queue.then(async () => {
      try {
        await call();
      } catch (e) {
        this.log(`[assistant] bridge ${what} failed: ${errorText(e)}`);
      }
    });
  }
}

export const bridgePins = new BridgePins(
  {
    pin: () => invoke('pin_openclaw_bridge_sessions'),
    unpin: () => invoke('unpin_openclaw_bridge_sessions'),
  },
  (message) => logToBackend('warn', message),
);
