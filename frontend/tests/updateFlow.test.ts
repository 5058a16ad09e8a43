// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { UpdateProgress, UpdateSummary } from '../src/ipc/commands';
import {
  CHECK_INTERVAL_MS, FIRST_CHECK_DELAY_MS, UpdateController, autoCheckEnabled, errorPanel, initialUpdateState,
  installConfirmText, progressFraction, progressText, railButtonTitle, showsRailButton, statusLine, type UpdateBackend, type UpdateState,
} from '../src/update/updateFlow';

const summary: UpdateSummary = { version: '2.6.0', currentVersion: '2.5.11', date: null, notes: null };
const timers = {
  setTimeout: (f: () => void, ms: number) => setTimeout(f, ms),
  clearTimeout: (h: unknown) => clearTimeout(h as number),
  setInterval: (f: () => void, ms: number) => setInterval(f, ms),
  clearInterval: (h: unknown) => clearInterval(h as number),
};

function backend(over: Partial<UpdateBackend> = {}) {
  let progress: ((p: UpdateProgress) => void) | null = null;
  const b = {
    check: vi.fn(async () => summary as UpdateSummary | null),
    install: vi.fn(async () => null),
    listenProgress: vi.fn(async (h: (p: UpdateProgress) => void) => {
      progress = h;
      return () => { progress = null; };
    }),
    confirm: vi.fn(async () => true),
    ...over,
  };
  return { b, send: (p: UpdateProgress) => progress?.(p), subscribed: () => progress !== null };
}

describe('update checks', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('checks quietly 8 s after start and then every 6 hours', async () => {
    const { b } = backend();
    const c = new UpdateController(b, timers);
    c.startAutomatic();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS - 1);
    expect(b.check).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(b.check).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS - FIRST_CHECK_DELAY_MS);
    expect(b.check).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(b.check).toHaveBeenCalledTimes(3);
    c.stopAutomatic();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS * 2);
    expect(b.check).toHaveBeenCalledTimes(3);
  });

  it('restarting the automatic checks restarts both timers', async () => {
    const { b } = backend();
    const c = new UpdateController(b, timers);
    c.startAutomatic();
    await vi.advanceTimersByTimeAsync(5000);
    c.startAutomatic();
    await vi.advanceTimersByTimeAsync(5000);
    expect(b.check).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(3000);
    expect(b.check).toHaveBeenCalledTimes(1);
  });

  it('a failed quiet check shows nothing and keeps the phase', async () => {
    const { b } = backend({ check: vi.fn(async () => { throw new Error('Could not reach the update server: timeout'); }) });
    const c = new UpdateController(b, timers);
    await c.check(false);
    expect(c.current).toEqual(initialUpdateState);
  });

  it('a failed manual check shows its text', async () => {
    const { b } = backend({ check: vi.fn(async () => { throw 'Could not reach the update server: dns'; }) });
    const c = new UpdateController(b, timers);
    await c.check(true);
    expect(c.current).toMatchObject({ phase: 'error', error: 'Could not reach the update server: dns', summary: null });
  });

  it('a manual check joins a running quiet one and shows its failure', async () => {
    let fail!: (e: unknown) => void;
    const { b } = backend({ check: vi.fn(() => new Promise<null>((_, rej) => { fail = rej; })) });
    const c = new UpdateController(b, timers);
    const quiet = c.check(false);
    const manual = c.check(true);
    expect(c.current.phase).toBe('checking');
    fail('boom');
    await Promise.all([quiet, manual]);
    expect(b.check).toHaveBeenCalledTimes(1);
    expect(c.current).toMatchObject({ phase: 'error', error: 'boom' });
  });

  it('no newer release makes the phase current and forgets an earlier summary', async () => {
    const check = vi.fn<() => Promise<UpdateSummary | null>>().mockResolvedValueOnce(summary).mockResolvedValueOnce(null);
    const c = new UpdateController(backend({ check }).b, timers);
    await c.check(true);
    expect(c.current.phase).toBe('available');
    await c.check(true);
    expect(c.current).toMatchObject({ phase: 'current', summary: null });
    expect(c.current.checkedAt).toBeInstanceOf(Date);
  });
});

