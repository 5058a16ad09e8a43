// The screen saver's settings, the move of an older plain-text lock password into the
// encrypted store, and the idle timer of the workspace.
import {
  KEY_LEGACY_SCREENSAVER_PASSWORD, KEY_SCREENSAVER_MODE, KEY_SCREENSAVER_TIMEOUT, readSetting, removeSetting,
} from '../storage/localSettings';
import type { Timers } from '../update/updateFlow';

export type ScreensaverMode = 'clock' | 'matrix' | 'off';
export const SCREENSAVER_MODES: ScreensaverMode[] = ['clock', 'matrix', 'off'];
export const DEFAULT_TIMEOUT_SECONDS = 300;

export function parseMode(stored: string | null): ScreensaverMode {
  return stored === 'matrix' || stored === 'off' || stored === 'clock' ? stored : 'clock';
}

export function parseTimeout(stored: string | null): number {
  if (stored === null) return DEFAULT_TIMEOUT_SECONDS;
  const t = stored.trim();
  if (!/^-?\d+$/.test(t)) return DEFAULT_TIMEOUT_SECONDS;
  return Number.parseInt(t, 10);
}

export function readScreensaverSettings(): { mode: ScreensaverMode; timeout: number } {
  return { mode: parseMode(readSetting(KEY_SCREENSAVER_MODE)), timeout: parseTimeout(readSetting(KEY_SCREENSAVER_TIMEOUT)) };
}

export interface LockBackend {
  set(password: string): Promise<boolean>;
  status(): Promise<boolean>;
  verify(password: string): Promise<boolean>;
}

/**
 * Run once per page load before the lock is used: an older version kept the password in
 * local storage; it moves into the store, then the stored lock decides the flag. The
 * plain-text copy is removed only once the store holds the lock, so a failed move loses
 * nothing and is tried again at the next load. Any failure leaves the page unlocked.
 */
export async function loadLockFlag(backend: LockBackend): Promise<boolean> {
  try {
    const legacy = readSetting(KEY_LEGACY_SCREENSAVER_PASSWORD);
    if (legacy) {
      await backend.set(legacy);
      removeSetting(KEY_LEGACY_SCREENSAVER_PASSWORD);
    }
    return (await backend.status()) === true;
  } catch {
    return false;
  }
}

/** A new password from the settings; the empty text clears the lock. Answers the new flag. */
export async function setLockPassword(backend: LockBackend, password: string): Promise<boolean> {
  const set = await backend.set(password);
  removeSetting(KEY_LEGACY_SCREENSAVER_PASSWORD);
  return set === true;
}

/** A failed verification counts as a wrong password. */
export async function verifyLockPassword(backend: LockBackend, password: string): Promise<boolean> {
  try {
    return (await backend.verify(password)) === true;
  } catch {
    return false;
  }
}

export interface IdleConfig { mode: ScreensaverMode; timeout: number; passwordSet: boolean; connected: boolean }
export interface IdleState { shown: boolean; locked: boolean }

export class IdleTimer {
  private config: IdleConfig = { mode: 'off', timeout: 0, passwordSet: false, connected: false };
  private state: IdleState = { shown: false, locked: false };
  private handle: unknown = null;

  constructor(private timers: Timers, private onChange: (s: IdleState) => void) {}

  get current(): IdleState {
    return this.state;
  }

  configure(config: IdleConfig): void {
    this.config = config;
    this.reset();
  }

  /** Activity in the workspace. While a locked screen saver is up nothing changes. */
  reset(): void {
    if (this.state.shown && this.config.passwordSet) return;
    this.cancel();
    this.put({ shown: false, locked: false });
    const { mode, timeout, connected } = this.config;
    if (mode === 'off' || !(timeout > 0) || !connected) return;
    this.handle = this.timers.setTimeout(() => {
      this.handle = null;
      this.put({ shown: true, locked: this.config.passwordSet });
    }, timeout * 1000);
  }

  /** The screen saver was dismissed (without a lock) or unlocked: hide it and restart the timer. */
  dismiss(): void {
    this.put({ shown: false, locked: false });
    this.reset();
  }

  stop(): void {
    this.cancel();
  }

  private cancel() {
    if (this.handle !== null) this.timers.clearTimeout(this.handle);
    this.handle = null;
  }

  private put(s: IdleState) {
    if (s.shown === this.state.shown && s.locked === this.state.locked) return;
    this.state = s;
    this.onChange(s);
  }
}

const WEEKDAYS = '일월화수목금토';
const pad = (n: number) => String(n).padStart(2, '0');

export function clockText(d: Date): string {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function koreanDateText(d: Date): string {
  return `${d.getFullYear()}년 ${pad(d.getMonth() + 1)}월 ${pad(d.getDate())}일 (${WEEKDAYS[d.getDay()]})`;
}
