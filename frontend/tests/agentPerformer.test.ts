import { describe, expect, it } from 'vitest';
import {
  AgentPerformer, EXPIRED_MEMORY_MS, TEXT_CANCELLED, TEXT_DENIED, TEXT_NESTED_OPERATION, TEXT_DISABLED, TEXT_EXPIRED, TEXT_LOCKED, TEXT_PROTECTED_DENIED,
  TEXT_READ_ONLY_DENIED, type ActionCatalog, type Answer, type OperatorQuestion, type PerformerDeps,
} from '../src/agents/performer';
import { UI_ACTIONS } from '../src/agents/uiActions';
import { checkArguments } from '../src/agents/schema';
import { protectedPathsIn } from '../src/agents/protectedPaths';

const str = { type: 'string' as const };
const catalog: ActionCatalog = {
  version: 1,
  actions: [
    { name: 'cmd_load_projects', category: 'auth', description: 'auth: cmd load projects', confirmation: false, readOnly: true,
      inputSchema: { type: 'object', properties: {}, required: [], additionalProperties: false }, argumentTypes: {} },
    { name: 'set_theme', category: 'settings', description: 'settings: set theme', confirmation: false, readOnly: false,
      inputSchema: { type: 'object', properties: { name: str }, required: ['name'], additionalProperties: false }, argumentTypes: { name: 'String' } },
    { name: 'write_text_to_path', category: 'settings', description: 'settings: write text to path', confirmation: true, readOnly: false,
      inputSchema: { type: 'object', properties: { path: str, content: str }, required: ['path', 'content'], additionalProperties: false },
      argumentTypes: { path: 'String', content: 'String' } },
    { name: 'is_local_dir', category: 'sftp', description: 'sftp: is local dir', confirmation: false, readOnly: true,
      inputSchema: { type: 'object', properties: { path: str }, required: ['path'], additionalProperties: false }, argumentTypes: { path: 'String' } },
    { name: 'sftp_download', category: 'sftp', description: 'sftp: sftp download', confirmation: false, readOnly: false,
      inputSchema: { type: 'object', properties: { sessionId: str, remotePath: str, localPath: str, transferId: str }, required: ['sessionId', 'remotePath', 'localPath'], additionalProperties: false },
      argumentTypes: {} },
    { name: 'ssh_connect', category: 'ssh', description: 'ssh: ssh connect', confirmation: false, readOnly: true,
      inputSchema: {
        type: 'object',
        properties: {
          sessionId: str, port: { type: 'integer', minimum: 0 }, jumpPort: { anyOf: [{ type: 'integer', minimum: 0 }, { type: 'null' }] },
          jumpChain: { anyOf: [{ type: 'array', items: { type: 'object', properties: { host: str, port: { type: 'integer', minimum: 0 } }, required: ['host', 'port'], additionalProperties: false, description: 'SshJumpHop' } }, { type: 'null' }] },
        },
        required: ['sessionId', 'port'], additionalProperties: false,
      },
      argumentTypes: {} },
  ],
  excluded: [],
};

interface Rig {
  performer: AgentPerformer;
  answers: Answer[];
  calls: { cmd: string; args: Record<string, unknown> }[];
  questions: OperatorQuestion[];
  state: { enabled: boolean; locked: boolean; readOnly: boolean; now: number; confirm: boolean | 'hold' };
  release: (yes: boolean) => void;
  gates: Map<string, () => void>;
}

/** A performer over recorded fakes; `gate` names commands that wait until released. */
function rig(over: Partial<PerformerDeps> = {}, gate: string[] = []): Rig {
  const r = {
    answers: [] as Answer[], calls: [] as Rig['calls'], questions: [] as OperatorQuestion[],
    state: { enabled: true, locked: false, readOnly: false, now: 1_000_000, confirm: true as boolean | 'hold' },
    release: (_yes: boolean) => {}, gates: new Map<string, () => void>(),
  } as Rig;
  r.performer = new AgentPerformer({
    catalog: async () => catalog,
    invoke: async (cmd, args) => {
      r.calls.push({ cmd, args });
      if (gate.includes(cmd)) await new Promise<void>((done) => r.gates.set(cmd, done));
      if (cmd === 'set_theme' && args.name === 'boom') throw new Error('theme failed');
      return { ran: cmd };
    },
    resolve: async (a) => { r.answers.push(a); return null; },
    controlEnabled: () => r.state.enabled,
    locked: () => r.state.locked,
    readOnly: () => r.state.readOnly,
    confirm: (q, signal) => {
      r.questions.push(q);
      if (r.state.confirm !== 'hold') return Promise.resolve(r.state.confirm);
      return new Promise((resolve) => {
        r.release = resolve;
        signal.addEventListener('abort', () => resolve(false));
      });
    },
    ui: { 'app.state': () => ({ screen: 'projects' }), 'ui.click': () => ({ clicked: 'x' }) },
    now: () => r.state.now,
    protectedRoots: async () => ['/home/op/.tidewell'],
    ...over,
  });
  return r;
}

