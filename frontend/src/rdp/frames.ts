// Drawing the session's picture: frame events carry changed rectangles as RGBA rows in
// base64; desktop-size events start a new picture of a new generation.
//
// Frames are decoded away from the window's thread (frameDecoder.worker.ts) and only
// drawn here. A frame that a newer one has made pointless before it was drawn (every
// rectangle of it covered by a later one of the same generation) is never decoded.

export interface FrameRect { x: number; y: number; width: number; height: number; data: string }
export interface FrameEvent { generation: number; full: boolean; frames: FrameRect[] }
export interface DesktopSize { width: number; height: number; generation: number }
export interface PointerEvent_ {
  kind: 'default' | 'hidden' | 'position' | 'bitmap';
  x: number | null; y: number | null; width: number | null; height: number | null;
  hotspot_x: number | null; hotspot_y: number | null; data: string | null;
}

type Base64Decoder = (text: string) => Uint8Array;
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: Base64Decoder }).fromBase64;

/** The rectangle's pixels, opaque: the desktop's alpha bytes carry no meaning. */
export function rectPixels(r: FrameRect): Uint8ClampedArray | null {
  if (r.width === 0 || r.height === 0) return null;
  const size = r.width * r.height * 4;
  let px: Uint8ClampedArray;
  if (nativeFromBase64) {
    let bytes: Uint8Array;
    try {
      bytes = nativeFromBase64(r.data);
    } catch {
      return null;
    }
    if (bytes.length !== size) return null;
    px = new Uint8ClampedArray(bytes.buffer, bytes.byteOffset, bytes.length);
  } else {
    const s = atob(r.data);
    if (s.length !== size) return null;
    px = new Uint8ClampedArray(size);
    for (let i = 0; i < size; i++) px[i] = s.charCodeAt(i);
  }
  for (let i = 3; i < size; i += 4) px[i] = 255;
  return px;
}

export interface Surface {
  put(px: Uint8ClampedArray, x: number, y: number, width: number, height: number): void;
}

/**
 * Applies frame events of the current generation; a frame of an older generation (sent
 * before a reactivation) is dropped. Answers the number of rectangles drawn.
 */
export function applyFrame(surface: Surface, e: FrameEvent, generation: number, desktopW: number, desktopH: number): number {
  if (e.generation !== generation) return 0;
  let drawn = 0;
  for (const r of e.frames) {
    if (r.x + r.width > desktopW || r.y + r.height > desktopH) continue;
    const px = rectPixels(r);
    if (!px) continue;
    surface.put(px, r.x, r.y, r.width, r.height);
    drawn++;
  }
  return drawn;
}

// ---- frames waiting to be drawn ----------------------------------------------------------

interface Area { x: number; y: number; width: number; height: number }
const covers = (a: Area, b: Area) => a.x <= b.x && a.y <= b.y && a.x + a.width >= b.x + b.width && a.y + a.height >= b.y + b.height;

/**
 * The rectangles of a run of frames that still need drawing, in drawing order: those of
 * the current generation that fit the desktop and that no rectangle of a later frame
 * covers whole.
 */
export function rectsToDraw(events: readonly FrameEvent[], generation: number, desktopW: number, desktopH: number): FrameRect[] {
  const out: FrameRect[] = [];
  const later: FrameRect[] = [];
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    if (e.generation !== generation) continue;
    const kept: FrameRect[] = [];
    for (const r of e.frames) {
      if (r.x + r.width > desktopW || r.y + r.height > desktopH) continue;
      if (later.some((l) => covers(l, r))) continue;
      kept.push(r);
    }
    later.push(...kept);
    out.unshift(...kept);
  }
  return out;
}

