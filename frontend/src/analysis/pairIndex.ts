// A compact, searchable form of the pair list. All pairs of 1,000 instances are half a
// million rows; the index keeps only what filtering needs (lower-cased search keys and
// one byte of status and flags per row), so it can be handed to a worker cheaply and
// scanned in a tight loop.
import type { ConnCheckResult } from '../ipc/model';
import { STATUS_SLOTS, statusCode } from './status';

export const FLAG_HAS_ISSUES = 1;
const CHECK_TYPE_SHIFT = 1;
const CHECK_TYPES = ['internal', 'inbound', 'outbound'];

export interface PairIndex {
  size: number;
  src: string[];
  dst: string[];
  status: Uint8Array;
  flags: Uint8Array;
}

export const ALL_STATUSES = (1 << STATUS_SLOTS) - 1;

export interface PairQuery {
  text: string;
  /** bit n set: rows whose status code is n are shown */
  statuses: number;
  onlyWithIssues: boolean;
  /** '' for every kind, else 'internal', 'inbound' or 'outbound' */
  checkType: string;
}

export const DEFAULT_QUERY: PairQuery = { text: '', statuses: ALL_STATUSES, onlyWithIssues: false, checkType: '' };

export interface PairFilterResult {
  /** positions in the original list, in list order */
  indices: Uint32Array;
  /** rows per status code that pass every filter but the status one */
  counts: Uint32Array;
}

function key(name: string, ip: string): string {
  return (name + '\t' + ip).toLowerCase().replace(/\n/g, ' ');
}

function emptyIndex(n: number): PairIndex {
  return { size: n, src: new Array<string>(n), dst: new Array<string>(n), status: new Uint8Array(n), flags: new Uint8Array(n) };
}

function fill(index: PairIndex, rows: readonly ConnCheckResult[], from: number, to: number) {
  const { src, dst, status, flags } = index;
  for (let i = from; i < to; i++) {
    const r = rows[i];
    src[i] = key(r.source_instance, r.source_ip);
    dst[i] = key(r.target_instance, r.target_ip);
    status[i] = statusCode(r.status);
    const kind = CHECK_TYPES.indexOf(r.check_type);
    flags[i] = (r.issues.length > 0 ? FLAG_HAS_ISSUES : 0) | ((kind < 0 ? 3 : kind) << CHECK_TYPE_SHIFT);
  }
}

export function buildPairIndex(rows: readonly ConnCheckResult[]): PairIndex {
  const index = emptyIndex(rows.length);
  fill(index, rows, 0, rows.length);
  return index;
}

export const INDEX_CHUNK = 10_000;

/**
 * The same index built a chunk at a time, yielding to the window between chunks, so a
 * result of half a million pairs never holds the window for long. Resolves to null
 * when cancelled.
 */
export async function buildPairIndexInChunks(
  rows: readonly ConnCheckResult[],
  cancelled: () => boolean,
  yieldNow: () => Promise<void> = () => new Promise((r) => setTimeout(r, 0)),
): Promise<PairIndex | null> {
  const index = emptyIndex(rows.length);
  for (let from = 0; from < rows.length; from += INDEX_CHUNK) {
    if (cancelled()) return null;
    fill(index, rows, from, Math.min(rows.length, from + INDEX_CHUNK));
    if (from + INDEX_CHUNK < rows.length) await yieldNow();
  }
  return cancelled() ? null : index;
}

interface Term { text: string; side: 'any' | 'src' | 'dst' }

const SRC_PREFIXES = ['src:', '출발:'];
const DST_PREFIXES = ['dst:', '대상:'];

/** Search text to terms: every term must match; "src:" / "dst:" bind a term to one side. */
export function parseSearch(text: string): Term[] {
  const terms: Term[] = [];
  for (const raw of text.toLowerCase().split(/\s+/)) {
    if (!raw) continue;
    const s = SRC_PREFIXES.find((p) => raw.startsWith(p));
    const d = DST_PREFIXES.find((p) => raw.startsWith(p));
    if (s) {
      if (raw.length > s.length) terms.push({ text: raw.slice(s.length), side: 'src' });
    } else if (d) {
      if (raw.length > d.length) terms.push({ text: raw.slice(d.length), side: 'dst' });
    } else {
      terms.push({ text: raw, side: 'any' });
    }
  }
  return terms;
}

export function filterPairs(index: PairIndex, query: PairQuery): PairFilterResult {
  const terms = parseSearch(query.text);
  const kind = query.checkType ? CHECK_TYPES.indexOf(query.checkType) : -1;
  const wantKind = query.checkType ? (kind < 0 ? 3 : kind) : -1;
  const counts = new Uint32Array(STATUS_SLOTS);
  const out = new Uint32Array(index.size);
  let m = 0;
  const { src, dst, status, flags } = index;
  rows: for (let i = 0; i < index.size; i++) {
    const f = flags[i];
    if (query.onlyWithIssues && !(f & FLAG_HAS_ISSUES)) continue;
    if (wantKind >= 0 && f >> CHECK_TYPE_SHIFT !== wantKind) continue;
    for (let t = 0; t < terms.length; t++) {
      const term = terms[t];
      const hit =
        term.side === 'src' ? src[i].includes(term.text)
        : term.side === 'dst' ? dst[i].includes(term.text)
        : src[i].includes(term.text) || dst[i].includes(term.text);
      if (!hit) continue rows;
    }
    const code = status[i];
    counts[code]++;
    if (query.statuses & (1 << code)) out[m++] = i;
  }
  return { indices: out.slice(0, m), counts };
}

// ---- transfer form for the worker ------------------------------------------------------

/** One slice of the index, as the worker receives it while the page builds the rest. */
export interface PackedChunk {
  from: number;
  src: string;
  dst: string;
  status: ArrayBuffer;
  flags: ArrayBuffer;
}

export function packChunk(rows: readonly ConnCheckResult[], from: number, to: number): PackedChunk {
  const part = emptyIndex(to - from);
  fill(part, rows.slice(from, to), 0, to - from);
  return { from, src: part.src.join('\n'), dst: part.dst.join('\n'), status: part.status.buffer as ArrayBuffer, flags: part.flags.buffer as ArrayBuffer };
}

export function emptyIndexOfSize(n: number): PairIndex {
  return emptyIndex(n);
}

export function addChunk(index: PairIndex, c: PackedChunk): void {
  const status = new Uint8Array(c.status);
  const n = status.length;
  if (n === 0) return;
  const src = c.src.split('\n');
  const dst = c.dst.split('\n');
  index.status.set(status, c.from);
  index.flags.set(new Uint8Array(c.flags), c.from);
  for (let i = 0; i < n; i++) {
    index.src[c.from + i] = src[i];
    index.dst[c.from + i] = dst[i];
  }
}
