// Commands that must reach the back end in the order they were made. Every command
// runs as a task of its own there, so two calls sent back to back may overtake each
// other; a queue sends the next only once the previous has been answered.

export class SerialQueue {
  private tail: Promise<unknown> = Promise.resolve();

  /** Runs `fn` after everything queued before it has settled. */
  run<T>(fn: () => Promise<T>): Promise<T> {
    const next = this.tail.then(fn, fn);
    this.tail = next.catch(() => {});
    return next;
  }
}

/**
 * Bytes for one destination, sent in order; what is typed while a send is on its way
 * goes together in the next one.
 */
export class ByteSender {
  private pending: Uint8Array[] = [];
  private running = false;

  constructor(
    private readonly send: (bytes: Uint8Array) => Promise<unknown>,
    private readonly onResult: (error: unknown | null) => void = () => {},
  ) {}

  push(bytes: Uint8Array): void {
    if (!bytes.length) return;
    this.pending.push(bytes);
    if (!this.running) void this.drain();
  }

  private async drain(): Promise<void> {
    this.running = true;
    while (this.pending.length) {
      const parts = this.pending;
      this.pending = [];
      const size = parts.reduce((n, p) => n + p.length, 0);
      const all = new Uint8Array(size);
      let at = 0;
      for (const p of parts) {
        all.set(p, at);
        at += p.length;
      }
      try {
        await this.send(all);
        this.onResult(null);
      } catch (e) {
        this.onResult(e);
      }
    }
    this.running = false;
  }
}