const req = (requestId: string, action: string, args: unknown = {}) => ({ requestId, action, arguments: args });
const flush = () => new Promise((r) => setTimeout(r, 0));
const settle = async () => {
  for (let i = 0; i < 5; i++) await flush();
};

describe('argument schema texts', () => {
  const schema = catalog.actions.find((a) => a.name === 'ssh_connect')!.inputSchema;
  const terminalRun = UI_ACTIONS.find((a) => a.name === 'terminal.run')!.inputSchema;
  const rdpKeys = UI_ACTIONS.find((a) => a.name === 'rdp.agent.keys')!.inputSchema;
  const keys = [{ scanCode: 30, pressed: true, extended: false }, { scanCode: 30, pressed: false, extended: false }];
  it.each([
    ['missing required member', schema, { port: 22 }, 'Missing arguments.sessionId'],
    ['unknown member', schema, { sessionId: 's', port: 22, colour: 'red' }, 'Unknown arguments.colour'],
    ['wrong type', schema, { sessionId: 's', port: '22' }, 'Invalid type arguments.port: expected integer'],
    ['fraction for an integer', schema, { sessionId: 's', port: 22.5 }, 'Invalid type arguments.port: expected integer'],
    ['below minimum', schema, { sessionId: 's', port: -1 }, 'Out of range arguments.port: minimum 0'],
    ['optional given null passes', schema, { sessionId: 's', port: 22, jumpPort: null }, null],
    ['optional of the wrong type', schema, { sessionId: 's', port: 22, jumpPort: 'x' }, 'Invalid type arguments.jumpPort: expected integer'],
    ['nested record member missing', schema, { sessionId: 's', port: 22, jumpChain: [{ host: 'h' }] }, 'Missing arguments.jumpChain[0].port'],
    ['nested record member unknown', schema, { sessionId: 's', port: 22, jumpChain: [{ host: 'h', port: 1, pw: 'x' }] }, 'Unknown arguments.jumpChain[0].pw'],
    ['empty command', terminalRun, { command: '' }, 'Too short arguments.command: at least 1 characters'],
    ['enum', terminalRun, { command: 'ls', completionMode: 'shell' }, 'Invalid value arguments.completionMode: expected one of posix, raw'],
    ['upper bound', terminalRun, { command: 'ls', waitMs: 5001 }, 'Out of range arguments.waitMs: maximum 5000'],
    ['nested object', terminalRun, { command: 'ls', expectedPrompt: { user: 'u' } }, 'Missing arguments.expectedPrompt.host'],
    ['too few keys', rdpKeys, { sessionId: 's', frameId: 'f', idempotencyKey: 'k', keys: keys.slice(0, 1) }, 'Too few items arguments.keys: at least 2'],
    ['scan code out of range', rdpKeys, { sessionId: 's', frameId: 'f', idempotencyKey: 'k', keys: [{ ...keys[0], scanCode: 200 }, keys[1]] }, 'Out of range arguments.keys[0].scanCode: maximum 127'],
    ['valid keys', rdpKeys, { sessionId: 's', frameId: 'f', idempotencyKey: 'k', keys }, null],
  ])('%s', (_name, s, args, expected) => {
    expect(checkArguments(args, s)).toBe(expected);
  });

  it('refuses arguments that are not an object', async () => {
    const r = rig();
    await r.performer.handle(req('a', 'app.state', [1]));
    expect(r.answers).toEqual([{ requestId: 'a', error: 'Invalid type arguments: expected object' }]);
  });

  it('checks before anything runs', async () => {
    const r = rig();
    await r.performer.handle(req('a', 'set_theme', { theme: 'x' }));
    expect(r.answers).toEqual([{ requestId: 'a', error: 'Missing arguments.name' }]);
    expect(r.calls).toEqual([]);
  });
});

