// The bridge's view of the open terminal tabs: agents may address only the SSH tabs
// handed over here. The list follows the tabs as they change; while an AI flow runs it
// is frozen (pinned) so the flow keeps the servers it started with.
import { invoke } from '../ipc/client';
import type { BridgeSessionMeta } from '../ipc/commands';
import { sessionsState, type TermSession } from '../ssh/sessions';

/** The bridge's record of one connected tab; null for a tab that is not connected. */
export function bridgeMetaOf(s: TermSession): BridgeSessionMeta | null {
  if (s.status !== 'connected') return null;
  return {
    sessionId: s.id,
    tabId: s.id,
    instanceId: null,
    instanceName: s.label,
    host: s.host,
    connectedHost: s.host,
    connectedPort: s.port ?? 22,
    user: s.user ?? '',
    protocol: 'ssh',
  };
}

export function bridgeMetas(sessions: TermSession[]): BridgeSessionMeta[] {
  return sessions.map(bridgeMetaOf).filter((m): m is BridgeSessionMeta => m !== null);
}

let lastSent = '';

/** Hands the bridge the connected tabs; unchanged lists are not sent again. */
export async function syncBridgeSessions(sessions: TermSession[] = sessionsState().sessions): Promise<void> {
  const metas = bridgeMetas(sessions);
  const key = JSON.stringify(metas);
  if (key === lastSent) return;
  lastSent = key;
  try {
    await invoke('sync_openclaw_bridge_sessions', { sessions: metas });
  } catch (e) {
    lastSent = '';
    throw e;
  }
}

/** Freezes the bridge's session list for an AI flow. */
export function pinBridgeSessions(): Promise<null> {
  return invoke('pin_openclaw_bridge_sessions');
}

export function unpinBridgeSessions(): Promise<null> {
  return invoke('unpin_openclaw_bridge_sessions');
}

/** Runs `flow` with the session list pinned, unpinning whatever its outcome. */
export async function withPinnedBridgeSessions<T>(flow: () => Promise<T>): Promise<T> {
  await pinBridgeSessions();
  try {
    return await flow();
  } finally {
    await unpinBridgeSessions().catch(() => {});
  }
}

/** For tests: forget what was sent last. */
export function resetBridgeSync(): void {
  lastSent = '';
}
