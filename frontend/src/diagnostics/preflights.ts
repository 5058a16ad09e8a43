// The diagnostics the page can run on connected servers. Every preflight takes a question
// and its targets and reports its stages through "v3a-preflight-progress"; most answer the
// shared result record, the decide-and-follow-up analysis answers a diagnosis of its own.
// Both become one report here, so a preflight joins the panel by its command name alone.
// A run that filed its evidence in a store can be followed by supplementary rounds on
// what is still missing, which answer the shared result record too.
import { errorText, invoke, listen, type Unlisten } from '../ipc/client';
import type { SessionTarget } from '../ipc/commands';

// The supplementary round, with its arguments as the diagnostics area reads them.
declare module '../ipc/commands' {
  interface CommandMap {
    run_supplementary_preflight: { args: SupplementaryArgs; result: unknown };
  }
}

export type PreflightCommand =
  | 'run_v3c_analysis'
  | 'run_v3a_preflight'
  | 'run_think_preflight'
  | 'run_think_r_preflight'
  | 'run_deterministic_preflight';

export interface PreflightKind { command: PreflightCommand; label: string }

export const PREFLIGHTS: PreflightKind[] = [
  { command: 'run_v3c_analysis', label: '분석 후 추가 확인 (v3c)' },
  { command: 'run_v3a_preflight', label: '사전 점검 (v3a)' },
  { command: 'run_think_preflight', label: 'Think 점검' },
  { command: 'run_think_r_preflight', label: 'Think-R 점검' },
  { command: 'run_deterministic_preflight', label: '고정 수집 점검' },
];

export const PROGRESS_EVENT = 'v3a-preflight-progress';

export interface ProgressEvent { phase: string; detail: string; current: number; total: number }
export interface PhaseProgress extends ProgressEvent { updates: number }

export const PHASE_LABELS: Record<string, string> = {
  plan: '계획', exec: '실행', assemble: '정리', decision: '판단', followup: '추가 확인', render: '보고서 작성',
  collect: '수집', index: '색인', discovery: '탐색', bootstrap: '기본 정보',
};

function asProgress(v: unknown): ProgressEvent | null {
  if (!v || typeof v !== 'object') return null;
  const p = v as Record<string, unknown>;
  if (typeof p.phase !== 'string') return null;
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) && x >= 0 ? x : 0);
  return { phase: p.phase, detail: typeof p.detail === 'string' ? p.detail : '', current: n(p.current), total: n(p.total) };
}

/**
 * The stages seen so far, in order. A stage that comes back after another (execution
 * again after a follow-up) is a new step. Within one step the probes report from tasks
 * that run side by side, so their events can arrive out of order: the count never goes
 * back, and the detail is the one of the furthest count.
 */
export function mergeProgress(steps: PhaseProgress[], raw: unknown): PhaseProgress[] {
  const e = asProgress(raw);
  if (!e) return steps;
  const last = steps[steps.length - 1];
  if (!last || last.phase !== e.phase) return [...steps, { ...e, updates: 1 }];
  const behind = e.current < last.current;
  const merged: PhaseProgress = {
    phase: last.phase,
    current: Math.max(last.current, e.current),
    total: Math.max(last.total, e.total),
    detail: behind ? last.detail : e.detail,
    updates: last.updates + 1,
  };
  return [...steps.slice(0, -1), merged];
}

export interface Metric { key: string; value: number }

export interface PreflightReport {
  kind: 'diagnosis' | 'fallback' | 'evidence';
  /** the diagnosis (markdown) when the run wrote one */
  answer: string | null;
  /** why the analysis fell back to no diagnosis */
  reason: string | null;
  factsheet: string;
  metrics: Metric[];
  executedCommands: string[];
  failedProbes: { target: string; command: string; failureType: string }[];
  storeKey: string | null;
}

export const BAD_ANSWER = '진단 결과의 형식을 읽을 수 없습니다.';

const RESULT_METRICS = ['probeCount', 'successfulProbes', 'nonEmptyOutputProbes', 'novelEvidenceBytes', 'elapsedMs', 'planElapsedMs', 'execElapsedMs'];