/** What the back end's frame text says about itself, when it is one rectangle in its usual form. */
export function peekFrame(text: string): { generation: number; area: Area } | null {
  const m = /^\{"generation":(\d+),"full":(?:true|false),"frames":\[\{"x":(\d+),"y":(\d+),"width":(\d+),"height":(\d+),"data":"/.exec(text.slice(0, 160));
  if (!m) return null;
  const area = { x: Number(m[2]), y: Number(m[3]), width: Number(m[4]), height: Number(m[5]) };
  const dataLength = Math.ceil((area.width * area.height * 4) / 3) * 4;
  // One rectangle exactly: its data runs to the closing of the only element.
  if (text.length !== m[0].length + dataLength + 4 || !text.endsWith('"}]}')) return null;
  return { generation: Number(m[1]), area };
}

export interface DecodedRect { x: number; y: number; width: number; height: number; pixels: Uint8ClampedArray }

/** Parses and decodes a run of frame texts (or events), dropping what later ones cover. */
export function decodeFrames(frames: readonly (string | FrameEvent)[], generation: number, desktopW: number, desktopH: number): DecodedRect[] {
  const events: FrameEvent[] = [];
  for (const f of frames) {
    try {
      events.push(typeof f === 'string' ? (JSON.parse(f) as FrameEvent) : f);
    } catch {
      // not a frame: nothing to draw
    }
  }
  const out: DecodedRect[] = [];
  for (const r of rectsToDraw(events, generation, desktopW, desktopH)) {
    const pixels = rectPixels(r);
    if (pixels) out.push({ x: r.x, y: r.y, width: r.width, height: r.height, pixels });
  }
  return out;
}

export interface DecodeRequest { seq: number; frames: (string | FrameEvent)[]; generation: number; width: number; height: number }
export interface DecodeReply { seq: number; rects: DecodedRect[] }

export interface Decoder {
  decode(req: DecodeRequest, done: (reply: DecodeReply) => void): void;
  close(): void;
}

/** The worker, or null where the page cannot start one (then frames decode in place). */
export function workerDecoder(): Decoder | null {
  if (typeof Worker === 'undefined') return null;
  let worker: Worker;
  try {
    worker = new Worker(new URL('./frameDecoder.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
  const waiting = new Map<number, (reply: DecodeReply) => void>();
  let failed = false;
  const inPlace = inPlaceDecoder();
  worker.onmessage = (e: MessageEvent<DecodeReply>) => {
    const done = waiting.get(e.data.seq);
    waiting.delete(e.data.seq);
    done?.(e.data);
  };
  worker.onerror = () => {
    // A worker that cannot run (a page policy, a missing file): decode in place from now on.
    failed = true;
    worker.terminate();
    for (const [seq, done] of waiting) done({ seq, rects: [] });
    waiting.clear();
  };
  return {
    decode(req, done) {
      if (failed) return inPlace.decode(req, done);
      waiting.set(req.seq, done);
      worker.postMessage(req);
    },
    close() {
      worker.terminate();
      waiting.clear();
    },
  };
}

export function inPlaceDecoder(): Decoder {
  return {
    decode(req, done) {
      done({ seq: req.seq, rects: decodeFrames(req.frames, req.generation, req.width, req.height) });
    },
    close() {},
  };
}

/** Frame text held back beyond this is dropped and the whole picture asked for again. */
export const MAX_WAITING_CHARS = 96 * 1024 * 1024;

/**
 * Takes one session's frame events as they come and draws them in order, one decode at
 * a time. Frames that arrive while one is being decoded wait; when the decode is done
 * they go to the decoder together, which skips what later frames cover. A waiting
 * single-rectangle frame that a newer one covers is dropped at once, without parsing.
 * If more text waits than MAX_WAITING_CHARS, everything waiting is dropped and
 * `onOverflow` asks the back end for a full frame.
 */
export class FramePainter {
  private waiting: { frame: string | FrameEvent; peek: ReturnType<typeof peekFrame>; chars: number }[] = [];
  private waitingChars = 0;
  private busy = false;
  private seq = 0;
  private generation = 0;
  private width = 0;
  private height = 0;
  private closed = false;

  constructor(
    private readonly surface: Surface,
    private readonly decoder: Decoder,
    private readonly onDrawn: (rects: number) => void,
    private readonly onOverflow: () => void,
    private readonly maxWaitingChars = MAX_WAITING_CHARS,
  ) {}

  /** A new picture: frames of other generations are dropped from now on. */
  resize(generation: number, width: number, height: number): void {
    this.generation = generation;
    this.width = width;
    this.height = height;
  }

  push(frame: string | FrameEvent): void {
    if (this.closed) return;
    const peek = typeof frame === 'string' ? peekFrame(frame) : null;
    if (peek) {
      const kept = this.waiting.filter((w) => !(w.peek && w.peek.generation === peek.generation && covers(peek.area, w.peek.area)));
      if (kept.length !== this.waiting.length) {
        this.waiting = kept;
        this.waitingChars = kept.reduce((n, w) => n + w.chars, 0);
      }
    }
    const chars = typeof frame === 'string' ? frame.length : 0;
    this.waiting.push({ frame, peek, chars });
    this.waitingChars += chars;
    if (this.waitingChars > this.maxWaitingChars) {
      this.waiting = [];
      this.waitingChars = 0;
      this.onOverflow();
      return;
    }
    this.next();
  }

  /** Frames waiting for the decoder (for tests and measurements). */
  get pending(): number {
    return this.waiting.length;
  }

  close(): void {
    this.closed = true;
    this.waiting = [];
    this.decoder.close();
  }

  private next(): void {
    if (this.busy || !this.waiting.length || this.closed) return;
    const frames = this.waiting.map((w) => w.frame);
    this.waiting = [];
    this.waitingChars = 0;
    this.busy = true;
    const req: DecodeRequest = { seq: ++this.seq, frames, generation: this.generation, width: this.width, height: this.height };
    this.decoder.decode(req, (reply) => {
      this.busy = false;
      if (this.closed) return;
      // A picture that changed size meanwhile: its own full frame repaints it.
      if (req.generation === this.generation && req.width === this.width && req.height === this.height) {
        for (const r of reply.rects) this.surface.put(r.pixels, r.x, r.y, r.width, r.height);
        if (reply.rects.length) this.onDrawn(reply.rects.length);
      }
      this.next();
    });
  }
}

/**
 * Registers for a session's frame events, handing each one's JSON text on unparsed
 * where the shell delivers text (its value elsewhere).
 */
export async function listenFrames(event: string, take: (frame: string | FrameEvent) => void): Promise<() => void> {
  const b = window.__HALVANE__;
  if (!b) throw new Error('no back end');
  const unlisten = await b.listen(event, (e) => {
    const text = (e as { payloadText?: unknown }).payloadText;
    take(typeof text === 'string' ? text : (e.payload as FrameEvent));
  });
  let done = false;
  return () => {
    if (done) return;
    done = true;
    unlisten().catch(() => {});
  };
}
