// Filters the pair index away from the window's thread. The page streams the index in
// chunks while it builds it, then queries; answers to superseded queries are dropped by
// the page.
import { addChunk, emptyIndexOfSize, filterPairs, type PackedChunk, type PairIndex, type PairQuery } from './pairIndex';

export type WorkerRequest =
  | { type: 'begin'; generation: number; size: number }
  | { type: 'chunk'; generation: number; chunk: PackedChunk }
  | { type: 'query'; generation: number; id: number; query: PairQuery };

export interface WorkerReply { generation: number; id: number; indices: Uint32Array; counts: Uint32Array }

let current: PairIndex | null = null;
let generation = -1;

self.onmessage = (e: MessageEvent<WorkerRequest>) => {
  const msg = e.data;
  if (msg.type === 'begin') {
    current = emptyIndexOfSize(msg.size);
    generation = msg.generation;
    return;
  }
  if (!current || msg.generation !== generation) return;
  if (msg.type === 'chunk') {
    addChunk(current, msg.chunk);
    return;
  }
  const { indices, counts } = filterPairs(current, msg.query);
  const reply: WorkerReply = { generation, id: msg.id, indices, counts };
  (self as unknown as Worker).postMessage(reply, [indices.buffer, counts.buffer]);
};