describe('refusals', () => {
  it.each([
    ['switch off', { enabled: false }, TEXT_DISABLED],
    ['screen locked', { locked: true }, TEXT_LOCKED],
  ])('%s', async (_n, patch, text) => {
    const r = rig();
    Object.assign(r.state, patch);
    await r.performer.handle(req('a', 'cmd_load_projects'));
    expect(r.answers).toEqual([{ requestId: 'a', error: text }]);
    expect(r.calls).toEqual([]);
  });

  it('names an unknown action', async () => {
    const r = rig();
    await r.performer.handle(req('a', 'format_disk'));
    await r.performer.handle(req('b', 'mcp_client_register', { client: 'codex' }));
    expect(r.answers).toEqual([
      { requestId: 'a', error: 'Unknown/disabled action format_disk. Use list_actions.' },
      { requestId: 'b', error: 'Unknown/disabled action mcp_client_register. Use list_actions.' },
    ]);
  });

  it('refuses an id that expired within 360 seconds, and not after', async () => {
    const r = rig();
    r.performer.expire('old');
    r.state.now += EXPIRED_MEMORY_MS;
    await r.performer.handle(req('old', 'cmd_load_projects'));
    expect(r.answers.at(-1)).toEqual({ requestId: 'old', error: TEXT_EXPIRED });
    r.performer.expire('older');
    r.state.now += EXPIRED_MEMORY_MS + 1;
    await r.performer.handle(req('older', 'cmd_load_projects'));
    expect(r.answers.at(-1)).toEqual({ requestId: 'older', result: { ran: 'cmd_load_projects' } });
  });

  it('answers a request once, even when the event comes twice', async () => {
    const r = rig();
    await Promise.all([r.performer.handle(req('a', 'cmd_load_projects')), r.performer.handle(req('a', 'cmd_load_projects'))]);
    expect(r.answers).toHaveLength(1);
    expect(r.calls).toHaveLength(1);
  });

  it('reports a failing command with its text and a missing result as null', async () => {
    const r = rig({ ui: { 'app.state': () => undefined } });
    await r.performer.handle(req('a', 'set_theme', { name: 'boom' }));
    await r.performer.handle(req('b', 'app.state'));
    await r.performer.handle(req('c', 'terminal.run', { command: 'ls' }));
    expect(r.answers).toEqual([
      { requestId: 'a', error: 'theme failed' },
      { requestId: 'b', result: null },
      { requestId: 'c', error: 'NOT_BUILT: action terminal.run is not built yet' },
    ]);
  });
});

describe('the queue', () => {
  it('runs queued actions one at a time while quick ones go at once', async () => {
    const r = rig({}, ['set_theme']);
    const first = r.performer.handle(req('a', 'set_theme', { name: 'dark' }));
    const second = r.performer.handle(req('b', 'cmd_load_projects'));
    await flush();
    expect(r.calls.map((c) => c.cmd)).toEqual(['set_theme']);
    await r.performer.handle(req('c', 'app.state'));
    expect(r.answers.map((a) => a.requestId)).toEqual(['c']);
    r.gates.get('set_theme')!();
    await Promise.all([first, second]);
    expect(r.calls.map((c) => c.cmd)).toEqual(['set_theme', 'cmd_load_projects']);
    expect(r.answers.map((a) => a.requestId)).toEqual(['c', 'a', 'b']);
  });

  it('drops queued work when a request expires, when control is revoked and when the lock comes on', async () => {
    const r = rig({}, ['set_theme']);
    const running = r.performer.handle(req('a', 'set_theme', { name: 'dark' }));
    const b = r.performer.handle(req('b', 'cmd_load_projects'));
    const c = r.performer.handle(req('c', 'cmd_load_projects'));
    await flush();
    r.performer.expire('b');
    await b;
    expect(r.answers).toEqual([{ requestId: 'b', error: TEXT_EXPIRED }]);
    r.performer.cancelAll(TEXT_LOCKED);
    await c;
    r.gates.get('set_theme')!();
    await running;
    expect(r.answers.slice(1)).toEqual([{ requestId: 'c', error: TEXT_LOCKED }, { requestId: 'a', error: TEXT_LOCKED }]);
    expect(r.calls.map((x) => x.cmd)).toEqual(['set_theme']);
  });

  it('refuses queued work when the switch went off before its turn', async () => {
    const r = rig({}, ['set_theme']);
    const a = r.performer.handle(req('a', 'set_theme', { name: 'dark' }));
    const b = r.performer.handle(req('b', 'cmd_load_projects'));
    await flush();
    r.state.enabled = false;
    r.gates.get('set_theme')!();
    await Promise.all([a, b]);
    expect(r.answers.at(-1)).toEqual({ requestId: 'b', error: TEXT_DISABLED });
  });
});

