import { useEffect, useMemo, useRef, useState } from 'react';
import type { ConnCheckResult } from '../ipc/model';
import {
  INDEX_CHUNK, buildPairIndex, buildPairIndexInChunks, filterPairs, packChunk, type PairFilterResult, type PairIndex, type PairQuery,
} from './pairIndex';
import type { WorkerReply, WorkerRequest } from './pairFilter.worker';

function startWorker(): Worker | null {
  if (typeof Worker === 'undefined') return null;
  try {
    return new Worker(new URL('./pairFilter.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
}

const nextFrame = () => new Promise<void>((r) => setTimeout(r, 0));

/**
 * Filters the pair list for the view. With a worker, the page streams the index to it a
 * chunk at a time between frames and the scans of the index run there; only the newest
 * query's answer is taken. Without one (tests, or a worker that failed to start) the
 * same filter runs in place, large lists indexed in chunks as well.
 */
export function usePairFilter(rows: readonly ConnCheckResult[], query: PairQuery): { result: PairFilterResult | null; pending: boolean } {
  const [result, setResult] = useState<PairFilterResult | null>(null);
  const [pending, setPending] = useState(false);
  const [worker, setWorker] = useState<Worker | null>(null);
  const [workerFailed, setWorkerFailed] = useState(false);
  const useWorker = worker !== null && !workerFailed;
  const generation = useRef(0);
  const queryId = useRef(0);
  // the generation whose index the worker holds in full
  const [workerReady, setWorkerReady] = useState(-1);

  useEffect(() => {
    if (workerFailed) return;
    const w = startWorker();
    if (!w) return;
    w.onerror = () => setWorkerFailed(true);
    w.onmessage = (e: MessageEvent<WorkerReply>) => {
      const r = e.data;
      if (r.generation !== generation.current || r.id !== queryId.current) return;
      setResult({ indices: r.indices, counts: r.counts });
      setPending(false);
    };
    setWorker(w);
    return () => {
      w.terminate();
      setWorker(null);
    };
  }, [workerFailed]);

  // In-page index: small lists at once, large ones in chunks.
  const small = rows.length <= INDEX_CHUNK;
  const immediate: PairIndex | null = useMemo(() => (!useWorker && small ? buildPairIndex(rows) : null), [rows, small, useWorker]);
  const [built, setBuilt] = useState<{ rows: readonly ConnCheckResult[]; index: PairIndex } | null>(null);
  useEffect(() => {
    if (useWorker || small) return;
    let stop = false;
    void buildPairIndexInChunks(rows, () => stop).then((index) => {
      if (index) setBuilt({ rows, index });
    });
    return () => {
      stop = true;
    };
  }, [rows, small, useWorker]);
  const local = immediate ?? (built && built.rows === rows ? built.index : null);

  // Worker index: streamed chunk by chunk.
  useEffect(() => {
    if (!useWorker || !worker) return;
    const gen = ++generation.current;
    let stop = false;
    setPending(true);
    void (async () => {
      worker.postMessage({ type: 'begin', generation: gen, size: rows.length } satisfies WorkerRequest);
      for (let from = 0; from < rows.length; from += INDEX_CHUNK) {
        if (stop) return;
        const chunk = packChunk(rows, from, Math.min(rows.length, from + INDEX_CHUNK));
        worker.postMessage({ type: 'chunk', generation: gen, chunk } satisfies WorkerRequest, [chunk.status, chunk.flags]);
        if (from + INDEX_CHUNK < rows.length) await nextFrame();
      }
      if (!stop) setWorkerReady(gen);
    })();
    return () => {
      stop = true;
    };
  }, [rows, worker, useWorker]);

  useEffect(() => {
    const id = ++queryId.current;
    if (useWorker && worker) {
      setPending(true);
      if (workerReady === generation.current) {
        worker.postMessage({ type: 'query', generation: generation.current, id, query } satisfies WorkerRequest);
      }
      return;
    }
    if (!local) {
      setPending(true);
      return;
    }
    setResult(filterPairs(local, query));
    setPending(false);
  }, [local, query, worker, useWorker, workerReady]);

  return { result, pending };
}
