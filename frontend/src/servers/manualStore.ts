// The hand-added servers as the page holds them: loaded once, saved whole on every change,
// shared by every view that lists servers. Servers that an older version kept are offered
// once, while the list was never saved; taking them or declining both save the list, so
// the offer does not come back.
import { useSyncExternalStore } from 'react';
import { errorText, invoke } from '../ipc/client';
import type { ManualInstance } from '../ipc/commands';
import { mergeLegacy } from './servers';

export interface ManualState {
  loaded: boolean;
  instances: ManualInstance[];
  initialized: boolean;
  error: string | null;
  /** legacy entries waiting for the operator's answer */
  legacy: ManualInstance[];
}

export interface ManualBackend {
  load(): Promise<{ instances: ManualInstance[]; initialized: boolean }>;
  save(instances: ManualInstance[]): Promise<unknown>;
  discoverLegacy(): Promise<ManualInstance[]>;
}

const commandBackend: ManualBackend = {
  load: () => invoke('load_manual_instances'),
  save: (instances) => invoke('save_manual_instances', { instances }),
  discoverLegacy: () => invoke('discover_legacy_manual_instances'),
};

const initial: ManualState = { loaded: false, instances: [], initialized: false, error: null, legacy: [] };
let state: ManualState = initial;
let backend: ManualBackend = commandBackend;
let loading: Promise<void> | null = null;
const listeners = new Set<() => void>();

function set(patch: Partial<ManualState>): void {
  state = { ...state, ...patch };
  listeners.forEach((l) => l());
}

export function manualState(): ManualState {
  return state;
}

export function useManualServers(): ManualState {
  return useSyncExternalStore((fn) => {
    listeners.add(fn);
    return () => listeners.delete(fn);
  }, () => state);
}

/** Loads the list the first time it is asked for (again after a failed load). */
export function loadManualServers(): Promise<void> {
  if (state.loaded) return Promise.resolve();
  loading ??= (async () => {
    try {
      const got = await backend.load();
      set({ loaded: true, instances: got.instances, initialized: got.initialized, error: null });
      if (!got.initialized) {
        const legacy = await backend.discoverLegacy().catch(() => [] as ManualInstance[]);
        if (legacy.length) set({ legacy });
      }
    } catch (e) {
      set({ error: errorText(e) });
    } finally {
      loading = null;
    }
  })();
  return loading;
}

/** Saves `instances` as the whole list; the page shows it only once it is saved. */
export async function saveManualServers(instances: ManualInstance[]): Promise<void> {
  await backend.save(instances);
  set({ instances, initialized: true, error: null });
}

/** The operator's answer to the legacy offer. */
export async function answerLegacy(take: boolean): Promise<void> {
  const next = take ? mergeLegacy(state.instances, state.legacy) : state.instances;
  await saveManualServers(next);
  set({ legacy: [] });
}

/** For tests: a backend of their own and a fresh state. */
export function resetManualServers(b: ManualBackend = commandBackend): void {
  backend = b;
  loading = null;
  state = initial;
  listeners.forEach((l) => l());
}
