// The page's long-lived services, built once per page load from the real commands.
import { useSyncExternalStore } from 'react';
import { ConnectorTokenSlot } from '../connector/tokenSlot';
import { invoke, listen } from '../ipc/client';
import type { UpdateProgress } from '../ipc/commands';
import { loadLockFlag, type LockBackend } from '../lock/screensaver';
import { askConfirm } from '../ui/confirm';
import { UpdateController, type UpdateState } from '../update/updateFlow';

export const lockBackend: LockBackend = {
  set: (password) => invoke('ui_screensaver_lock_set', { password }),
  status: () => invoke('ui_screensaver_lock_status'),
  verify: (password) => invoke('ui_screensaver_lock_verify', { password }),
};

let tokenSlot: ConnectorTokenSlot | null = null;
let updates: UpdateController | null = null;

export function connectorToken(): ConnectorTokenSlot {
  tokenSlot ??= new ConnectorTokenSlot({
    load: () => invoke('ui_connector_token_load'),
    save: (token) => invoke('ui_connector_token_save', { token }),
  });
  return tokenSlot;
}

export function updateController(): UpdateController {
  updates ??= new UpdateController({
    check: () => invoke('update_check'),
    install: () => invoke('update_install'),
    listenProgress: (handler) => listen<UpdateProgress>('app-update-progress', handler),
    confirm: (message) => askConfirm({ title: 'Install update', message, ok: 'Install and restart', cancel: 'Cancel' }),
  });
  return updates;
}

export function useUpdateState(): UpdateState {
  const c = updateController();
  return useSyncExternalStore((fn) => c.subscribe(fn), () => c.current);
}

// ---- the screen-saver lock's password-set flag -------------------------------------------

let lockFlag = false;
const lockListeners = new Set<() => void>();

export function setLockFlag(v: boolean): void {
  lockFlag = v;
  lockListeners.forEach((l) => l());
}

export function useLockFlag(): boolean {
  return useSyncExternalStore((fn) => {
    lockListeners.add(fn);
    return () => lockListeners.delete(fn);
  }, () => lockFlag);
}

/** Once per page load: the lock flag (after moving an older lock) and the connector token slot. */
export async function startPageServices(): Promise<void> {
  const token = connectorToken();
  const [flag] = await Promise.all([loadLockFlag(lockBackend), token.ready]);
  setLockFlag(flag);
}