describe('update install', () => {
  it('asks first and does nothing when declined', async () => {
    const { b } = backend({ confirm: vi.fn(async () => false) });
    const c = new UpdateController(b, timers);
    await c.check(true);
    await c.install();
    expect(b.confirm).toHaveBeenCalledWith(installConfirmText('2.6.0'));
    expect(b.install).not.toHaveBeenCalled();
    expect(c.current.phase).toBe('available');
  });

  it('does not start without a known release', async () => {
    const { b } = backend();
    await new UpdateController(b, timers).install();
    expect(b.confirm).not.toHaveBeenCalled();
  });

  it('listens before installing and follows the download to the installer', async () => {
    let finish!: () => void;
    const h = backend({ install: vi.fn(() => new Promise<null>((res) => { finish = () => res(null); })) });
    vi.mocked(h.b.install).mockImplementation(async () => {
      expect(h.subscribed()).toBe(true);
      return new Promise<null>((res) => { finish = () => res(null); });
    });
    const c = new UpdateController(h.b, timers);
    await c.check(true);
    const done = c.install();
    await vi.waitFor(() => expect(h.b.install).toHaveBeenCalled());
    expect(c.current).toMatchObject({ phase: 'downloading', downloaded: 0, total: null });
    h.send({ downloaded: 1_572_864, total: 3_145_728 });
    expect(progressText(c.current)).toBe('1.5 MB / 3.0 MB');
    expect(progressFraction(c.current)).toBe(0.5);
    h.send({ downloaded: 3_145_728, total: 3_145_728 });
    expect(c.current.phase).toBe('installing');
    expect(progressText(c.current)).toBe('Starting the installer…');
    finish();
    await done;
    expect(h.subscribed()).toBe(false);
  });

  it('a failed install shows its text, ends the subscription and may be retried', async () => {
    const h = backend({ install: vi.fn(async () => { throw 'Download failed or its signature did not verify: bad sig'; }) });
    const c = new UpdateController(h.b, timers);
    await c.check(true);
    await c.install();
    expect(c.current).toMatchObject({ phase: 'error', error: 'Download failed or its signature did not verify: bad sig' });
    expect(h.subscribed()).toBe(false);
    expect(c.canInstall()).toBe(true);
  });
});

describe('update texts', () => {
  const at = new Date(2025, 0, 5, 9, 7);
  const s = (p: Partial<UpdateState>): UpdateState => ({ ...initialUpdateState, ...p });
  it.each<[Partial<UpdateState>, string]>([
    [{}, '아직 확인하지 않았습니다.'],
    [{ phase: 'checking' }, '새 버전을 확인하고 있습니다…'],
    [{ phase: 'current', checkedAt: at }, '최신 버전입니다. 마지막 확인: 2025-01-05 09:07'],
    [{ phase: 'available', summary }, '새 버전 2.6.0이(가) 있습니다.'],
    [{ phase: 'downloading', summary }, '새 버전 2.6.0이(가) 있습니다.'],
    [{ phase: 'error', summary }, '새 버전 2.6.0이(가) 있습니다.'],
    [{ phase: 'error' }, '확인하지 못했습니다.'],
  ])('%j', (patch, text) => {
    expect(statusLine(s(patch))).toBe(text);
  });

  it('explains the failure by whether a release is known', () => {
    expect(errorPanel(s({ phase: 'error', summary, error: 'e' }))).toEqual({ title: '업데이트를 설치하지 못했습니다.', hint: '관리자 권한을 거절했다면 다시 Install을 누르세요. 아무것도 바뀌지 않았습니다.', detail: 'e' });
    expect(errorPanel(s({ phase: 'error', error: 'e' }))!.title).toBe('업데이트 서버에 연결하지 못했습니다.');
    expect(errorPanel(s({ phase: 'available', summary }))).toBeNull();
  });

  it.each<[Partial<UpdateState>, string, number]>([
    [{ phase: 'downloading', downloaded: 524_288, total: null }, '0.5 MB', 1],
    [{ phase: 'downloading', downloaded: 0, total: 1_048_576 }, '0.0 MB / 1.0 MB', 0],
    [{ phase: 'downloading', downloaded: 2_097_152, total: 1_048_576 }, '2.0 MB / 1.0 MB', 1],
  ])('progress %j', (patch, text, fraction) => {
    expect(progressText(s(patch))).toBe(text);
    expect(progressFraction(s(patch))).toBe(fraction);
  });

  it('shows the rail button while a release is known and pending', () => {
    expect(showsRailButton(s({ phase: 'available', summary }))).toBe(true);
    expect(showsRailButton(s({ phase: 'current' }))).toBe(false);
    expect(showsRailButton(s({ phase: 'checking', summary }))).toBe(false);
    expect(railButtonTitle('2.6.0')).toBe('Halvane 2.6.0 is available — open Settings › Updates');
  });

  it.each([[null, true], ['true', true], ['false', false], ['FALSE', true], ['', true]])('automatic checking with %j: %s', (v, on) => {
    expect(autoCheckEnabled(v)).toBe(on);
  });
});
