// The page's side of updating: quiet checks 8 s after the main view starts and every
// 6 hours, manual checks, and the install with its download progress. One controller per
// page; views subscribe to its state.
import type { UpdateProgress, UpdateSummary } from '../ipc/commands';

export type UpdatePhase = 'idle' | 'checking' | 'available' | 'current' | 'error' | 'downloading' | 'installing';

export interface UpdateState {
  phase: UpdatePhase;
  summary: UpdateSummary | null;
  checkedAt: Date | null;
  error: string | null;
  downloaded: number;
  total: number | null;
}

export const FIRST_CHECK_DELAY_MS = 8_000;
export const CHECK_INTERVAL_MS = 21_600_000;

export const initialUpdateState: UpdateState = { phase: 'idle', summary: null, checkedAt: null, error: null, downloaded: 0, total: null };

export interface UpdateBackend {
  check(): Promise<UpdateSummary | null>;
  install(): Promise<null>;
  listenProgress(handler: (p: UpdateProgress) => void): Promise<() => void>;
  confirm(message: string): Promise<boolean>;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const browserTimers: Timers = {
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (h) => window.clearTimeout(h as number),
  setInterval: (fn, ms) => window.setInterval(fn, ms),
  clearInterval: (h) => window.clearInterval(h as number),
};

export const installConfirmText = (version: string) =>
  `Halvane ${version}을(를) 설치합니다.\n\n앱이 닫히고 열려 있는 SSH, RDP, SFTP 세션이 모두 끊깁니다. Windows가 관리자 권한을 물으면 '예'를 누르세요. 설치가 끝나면 새 버전이 열립니다.`;

export class UpdateController {
  private state: UpdateState = initialUpdateState;
  private listeners = new Set<(s: UpdateState) => void>();
  private running: Promise<void> | null = null;
  private runningManual = false;
  private firstTimer: unknown = null;
  private interval: unknown = null;

  constructor(private backend: UpdateBackend, private timers: Timers = browserTimers) {}

  get current(): UpdateState {
    return this.state;
  }

  subscribe(fn: (s: UpdateState) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<UpdateState>) {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l(this.state);
  }

  /** Starts (or restarts) the automatic checks: one after 8 s, then one every 6 hours. */
  startAutomatic(): void {
    this.stopAutomatic();
    this.firstTimer = this.timers.setTimeout(() => {
      this.firstTimer = null;
      void this.check(false);
    }, FIRST_CHECK_DELAY_MS);
    this.interval = this.timers.setInterval(() => void this.check(false), CHECK_INTERVAL_MS);
  }

  stopAutomatic(): void {
    if (this.firstTimer !== null) this.timers.clearTimeout(this.firstTimer);
    if (this.interval !== null) this.timers.clearInterval(this.interval);
    this.firstTimer = null;
    this.interval = null;
  }

  /** A manual check shows its progress and failure; a quiet one shows neither. */
  check(manual: boolean): Promise<void> {
    const { phase } = this.state;
    if (phase === 'downloading' || phase === 'installing') return Promise.resolve();
    if (manual) {
      this.runningManual = true;
      this.set({ phase: 'checking' });
    }
    if (this.running) return this.running;
    const before: UpdatePhase = phase === 'checking' ? 'idle' : phase;
    this.running = (async () => {
      try {
        const summary = await this.backend.check();
        if (summary) this.set({ phase: 'available', summary, checkedAt: new Date(), error: null });
        else this.set({ phase: 'current', summary: null, checkedAt: new Date(), error: null });
      } catch (e) {
        if (this.runningManual) this.set({ phase: 'error', error: messageOf(e) });
        else this.set({ phase: before });
      } finally {
        this.running = null;
        this.runningManual = false;
      }
    })();
    return this.running;
  }

  canInstall(): boolean {
    const { phase, summary } = this.state;
    return summary !== null && (phase === 'available' || phase === 'error');
  }

  async install(): Promise<void> {
    if (!this.canInstall()) return;
    const summary = this.state.summary as UpdateSummary;
    if (!(await this.backend.confirm(installConfirmText(summary.version)))) return;
    if (!this.canInstall()) return;
    this.set({ phase: 'downloading', downloaded: 0, total: null, error: null });
    let unlisten: (() => void) | null = null;
    try {
      unlisten = await this.backend.listenProgress((p) => {
        const total = typeof p.total === 'number' ? p.total : null;
        const downloaded = typeof p.downloaded === 'number' ? p.downloaded : 0;
        const done = total !== null && downloaded >= total;
        this.set({ downloaded, total, phase: done ? 'installing' : this.state.phase });
      });
    } catch {
      // Without the progress channel the install still runs; the meter just stays empty.
    }
    try {
      await this.backend.install();
    } catch (e) {
      this.set({ phase: 'error', error: messageOf(e) });
    } finally {
      unlisten?.();
    }
  }
}

function messageOf(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// ---- texts -------------------------------------------------------------------------------

const pad = (n: number) => String(n).padStart(2, '0');

export function checkTimeText(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function statusLine(s: UpdateState): string {
  let text: string;
  switch (s.phase) {
    case 'checking': text = '새 버전을 확인하고 있습니다…'; break;
    case 'current': text = '최신 버전입니다.'; break;
    case 'available':
    case 'downloading':
    case 'installing':
      text = s.summary ? `새 버전 ${s.summary.version}이(가) 있습니다.` : '확인하지 못했습니다.';
      break;
    case 'error': text = s.summary ? `새 버전 ${s.summary.version}이(가) 있습니다.` : '확인하지 못했습니다.'; break;
    case 'idle': text = '아직 확인하지 않았습니다.'; break;
  }
  if (s.checkedAt) text += ` 마지막 확인: ${checkTimeText(s.checkedAt)}`;
  return text;
}

export interface ErrorPanel { title: string; hint: string; detail: string }

export function errorPanel(s: UpdateState): ErrorPanel | null {
  if (s.phase !== 'error') return null;
  return s.summary
    ? { title: '업데이트를 설치하지 못했습니다.', hint: '관리자 권한을 거절했다면 다시 Install을 누르세요. 아무것도 바뀌지 않았습니다.', detail: s.error ?? '' }
    : { title: '업데이트 서버에 연결하지 못했습니다.', hint: '사내망에서 홈페이지에 접속할 수 없으면 홈페이지에서 설치 파일을 직접 받아 설치하세요.', detail: s.error ?? '' };
}

const MB = 1_048_576;
const mb = (bytes: number) => `${(bytes / MB).toFixed(1)} MB`;

export function progressText(s: Pick<UpdateState, 'phase' | 'downloaded' | 'total'>): string {
  if (s.phase === 'installing') return 'Starting the installer…';
  return s.total !== null ? `${mb(s.downloaded)} / ${mb(s.total)}` : mb(s.downloaded);
}

/** Meter fill from 0 to 1: full when no total is known. */
export function progressFraction(s: Pick<UpdateState, 'downloaded' | 'total'>): number {
  if (s.total === null || s.total <= 0) return 1;
  return Math.min(1, s.downloaded / s.total);
}

export function showsRailButton(s: UpdateState): boolean {
  return s.summary !== null && ['available', 'downloading', 'installing', 'error'].includes(s.phase);
}

export const railButtonTitle = (version: string) => `Halvane ${version} is available — open Settings › Updates`;

/** Automatic checking is on unless storage holds exactly "false". */
export function autoCheckEnabled(stored: string | null): boolean {
  return stored !== 'false';
}
