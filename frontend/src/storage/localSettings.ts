// The page's own settings in local storage. Storage can be unavailable or full; every
// access here degrades to "absent" rather than failing the caller.

export const KEY_SCREENSAVER_MODE = 'screensaverMode';
export const KEY_SCREENSAVER_TIMEOUT = 'screensaverTimeout';
export const KEY_LEGACY_SCREENSAVER_PASSWORD = 'screensaverPassword';
export const KEY_LEGACY_CONNECTOR_TOKEN = 'connectorAuthToken';
export const KEY_UPDATE_AUTO_CHECK = 'updateAutoCheck';
export const KEY_SELECTED_PROJECT = 'selectedProjectId';

export function readSetting(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeSetting(key: string, value: string): boolean {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeSetting(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    /* storage unavailable: nothing to remove */
  }
}

/** Every entry of local storage, for the migration archive. */
export function snapshotLocalStorage(): Record<string, string> {
  const out: Record<string, string> = {};
  try {
    const s = window.localStorage;
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (k === null) continue;
      const v = s.getItem(k);
      if (v !== null) out[k] = v;
    }
  } catch {
    /* unreadable storage exports as empty */
  }
  return out;
}

// State of this PC and this run that must not be taken over from another PC's archive:
// open sessions and selections, the connector's device identity, and the two secrets
// that now live in the encrypted store.
export const NEVER_IMPORTED_KEYS: readonly string[] = [
  'vyr_ssh_sessions',
  'vyr_ssh_active_tab_map',
  'vyr_ssh_active_group_map',
  'scanStates',
  'selectedCheck',
  'connectorDeviceId',
  KEY_LEGACY_SCREENSAVER_PASSWORD,
  KEY_LEGACY_CONNECTOR_TOKEN,
];

export interface AppliedStorage { applied: string[]; skipped: string[]; failed: string[] }

/** Puts the source PC's settings from an imported archive into this page's storage. */
export function applyImportedLocalStorage(values: Record<string, string>): AppliedStorage {
  const result: AppliedStorage = { applied: [], skipped: [], failed: [] };
  for (const [k, v] of Object.entries(values)) {
    if (typeof v !== 'string' || NEVER_IMPORTED_KEYS.includes(k)) {
      result.skipped.push(k);
      continue;
    }
    if (writeSetting(k, v)) result.applied.push(k);
    else result.failed.push(k);
  }
  return result;
}