describe('the operator decides on changes', () => {
  it.each([
    // action, args, read-only mode, operator says, expected answer (null: it ran)
    ['confirmation action approved', 'write_text_to_path', { path: '/tmp/a', content: 'x' }, false, true, null, ['confirmation']],
    ['confirmation action refused', 'write_text_to_path', { path: '/tmp/a', content: 'x' }, false, false, TEXT_DENIED, ['confirmation']],
    ['confirmation action in read-only mode refused', 'write_text_to_path', { path: '/tmp/a', content: 'x' }, true, false, TEXT_READ_ONLY_DENIED, ['confirmation', 'readOnly']],
    ['change in read-only mode refused', 'set_theme', { name: 'x' }, true, false, TEXT_READ_ONLY_DENIED, ['readOnly']],
    ['change in read-only mode approved', 'set_theme', { name: 'x' }, true, true, null, ['readOnly']],
    ['ui click in read-only mode refused', 'ui.click', { selector: '#a' }, true, false, TEXT_READ_ONLY_DENIED, ['readOnly']],
    ['read in read-only mode asks nothing', 'cmd_load_projects', {}, true, false, null, []],
    ['change without read-only mode asks nothing', 'set_theme', { name: 'x' }, false, false, null, []],
    ['read of a protected path refused', 'is_local_dir', { path: '/home/op/.ssh' }, false, false, TEXT_PROTECTED_DENIED, ['protectedPath']],
    ['write into the data folder by a detour', 'write_text_to_path', { path: '/tmp/../home/op/.tidewell/projects_v2.enc', content: '' }, false, false, TEXT_DENIED, ['confirmation', 'protectedPath']],
    ['read of an ordinary path asks nothing', 'is_local_dir', { path: '/home/op/work' }, false, false, null, []],
    ['closing a background session waits for the operator', 'rdp.agent.close', { sessionId: 'rdp-ai-1', idempotencyKey: 'c' }, false, false, TEXT_DENIED, ['confirmation']],
  ])('%s', async (_n, action, args, readOnly, yes, error, reasons) => {
    const r = rig();
    r.state.readOnly = readOnly;
    r.state.confirm = yes;
    await r.performer.handle(req('a', action, args));
    expect(r.questions.map((q) => q.reasons)).toEqual(reasons.length ? [reasons] : []);
    if (error) {
      expect(r.answers).toEqual([{ requestId: 'a', error }]);
      expect(r.calls).toEqual([]);
    } else {
      expect(r.answers).toHaveLength(1);
      expect(r.answers[0]).toHaveProperty('result');
    }
  });

  it('closes the question and answers once when the request expires while the operator decides', async () => {
    const r = rig();
    r.state.confirm = 'hold';
    const done = r.performer.handle(req('a', 'write_text_to_path', { path: '/tmp/a', content: 'x' }));
    await flush();
    await flush();
    expect(r.questions).toHaveLength(1);
    r.performer.expire('a');
    await done;
    r.release(true);
    await flush();
    expect(r.answers).toEqual([{ requestId: 'a', error: TEXT_EXPIRED }]);
    expect(r.calls).toEqual([]);
  });
});

