// Drawing the session's picture: frame events carry changed rectangles as RGBA rows in
// base64; desktop-size events start a new picture of a new generation.
//
// Frames are decoded away from the window's thread (frameDecoder.worker.ts) and only
// drawn here. A frame that a newer one has made pointless before it was drawn (every
// rectangle of it covered by a later one of the same generation) is never decoded.
// The back end's frame texts are read by position (parseFrameText), not parsed: their
// keys come in a fixed order and the base64 is megabytes long; its pixels are decoded
// into buffers that the page hands back to the worker once drawn.

export interface FrameRect { x: number; y: number; width: number; height: number; data: string }
export interface FrameEvent { generation: number; full: boolean; frames: FrameRect[] }
export interface DesktopSize { width: number; height: number; generation: number }
export interface PointerEvent_ {
  kind: 'default' | 'hidden' | 'position' | 'bitmap';
  x: number | null; y: number | null; width: number | null; height: number | null;
  hotspot_x: number | null; hotspot_y: number | null; data: string | null;
}

// ---- base64 ---------------------------------------------------------------------------------

type SetFromBase64 = (this: Uint8Array, text: string) => { read: number; written: number };
const nativeSetFromBase64 = (Uint8Array.prototype as unknown as { setFromBase64?: SetFromBase64 }).setFromBase64;

const SYMBOLS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
// Each UTF-16 unit's six bits, -1 for one that is not of the alphabet.
const SEXTETS = new Int16Array(65536).fill(-1);
for (let i = 0; i < 64; i++) SEXTETS[SYMBOLS.charCodeAt(i)] = i;

/** The length of the padded base64 of `bytes` bytes. */
const paddedLength = (bytes: number) => Math.ceil(bytes / 3) * 4;

/**
 * Decodes text[start, end), standard padded base64 of exactly `out.length` bytes, into
 * `out`. False (with `out` in some state) for anything else.
 */
export function decodeBase64Into(text: string, start: number, end: number, out: Uint8Array, native = nativeSetFromBase64): boolean {
  const n = out.length;
  if (end - start !== paddedLength(n) || end > text.length) return false;
  if (native) {
    try {
      const r = native.call(out, start === 0 && end === text.length ? text : text.slice(start, end));
      return r.written === n && r.read === end - start;
    } catch {
      return false;
    }
  }
  const whole = Math.floor(n / 3) * 3;
  let o = 0;
  let i = start;
  let bad = 0;
  for (; o < whole; o += 3, i += 4) {
    const v = (SEXTETS[text.charCodeAt(i)] << 18) | (SEXTETS[text.charCodeAt(i + 1)] << 12) |
      (SEXTETS[text.charCodeAt(i + 2)] << 6) | SEXTETS[text.charCodeAt(i + 3)];
    bad |= v; // a -1 anywhere makes it negative
    out[o] = v >> 16;
    out[o + 1] = (v >> 8) & 0xff;
    out[o + 2] = v & 0xff;
  }
  if (bad < 0) return false;
  const rest = n - whole;
  if (rest === 0) return true;
  const a = SEXTETS[text.charCodeAt(i)], b = SEXTETS[text.charCodeAt(i + 1)];
  if (a < 0 || b < 0 || text.charCodeAt(i + 3) !== 61) return false;
  out[o] = (a << 2) | (b >> 4);
  if (rest === 1) return text.charCodeAt(i + 2) === 61;
  const c = SEXTETS[text.charCodeAt(i + 2)];
  if (c < 0) return false;
  out[o + 1] = ((b & 0xf) << 4) | (c >> 2);
  return true;
}

// The native decoder writes only into a Uint8Array.
const bytesOf = (px: Uint8ClampedArray) => new Uint8Array(px.buffer, px.byteOffset, px.length);

const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

/** Sets every pixel's alpha byte: the desktop's alpha bytes carry no meaning. */
export function makeOpaque(px: Uint8ClampedArray): void {
  if (littleEndian && px.byteOffset % 4 === 0 && px.length % 4 === 0) {
    const words = new Uint32Array(px.buffer, px.byteOffset, px.length / 4);
    for (let i = 0; i < words.length; i++) words[i] |= 0xff000000;
  } else {
    for (let i = 3; i < px.length; i += 4) px[i] = 255;
  }
}

