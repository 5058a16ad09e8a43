import { describe, expect, it } from 'vitest';
import { FramePainter, PixelPool, decodeBase64Into, decodeFrames, parseFrameText, peekFrame, type DecodeReply, type DecodeRequest, type Decoder, type FrameEvent } from '../src/rdp/frames';

// Frame texts as the back end writes them.
const rgba = (n: number, v: number) => btoa(String.fromCharCode(...Array.from({ length: n * 4 }, () => v)));
const rect = (x: number, y: number, w: number, h: number, v: number) => ({ x, y, width: w, height: h, data: rgba(w * h, v) });
const text = (generation: number, ...frames: ReturnType<typeof rect>[]) => JSON.stringify({ generation, full: false, frames });

// A decoder the test finishes by hand, so frames arrive while one is "being decoded".
function manualDecoder() {
  const requests: { req: DecodeRequest; done: (r: DecodeReply) => void }[] = [];
  const decoder: Decoder = {
    decode: (req, done) => requests.push({ req, done }),
    close: () => {},
  };
  const finish = () => {
    const { req, done } = requests.shift()!;
    done({ seq: req.seq, rects: decodeFrames(req.frames, req.generation, req.width, req.height) });
  };
  return { decoder, requests, finish };
}

describe('frame texts', () => {
  it('reads the one rectangle of a frame in its usual form and nothing else', () => {
    expect(peekFrame(text(2, rect(1, 2, 3, 2, 9)))).toEqual({ generation: 2, area: { x: 1, y: 2, width: 3, height: 2 } });
    expect(peekFrame(text(2, rect(0, 0, 1, 1, 9), rect(1, 0, 1, 1, 9)))).toBeNull();
    expect(peekFrame('{"generation":2,"full":false,"frames":[{"x":0,"y":0,"width":9,"height":9,"data":"AAAA"}]}')).toBeNull();
    expect(peekFrame('not a frame')).toBeNull();
  });

  it('decodes in order, opaque, and skips rectangles that later frames cover, other generations and misfits', () => {
    const rects = decodeFrames(
      [text(1, rect(0, 0, 2, 2, 1), rect(2, 0, 1, 1, 2)), text(0, rect(0, 0, 4, 2, 7)), text(1, rect(0, 0, 2, 2, 3), rect(3, 1, 2, 1, 4)), '{bad'],
      1, 4, 2,
    );
    expect(rects.map((r) => [r.x, r.y, r.width, r.height, r.pixels[0], r.pixels[3]])).toEqual([
      [2, 0, 1, 1, 2, 255],
      [0, 0, 2, 2, 3, 255],
    ]);
  });
});

describe('base64 into a buffer', () => {
  const bytes = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, i) => (i * 97 + seed * 31) & 0xff);
  const b64 = (b: Uint8Array) => btoa(String.fromCharCode(...b));

  it('decodes every padding form, also from within a longer text', () => {
    for (let n = 0; n <= 9; n++) {
      const want = bytes(n, n);
      const text = `xx"${b64(want)}"yy`;
      const out = new Uint8Array(n);
      expect(decodeBase64Into(text, 3, text.length - 3, out, undefined), `n=${n}`).toBe(true);
      expect([...out]).toEqual([...want]);
    }
  });

  it.each([
    ['a text of another length', 'AAAAAA==', 3],
    ['a character outside the alphabet', 'AA-A', 3],
    ['padding inside the data', 'A=AA', 3],
    ['padding where none belongs', 'AAA=', 3],
    ['one padding character short', 'AAA=', 1],
    ['a unit past Latin-1 that aliases a symbol in its low byte', 'AA\u0141A', 3],
    ['a range past the text', 'AAAA', 6],
  ])('refuses %s', (_what, text, n) => {
    expect(decodeBase64Into(text, 0, n === 6 ? 8 : text.length, new Uint8Array(n), undefined)).toBe(false);
  });
});

