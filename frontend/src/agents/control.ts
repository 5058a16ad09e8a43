// Agent control as the page runs it: the operator's switch (kept in local storage and
// restored at start), the read-only mode, the screen-saver lock reported to the back
// end, the performer of agent requests, the operator's questions, and the bridge's
// approval and sudo-password prompts. One instance per page load.
import { useSyncExternalStore } from 'react';
import { getState, subscribeAppState } from '../app/store';
import { errorText, invoke, listen, logToBackend, type Unlisten } from '../ipc/client';
import { subscribeSessions } from '../ssh/sessions';
import { readSetting, writeSetting } from '../storage/localSettings';
import { ensureTransferEvents } from '../sftp/SftpPanel';
import { transferRows } from '../sftp/transfers';
import { syncBridgeSessions } from './bridgeSessions';
import { SFTP_TRANSFER_ACTIONS } from './operations';
import {
  AgentPerformer, TEXT_DISABLED, TEXT_EXPIRED, TEXT_LOCKED, type ActionCatalog, type AgentRequest, type OperatorQuestion,
  type RequestRecord, type UiHandler,
} from './performer';

export const KEY_MCP_ENABLED = 'halvane_mcp_enabled';
export const KEY_MCP_READ_ONLY = 'halvane_mcp_read_only';

export interface BridgeApprovalRequest { requestId: string; command: string; reason: string; instanceName: string; connectedHost: string }
export interface BridgePasswordRequest { requestId: string; [key: string]: string }

export type OperatorPrompt =
  | { kind: 'agent'; id: string; question: OperatorQuestion; answer: (yes: boolean) => void }
  | { kind: 'bridgeApproval'; id: string; request: BridgeApprovalRequest }
  | { kind: 'bridgePassword'; id: string; request: BridgePasswordRequest };

export interface AgentControlView {
  enabled: boolean;
  readOnly: boolean;
  locked: boolean;
  records: readonly RequestRecord[];
  prompts: readonly OperatorPrompt[];
  error: string | null;
  /** factsheet-only mode: the bridge runs no commands */
  blockExec: boolean;
}

export interface ControlBackend {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
}

export const realBackend: ControlBackend = {
  invoke: (cmd, args) => invoke(cmd as never, args as never),
  listen,
};

export class AgentControl {
  private view: AgentControlView;
  private listeners = new Set<() => void>();
  private unlisten: Unlisten[] = [];
  readonly performer: AgentPerformer;

  constructor(private backend: ControlBackend, catalog: () => Promise<ActionCatalog>, ui: Record<string, UiHandler>, now: () => number = Date.now) {
    this.view = {
      enabled: readSetting(KEY_MCP_ENABLED) === 'true',
      readOnly: readSetting(KEY_MCP_READ_ONLY) === 'true',
      locked: false, records: [], prompts: [], error: null, blockExec: false,
    };
    let dataFolder: Promise<string[]> | null = null;
    this.performer = new AgentPerformer({
      catalog,
      invoke: async (cmd, args) => {
        // An agent's transfer shows in the transfer list like the operator's own.
        if (SFTP_TRANSFER_ACTIONS.has(cmd)) await ensureTransferEvents().catch(() => {});
        return backend.invoke(cmd, args);
      },
      resolve: (answer) => backend.invoke('resolve_agent_control_request', answer as unknown as Record<string, unknown>),
      controlEnabled: () => this.view.enabled,
      locked: () => this.view.locked,
      readOnly: () => this.view.readOnly,
      confirm: (question, signal) => this.ask(question, signal),
      ui,
      now,
      protectedRoots: () => (dataFolder ??= backend.invoke('get_log_path', {}).then(
        (p) => [String(p).slice(0, String(p).lastIndexOf('/'))],
        () => [],
      )),
      onChange: (records) => this.put({ records }),
      jobProgress: (action, args) => {
        if (!SFTP_TRANSFER_ACTIONS.has(action)) return null;
        const row = transferRows().find((r) => r.transferId === args.transferId);
        return row ? { status: row.status, transferredBytes: row.transferredBytes, totalBytes: row.totalBytes, bytesPerSecond: row.bytesPerSecond } : null;
      },
    });
  }

  get current(): AgentControlView {
    return this.view;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private put(patch: Partial<AgentControlView>): void {
    this.view = { ...this.view, ...patch };
    this.listeners.forEach((l) => l());
  }

  /** Start-up duties; resolves once every event is registered. */
  async start(): Promise<void> {
    const b = this.backend;
    this.unlisten.push(
      await b.listen<AgentRequest>('agent-control-request', (r) => void this.performer.handle(r)),
      await b.listen<string>('agent-control-expired', (id) => {
        this.performer.expire(id);
        this.dropAgentPrompt(id);
      }),
      await b.listen<null>('agent-control-revoked', () => this.performer.cancelAll(TEXT_DISABLED)),
      await b.listen<BridgeApprovalRequest>('openclaw-bridge-approval-request', (r) =>
        this.addPrompt({ kind: 'bridgeApproval', id: r.requestId, request: r })),
      await b.listen<BridgePasswordRequest>('openclaw-bridge-password-request', (r) =>
        this.addPrompt({ kind: 'bridgePassword', id: r.requestId, request: r })),
    );
    await Promise.all([
      this.call('set_agent_control_locked', { locked: this.view.locked }),
      this.call('set_agent_control_enabled', { enabled: this.view.enabled }),
      this.call('ensure_openclaw_bridge_started', {}),
    ]);
  }

  stop(): void {
    this.unlisten.forEach((u) => u());
    this.unlisten = [];
  }

  private async call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    try {
      return await this.backend.invoke(cmd, args);
    } catch (e) {
      const text = errorText(e);
      this.put({ error: `${cmd}: ${text}` });
      logToBackend('warn', `[agent] ${cmd} failed: ${text}`);
      return undefined;
    }
  }

