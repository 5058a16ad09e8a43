import { describe, expect, it } from 'vitest';
import { FramePainter, decodeFrames, peekFrame, type DecodeReply, type DecodeRequest, type Decoder, type FrameEvent } from '../src/rdp/frames';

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
