// The front end's side of agent control: every "agent-control-request" the back end
// emits is performed here and answered exactly once through
// resolve_agent_control_request. An action is a command of the back end's action catalog
// or one of the front end's user-interface actions. The listed quick actions run at once;
// every other waits in one queue and runs one at a time. Before anything runs the
// arguments are checked against the action's schema, and changes wait for the local
// operator where the catalog, the read-only mode or a protected local path asks for it.
import { checkArguments } from './schema';
import { IMMEDIATE_ACTIONS, UI_ACTIONS, UI_NON_CHANGING, uiAction, type JsonSchema, type UiActionEntry } from './uiActions';
import { protectedPathsIn } from './protectedPaths';

export interface AgentRequest { requestId: string; action: string; arguments: unknown }

export interface CatalogAction {
  name: string;
  category: string;
  description: string;
  confirmation: boolean;
  readOnly: boolean;
  inputSchema: JsonSchema;
  argumentTypes: Record<string, string>;
}
export interface ActionCatalog { version: number; actions: CatalogAction[]; excluded: { name: string; reason: string }[] }

export type Answer = { requestId: string; result: unknown } | { requestId: string; error: string };

export type ConfirmReason = 'confirmation' | 'readOnly' | 'protectedPath';
export interface OperatorQuestion {
  requestId: string;
  action: string;
  arguments: Record<string, unknown>;
  reasons: ConfirmReason[];
  /** local paths the action would touch inside protected places */
  protectedPaths: string[];
}

export interface UiContext { requestId: string; signal: AbortSignal }
export type UiHandler = (args: Record<string, unknown>, ctx: UiContext) => Promise<unknown> | unknown;

export type RequestStatus = 'queued' | 'confirming' | 'running' | 'answered' | 'failed';
export interface RequestRecord {
  requestId: string;
  action: string;
  arguments: unknown;
  status: RequestStatus;
  error: string | null;
  receivedAt: number;
}

export interface PerformerDeps {
  catalog(): Promise<ActionCatalog>;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  resolve(answer: Answer): Promise<unknown>;
  /** the stored agent-control switch */
  controlEnabled(): boolean;
  /** the screen-saver lock */
  locked(): boolean;
  readOnly(): boolean;
  /** asks the local operator; resolves false when refused or when `signal` aborts */
  confirm(question: OperatorQuestion, signal: AbortSignal): Promise<boolean>;
  ui: Record<string, UiHandler>;
  now(): number;
  /** the data folder and other protected roots, for the local path check */
  protectedRoots(): Promise<string[]>;
  onChange?(records: readonly RequestRecord[]): void;
}

export const TEXT_DISABLED = 'MCP control is disabled';
export const TEXT_LOCKED = 'Unlock Halvane locally before agent control';
export const TEXT_EXPIRED = 'Request expired';
export const TEXT_READ_ONLY_DENIED = 'Read-only mode: the local operator denied this change';
export const TEXT_DENIED = 'The local operator denied this change';
export const TEXT_PROTECTED_DENIED = 'The local operator denied access to a protected location';
export const unknownActionText = (name: string) => `Unknown/disabled action ${name}. Use list_actions.`;
export const notBuiltText = (name: string) => `NOT_BUILT: action ${name} is not built yet`;

/** How long an expired request id is remembered. */
export const EXPIRED_MEMORY_MS = 360_000;
/** How many finished requests the Agents view keeps showing. */
const RECORDS_SHOWN = 100;

class Refusal extends Error {}

interface Job {
  request: AgentRequest;
  run: () => Promise<unknown>;
  abort: AbortController;
  /** the error a cancellation answers with */
  cancelled: string | null;
  /** called once a queued job has been answered */
  settled?: () => void;
}

type Resolved =
  | { kind: 'ui'; entry: UiActionEntry }
  | { kind: 'catalog'; entry: CatalogAction }
  | { kind: 'actions' };

export class AgentPerformer {
  private seen = new Set<string>();
  private expired = new Map<string, number>();
  private queue: Job[] = [];
  private current: Job | null = null;
  private immediate = new Map<string, Job>();
  private records: RequestRecord[] = [];

  constructor(private deps: PerformerDeps) {}

  get activity(): readonly RequestRecord[] {
    return this.records;
  }

  /** One "agent-control-request"; resolves once it has been answered. */
  async handle(request: AgentRequest): Promise<void> {
    const id = request.requestId;
    if (typeof id !== 'string' || this.seen.has(id)) return;
    this.seen.add(id);
    this.record({ requestId: id, action: request.action, arguments: request.arguments, status: 'queued', error: null, receivedAt: this.deps.now() });
    let job: Job;
    try {
      this.refuseIfBlocked(id);
      const resolved = await this.lookUp(request.action);
      const args = (request.arguments ?? {}) as Record<string, unknown>;
      const schemaError = checkArguments(request.arguments ?? {}, this.schemaOf(resolved));
      if (schemaError) throw new Refusal(schemaError);
      job = { request, abort: new AbortController(), cancelled: null, run: () => this.perform(request, resolved, args, job) };
    } catch (e) {
      await this.answer(id, { error: e instanceof Error ? e.message : String(e) });
      return;
    }
    if (IMMEDIATE_ACTIONS.has(request.action)) {
      this.immediate.set(id, job);
      await this.finish(job);
      this.immediate.delete(id);
      return;
    }
    await new Promise<void>((done) => {
      job.settled = done;
      this.queue.push(job);
      this.pump();
    });
  }

  /** "agent-control-expired": the back end will not take an answer for `requestId` any more. */
  expire(requestId: string): void {
    this.forgetOldExpired();
    this.expired.set(requestId, this.deps.now());
    this.cancelWhere((j) => j.request.requestId === requestId, TEXT_EXPIRED);
  }

