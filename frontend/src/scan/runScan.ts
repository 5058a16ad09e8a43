// Starting a scan, a sign-in or a refresh, with their progress reported on the tenant's
// progress event. No command cancels a scan: stopping only ends the page's listening.
import { getState, scanAction, setState } from '../app/store';
import type { Project, SignInArgs } from '../ipc/commands';
import { errorText, invoke, listen, type Unlisten } from '../ipc/client';
import { applyPeerings, applyRefresh, type RefreshCommand } from '../analysis/merge';
import { progressEvent } from './progress';

export function signInArgs(p: Project): SignInArgs {
  return {
    tenantId: p.tenant_id, username: p.username, password: p.password, region: p.region, cloudType: p.cloud_type,
    accessKeyId: p.access_key_id, secretKey: p.secret_key,
  };
}

const listening = new Map<string, { unlisten: Unlisten | null; detached: boolean }>();

async function follow(tenantId: string): Promise<{ unlisten: Unlisten | null; detached: boolean }> {
  const entry: { unlisten: Unlisten | null; detached: boolean } = { unlisten: null, detached: false };
  listening.get(tenantId)?.unlisten?.();
  listening.set(tenantId, entry);
  try {
    entry.unlisten = await listen<unknown>(progressEvent(tenantId), (payload) => {
      if (!entry.detached) scanAction(tenantId, { type: 'message', text: String(payload), at: Date.now() });
    });
  } catch (e) {
    scanAction(tenantId, { type: 'message', text: `진행 상황을 받을 수 없습니다: ${errorText(e)}`, at: Date.now() });
  }
  return entry;
}

function finish(tenantId: string, entry: { unlisten: Unlisten | null }) {
  entry.unlisten?.();
  if (listening.get(tenantId) === entry) listening.delete(tenantId);
}

/** Stops following the tenant's progress; the back end's work goes on unobserved. */
export function stopListening(tenantId: string): void {
  const entry = listening.get(tenantId);
  if (entry) {
    entry.detached = true;
    entry.unlisten?.();
    listening.delete(tenantId);
  }
  scanAction(tenantId, { type: 'detach' });
}

export async function startScan(project: Project): Promise<boolean> {
  const tenantId = project.tenant_id;
  scanAction(tenantId, { type: 'start' });
  const entry = await follow(tenantId);
  try {
    const saved = await invoke('start_scan', signInArgs(project));
    if (entry.detached) return false;
    setState({ analysis: { metadata: saved.metadata, result: saved.result, origin: 'scan' } });
    scanAction(tenantId, { type: 'finished' });
    return true;
  } catch (e) {
    if (!entry.detached) scanAction(tenantId, { type: 'failed', error: errorText(e) });
    return false;
  } finally {
    finish(tenantId, entry);
  }
}

/** Signs in without scanning, so refreshes and details work on a loaded result. */
export async function signInOnly(project: Project): Promise<string> {
  const reply = await invoke('authenticate', signInArgs(project));
  return reply.project_name;
}

/** The tenant the back end's session belongs to, as far as the page knows it. */
export function sessionTenant(): string | null {
  const s = getState();
  if (s.analysis?.metadata) return s.analysis.metadata.tenant_id;
  const p = s.projects.find((x) => x.id === s.selectedProjectId);
  return p ? p.tenant_id : null;
}

export async function runRefresh(cmd: RefreshCommand): Promise<void> {
  const tenantId = sessionTenant();
  if (tenantId !== null) scanAction(tenantId, { type: 'start' });
  const entry = tenantId !== null ? await follow(tenantId) : null;
  try {
    const reply = await invoke(cmd);
    setState((s) => ({
      analysis: {
        metadata: s.analysis?.metadata ?? null,
        result: applyRefresh(s.analysis?.result ?? null, reply),
        origin: s.analysis?.origin ?? 'refresh',
      },
    }));
    if (tenantId !== null) scanAction(tenantId, { type: 'finished' });
  } catch (e) {
    if (tenantId !== null) scanAction(tenantId, { type: 'failed', error: errorText(e) });
    throw e;
  } finally {
    if (tenantId !== null && entry) finish(tenantId, entry);
  }
}

export async function syncPeerings(consoleUrl: string, tenantId: string): Promise<number> {
  scanAction(tenantId, { type: 'start' });
  const entry = await follow(tenantId);
  try {
    const peerings = await invoke('sync_peerings', { consoleUrl, tenantId });
    setState((s) => {
      const result = applyPeerings(s.analysis?.result ?? null, peerings);
      return result && s.analysis ? { analysis: { ...s.analysis, result } } : {};
    });
    scanAction(tenantId, { type: 'finished' });
    return peerings.length;
  } catch (e) {
    scanAction(tenantId, { type: 'failed', error: errorText(e) });
    throw e;
  } finally {
    finish(tenantId, entry);
  }
}
