import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConnectorTokenSlot } from '../src/connector/tokenSlot';
import {
  IdleTimer, clockText, koreanDateText, loadLockFlag, parseMode, parseTimeout, setLockPassword, verifyLockPassword, type IdleConfig, type LockBackend,
} from '../src/lock/screensaver';

const timers = {
  setTimeout: (f: () => void, ms: number) => setTimeout(f, ms),
  clearTimeout: (h: unknown) => clearTimeout(h as number),
  setInterval: (f: () => void, ms: number) => setInterval(f, ms),
  clearInterval: (h: unknown) => clearInterval(h as number),
};

function lock(over: Partial<LockBackend> = {}) {
  return { set: vi.fn(async (p: string) => p !== ''), status: vi.fn(async () => true), verify: vi.fn(async () => false), ...over };
}

describe('screen-saver settings', () => {
  it.each([[null, 'clock'], ['matrix', 'matrix'], ['off', 'off'], ['clock', 'clock'], ['Matrix', 'clock'], ['', 'clock']])('mode %j → %s', (v, m) => {
    expect(parseMode(v)).toBe(m);
  });
  it.each<[string | null, number]>([[null, 300], ['60', 60], [' 45 ', 45], ['0', 0], ['-5', -5], ['1.5', 300], ['abc', 300]])('timeout %j → %i', (v, t) => {
    expect(parseTimeout(v)).toBe(t);
  });
  it('writes the clock and the Korean date', () => {
    const d = new Date(2025, 2, 4, 7, 5, 9);
    expect(clockText(d)).toBe('07:05:09');
    expect(koreanDateText(d)).toBe('2025년 03월 04일 (화)');
  });
});

describe('lock flag at page load', () => {
  it('moves an older plain-text password into the store first', async () => {
    localStorage.setItem('screensaverPassword', 'hunter2');
    const b = lock();
    expect(await loadLockFlag(b)).toBe(true);
    expect(b.set).toHaveBeenCalledWith('hunter2');
    expect(vi.mocked(b.set).mock.invocationCallOrder[0]).toBeLessThan(vi.mocked(b.status).mock.invocationCallOrder[0]);
    expect(localStorage.getItem('screensaverPassword')).toBeNull();
  });

  it('asks only the store when nothing is to be moved', async () => {
    const b = lock({ status: vi.fn(async () => false) });
    expect(await loadLockFlag(b)).toBe(false);
    expect(b.set).not.toHaveBeenCalled();
  });

  it('a failed move leaves the page unlocked and the old password for the next try', async () => {
    localStorage.setItem('screensaverPassword', 'hunter2');
    const b = lock({ set: vi.fn(async () => { throw 'The password is too long'; }) });
    expect(await loadLockFlag(b)).toBe(false);
    expect(localStorage.getItem('screensaverPassword')).toBe('hunter2');
  });

  it('an unreadable lock file leaves the page unlocked', async () => {
    expect(await loadLockFlag(lock({ status: vi.fn(async () => { throw 'Decryption failed'; }) }))).toBe(false);
  });

  it('setting a password removes the old copy and takes the answer as the flag', async () => {
    localStorage.setItem('screensaverPassword', 'x');
    const b = lock();
    expect(await setLockPassword(b, '')).toBe(false);
    expect(localStorage.getItem('screensaverPassword')).toBeNull();
    expect(await setLockPassword(b, 'new')).toBe(true);
  });

  it('a failed verification counts as a wrong password', async () => {
    expect(await verifyLockPassword(lock({ verify: vi.fn(async () => { throw 'io'; }) }), 'x')).toBe(false);
  });
});

