// The byte side of a terminal: what goes to the shell (keystrokes, pastes, window
// sizes) and what comes back (base64 chunks of output), free of the view.

export function bytesToBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function base64ToBytes(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

/** What the shell receives for typed text: its UTF-8 bytes. */
export function textBytes(text: string): Uint8Array {
  return new TextEncoder().encode(text);
}

/** Input that xterm reports as binary (one byte per character, e.g. mouse reports). */
export function binaryBytes(text: string): Uint8Array {
  const b = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) b[i] = text.charCodeAt(i) & 0xff;
  return b;
}

const PASTE_START = '\x1b[200~';
const PASTE_END = '\x1b[201~';

/**
 * The text a paste sends to the shell. Line ends become carriage returns, as Enter
 * sends. In bracketed-paste mode the text is wrapped in the paste markers, and any
 * marker inside the pasted text is removed first: a clipboard holding an end marker
 * would otherwise end the paste early and run what follows it as typed commands.
 */
export function preparePaste(text: string, bracketed: boolean): string {
  let t = text.replace(/\r\n?|\n/g, '\r');
  if (!bracketed) return t;
  t = t.split(PASTE_START).join('').split(PASTE_END).join('');
  return PASTE_START + t + PASTE_END;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const windowTimers: Timers = {
  set: (fn, ms) => window.setTimeout(fn, ms),
  clear: (h) => window.clearTimeout(h as number),
};

/**
 * Window sizes for the shell: a burst of sizes while a window is dragged becomes one
 * request for the last size once it has held for `delayMs`; a size equal to the one the
 * shell has, or one without a row or column, is not sent.
 */
export class ResizeSync {
  private sent: { cols: number; rows: number } | null = null;
  private wanted: { cols: number; rows: number } | null = null;
  private timer: unknown = null;

  constructor(
    private readonly send: (cols: number, rows: number) => void,
    private readonly delayMs = 120,
    private readonly timers: Timers = windowTimers,
  ) {}

  /** The size the session was opened with counts as sent. */
  opened(cols: number, rows: number): void {
    this.sent = { cols, rows };
  }

  request(cols: number, rows: number): void {
    if (!Number.isFinite(cols) || !Number.isFinite(rows) || cols < 1 || rows < 1) return;
    this.wanted = { cols: Math.floor(cols), rows: Math.floor(rows) };
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => this.flush(), this.delayMs);
  }

  flush(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    const w = this.wanted;
    this.wanted = null;
    if (!w || (this.sent && this.sent.cols === w.cols && this.sent.rows === w.rows)) return;
    this.sent = w;
    this.send(w.cols, w.rows);
  }

  dispose(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }
}

/**
 * A session's output kept for a view that attaches later (a tab shown again, a window
 * that takes the session over): chunks in arrival order, the oldest dropped once more
 * than `limit` bytes are held.
 */
export class OutputLog {
  private chunks: Uint8Array[] = [];
  private size = 0;
  constructor(private readonly limit = 1 << 20) {}

  push(chunk: Uint8Array): void {
    this.chunks.push(chunk);
    this.size += chunk.length;
    while (this.size > this.limit && this.chunks.length > 1) this.size -= this.chunks.shift()!.length;
  }

  bytes(): Uint8Array {
    const out = new Uint8Array(this.size);
    let at = 0;
    for (const c of this.chunks) {
      out.set(c, at);
      at += c.length;
    }
    return out;
  }

  get length(): number {
    return this.size;
  }
}