/** The rectangle's pixels, opaque. */
export function rectPixels(r: FrameRect): Uint8ClampedArray | null {
  if (r.width === 0 || r.height === 0) return null;
  const px = new Uint8ClampedArray(r.width * r.height * 4);
  if (!decodeBase64Into(r.data, 0, r.data.length, bytesOf(px))) return null;
  makeOpaque(px);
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
export function rectsToDraw<R extends Area>(events: readonly { generation: number; frames: readonly R[] }[], generation: number, desktopW: number, desktopH: number): R[] {
  const out: R[] = [];
  const later: R[] = [];
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    if (e.generation !== generation) continue;
    const kept: R[] = [];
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

/** A rectangle of a frame text: its base64 runs over text[start, end). */
export interface TextRect extends Area { text: string; start: number; end: number }
export interface TextFrame { generation: number; full: boolean; frames: TextRect[] }

const FRAME_HEAD = /\{"generation":(\d+),"full":(true|false),"frames":\[/y;
const RECT_HEAD = /\{"x":(\d+),"y":(\d+),"width":(\d+),"height":(\d+),"data":"/y;

/**
 * Reads a frame text in the form the back end writes it (keys in their fixed order, no
 * spaces, data of exactly the rectangle's size) by position, without parsing its
 * megabytes of base64; null for a text in any other form.
 */
export function parseFrameText(text: string): TextFrame | null {
  FRAME_HEAD.lastIndex = 0;
  const head = FRAME_HEAD.exec(text);
  if (!head) return null;
  const frames: TextRect[] = [];
  let at = FRAME_HEAD.lastIndex;
  for (;;) {
    RECT_HEAD.lastIndex = at;
    const m = RECT_HEAD.exec(text);
    if (!m) return null;
    const x = Number(m[1]), y = Number(m[2]), width = Number(m[3]), height = Number(m[4]);
    const start = RECT_HEAD.lastIndex;
    const end = start + paddedLength(width * height * 4);
    if (text.charCodeAt(end) !== 34 /* " */ || text.charCodeAt(end + 1) !== 125 /* } */) return null;
    frames.push({ x, y, width, height, text, start, end });
    const next = text.charCodeAt(end + 2);
    if (next === 44 /* , */) {
      at = end + 3;
      continue;
    }
    if (next === 93 /* ] */ && text.charCodeAt(end + 3) === 125 /* } */ && end + 4 === text.length) break;
    return null;
  }
  return { generation: Number(head[1]), full: head[2] === 'true', frames };
}

/** What the back end's frame text says about itself, when it is one rectangle in its usual form. */
export function peekFrame(text: string): { generation: number; area: Area } | null {
  const m = /^\{"generation":(\d+),"full":(?:true|false),"frames":\[\{"x":(\d+),"y":(\d+),"width":(\d+),"height":(\d+),"data":"/.exec(text.slice(0, 160));
  if (!m) return null;
  const area = { x: Number(m[2]), y: Number(m[3]), width: Number(m[4]), height: Number(m[5]) };
  // One rectangle exactly: its data runs to the closing of the only element.
  if (text.length !== m[0].length + paddedLength(area.width * area.height * 4) + 4 || !text.endsWith('"}]}')) return null;
  return { generation: Number(m[1]), area };
}

export interface DecodedRect { x: number; y: number; width: number; height: number; pixels: Uint8ClampedArray }

/**
 * Pixel buffers handed back once drawn, for the next frames: a full frame is megabytes,
 * and a buffer already mapped is written without the page faults of a fresh one. A
 * rectangle's pixels are the start of a buffer of `capacity` bytes (the whole desktop),
 * so that every buffer serves rectangles of any size.
 */
export class PixelPool {
  private free: ArrayBuffer[] = [];
  constructor(private readonly kept = 4) {}
  take(bytes: number, capacity = bytes): Uint8ClampedArray {
    const i = this.free.findIndex((b) => b.byteLength >= bytes);
    const buffer = i >= 0 ? this.free.splice(i, 1)[0] : new ArrayBuffer(Math.max(bytes, capacity));
    return new Uint8ClampedArray(buffer, 0, bytes);
  }
  give(buffers: readonly ArrayBuffer[]): void {
    for (const b of buffers) {
      if (b.byteLength === 0) continue; // detached
      this.free.push(b);
      if (this.free.length > this.kept) this.free.shift();
    }
  }
}

/**
 * Parses and decodes a run of frame texts (or events), dropping what later ones cover.
 * Texts in the back end's form are read by position; any other is parsed as JSON.
 */
export function decodeFrames(frames: readonly (string | FrameEvent)[], generation: number, desktopW: number, desktopH: number, pool?: PixelPool): DecodedRect[] {
  const events: { generation: number; frames: (TextRect | FrameRect)[] }[] = [];
  for (const f of frames) {
    if (typeof f !== 'string') {
      events.push(f);
      continue;
    }
    const read = parseFrameText(f);
    if (read) {
      events.push(read);
      continue;
    }
    try {
      events.push(JSON.parse(f) as FrameEvent);
    } catch {
      // not a frame: nothing to draw
    }
  }
  const out: DecodedRect[] = [];
  for (const r of rectsToDraw(events, generation, desktopW, desktopH)) {
    if (r.width === 0 || r.height === 0) continue;
    const bytes = r.width * r.height * 4;
    const pixels = pool ? pool.take(bytes, desktopW * desktopH * 4) : new Uint8ClampedArray(bytes);
    const [text, start, end] = 'text' in r ? [r.text, r.start, r.end] : [r.data, 0, typeof r.data === 'string' ? r.data.length : -1];
    if (typeof text !== 'string' || !decodeBase64Into(text, start, end, bytesOf(pixels))) {
      pool?.give([pixels.buffer as ArrayBuffer]);
      continue;
    }
    makeOpaque(pixels);
    out.push({ x: r.x, y: r.y, width: r.width, height: r.height, pixels });
  }
  return out;
}

export interface DecodeRequest { seq: number; frames: (string | FrameEvent)[]; generation: number; width: number; height: number; timed?: boolean }
export interface DecodeReply { seq: number; rects: DecodedRect[]; times?: Record<string, number> }
/** Pixel buffers the page has drawn, handed back to the worker for later frames. */
export interface RecycleMessage { recycle: ArrayBuffer[] }

// ---- measurements (test-only) --------------------------------------------------------------
// A page that sets window.__HALVANE_FRAME_TIMING__ to an array gets one record per drawn
// batch of frames: the wall-clock milliseconds at which each step of its way ended
// (arrived: each frame of the batch reaching the page; sent to the decoder; received
// and decoded in the worker; replied; drawn) and the colour of its last rectangle's
// first pixel. Nothing is recorded, or timed, otherwise.
export const wallClock = (): number => performance.timeOrigin + performance.now();
function timingLog(): Record<string, unknown>[] | null {
  const t = (globalThis as { __HALVANE_FRAME_TIMING__?: unknown }).__HALVANE_FRAME_TIMING__;
  return Array.isArray(t) ? (t as Record<string, unknown>[]) : null;
}

export interface Decoder {
  decode(req: DecodeRequest, done: (reply: DecodeReply) => void): void;
  /** The pixels of a reply, drawn and no longer needed. */
  recycle?(buffers: ArrayBuffer[]): void;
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
    recycle(buffers) {
      if (failed || !buffers.length) return;
      const message: RecycleMessage = { recycle: buffers };
      worker.postMessage(message, buffers);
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
  private waiting: { frame: string | FrameEvent; peek: ReturnType<typeof peekFrame>; chars: number; at: number }[] = [];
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
    this.waiting.push({ frame, peek, chars, at: timingLog() ? wallClock() : 0 });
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
    const log = timingLog();
    const arrived = log ? this.waiting.map((w) => w.at) : [];
    this.waiting = [];
    this.waitingChars = 0;
    this.busy = true;
    const req: DecodeRequest = { seq: ++this.seq, frames, generation: this.generation, width: this.width, height: this.height, timed: !!log };
    const sent = log ? wallClock() : 0;
    this.decoder.decode(req, (reply) => {
      this.busy = false;
      if (this.closed) return;
      const replied = log ? wallClock() : 0;
      // A picture that changed size meanwhile: its own full frame repaints it.
      if (req.generation === this.generation && req.width === this.width && req.height === this.height) {
        for (const r of reply.rects) this.surface.put(r.pixels, r.x, r.y, r.width, r.height);
        if (reply.rects.length) this.onDrawn(reply.rects.length);
      }
      if (log && reply.rects.length) {
        const p = reply.rects[reply.rects.length - 1].pixels;
        log.push({ arrived, sent, ...reply.times, replied, drawn: wallClock(), colour: (p[0] << 16) | (p[1] << 8) | p[2] });
      }
      this.decoder.recycle?.([...new Set(reply.rects.map((r) => r.pixels.buffer as ArrayBuffer))]);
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