describe('server commands the back end has judged', () => {
  const sshExec = { name: 'ssh_exec', category: 'ssh', description: 'ssh: ssh exec', confirmation: false, readOnly: false,
    inputSchema: { type: 'object' as const, properties: { sessionId: str, command: str }, required: ['sessionId', 'command'], additionalProperties: false },
    argumentTypes: {} };
  const withExec = { ...catalog, actions: [...catalog.actions, sshExec] };
  it.each([
    // approval, read-only mode, expected answer (null: it ran), questions asked
    ['a read-only command runs in read-only mode unasked', 'notNeeded', true, null],
    ['an approved change runs without a second question', 'approved', false, null],
    ['an approved change is refused in read-only mode', 'approved', true, TEXT_READ_ONLY_DENIED],
  ] as const)('%s', async (_n, approval, readOnly, error) => {
    const r = rig({ catalog: async () => withExec });
    r.state.readOnly = readOnly;
    r.state.confirm = true;
    const args = { sessionId: 's1', command: 'touch /tmp/x' };
    await r.performer.handle({ ...req('a', 'ssh_exec', args), commandGate: { command: args.command, target: 's1', approval } });
    expect(r.questions).toEqual([]);
    if (error) {
      expect(r.answers).toEqual([{ requestId: 'a', error }]);
      expect(r.calls).toEqual([]);
    } else {
      expect(r.calls).toEqual([{ cmd: 'ssh_exec', args }]);
    }
  });

  it('judges a local path by where its links lead, as the back end resolved it', async () => {
    const r = rig();
    r.state.confirm = false;
    await r.performer.handle({ ...req('a', 'is_local_dir', { path: '/tmp/innocent' }), resolvedPaths: { path: '/home/op/.ssh' } });
    expect(r.questions.map((q) => q.reasons)).toEqual([['protectedPath']]);
    expect(r.answers).toEqual([{ requestId: 'a', error: TEXT_PROTECTED_DENIED }]);
    expect(protectedPathsIn('is_local_dir', { path: '/tmp/innocent' }, ['/home/op/.tidewell'], { path: '/home/op/.tidewell/x' })).toEqual(['/tmp/innocent']);
  });
});

describe('app.actions', () => {
  it('answers the catalog with the user-interface actions in their order and shape', async () => {
    const r = rig();
    await r.performer.handle(req('a', 'app.actions'));
    const result = (r.answers[0] as { result: Record<string, unknown> }).result;
    expect(result.version).toBe(1);
    expect(result.actions).toEqual(catalog.actions);
    const ui = result.uiActions as { name: string; category: string; description: string; inputSchema: Record<string, unknown> }[];
    expect(ui.map((a) => a.name)).toEqual([
      'app.state', 'app.navigate', 'app.select_project', 'app.scan', 'app.settings', 'app.screenshot', 'ui.inspect', 'ui.click',
      'ui.fill', 'terminal.sessions', 'terminal.connect', 'terminal.targets', 'terminal.focus', 'terminal.close', 'terminal.read',
      'terminal.run', 'terminal.keys', 'terminal.screenshot', 'terminal.group', 'terminal.panels', 'operation.start',
      'operation.get', 'operation.list', 'operation.cancel', 'rdp.keys', 'rdp.status', 'rdp.mouse', 'rdp.agent.connect',
      'rdp.agent.sessions', 'rdp.agent.status', 'rdp.agent.screenshot', 'rdp.agent.keys', 'rdp.agent.mouse', 'rdp.agent.close',
      'rdp.agent.preview',
    ]);
    for (const a of ui) {
      expect(Object.keys(a)).toEqual(['name', 'category', 'description', 'inputSchema']);
      expect(a.category).toBe(a.name.slice(0, a.name.indexOf('.')));
      expect(Object.keys(a.inputSchema)).toEqual(['type', 'properties', 'required', 'additionalProperties']);
      expect(a.inputSchema.additionalProperties).toBe(false);
      for (const k of a.inputSchema.required as string[]) expect(a.inputSchema.properties).toHaveProperty(k);
    }
    expect(ui.find((a) => a.name === 'app.navigate')!.inputSchema).toEqual({
      type: 'object',
      properties: { tab: { type: 'string', enum: ['SUMMARY', 'TOPOLOGY', 'CHECK', 'EXTERNAL', 'LB', 'ORPHANS', 'TERMINAL', 'ANSIBLE'] } },
      required: ['tab'], additionalProperties: false,
    });
  });
});