  /** "agent-control-revoked", the switch turned off, or the lock coming on: drop all queued work. */
  cancelAll(reason: string): void {
    this.cancelWhere(() => true, reason);
  }

  private cancelWhere(match: (j: Job) => boolean, reason: string): void {
    const running = [...(this.current ? [this.current] : []), ...this.immediate.values()];
    for (const j of running) {
      if (!match(j) || j.cancelled) continue;
      j.cancelled = reason;
      j.abort.abort();
    }
    // Queued work never starts: it is answered now rather than after the running job.
    const dropped = this.queue.filter(match);
    this.queue = this.queue.filter((j) => !match(j));
    for (const j of dropped) {
      j.cancelled = reason;
      void this.finish(j).then(() => j.settled?.());
    }
  }

  private refuseIfBlocked(requestId: string): void {
    if (!this.deps.controlEnabled()) throw new Refusal(TEXT_DISABLED);
    if (this.deps.locked()) throw new Refusal(TEXT_LOCKED);
    this.forgetOldExpired();
    if (this.expired.has(requestId)) throw new Refusal(TEXT_EXPIRED);
  }

  private forgetOldExpired(): void {
    const now = this.deps.now();
    for (const [id, at] of this.expired) if (now - at > EXPIRED_MEMORY_MS) this.expired.delete(id);
  }

  private async lookUp(name: unknown): Promise<Resolved> {
    if (typeof name !== 'string') throw new Refusal(unknownActionText(String(name)));
    if (name === 'app.actions') return { kind: 'actions' };
    const ui = uiAction(name);
    if (ui) return { kind: 'ui', entry: ui };
    const catalog = await this.deps.catalog();
    const entry = catalog.actions.find((a) => a.name === name);
    if (entry) return { kind: 'catalog', entry };
    throw new Refusal(unknownActionText(name));
  }

  private schemaOf(r: Resolved): JsonSchema {
    if (r.kind === 'actions') return { type: 'object', properties: {}, required: [], additionalProperties: false };
    return r.entry.inputSchema;
  }

  private async perform(request: AgentRequest, r: Resolved, args: Record<string, unknown>, job: Job): Promise<unknown> {
    const id = request.requestId;
    // The state may have changed while the request waited in the queue.
    this.refuseIfBlocked(id);
    await this.askOperatorIfNeeded(request.action, r, args, job);
    this.setStatus(id, 'running');
    if (r.kind === 'actions') return { ...(await this.deps.catalog()), uiActions: UI_ACTIONS };
    if (r.kind === 'catalog') return await this.deps.invoke(r.entry.name, args);
    const handler = this.deps.ui[r.entry.name];
    if (!handler) throw new Refusal(notBuiltText(r.entry.name));
    return await handler(args, { requestId: id, signal: job.abort.signal });
  }

  private async askOperatorIfNeeded(action: string, r: Resolved, args: Record<string, unknown>, job: Job): Promise<void> {
    const reasons: ConfirmReason[] = [];
    const changes = r.kind === 'catalog' ? !r.entry.readOnly : r.kind === 'ui' && !UI_NON_CHANGING.has(action);
    const readOnlyAsks = changes && this.deps.readOnly();
    if (r.kind === 'catalog' && r.entry.confirmation) reasons.push('confirmation');
    if (readOnlyAsks) reasons.push('readOnly');
    const paths = r.kind === 'catalog' ? protectedPathsIn(r.entry.name, args, await this.deps.protectedRoots()) : [];
    if (paths.length) reasons.push('protectedPath');
    if (!reasons.length) return;
    this.setStatus(job.request.requestId, 'confirming');
    const yes = await this.deps.confirm({ requestId: job.request.requestId, action, arguments: args, reasons, protectedPaths: paths }, job.abort.signal);
    if (job.cancelled) throw new Refusal(job.cancelled);
    if (yes) return;
    if (readOnlyAsks) throw new Refusal(TEXT_READ_ONLY_DENIED);
    if (paths.length && !reasons.includes('confirmation')) throw new Refusal(TEXT_PROTECTED_DENIED);
    throw new Refusal(TEXT_DENIED);
  }

  private async finish(job: Job): Promise<void> {
    const id = job.request.requestId;
    if (job.cancelled) {
      await this.answer(id, { error: job.cancelled });
      return;
    }
    try {
      const result = await job.run();
      if (job.cancelled) await this.answer(id, { error: job.cancelled });
      else await this.answer(id, { result: result === undefined ? null : result });
    } catch (e) {
      await this.answer(id, { error: job.cancelled ?? (e instanceof Error ? e.message : String(e)) });
    }
  }

  private pump(): void {
    if (this.current) return;
    const next = this.queue.shift();
    if (!next) return;
    this.current = next;
    void this.finish(next).finally(() => {
      next.settled?.();
      this.current = null;
      this.pump();
    });
  }

  private async answer(requestId: string, outcome: { result: unknown } | { error: string }): Promise<void> {
    const failed = 'error' in outcome;
    this.setStatus(requestId, failed ? 'failed' : 'answered', failed ? outcome.error : null);
    try {
      await this.deps.resolve({ requestId, ...outcome } as Answer);
    } catch {
      /* the agent's call has ended already: nothing waits for this answer */
    }
  }

  private record(r: RequestRecord): void {
    this.records = [r, ...this.records].slice(0, RECORDS_SHOWN);
    this.deps.onChange?.(this.records);
  }

  private setStatus(requestId: string, status: RequestStatus, error: string | null = null): void {
    this.records = this.records.map((r) => (r.requestId === requestId ? { ...r, status, error } : r));
    this.deps.onChange?.(this.records);
  }
}
