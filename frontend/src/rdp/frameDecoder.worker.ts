// Decodes a desktop session's frames away from the window's thread: parses the frame
// texts, skips rectangles that later ones cover, and answers the pixels of the rest,
// their buffers handed over rather than copied.
import { decodeFrames, type DecodeReply, type DecodeRequest } from './frames';

self.onmessage = (e: MessageEvent<DecodeRequest>) => {
  const { seq, frames, generation, width, height } = e.data;
  const rects = decodeFrames(frames, generation, width, height);
  const reply: DecodeReply = { seq, rects };
  const buffers = rects.map((r) => r.pixels.buffer as ArrayBuffer);
  (self as unknown as Worker).postMessage(reply, [...new Set(buffers)]);
};
