// The front end's side of agent control: every "agent-control-request" the back end
// emits is performed here and answered exactly once through
// resolve_agent_control_request. An action is a command of the back end's action catalog
// or one of the front end's user-interface actions. The listed quick actions run at once;
// every other waits in one queue and runs one at a time. Before anything runs the
// arguments are checked against the action's schema, and changes wait for the local
// operator where the catalog, the read-only mode or a protected local path asks for it.
// An action started through operation.start is answered at once with its job; it then
// takes the same path, and its outcome goes to the operation journal instead.
import { checkArguments } from './schema';
import { IMMEDIATE_ACTIONS, UI_ACTIONS, UI_CONFIRMATION, UI_NON_CHANGING, uiAction, type JsonSchema, type UiActionEntry } from './uiActions';
import { protectedPathsIn } from './protectedPaths';
import {
  canonicalJson, isFinished, OperationJournal, runningCancellable, SFTP_TRANSFER_ACTIONS, type JobRecord, type JobStatus,
} from './operations';

/**
 * The back end's verdict on a command the action runs on a server: "notNeeded" for a
 * provably read-only command, "approved" once the operator approved it in the bridge's
 * command dialog. The back end never hands over a command it refused or the operator
 * did not approve.
 */
export interface CommandGate { command: string; target: string; approval: 'approved' | 'notNeeded' }
export interface AgentRequest {
  requestId: string; action: string; arguments: unknown; commandGate?: CommandGate;
  /** local path arguments with their symbolic links resolved by the back end */
  resolvedPaths?: Record<string, string>;
}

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

/**
 * Why the operator is asked: the catalog or the read-only mode asks before an action
 * runs; a protected local path; and, while an action runs, a server key or certificate
 * to trust, a terminal command that needs confirmation, or one RDP input to approve.
 */
export type ConfirmReason = 'confirmation' | 'readOnly' | 'protectedPath' | 'hostKey' | 'certificate' | 'command' | 'input';
export interface OperatorQuestion {
  /** the request, or the tracked job, the question belongs to */
  requestId: string;
  action: string;
  arguments: Record<string, unknown>;
  reasons: ConfirmReason[];
  /** local paths the action would touch inside protected places */
  protectedPaths: string[];
  /** what exactly the operator is asked to allow (a fingerprint, a command, an input) */
  detail?: string;
}

export interface UiContext {
  requestId: string;
  signal: AbortSignal;
  /** the command the operator already approved for this request, if any */
  approvedCommand?: string;
  /** Asks the local operator while the action runs; false when refused or cancelled. */
  ask(reason: ConfirmReason, detail: string): Promise<boolean>;
}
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
  /** how far a tracked job has come (a transfer's bytes), when the page knows it */
  jobProgress?(action: string, args: Record<string, unknown>): unknown;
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
export const TEXT_CANCELLED = 'Cancelled by operation.cancel';
export const TEXT_NESTED_OPERATION = 'operation.start tracks native and user-interface actions, not operation.* actions';
export const jobNotFoundText = (jobId: string) => `JOB_NOT_FOUND: ${jobId}`;
export const keyConflictText = (key: string, job: { jobId: string; action: string }) =>
  `IDEMPOTENCY_KEY_CONFLICT: idempotencyKey ${key} belongs to job ${job.jobId} (${job.action}) with other arguments`;
export const keyReusedText = (key: string, action: string) =>
  `IDEMPOTENCY_KEY_CONFLICT: idempotencyKey ${key} was used for ${action} with other arguments`;
export const notCancellableText = (action: string) =>
  `NOT_CANCELLABLE: ${action} is a native action that runs to its end once started; read its outcome with operation.get`;

/** How long an expired request id is remembered. */
export const EXPIRED_MEMORY_MS = 360_000;
/** How many finished requests the Agents view keeps showing. */
const RECORDS_SHOWN = 100;

class Refusal extends Error {}

type Outcome = { result: unknown } | { error: string };

interface Job {
  /** the request id, or the journal's job id for a tracked action */
  id: string;
  request: AgentRequest;
  run: () => Promise<unknown>;
  abort: AbortController;
  /** the error a cancellation answers with */
  cancelled: string | null;
  /** called once a queued job has been answered */
  settled?: () => void;
  status(s: RequestStatus): void;
  deliver(outcome: Outcome): Promise<void>;
}

