// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  ALL_STATUSES, DEFAULT_QUERY, INDEX_CHUNK, addChunk, buildPairIndex, buildPairIndexInChunks, emptyIndexOfSize, filterPairs, packChunk, parseSearch,
  type PairIndex, type PairQuery,
} from '../src/analysis/pairIndex';
import type { ConnCheckResult } from '../src/ipc/model';
import { statusCode } from '../src/analysis/status';
import { PAIRS, pair } from './fixtures';

/** The index as the worker assembles it from chunks of the given size. */
function streamed(rows: ConnCheckResult[], size: number): PairIndex {
  const index = emptyIndexOfSize(rows.length);
  for (let from = 0; from < rows.length; from += size) addChunk(index, packChunk(rows, from, Math.min(rows.length, from + size)));
  return index;
}

const only = (...s: string[]) => s.reduce((m, x) => m | (1 << statusCode(x)), 0);
const run = (q: Partial<PairQuery>) => [...filterPairs(buildPairIndex(PAIRS), { ...DEFAULT_QUERY, ...q }).indices];

describe('pair filter', () => {
  it.each<[string, Partial<PairQuery>, number[]]>([
    ['no filter keeps every row in list order', {}, [0, 1, 2, 3, 4, 5]],
    ['a name matches either side', { text: 'cache' }, [1, 2]],
    ['case is ignored', { text: 'BATCH' }, [3, 4]],
    ['an address matches', { text: '10.0.2.20' }, [0, 2, 4]],
    ['all terms must match', { text: 'web cache' }, [1]],
    ['src: binds to the source', { text: 'src:web' }, [0, 1]],
    ['dst: binds to the target', { text: 'dst:web' }, [3, 5]],
    ['Korean side prefixes', { text: '출발:db 대상:cache' }, [2]],
    ['a bare prefix is no term', { text: 'src:' }, [0, 1, 2, 3, 4, 5]],
    ['an address bound to the source', { text: 'src:10.0.2' }, [2]],
    ['a term must match on one side, not across both', { text: 'src:web-1 src:10.0.2' }, []],
    ['status mask', { statuses: only('BLOCKED', 'NO_ROUTE') }, [2, 3]],
    ['empty status mask shows nothing', { statuses: 0 }, []],
    ['only pairs with issues', { onlyWithIssues: true }, [1, 2, 3]],
    ['check type', { checkType: 'inbound' }, [5]],
    ['filters combine', { text: 'web', statuses: only('FULL'), checkType: 'internal' }, [0]],
    ['no match', { text: 'nothing-like-this' }, []],
  ])('%s', (_, q, expected) => {
    expect(run(q)).toEqual(expected);
  });

  it('counts every status among the rows the other filters keep', () => {
    const r = filterPairs(buildPairIndex(PAIRS), { ...DEFAULT_QUERY, text: 'web', statuses: only('FULL') });
    expect([...r.counts]).toEqual([2, 1, 0, 1, 0, 0]);
    expect([...r.indices]).toEqual([0, 5]);
  });

  it('counts a verdict the model does not know in its own slot', () => {
    const rows = [pair({ status: 'WEIRD' as never }), pair({})];
    const r = filterPairs(buildPairIndex(rows), DEFAULT_QUERY);
    expect(r.counts[5]).toBe(1);
    expect(r.indices.length).toBe(2);
  });

  it('keeps a line feed inside a name from splitting a streamed chunk', () => {
    const rows = [pair({ source_instance: 'odd\nname' }), pair({ source_instance: 'plain' })];
    const back = streamed(rows, 2);
    expect(back.src).toHaveLength(2);
    expect([...filterPairs(back, { ...DEFAULT_QUERY, text: 'src:plain' }).indices]).toEqual([1]);
  });

  it.each([1, 4, 6, 100])('streamed in chunks of %i, the index is the same', (size) => {
    expect(streamed(PAIRS, size)).toEqual(buildPairIndex(PAIRS));
  });

  it('streams an empty list', () => {
    expect(streamed([], 10)).toEqual(buildPairIndex([]));
  });

  it('parses side prefixes only at the start of a term', () => {
    expect(parseSearch(' web  src:db x-dst:y ')).toEqual([
      { text: 'web', side: 'any' }, { text: 'db', side: 'src' }, { text: 'x-dst:y', side: 'any' },
    ]);
  });

  it('filters half a million pairs exactly', () => {
    const n = 500_000;
    const statuses = ['FULL', 'BLOCKED', 'NO_ROUTE'] as const;
    const rows = Array.from({ length: n }, (_, i) => pair({ source_instance: `vm-${i % 1000}`, target_instance: `host-${i % 7}`, status: statuses[i % 3] }));
    const r = filterPairs(buildPairIndex(rows), { ...DEFAULT_QUERY, text: 'src:vm-999', statuses: ALL_STATUSES & ~1 });
    // i % 1000 === 999 picks 500 rows; their statuses cycle with i % 3 over i = 999, 1999, ...
    const expected = rows.map((_, i) => i).filter((i) => i % 1000 === 999 && i % 3 !== 0);
    expect([...r.indices]).toEqual(expected);
    expect(r.counts[0] + r.counts[2] + r.counts[3]).toBe(500);
  }, 60_000);

  it('builds a large index a chunk at a time with the same content', async () => {
    const rows = Array.from({ length: INDEX_CHUNK * 2 + 7 }, (_, i) => pair({ source_instance: `s${i}`, status: i % 2 ? 'BLOCKED' : 'FULL' }));
    let yields = 0;
    const index = await buildPairIndexInChunks(rows, () => false, async () => { yields++; });
    expect(yields).toBe(2);
    expect(index).toEqual(buildPairIndex(rows));
  });

  it('stops building when cancelled', async () => {
    const rows = Array.from({ length: INDEX_CHUNK * 3 }, () => pair({}));
    let chunks = 0;
    const index = await buildPairIndexInChunks(rows, () => chunks >= 1, async () => { chunks++; });
    expect(index).toBeNull();
    expect(chunks).toBe(1);
  });
});