describe('frame texts read by position', () => {
  it('finds every rectangle of the back end\'s form and refuses any other form', () => {
    const t = text(3, rect(0, 0, 2, 1, 5), rect(2, 0, 1, 1, 6));
    const read = parseFrameText(t)!;
    expect(read.generation).toBe(3);
    expect(read.frames.map((r) => [r.x, r.y, r.width, r.height, t.slice(r.start, r.end)])).toEqual([
      [0, 0, 2, 1, rgba(2, 5)],
      [2, 0, 1, 1, rgba(1, 6)],
    ]);
    for (const other of [
      t.replace('"full":false', '"full": false'),
      t.replace(rgba(1, 6), rgba(1, 6).slice(4)), // data shorter than the rectangle
      t + ' ',
      JSON.stringify({ full: false, generation: 3, frames: [] }),
    ])
      expect(parseFrameText(other)).toBeNull();
  });

  it('decodes texts of other forms as JSON, the same pixels', () => {
    const e = { generation: 1, full: false, frames: [rect(0, 0, 2, 1, 9)] };
    const spaced = JSON.stringify(e, null, 1);
    const [a] = decodeFrames([text(1, rect(0, 0, 2, 1, 9))], 1, 4, 2);
    const [b] = decodeFrames([spaced], 1, 4, 2);
    expect([...b.pixels]).toEqual([...a.pixels]);
    expect([...a.pixels]).toEqual([9, 9, 9, 255, 9, 9, 9, 255]);
  });

  it('reuses the buffers handed back and skips detached ones', () => {
    const pool = new PixelPool();
    const [first] = decodeFrames([text(1, rect(0, 0, 2, 1, 1))], 1, 4, 2, pool);
    const buffer = first.pixels.buffer as ArrayBuffer;
    pool.give([buffer, new ArrayBuffer(0)]);
    // Every buffer holds the whole desktop: it serves a rectangle of another size too.
    expect(buffer.byteLength).toBe(4 * 2 * 4);
    const [second] = decodeFrames([text(1, rect(1, 1, 1, 1, 2))], 1, 4, 2, pool);
    expect(second.pixels.buffer).toBe(buffer);
    expect([...second.pixels]).toEqual([2, 2, 2, 255]);
  });
});

describe('frame painter', () => {
  const setup = (max?: number) => {
    const drawn: [number, number, number, number, number][] = [];
    const surface = { put: (px: Uint8ClampedArray, x: number, y: number, w: number, h: number) => drawn.push([x, y, w, h, px[0]]) };
    const m = manualDecoder();
    let overflows = 0;
    let counted = 0;
    const painter = new FramePainter(surface, m.decoder, (n) => (counted += n), () => overflows++, max);
    painter.resize(1, 8, 4);
    return { painter, drawn, m, overflows: () => overflows, counted: () => counted };
  };

  it('decodes one batch at a time and drops waiting frames that a newer one covers before they are drawn', () => {
    const { painter, drawn, m, counted } = setup();
    painter.push(text(1, rect(0, 0, 8, 4, 1)));
    painter.push(text(1, rect(0, 0, 2, 2, 2)));
    painter.push(text(1, rect(4, 0, 4, 4, 3), rect(0, 0, 1, 1, 4)));
    expect(m.requests).toHaveLength(1);
    expect(painter.pending).toBe(2);
    painter.push(text(1, rect(0, 0, 8, 4, 5)));
    expect(painter.pending).toBe(2); // the 2x2 frame went at once; the two-rectangle one waits for the decoder
    m.finish();
    expect(drawn).toEqual([[0, 0, 8, 4, 1]]);
    expect(m.requests[0].req.frames).toHaveLength(2);
    m.finish();
    expect(drawn).toEqual([[0, 0, 8, 4, 1], [0, 0, 8, 4, 5]]);
    expect(counted()).toBe(2);
    expect(m.requests).toHaveLength(0);
  });

  it('keeps damage no newer frame covers, and draws nothing decoded for a picture that changed meanwhile', () => {
    const { painter, drawn, m } = setup();
    painter.push(text(1, rect(0, 0, 8, 4, 1)));
    painter.push(text(1, rect(0, 0, 2, 2, 2)));
    painter.push(text(1, rect(2, 2, 2, 2, 3)));
    m.finish();
    m.finish();
    expect(drawn.map((d) => d[4])).toEqual([1, 2, 3]);
    painter.push(text(1, rect(0, 0, 8, 4, 6)));
    painter.resize(2, 8, 4);
    m.finish();
    expect(drawn.map((d) => d[4])).toEqual([1, 2, 3]);
    const event: FrameEvent = { generation: 2, full: true, frames: [rect(0, 0, 8, 4, 7)] };
    painter.push(event);
    m.finish();
    expect(drawn.map((d) => d[4])).toEqual([1, 2, 3, 7]);
  });

  it('hands the pixels it has drawn back to the decoder', () => {
    const { painter, m } = setup();
    const recycled: ArrayBuffer[][] = [];
    m.decoder.recycle = (b) => recycled.push(b);
    painter.push(text(1, rect(0, 0, 2, 2, 1), rect(2, 0, 2, 2, 2)));
    m.finish();
    expect(recycled).toHaveLength(1);
    expect(recycled[0]).toHaveLength(2);
  });

  it('drops everything waiting past its bound and asks for the whole picture again', () => {
    const t = text(1, rect(0, 0, 2, 1, 1), rect(2, 0, 2, 1, 1));
    const { painter, m, overflows } = setup(t.length * 2);
    painter.push(t);
    painter.push(t);
    painter.push(t);
    expect(overflows()).toBe(0);
    painter.push(t);
    expect(overflows()).toBe(1);
    expect(painter.pending).toBe(0);
    m.finish();
    expect(m.requests).toHaveLength(0);
  });
});