describe('protected local paths', () => {
  const roots = ['/home/op/.tidewell'];
  it.each([
    ['/home/op/.tidewell/projects_v2.enc', true],
    ['/home/op/.tidewell', true],
    ['~/.ssh/id_ed25519', true],
    ['/root/.ssh/authorized_keys', true],
    ['/home/op/.local/share/vyr-halvane/device-identity.json', true],
    ['/home/op/work/../.tidewell/bridge-auth/openclaw-bridge.token', true],
    ['/home/op/./.ssh/../.ssh/config', true],
    ['/home/op/.tidewell-notes/a.txt', false],
    ['/home/op/sshkeys/a', false],
    ['/home/op/work/device-identity.json', false],
    ['~/work/report.txt', false],
  ])('%s', (path, expected) => {
    expect(protectedPathsIn('read_text_from_path', { path }, roots)).toEqual(expected ? [path] : []);
  });

  it('looks at the local path of file actions only', () => {
    expect(protectedPathsIn('sftp_download', { localPath: '~/.ssh/id_rsa', remotePath: '/root/.ssh/authorized_keys' }, roots)).toEqual(['~/.ssh/id_rsa']);
    expect(protectedPathsIn('sftp_upload', { localPath: '/tmp/a', remotePath: '/root/.ssh/authorized_keys' }, roots)).toEqual([]);
    expect(protectedPathsIn('remote_read_file', { sessionId: 's', path: '/root/.ssh/authorized_keys' }, roots)).toEqual([]);
  });
});