function metricsOf(v: unknown, keys?: string[]): Metric[] {
  if (!v || typeof v !== 'object') return [];
  const o = v as Record<string, unknown>;
  return (keys ?? Object.keys(o)).filter((k) => typeof o[k] === 'number').map((k) => ({ key: k, value: o[k] as number }));
}

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** The report of a preflight's answer, whichever of the two shapes it has. */
export function readPreflightAnswer(raw: unknown): PreflightReport {
  const v = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error(BAD_ANSWER);
  const o = v as Record<string, unknown>;
  const empty = { answer: null, reason: null, factsheet: '', metrics: [], executedCommands: [], failedProbes: [], storeKey: null };
  if (o.kind === 'success' && typeof o.answerMarkdown === 'string') {
    return { ...empty, kind: 'diagnosis', answer: o.answerMarkdown, factsheet: typeof o.factsheetMarkdown === 'string' ? o.factsheetMarkdown : '', metrics: metricsOf(o.metrics) };
  }
  if (o.kind === 'fallback') {
    return { ...empty, kind: 'fallback', reason: typeof o.reason === 'string' ? o.reason : '', metrics: metricsOf(o.metrics) };
  }
  if (typeof o.factsheetMarkdown === 'string' && typeof o.probeCount === 'number') {
    const hints = Array.isArray(o.failedProbeHints) ? o.failedProbeHints : [];
    return {
      ...empty,
      kind: 'evidence',
      factsheet: o.factsheetMarkdown,
      metrics: metricsOf(o, RESULT_METRICS),
      executedCommands: strings(o.executedCommands),
      failedProbes: hints
        .filter((h): h is Record<string, unknown> => !!h && typeof h === 'object')
        .map((h) => ({ target: String(h.target ?? ''), command: String(h.command ?? ''), failureType: String(h.failureType ?? '') })),
      storeKey: typeof o.storeKey === 'string' && o.storeKey ? o.storeKey : null,
    };
  }
  throw new Error(BAD_ANSWER);
}

/**
 * A further round after a preflight whose evidence went into a store: the analyst names
 * what is still missing; the commands already run are not run again, and the previous
 * round's fruitless probes are hints for the new plan.
 */
export interface SupplementaryArgs {
  question: string;
  missingInfo: string;
  sessions: SessionTarget[];
  previouslyExecuted: string[];
  failedProbeHintsJson: string;
  storeKey: string | null;
}

export interface PreflightBackend {
  run(command: PreflightCommand, question: string, sessions: SessionTarget[]): Promise<unknown>;
  supplement(args: SupplementaryArgs): Promise<unknown>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
}

export const preflightBackend: PreflightBackend = {
  run: (command, question, sessions) => invoke(command, { question, sessions }),
  supplement: (args) => invoke('run_supplementary_preflight', args),
  listen,
};

/**
 * The arguments of the next supplementary round. `rounds` are the reports so far, the
 * first run's first: every command any of them ran counts as run (a second follow-up
 * must not repeat the first one's commands), while the hints and the store are the
 * latest round's.
 */
export function supplementaryArgs(
  question: string,
  sessions: SessionTarget[],
  rounds: PreflightReport[],
  missingInfo: string,
): SupplementaryArgs {
  const last = rounds[rounds.length - 1];
  const executed = [...new Set(rounds.flatMap((r) => r.executedCommands))];
  return {
    question,
    missingInfo,
    sessions,
    previouslyExecuted: executed,
    failedProbeHintsJson: JSON.stringify(last?.failedProbes ?? []),
    storeKey: last?.storeKey ?? null,
  };
}

/**
 * Runs one preflight, reporting its stages as they come. The progress event names no
 * run, so the panel runs one preflight at a time and listens only while it runs. The
 * failure text is the back end's own (a preflight that is not built yet says so).
 */
export function runPreflight(
  backend: PreflightBackend,
  command: PreflightCommand,
  question: string,
  sessions: SessionTarget[],
  onProgress: (steps: PhaseProgress[]) => void,
): Promise<PreflightReport> {
  return withProgress(backend, onProgress, () => backend.run(command, question, sessions));
}

/** Runs one supplementary round, reporting its stages as runPreflight does. */
export function runSupplementary(
  backend: PreflightBackend,
  args: SupplementaryArgs,
  onProgress: (steps: PhaseProgress[]) => void,
): Promise<PreflightReport> {
  return withProgress(backend, onProgress, () => backend.supplement(args));
}

async function withProgress(
  backend: PreflightBackend,
  onProgress: (steps: PhaseProgress[]) => void,
  call: () => Promise<unknown>,
): Promise<PreflightReport> {
  let steps: PhaseProgress[] = [];
  let running = true;
  const stop = await backend.listen<unknown>(PROGRESS_EVENT, (p) => {
    if (!running) return;
    const next = mergeProgress(steps, p);
    if (next !== steps) {
      steps = next;
      onProgress(steps);
    }
  });
  try {
    let answer: unknown;
    try {
      answer = await call();
    } catch (e) {
      throw new Error(errorText(e));
    }
    return readPreflightAnswer(answer);
  } finally {
    running = false;
    stop();
  }
}
