// Decodes a desktop session's frames away from the window's thread: reads the frame
// texts, skips rectangles that later ones cover, and answers the pixels of the rest,
// their buffers handed over rather than copied and handed back once drawn.
import { decodeFrames, PixelPool, wallClock, type DecodeReply, type DecodeRequest, type RecycleMessage } from './frames';

const pool = new PixelPool();

self.onmessage = (e: MessageEvent<DecodeRequest | RecycleMessage>) => {
  if ('recycle' in e.data) {
    pool.give(e.data.recycle);
    return;
  }
  const received = e.data.timed ? wallClock() : 0;
  const { seq, frames, generation, width, height } = e.data;
  const rects = decodeFrames(frames, generation, width, height, pool);
  const reply: DecodeReply = { seq, rects };
  if (e.data.timed) reply.times = { received, decoded: wallClock() };
  const buffers = rects.map((r) => r.pixels.buffer as ArrayBuffer);
  (self as unknown as Worker).postMessage(reply, [...new Set(buffers)]);
};
