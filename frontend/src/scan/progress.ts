// The scan reports what it is doing as plain texts on "scan-progress:" + tenant id; the
// refreshes and the peering sync report on the same channel. The page keeps them as a log
// and derives a stage from the ones it knows.

export const progressEvent = (tenantId: string) => `scan-progress:${tenantId}`;

export type ScanStage = 'signin' | 'collect' | 'analyze' | 'save' | 'done' | 'refresh' | 'sync';

export const STAGE_LABELS: Record<ScanStage, string> = {
  signin: '로그인',
  collect: '리소스 수집',
  analyze: '연결성 분석',
  save: '결과 저장',
  done: '완료',
  refresh: '새로 고침',
  sync: '피어링 동기화',
};

export const SCAN_STAGES: ScanStage[] = ['signin', 'collect', 'analyze', 'save', 'done'];

export interface ProgressLine { text: string; warning: boolean; at: number }

export interface ScanProgress {
  running: boolean;
  stage: ScanStage | null;
  lines: ProgressLine[];
  error: string | null;
  /** the page stopped listening; the back end may still be scanning */
  detached: boolean;
}

export const idleProgress: ScanProgress = { running: false, stage: null, lines: [], error: null, detached: false };

export function stageOf(text: string): ScanStage | null {
  if (text === 'Authenticating...') return 'signin';
  if (text === 'Analyzing connectivity...') return 'analyze';
  if (text === 'Saving result...') return 'save';
  if (text === 'Scan completed.') return 'done';
  if (text === '리소스 병렬 수집 중...' || text === 'LB Member 수집 중...' || text.startsWith('전체 수집 완료 (')) return 'collect';
  if (text.startsWith('Refreshing ') || / refresh completed\.$/.test(text)) return 'refresh';
  if (text.startsWith('Edge ') || text.startsWith('피어링 동기화')) return 'sync';
  return null;
}

/** A collector that failed but was optional says so with "(skip)"; the scan goes on. */
export const isWarning = (text: string) => text.includes('(skip)') || text.includes('실패');

export type ProgressAction =
  | { type: 'start' }
  | { type: 'message'; text: string; at: number }
  | { type: 'finished' }
  | { type: 'failed'; error: string }
  | { type: 'detach' };

// Lines kept per run; a scan emits a few dozen, the cap only guards against a runaway peer.
const MAX_LINES = 500;

export function progressReducer(s: ScanProgress, a: ProgressAction): ScanProgress {
  switch (a.type) {
    case 'start':
      return { running: true, stage: null, lines: [], error: null, detached: false };
    case 'message': {
      if (s.detached) return s;
      const stage = stageOf(a.text);
      const lines = [...s.lines, { text: a.text, warning: isWarning(a.text), at: a.at }];
      if (lines.length > MAX_LINES) lines.splice(0, lines.length - MAX_LINES);
      // Collector texts other than the known ones belong to the collection stage.
      const next = stage ?? (s.stage === 'signin' || s.stage === 'collect' ? 'collect' : s.stage);
      return { ...s, stage: next, lines };
    }
    case 'finished':
      return s.detached ? s : { ...s, running: false, stage: s.stage === 'refresh' || s.stage === 'sync' ? s.stage : 'done' };
    case 'failed':
      return s.detached ? s : { ...s, running: false, error: a.error };
    case 'detach':
      return { ...s, running: false, detached: true };
  }
}