  /** The operator's switch. */
  async setEnabled(enabled: boolean): Promise<void> {
    writeSetting(KEY_MCP_ENABLED, enabled ? 'true' : 'false');
    this.put({ enabled, error: null });
    if (!enabled) this.performer.cancelAll(TEXT_DISABLED);
    await this.call('set_agent_control_enabled', { enabled });
  }

  setReadOnly(readOnly: boolean): void {
    writeSetting(KEY_MCP_READ_ONLY, readOnly ? 'true' : 'false');
    this.put({ readOnly });
  }

  /** The screen-saver lock as it changes; the back end hears every change. */
  async setLocked(locked: boolean): Promise<void> {
    if (locked === this.view.locked) return;
    this.put({ locked });
    if (locked) this.performer.cancelAll(TEXT_LOCKED);
    await this.call('set_agent_control_locked', { locked });
  }

  async revokeInputGrants(): Promise<void> {
    await this.call('revoke_rdp_input_grants', {});
  }

  // ---- the operator's prompts ----

  private addPrompt(p: OperatorPrompt): void {
    if (typeof p.id !== 'string' || this.view.prompts.some((x) => x.kind === p.kind && x.id === p.id)) return;
    this.put({ prompts: [...this.view.prompts, p] });
  }

  private removePrompt(kind: OperatorPrompt['kind'], id: string): void {
    this.put({ prompts: this.view.prompts.filter((p) => !(p.kind === kind && p.id === id)) });
  }

  private dropAgentPrompt(id: string): void {
    const p = this.view.prompts.find((x) => x.kind === 'agent' && x.id === id);
    if (p && p.kind === 'agent') p.answer(false);
  }

  private ask(question: OperatorQuestion, signal: AbortSignal): Promise<boolean> {
    return new Promise((resolve) => {
      const settle = (yes: boolean) => {
        this.removePrompt('agent', question.requestId);
        resolve(yes);
      };
      if (signal.aborted) return settle(false);
      signal.addEventListener('abort', () => settle(false), { once: true });
      this.addPrompt({ kind: 'agent', id: question.requestId, question, answer: settle });
    });
  }

  async answerBridgeApproval(requestId: string, approved: boolean): Promise<void> {
    this.removePrompt('bridgeApproval', requestId);
    await this.call('resolve_openclaw_bridge_approval', { requestId, approved });
  }

  /** `password` null: the operator declined to give one. */
  async answerBridgePassword(requestId: string, password: string | null): Promise<void> {
    this.removePrompt('bridgePassword', requestId);
    await this.call('resolve_openclaw_bridge_password', { requestId, password });
  }

  async setBlockExec(blocked: boolean): Promise<void> {
    if ((await this.call('set_bridge_block_exec', { blocked })) !== undefined) this.put({ blockExec: blocked });
  }
}

export { TEXT_EXPIRED };

// ---- the page's instance ----

let instance: AgentControl | null = null;
let started: Promise<void> | null = null;
let watchers: (() => void)[] = [];

async function loadCatalog(): Promise<ActionCatalog> {
  return (await import('./actionCatalog.json')).default as unknown as ActionCatalog;
}

export function agentControl(): AgentControl {
  if (!instance) {
    const ui: Record<string, UiHandler> = {};
    // The handlers reach into the page's views; they load with the first request.
    const lazyUi = new Proxy(ui, {
      get: (_t, name: string) => async (args: Record<string, unknown>, ctx: Parameters<UiHandler>[1]) => {
        const { UI_HANDLERS } = await import('./uiHandlers');
        const h = UI_HANDLERS[name];
        if (!h) throw new Error(`NOT_BUILT: action ${name} is not built yet`);
        return h(args, ctx);
      },
    });
    instance = new AgentControl(realBackend, loadCatalog, lazyUi);
  }
  return instance;
}

/** Once per page load: the start-up duties and the watchers that revoke input grants. */
export function startAgentControl(): Promise<void> {
  if (started) return started;
  const c = agentControl();
  started = c.start();
  let page = getState().page;
  let project = getState().selectedProjectId;
  const hidden = () => {
    if (document.visibilityState === 'hidden') void c.revokeInputGrants();
  };
  document.addEventListener('visibilitychange', hidden);
  watchers = [
    subscribeAppState(() => {
      const s = getState();
      if (s.page !== page || s.selectedProjectId !== project) {
        page = s.page;
        project = s.selectedProjectId;
        void c.revokeInputGrants();
      }
    }),
    subscribeSessions(() => void syncBridgeSessions().catch((e) => logToBackend('warn', `[agent] session sync failed: ${errorText(e)}`))),
    () => document.removeEventListener('visibilitychange', hidden),
  ];
  void syncBridgeSessions().catch(() => {});
  return started;
}

export function useAgentControl(): AgentControlView {
  const c = agentControl();
  return useSyncExternalStore((fn) => c.subscribe(fn), () => c.current);
}

/** For tests: a fresh instance at the next use. */
export function resetAgentControl(): void {
  instance?.stop();
  watchers.forEach((w) => w());
  watchers = [];
  instance = null;
  started = null;
}
