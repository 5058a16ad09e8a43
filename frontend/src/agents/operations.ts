// The operation journal: actions an agent started with operation.start, kept in memory
// for this app process so that the agent can read their outcome later (operation.get)
// instead of running them again. An idempotency key names one job for good: a retry
// with the same key gets that job back, never a second run.

export type JobStatus = 'queued' | 'confirming' | 'running' | 'succeeded' | 'failed' | 'cancelled';

export interface JobRecord {
  jobId: string;
  action: string;
  arguments: Record<string, unknown>;
  idempotencyKey: string | null;
  status: JobStatus;
  createdAt: number;
  startedAt: number | null;
  finishedAt: number | null;
  result: unknown;
  error: string | null;
  /** a cancellation was asked for while the job ran */
  cancelRequested: boolean;
}

/** SFTP transfers take a transfer id, under which a running one can be cancelled. */
export const SFTP_TRANSFER_ACTIONS: ReadonlySet<string> = new Set(['sftp_download', 'sftp_upload', 'sftp_upload_dir']);
/** SSH work the front end itself can interrupt while it runs. */
export const SSH_JOB_ACTIONS: ReadonlySet<string> = new Set(['terminal.run']);

export function runningCancellable(action: string): boolean {
  return SFTP_TRANSFER_ACTIONS.has(action) || SSH_JOB_ACTIONS.has(action);
}

export function isFinished(status: JobStatus): boolean {
  return status === 'succeeded' || status === 'failed' || status === 'cancelled';
}

/** Arguments in a form that compares equal whatever the order of their members. */
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value && typeof value === 'object') {
    const entries = Object.entries(value as Record<string, unknown>).filter(([, v]) => v !== undefined).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${entries.map(([k, v]) => `${JSON.stringify(k)}:${canonicalJson(v)}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

export class OperationJournal {
  private jobs = new Map<string, JobRecord>();
  private byKey = new Map<string, string>();

  constructor(private now: () => number) {}

  add(jobId: string, action: string, args: Record<string, unknown>, idempotencyKey: string | null): JobRecord {
    const job: JobRecord = {
      jobId, action, arguments: args, idempotencyKey, status: 'queued', createdAt: this.now(), startedAt: null,
      finishedAt: null, result: null, error: null, cancelRequested: false,
    };
    this.jobs.set(jobId, job);
    if (idempotencyKey !== null) this.byKey.set(idempotencyKey, jobId);
    return job;
  }

  get(jobId: string): JobRecord | undefined {
    return this.jobs.get(jobId);
  }

  withKey(idempotencyKey: string): JobRecord | undefined {
    const id = this.byKey.get(idempotencyKey);
    return id === undefined ? undefined : this.jobs.get(id);
  }

  list(): JobRecord[] {
    return [...this.jobs.values()];
  }

  setStatus(jobId: string, status: JobStatus): void {
    const job = this.jobs.get(jobId);
    if (!job || isFinished(job.status)) return;
    job.status = status;
    if (status === 'running' && job.startedAt === null) job.startedAt = this.now();
  }

  finish(jobId: string, outcome: { result: unknown } | { error: string }, cancelled = false): void {
    const job = this.jobs.get(jobId);
    if (!job || isFinished(job.status)) return;
    job.finishedAt = this.now();
    if ('error' in outcome) {
      job.status = cancelled ? 'cancelled' : 'failed';
      job.error = outcome.error;
    } else {
      job.status = 'succeeded';
      job.result = outcome.result;
    }
  }
}
