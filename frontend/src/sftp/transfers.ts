// The transfer list: one row per transfer id, fed by the back end's progress events and
// by the transfer commands' own answers (which may come before or after the last event);
// transfers waiting their turn in a queue; and the partial file a cancelled download
// leaves under its final name.
import { useSyncExternalStore } from 'react';

export type TransferStatus = 'queued' | 'running' | 'completed' | 'failed' | 'cancelled';

export interface TransferProgress {
  transferId: string; sessionId: string; serverLabel: string; direction: 'upload' | 'download';
  status: TransferStatus; sourcePath: string; destinationPath: string; fileName: string;
  transferredBytes: number; totalBytes: number; bytesPerSecond: number; startedAtMs: number; elapsedMs: number;
  error: string | null;
}

export interface TransferRow extends TransferProgress {
  /** a cancel was asked for and not yet answered by the transfer's end; `error` of a
   * cancelled transfer is the back end's note on it, not a failure */
  cancelling: boolean;
  /** a cancelled download's partial file was removed */
  partialRemoved?: boolean;
}

type RowStart = Pick<TransferProgress, 'transferId' | 'sessionId' | 'serverLabel' | 'direction' | 'sourcePath' | 'destinationPath' | 'fileName'>;

export type TransferAction =
  | { type: 'queued'; row: RowStart }
  | { type: 'started'; row: RowStart }
  | { type: 'removed'; transferId: string }
  | { type: 'partialRemoved'; transferId: string }
  | { type: 'progress'; progress: TransferProgress }
  | { type: 'cancelling'; transferId: string }
  | { type: 'finished'; transferId: string; error: string | null }
  | { type: 'clear' };

export const CANCELLED_CODE = 'SFTP_TRANSFER_CANCELLED';

const ENDED: TransferStatus[] = ['completed', 'failed', 'cancelled'];

export function isEnded(s: TransferStatus): boolean {
  return ENDED.includes(s);
}

/** A cancelled download's file under its final name, still there as far as the page knows. */
export function hasPartial(r: Pick<TransferRow, 'direction' | 'status' | 'partialRemoved'>): boolean {
  return r.direction === 'download' && r.status === 'cancelled' && !r.partialRemoved;
}

function fresh(row: RowStart, status: TransferStatus): TransferRow {
  return { ...row, status, transferredBytes: 0, totalBytes: 0, bytesPerSecond: 0, startedAtMs: Date.now(), elapsedMs: 0, error: null, cancelling: false };
}

/** Rows in the order the transfers were started. */
export function transferReducer(rows: TransferRow[], a: TransferAction): TransferRow[] {
  switch (a.type) {
    case 'queued':
      if (rows.some((r) => r.transferId === a.row.transferId)) return rows;
      return [...rows, fresh(a.row, 'queued')];
    case 'started': {
      const i = rows.findIndex((r) => r.transferId === a.row.transferId);
      if (i < 0) return [...rows, fresh(a.row, 'running')];
      // A queued row's turn has come; any other row already runs or has ended.
      if (rows[i].status !== 'queued') return rows;
      const next = [...rows];
      next[i] = { ...fresh(a.row, 'running') };
      return next;
    }
    case 'removed':
      return rows.some((r) => r.transferId === a.transferId) ? rows.filter((r) => r.transferId !== a.transferId) : rows;
    case 'partialRemoved':
      return rows.map((r) => (r.transferId === a.transferId ? { ...r, partialRemoved: true } : r));
    case 'progress': {
      const p = a.progress;
      const i = rows.findIndex((r) => r.transferId === p.transferId);
      if (i < 0) return [...rows, { ...p, cancelling: false }];
      const old = rows[i];
      // An ended row stays ended: a late "running" event never revives it.
      if (isEnded(old.status) && !isEnded(p.status)) return rows;
      const next = [...rows];
      next[i] = { ...old, ...p, cancelling: old.cancelling && !isEnded(p.status) };
      return next;
    }
    case 'cancelling':
      // A queued transfer never started: it is cancelled where it waits.
      return rows.map((r) => (r.transferId !== a.transferId || isEnded(r.status) ? r : r.status === 'queued' ? { ...r, status: 'cancelled' } : { ...r, cancelling: true }));
    case 'finished':
      return rows.map((r) => {
        if (r.transferId !== a.transferId || isEnded(r.status)) return r;
        if (a.error === null) return { ...r, status: 'completed', cancelling: false, transferredBytes: Math.max(r.transferredBytes, r.totalBytes) };
        const cancelled = a.error.includes(CANCELLED_CODE);
        return { ...r, status: cancelled ? 'cancelled' : 'failed', error: a.error, cancelling: false };
      });
    case 'clear':
      return rows.filter((r) => !isEnded(r.status));
  }
}

/** Whole percent of the transfer, null while the size is unknown. */
export function percent(r: Pick<TransferProgress, 'transferredBytes' | 'totalBytes' | 'status'>): number | null {
  if (r.status === 'completed') return 100;
  if (!r.totalBytes) return null;
  return Math.min(100, Math.floor((r.transferredBytes / r.totalBytes) * 100));
}

export const STATUS_TEXT: Record<TransferStatus, string> = {
  queued: '대기 중',
  running: '진행 중',
  completed: '완료',
  failed: '실패',
  cancelled: '취소됨',
};

/** Runs jobs one after another in the order given; a failed job does not stop the rest. */
export class SerialQueue {
  private tail: Promise<unknown> = Promise.resolve();

  run<T>(job: () => Promise<T>): Promise<T> {
    const result = this.tail.then(job);
    this.tail = result.catch(() => undefined);
    return result;
  }
}

// ---- the page's one list ----

let rows: TransferRow[] = [];
const listeners = new Set<() => void>();

export function dispatchTransfer(a: TransferAction): void {
  const next = transferReducer(rows, a);
  if (next === rows) return;
  rows = next;
  listeners.forEach((l) => l());
}

export function transferRow(id: string): TransferRow | undefined {
  return rows.find((r) => r.transferId === id);
}

export function transferRows(): TransferRow[] {
  return rows;
}

export function resetTransfers(): void {
  rows = [];
  listeners.forEach((l) => l());
}

export function useTransfers(): TransferRow[] {
  return useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => rows,
  );
}