describe('idle timer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const base: IdleConfig = { mode: 'clock', timeout: 60, passwordSet: false, connected: true };
  const make = () => {
    const seen: { shown: boolean; locked: boolean }[] = [];
    const t = new IdleTimer(timers, (s) => seen.push(s));
    return { t, seen };
  };

  it.each<[string, Partial<IdleConfig>]>([
    ['mode off', { mode: 'off' }],
    ['timeout 0', { timeout: 0 }],
    ['negative timeout', { timeout: -1 }],
    ['no session connected', { connected: false }],
  ])('does not run with %s', (_, patch) => {
    const { t } = make();
    t.configure({ ...base, ...patch });
    vi.advanceTimersByTime(10 * 60_000);
    expect(t.current.shown).toBe(false);
  });

  it('shows the screen saver after the timeout, restarted by activity', () => {
    const { t } = make();
    t.configure(base);
    vi.advanceTimersByTime(59_000);
    t.reset();
    vi.advanceTimersByTime(59_000);
    expect(t.current.shown).toBe(false);
    vi.advanceTimersByTime(1_000);
    expect(t.current).toEqual({ shown: true, locked: false });
  });

  it('without a password, activity hides it and restarts the timer', () => {
    const { t } = make();
    t.configure(base);
    vi.advanceTimersByTime(60_000);
    t.reset();
    expect(t.current.shown).toBe(false);
    vi.advanceTimersByTime(60_000);
    expect(t.current.shown).toBe(true);
  });

  it('with a password it locks, and activity or new settings do not lift the lock', () => {
    const { t } = make();
    t.configure({ ...base, passwordSet: true });
    vi.advanceTimersByTime(60_000);
    expect(t.current).toEqual({ shown: true, locked: true });
    t.reset();
    t.configure({ ...base, passwordSet: true, timeout: 30 });
    expect(t.current).toEqual({ shown: true, locked: true });
    t.dismiss();
    expect(t.current).toEqual({ shown: false, locked: false });
    vi.advanceTimersByTime(30_000);
    expect(t.current.shown).toBe(true);
  });

  it('the last session closing stops the timer', () => {
    const { t } = make();
    t.configure(base);
    vi.advanceTimersByTime(30_000);
    t.configure({ ...base, connected: false });
    vi.advanceTimersByTime(60_000);
    expect(t.current.shown).toBe(false);
  });
});

describe('connector token slot', () => {
  const backend = (over: Partial<{ load: () => Promise<string>; save: (t: string) => Promise<null> }> = {}) => ({
    load: vi.fn(async () => 'stored'), save: vi.fn(async () => null), ...over,
  });

  it('moves an older token into the store and does not load then', async () => {
    localStorage.setItem('connectorAuthToken', 'old-token');
    const b = backend();
    const slot = new ConnectorTokenSlot(b);
    expect(await slot.get()).toBe('old-token');
    expect(b.save).toHaveBeenCalledWith('old-token');
    expect(b.load).not.toHaveBeenCalled();
    expect(localStorage.getItem('connectorAuthToken')).toBeNull();
  });

  it('keeps the older token in local storage when the store refuses it', async () => {
    localStorage.setItem('connectorAuthToken', 'old-token');
    const slot = new ConnectorTokenSlot(backend({ save: vi.fn(async () => { throw 'The token is too long'; }) }));
    await slot.ready;
    expect(localStorage.getItem('connectorAuthToken')).toBe('old-token');
  });

  it('loads the stored token, and a load failure leaves none', async () => {
    expect(await new ConnectorTokenSlot(backend()).get()).toBe('stored');
    expect(await new ConnectorTokenSlot(backend({ load: vi.fn(async () => { throw 'Decryption failed'; }) })).get()).toBe('');
  });

  it('a token entered while loading is not replaced by the stored one', async () => {
    let answer!: (t: string) => void;
    const slot = new ConnectorTokenSlot(backend({ load: vi.fn(() => new Promise<string>((r) => { answer = r; })) }));
    await slot.set('typed');
    answer('stored');
    expect(await slot.get()).toBe('typed');
  });

  it('an entered token is used at once; a store failure is reported but keeps it', async () => {
    localStorage.setItem('connectorAuthToken', '');
    const slot = new ConnectorTokenSlot(backend({ save: vi.fn(async () => { throw new Error('The token is too long'); }) }));
    await slot.ready;
    expect(await slot.set('new')).toBe('The token is too long');
    expect(slot.value).toBe('new');
  });
});