const OPERATION_ACTIONS: ReadonlySet<string> = new Set(['operation.start', 'operation.get', 'operation.list', 'operation.cancel']);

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
  /** outcomes of actions run under an idempotency key, by action and key */
  private idempotent = new Map<string, { args: string; outcome: Promise<unknown> }>();
  readonly journal: OperationJournal;
  /** tracked jobs that have not ended, by job id */
  private tracked = new Map<string, Job>();
  private nextJob = 1;

  constructor(private deps: PerformerDeps) {
    this.journal = new OperationJournal(deps.now);
  }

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
      job = this.makeJob(id, request, resolved, args, (s) => this.setStatus(id, s), (o) => this.answer(id, o));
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

  private makeJob(id: string, request: AgentRequest, r: Resolved, args: Record<string, unknown>,
    status: (s: RequestStatus) => void, deliver: (o: Outcome) => Promise<void>): Job {
    const job: Job = { id, request, abort: new AbortController(), cancelled: null, status, deliver, run: () => this.perform(request, r, args, job) };
    return job;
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
    await this.askOperatorIfNeeded(request.action, r, args, job, request.commandGate);
    job.status('running');
    // operation.start keeps its own key in the journal.
    const key = typeof args.idempotencyKey === 'string' && !OPERATION_ACTIONS.has(request.action) ? `${request.action}\u0000${args.idempotencyKey}` : null;
    if (key === null) return await this.execute(r, args, job);
    const seen = this.idempotent.get(key);
    const canonical = canonicalJson(args);
    if (seen) {
      if (seen.args !== canonical) throw new Refusal(keyReusedText(String(args.idempotencyKey), request.action));
      return await seen.outcome;
    }
    const outcome = this.execute(r, args, job);
    this.idempotent.set(key, { args: canonical, outcome });
    return await outcome;
  }

  private async execute(r: Resolved, args: Record<string, unknown>, job: Job): Promise<unknown> {
    const id = job.request.requestId;
    if (r.kind === 'actions') return { ...(await this.deps.catalog()), uiActions: UI_ACTIONS };
    if (r.kind === 'catalog') return await this.deps.invoke(r.entry.name, args);
    if (OPERATION_ACTIONS.has(r.entry.name)) return await this.operation(r.entry.name, args, job.request);
    const handler = this.deps.ui[r.entry.name];
    if (!handler) throw new Refusal(notBuiltText(r.entry.name));
    const ask = async (reason: ConfirmReason, detail: string): Promise<boolean> => {
      job.status('confirming');
      const yes = await this.deps.confirm(
        { requestId: job.id, action: job.request.action, arguments: args, reasons: [reason], protectedPaths: [], detail }, job.abort.signal);
      if (job.cancelled) throw new Refusal(job.cancelled);
      job.status('running');
      return yes;
    };
    const approvedCommand = job.request.commandGate?.approval === 'approved' ? job.request.commandGate.command : undefined;
    return await handler(args, { requestId: id, signal: job.abort.signal, ask, approvedCommand });
  }

  // ---- the operation journal ----

  private async operation(name: string, args: Record<string, unknown>, outer: AgentRequest): Promise<unknown> {
    if (name === 'operation.list') return { jobs: this.journal.list().map((j) => this.jobView(j, false)) };
    if (name === 'operation.start') return await this.startTracked(args, outer);
    const jobId = String(args.jobId);
    const job = this.journal.get(jobId);
    if (!job) throw new Refusal(jobNotFoundText(jobId));
    if (name === 'operation.get') return this.jobView(job, true);
    return await this.cancelTracked(job);
  }

  private jobView(j: JobRecord, withResult: boolean): Record<string, unknown> {
    const view: Record<string, unknown> = {
      jobId: j.jobId, action: j.action, status: j.status, idempotencyKey: j.idempotencyKey, createdAt: j.createdAt,
      startedAt: j.startedAt, finishedAt: j.finishedAt, error: j.error, cancelRequested: j.cancelRequested,
      cancellable: j.status === 'queued' || j.status === 'confirming' || (j.status === 'running' && runningCancellable(j.action)),
    };
    if (withResult) {
      view.result = j.result;
      view.progress = this.deps.jobProgress?.(j.action, j.arguments) ?? null;
    }
    return view;
  }

  private async startTracked(args: Record<string, unknown>, outer: AgentRequest): Promise<unknown> {
    const action = String(args.action);
    const key = typeof args.idempotencyKey === 'string' ? args.idempotencyKey : null;
    let inner = (args.arguments ?? {}) as Record<string, unknown>;
    if (OPERATION_ACTIONS.has(action)) throw new Refusal(TEXT_NESTED_OPERATION);
    if (key !== null) {
      const earlier = this.journal.withKey(key);
      if (earlier) {
        if (earlier.action !== action || canonicalJson(earlier.arguments) !== canonicalJson(inner)) throw new Refusal(keyConflictText(key, earlier));
        return { ...this.jobView(earlier, true), reused: true };
      }
    }
    const resolved = await this.lookUp(action);
    const schemaError = checkArguments(inner, this.schemaOf(resolved));
    if (schemaError) throw new Refusal(schemaError);
    const jobId = `op-${this.deps.now().toString(36)}-${this.nextJob++}`;
    // A transfer started here can be cancelled only under a transfer id it was given.
    if (resolved.kind === 'catalog' && SFTP_TRANSFER_ACTIONS.has(action) && typeof inner.transferId !== 'string') inner = { ...inner, transferId: jobId };
    const record = this.journal.add(jobId, action, inner, key);
    const request: AgentRequest = { requestId: outer.requestId, action, arguments: inner, commandGate: outer.commandGate, resolvedPaths: outer.resolvedPaths };
    const job = this.makeJob(jobId, request, resolved, inner,
      (s) => this.journal.setStatus(jobId, s === 'answered' ? 'succeeded' : (s as JobStatus)),
      async (o) => this.journal.finish(jobId, o, job.cancelled !== null || ('error' in o && record.cancelRequested)));
    this.tracked.set(jobId, job);
    const done = () => this.tracked.delete(jobId);
    if (IMMEDIATE_ACTIONS.has(action)) {
      this.immediate.set(jobId, job);
      void this.finish(job).finally(() => {
        this.immediate.delete(jobId);
        done();
      });
    } else {
      job.settled = done;
      this.queue.push(job);
      this.pump();
    }
    return this.jobView(record, false);
  }

  private async cancelTracked(record: JobRecord): Promise<unknown> {
    const answer = (cancelled: boolean, extra: Record<string, unknown> = {}) => ({ ...this.jobView(record, false), cancelled, ...extra });
    if (isFinished(record.status)) return answer(false, { reason: `the job has ended (${record.status})` });
    const job = this.tracked.get(record.jobId);
    if (!job) return answer(false, { reason: `the job has ended (${record.status})` });
    if (record.status === 'queued' || record.status === 'confirming') {
      this.cancelWhere((j) => j === job, TEXT_CANCELLED);
      return answer(true, { status: 'cancelled' });
    }
    if (!runningCancellable(record.action)) return answer(false, { reason: notCancellableText(record.action) });
    record.cancelRequested = true;
    if (SFTP_TRANSFER_ACTIONS.has(record.action)) {
      await this.deps.invoke('sftp_cancel_transfer', { transferId: String(record.arguments.transferId) });
    } else {
      job.cancelled = TEXT_CANCELLED;
      job.abort.abort();
    }
    return answer(false, { cancelRequested: true, reason: 'cancellation requested; read the outcome with operation.get' });
  }

  private async askOperatorIfNeeded(action: string, r: Resolved, args: Record<string, unknown>, job: Job,
    gate?: CommandGate): Promise<void> {
    const reasons: ConfirmReason[] = [];
    // A server command was judged by the back end: a read-only one changes nothing, and
    // the operator has already answered for any other, which read-only mode refuses.
    if (gate && gate.approval === 'approved' && this.deps.readOnly()) throw new Refusal(TEXT_READ_ONLY_DENIED);
    const changes = gate ? false : r.kind === 'catalog' ? !r.entry.readOnly : r.kind === 'ui' && !UI_NON_CHANGING.has(action);
    const readOnlyAsks = changes && this.deps.readOnly();
    const flagged = (r.kind === 'catalog' && r.entry.confirmation) || (r.kind === 'ui' && UI_CONFIRMATION.has(action));
    if (flagged && gate?.approval !== 'approved') reasons.push('confirmation');
    if (readOnlyAsks) reasons.push('readOnly');
    const paths = r.kind === 'catalog' ? protectedPathsIn(r.entry.name, args, await this.deps.protectedRoots(), job.request.resolvedPaths) : [];
    if (paths.length) reasons.push('protectedPath');
    if (!reasons.length) return;
    job.status('confirming');
    const yes = await this.deps.confirm({ requestId: job.id, action, arguments: args, reasons, protectedPaths: paths }, job.abort.signal);
    if (job.cancelled) throw new Refusal(job.cancelled);
    if (yes) return;
    if (readOnlyAsks) throw new Refusal(TEXT_READ_ONLY_DENIED);
    if (paths.length && !reasons.includes('confirmation')) throw new Refusal(TEXT_PROTECTED_DENIED);
    throw new Refusal(TEXT_DENIED);
  }

  private async finish(job: Job): Promise<void> {
    if (job.cancelled) {
      await job.deliver({ error: job.cancelled });
      return;
    }
    try {
      const result = await job.run();
      if (job.cancelled) await job.deliver({ error: job.cancelled });
      else await job.deliver({ result: result === undefined ? null : result });
    } catch (e) {
      await job.deliver({ error: job.cancelled ?? (e instanceof Error ? e.message : String(e)) });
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

  private async answer(requestId: string, outcome: Outcome): Promise<void> {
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