describe('the operation journal', () => {
  const result = (r: Rig, id: string) => {
    const a = r.answers.find((x) => x.requestId === id);
    if (!a || !('result' in a)) throw new Error(`no result for ${id}: ${JSON.stringify(a)}`);
    return a.result as Record<string, unknown>;
  };
  const errorOf = (r: Rig, id: string) => (r.answers.find((x) => x.requestId === id) as { error?: string } | undefined)?.error;

  it('starts a queued action at once, then answers its outcome without running it again', async () => {
    const r = rig({}, ['set_theme']);
    await r.performer.handle(req('s', 'operation.start', { action: 'set_theme', arguments: { name: 'dark' } }));
    const started = result(r, 's');
    expect(started).toMatchObject({ action: 'set_theme', status: 'queued' });
    const jobId = String(started.jobId);
    r.gates.get('set_theme')!();
    await settle();
    await r.performer.handle(req('g', 'operation.get', { jobId }));
    expect(result(r, 'g')).toMatchObject({ jobId, status: 'succeeded', result: { ran: 'set_theme' }, error: null });
    await r.performer.handle(req('g2', 'operation.get', { jobId }));
    expect(r.calls.filter((c) => c.cmd === 'set_theme')).toHaveLength(1);
    await r.performer.handle(req('l', 'operation.list'));
    const jobs = result(r, 'l').jobs as Record<string, unknown>[];
    expect(jobs.map((j) => [j.jobId, j.status])).toEqual([[jobId, 'succeeded']]);
    expect(jobs[0]).not.toHaveProperty('result');
  });

  it('keeps one job per idempotency key and refuses the key for other arguments', async () => {
    const r = rig();
    const start = (id: string, name: string, key = 'k-1') => r.performer.handle(req(id, 'operation.start', { action: 'set_theme', arguments: { name }, idempotencyKey: key }));
    await start('a', 'dark');
    await settle();
    await start('b', 'dark');
    expect(result(r, 'b')).toMatchObject({ jobId: result(r, 'a').jobId, reused: true, status: 'succeeded' });
    await start('c', 'light');
    expect(errorOf(r, 'c')).toMatch(/^IDEMPOTENCY_KEY_CONFLICT: idempotencyKey k-1 belongs to job op-/);
    expect(r.calls.filter((c) => c.cmd === 'set_theme')).toHaveLength(1);
  });

  it('runs a direct action under an idempotency key once, and answers a retry with the first outcome', async () => {
    let runs = 0;
    const r = rig({ ui: { 'rdp.agent.close': () => ({ closed: ++runs }) } });
    const args = { sessionId: 'rdp-ai-1', idempotencyKey: 'close-1' };
    await r.performer.handle(req('a', 'rdp.agent.close', args));
    await r.performer.handle(req('b', 'rdp.agent.close', { ...args }));
    await r.performer.handle(req('c', 'rdp.agent.close', { sessionId: 'rdp-ai-2', idempotencyKey: 'close-1' }));
    expect(r.answers).toEqual([
      { requestId: 'a', result: { closed: 1 } },
      { requestId: 'b', result: { closed: 1 } },
      { requestId: 'c', error: 'IDEMPOTENCY_KEY_CONFLICT: idempotencyKey close-1 was used for rdp.agent.close with other arguments' },
    ]);
  });

  it('cancels a queued job before it runs, and says a running native action cannot be cancelled', async () => {
    const r = rig({}, ['set_theme']);
    await r.performer.handle(req('s1', 'operation.start', { action: 'set_theme', arguments: { name: 'dark' } }));
    await r.performer.handle(req('s2', 'operation.start', { action: 'cmd_load_projects' }));
    const running = String(result(r, 's1').jobId);
    const queued = String(result(r, 's2').jobId);
    expect(result(r, 's2').status).toBe('queued');
    await r.performer.handle(req('c1', 'operation.cancel', { jobId: queued }));
    expect(result(r, 'c1')).toMatchObject({ jobId: queued, cancelled: true, status: 'cancelled' });
    await r.performer.handle(req('c2', 'operation.cancel', { jobId: running }));
    expect(result(r, 'c2')).toMatchObject({
      jobId: running, cancelled: false, status: 'running',
      reason: 'NOT_CANCELLABLE: set_theme is a native action that runs to its end once started; read its outcome with operation.get',
    });
    r.gates.get('set_theme')!();
    await settle();
    await r.performer.handle(req('g', 'operation.get', { jobId: queued }));
    expect(result(r, 'g')).toMatchObject({ status: 'cancelled', error: TEXT_CANCELLED });
    expect(r.calls.map((c) => c.cmd)).toEqual(['set_theme']);
  });

  it('requests cancellation of a running transfer under the transfer id it gave it', async () => {
    const r = rig({}, ['sftp_download']);
    await r.performer.handle(req('s', 'operation.start', { action: 'sftp_download', arguments: { sessionId: 't', remotePath: '/var/log/syslog', localPath: '/tmp/syslog' } }));
    const jobId = String(result(r, 's').jobId);
    await settle();
    expect(r.calls[0]).toEqual({ cmd: 'sftp_download', args: { sessionId: 't', remotePath: '/var/log/syslog', localPath: '/tmp/syslog', transferId: jobId } });
    await r.performer.handle(req('c', 'operation.cancel', { jobId }));
    expect(result(r, 'c')).toMatchObject({ cancelled: false, cancelRequested: true, status: 'running' });
    expect(r.calls.at(-1)).toEqual({ cmd: 'sftp_cancel_transfer', args: { transferId: jobId } });
  });

  it.each([
    ['an unknown job', 'operation.get', { jobId: 'op-x' }, 'JOB_NOT_FOUND: op-x'],
    ['a nested operation', 'operation.start', { action: 'operation.list' }, TEXT_NESTED_OPERATION],
    ['an unknown action', 'operation.start', { action: 'format_disk' }, 'Unknown/disabled action format_disk. Use list_actions.'],
    ['bad arguments of the tracked action', 'operation.start', { action: 'set_theme', arguments: { colour: 'red' } }, 'Missing arguments.name'],
  ])('refuses %s without a job', async (_n, action, args, text) => {
    const r = rig();
    await r.performer.handle(req('a', action, args));
    expect(r.answers).toEqual([{ requestId: 'a', error: text }]);
    expect(r.performer.journal.list()).toEqual([]);
  });

  it('waits for the operator before a tracked change in read-only mode and records the refusal', async () => {
    const r = rig();
    r.state.readOnly = true;
    r.state.confirm = false;
    await r.performer.handle(req('s', 'operation.start', { action: 'set_theme', arguments: { name: 'dark' } }));
    await settle();
    const jobId = String(result(r, 's').jobId);
    expect(r.questions.map((q) => [q.requestId, q.reasons])).toEqual([[jobId, ['readOnly']]]);
    expect(r.performer.journal.get(jobId)).toMatchObject({ status: 'failed', error: TEXT_READ_ONLY_DENIED });
    expect(r.calls).toEqual([]);
  });
});
