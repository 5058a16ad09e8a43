import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { AgentPerformer, TEXT_DENIED, type Answer, type ConfirmReason } from '../src/agents/performer';
import {
  entryRequiredText, instanceNotFoundText, TEXT_NO_ANALYSIS, TEXT_RAW_NEEDS_OBSERVATION,
  TEXT_STALE_OBSERVATION, entryNotFoundText, jobNotActiveText, resetTerminalJobs,
} from '../src/agents/terminalActions';
import { UI_HANDLERS } from '../src/agents/uiHandlers';
import { resetState, setState } from '../src/app/store';
import type { CommandSafety } from '../src/ipc/commands';
import type { AnalysisResult, Instance } from '../src/ipc/model';
import { desktopsState, resetDesktops } from '../src/rdp/desktop';
import { TEXT_CERTIFICATE_REFUSED, TEXT_RDP_CREDENTIALS } from '../src/agents/rdpActions';
import { groupOf, resetTerminalLayout, terminalLayout } from '../src/ssh/layout';
import { resetSidePanels, sidePanels } from '../src/terminal/panels/panelState';
import { addSession, openStream, resetSessions, sessionsState } from '../src/ssh/sessions';
import { FakeShell } from './fakeShell';

const web: Instance = {
  id: 'i-web', name: 'web-1', status: 'ACTIVE', tenant_id: 't', image_id: '', image_name: '', os_distro: '', os_version: '',
  addresses: { private: [{ addr: '10.0.0.5', version: 4, 'OS-EXT-IPS:type': 'fixed' }, { addr: '203.0.113.7', version: 4, 'OS-EXT-IPS:type': 'floating' }] },
};
const db: Instance = { ...web, id: 'i-db', name: 'db-1', addresses: { private: [{ addr: '10.0.0.9', version: 4, 'OS-EXT-IPS:type': 'fixed' }] } };

function withAnalysis() {
  setState({ analysis: { metadata: null, result: { instances: [web, db] } as unknown as AnalysisResult, origin: 'scan' } });
}

interface Asked { reason: ConfirmReason; detail: string }
function context(answer = true) {
  const asked: Asked[] = [];
  const abort = new AbortController();
  return { asked, abort, ctx: { requestId: 'r1', signal: abort.signal, ask: async (reason: ConfirmReason, detail: string) => { asked.push({ reason, detail }); return answer; } } };
}

const safe: CommandSafety = { level: 'safe', reason: '', readOnly: true, styleIssue: null };

beforeEach(() => {
  resetDesktops();
  resetSessions();
  resetTerminalJobs();
  resetTerminalLayout();
  resetSidePanels();
});
afterEach(() => resetState());

describe('connection entries and connecting a saved instance', () => {
  const defaults = { username: 'op', port: 22, auth_method: 'password', key_content: '', passphrase: '', password: 'pw', screensaver_timeout: 0 };

  it('lists NIC and floating entries with exact keys and no credentials', async () => {
    new FakeShell().install();
    expect(() => UI_HANDLERS['terminal.targets']({}, context().ctx)).toThrow(TEXT_NO_ANALYSIS);
    withAnalysis();
    const { entries } = (await UI_HANDLERS['terminal.targets']({ instanceId: 'i-web' }, context().ctx)) as { entries: Record<string, unknown>[] };
    expect(entries.map((e) => [e.entryKey, e.kind, e.ip])).toEqual([
      ['i-web/private/NIC/10.0.0.5', 'NIC', '10.0.0.5'],
      ['i-web/private/FIP/203.0.113.7', 'FIP', '203.0.113.7'],
    ]);
    expect(JSON.stringify(entries)).not.toContain('pw');
    expect(() => UI_HANDLERS['terminal.targets']({ instanceId: 'i-gone' }, context().ctx)).toThrow(instanceNotFoundText('i-gone'));
  });

  it.each([
    ['several addresses and no entryKey', { instanceId: 'i-web' }, entryRequiredText('i-web', 2)],
    ['an entryKey of another instance', { instanceId: 'i-web', entryKey: 'i-db/private/NIC/10.0.0.9' }, entryNotFoundText('i-db/private/NIC/10.0.0.9', 'i-web')],
    ['an address that is almost the entry', { instanceId: 'i-web', entryKey: 'i-web/private/NIC/10.0.0.' }, entryNotFoundText('i-web/private/NIC/10.0.0.', 'i-web')],
  ])('never guesses a route: %s', async (_n, args, text) => {
    const s = new FakeShell({ load_ssh_defaults: () => defaults }).install();
    withAnalysis();
    await expect(Promise.resolve().then(() => UI_HANDLERS['terminal.connect'](args, context().ctx))).rejects.toThrow(text);
    expect(s.callsOf('ssh_connect')).toEqual([]);
    expect(sessionsState().sessions).toEqual([]);
  });

  it('connects the chosen entry with the saved settings and asks the operator about a new server key', async () => {
    let stops = 0;
    const s = new FakeShell({
      load_instance_ssh: () => { throw 'no per-instance settings'; },
      load_ssh_defaults: () => defaults,
      ssh_require_host_key_approval: () => null,
      ssh_connect: () => {
        if (stops++ === 0) throw 'HOST_KEY_APPROVAL_REQUIRED: {"host":"203.0.113.7","port":22,"offered":"SHA256:abc","previous":[]}';
        return true;
      },
      ssh_trust_pending_host_key: () => null,
      ssh_take_learned_host_keys: () => [],
    }).install();
    withAnalysis();
    const { ctx, asked } = context(true);
    const r = (await UI_HANDLERS['terminal.connect']({ instanceId: 'i-web', entryKey: 'i-web/private/FIP/203.0.113.7' }, ctx)) as Record<string, unknown>;
    expect(r).toMatchObject({ instanceId: 'i-web', entryKey: 'i-web/private/FIP/203.0.113.7', host: '203.0.113.7', port: 22, user: 'op', connected: true });
    expect(s.callsOf('ssh_connect')[0]).toMatchObject({ host: '203.0.113.7', port: 22, username: 'op', password: 'pw', keyContent: null });
    expect(asked.map((a) => a.reason)).toEqual(['hostKey']);
    expect(asked[0].detail).toContain('SHA256:abc');
    expect(s.callsOf('ssh_trust_pending_host_key')).toEqual([{ host: '203.0.113.7', port: 22, fingerprint: 'SHA256:abc' }]);
    expect(sessionsState().sessions.map((x) => [x.id, x.status])).toEqual([[r.sessionId, 'connected']]);
  });

  it('does not trust a server key the operator refused', async () => {
    const s = new FakeShell({
      load_instance_ssh: () => defaults,
      ssh_require_host_key_approval: () => null,
      ssh_connect: () => { throw 'HOST_KEY_CHANGED: {"host":"10.0.0.9","port":22,"offered":"SHA256:new","previous":["SHA256:old"]}'; },
    }).install();
    withAnalysis();
    await expect(UI_HANDLERS['terminal.connect']({ instanceId: 'i-db' }, context(false).ctx)).rejects.toThrow(/^SSH_CONNECT_FAILED: /);
    expect(s.callsOf('ssh_trust_pending_host_key')).toEqual([]);
  });
});

describe('terminal.connect with protocol rdp', () => {
  const saved = { username: 'Administrator', port: 22, auth_method: 'password', key_content: '', passphrase: '', password: 'rdp-pw', screensaver_timeout: 0 };
  const stop = 'RDP_CERT_APPROVAL_REQUIRED: no credentials sent. {"host":"10.0.0.9","port":3389,"offered":"SHA256:11:22","previous":[]}';

  it.each([
    ['built in', false],
    ['native', true],
  ])('opens a %s desktop tab with the saved account once the operator trusts the certificate', async (_n, native) => {
    let tries = 0;
    let logged = false;
    const s: FakeShell = new FakeShell({
      load_instance_ssh: () => saved,
      rdp_native_is_available: () => native,
      rdp_require_certificate_approval: () => null,
      rdp_trust_pending_certificate: () => null,
      rdp_connect: () => {
        if (tries++ === 0) throw stop;
        return true;
      },
      rdp_native_connect: (a) => {
        // The native session reports its stop as an event of the caller's session id.
        if (tries++ === 0) queueMicrotask(() => s.emit(`rdp-error-${String(a.sessionId)}`, stop));
        else logged = true;
        return true;
      },
      rdp_native_input_status: () => ({ connected: true, loginReady: logged }),
      rdp_native_is_connected: () => true,
    }).install();
    withAnalysis();
    const { ctx, asked } = context(true);
    const r = (await UI_HANDLERS['terminal.connect']({ instanceId: 'i-db', protocol: 'rdp' }, ctx)) as Record<string, unknown>;
    expect(r).toMatchObject({ instanceId: 'i-db', host: '10.0.0.9', port: 3389, user: 'Administrator', protocol: 'rdp', native, connected: true });
    const cmd = native ? 'rdp_native_connect' : 'rdp_connect';
    expect(s.callsOf(cmd)).toHaveLength(2);
    expect(s.callsOf(cmd)[1]).toMatchObject({ sessionId: r.sessionId, host: '10.0.0.9', port: 3389, username: 'Administrator', password: 'rdp-pw' });
    expect(s.callsOf(native ? 'rdp_connect' : 'rdp_native_connect')).toEqual([]);
    expect(s.callsOf('rdp_require_certificate_approval')).toEqual([{ sessionId: r.sessionId }]);
    expect(asked.map((a) => a.reason)).toEqual(['certificate']);
    expect(asked[0].detail).toContain('SHA256:11:22');
    expect(s.callsOf('rdp_trust_pending_certificate')).toEqual([{ host: '10.0.0.9', port: 3389, fingerprint: 'SHA256:11:22' }]);
    expect(desktopsState().list.map((d) => [d.id, d.info.status, d.info.native])).toEqual([[r.sessionId, 'connected', native]]);
    const listed = (UI_HANDLERS['terminal.sessions']({}, ctx) as { sessions: Record<string, unknown>[] }).sessions;
    expect(listed).toEqual([expect.objectContaining({ sessionId: r.sessionId, protocol: 'rdp', connected: true })]);
  });

  it('sends nothing without a saved account and trusts nothing the operator refused', async () => {
    const s = new FakeShell({ load_instance_ssh: () => ({ ...saved, password: '' }), rdp_native_is_available: () => false }).install();
    withAnalysis();
    await expect(UI_HANDLERS['terminal.connect']({ instanceId: 'i-db', protocol: 'rdp' }, context().ctx)).rejects.toThrow(TEXT_RDP_CREDENTIALS);
    expect(s.callsOf('rdp_connect')).toEqual([]);
    expect(desktopsState().list).toEqual([]);

    const t = new FakeShell({
      load_instance_ssh: () => saved, rdp_native_is_available: () => false, rdp_require_certificate_approval: () => null,
      rdp_connect: () => { throw stop; },
    }).install();
    await expect(UI_HANDLERS['terminal.connect']({ instanceId: 'i-db', protocol: 'rdp' }, context(false).ctx)).rejects.toThrow(TEXT_CERTIFICATE_REFUSED);
    expect(t.callsOf('rdp_connect')).toHaveLength(1);
    expect(t.callsOf('rdp_trust_pending_certificate')).toEqual([]);
    expect(desktopsState().list.map((d) => d.info.status)).toEqual(['failed']);
  });
});

describe('terminal.run', () => {
  const prompt = 'op@web-1:~$ ';
  /** A connected tab whose shell answers each line with `reply(line)`. */
  async function tab(reply: (line: string) => string | null, safety: (cmd: string) => CommandSafety = () => safe) {
    const s: FakeShell = new FakeShell({
      ssh_send: (a) => {
        const line = atob(String(a.data));
        const out = reply(line);
        if (out !== null) queueMicrotask(() => s.emit('ssh-data-t1', btoa(out)));
        return null;
      },
      check_command_safety: (a) => safety(String(a.command)),
    }).install();
    addSession({ id: 't1', label: 'web-1', host: '10.0.0.5', port: 22, user: 'op', viaJump: false, status: 'connected', phase: '', error: null, exitStatus: null, detachedTo: null, startedAt: 0 });
    await openStream('t1');
    s.emit('ssh-data-t1', btoa(`\x1b[01;32m${prompt}\x1b[00m`));
    return s;
  }
  const sent = (s: FakeShell) => s.callsOf('ssh_send').map((c) => atob(String(c.data)));

  it('sends one plain command and sees it complete at the next prompt', async () => {
    const s = await tab((line) => (line === 'uptime\r' ? `uptime\r\n 10:00 up 3 days\r\n${prompt}` : null));
    const r = (await UI_HANDLERS['terminal.run']({ command: 'uptime', waitMs: 2000 }, context().ctx)) as Record<string, unknown>;
    expect(r).toMatchObject({ sessionId: 't1', status: 'completed', output: `uptime\n 10:00 up 3 days\n${prompt}` });
    expect(r.inputState).toMatchObject({ user: 'op', host: 'web-1', activeJobId: null });
    expect(sent(s)).toEqual(['uptime\r']);
  });

  it('answers running with the job id when no prompt came back in time', async () => {
    await tab(() => 'tail -f log\r\nline 1\r\n');
    const r = (await UI_HANDLERS['terminal.run']({ command: 'tail -f log', waitMs: 0 }, context().ctx)) as { status: string; jobId: string; inputState: { activeJobId: string } };
    expect(r.status).toBe('running');
    expect(r.inputState.activeJobId).toBe(r.jobId);
  });

  it.each([
    ['a compound command', 'ls; rm x', { ...safe, styleIssue: '명령을 하나만 보내세요.' }, 'COMMAND_NOT_PLAIN: 명령을 하나만 보내세요.'],
    ['a blocked command', 'sudo -i', { level: 'blocked', reason: 'Blocked: interactive sudo (-i/-s)', readOnly: false, styleIssue: null }, 'COMMAND_BLOCKED: Blocked: interactive sudo (-i/-s)'],
    ['a second line', 'ls\nrm -rf /', safe, 'COMMAND_NOT_PLAIN: send one line without control characters'],
  ])('refuses %s and sends nothing', async (_n, command, verdict, text) => {
    const s = await tab(() => null, () => verdict as CommandSafety);
    await expect(Promise.resolve().then(() => UI_HANDLERS['terminal.run']({ command }, context().ctx))).rejects.toThrow(text);
    expect(sent(s)).toEqual([]);
  });

  it('sends a command that needs confirmation only after the operator allows it', async () => {
    const confirm: CommandSafety = { level: 'confirm', reason: 'Requires confirmation: systemctl restart', readOnly: false, styleIssue: null };
    const s = await tab(() => null, () => confirm);
    const refused = context(false);
    await expect(UI_HANDLERS['terminal.run']({ command: 'systemctl restart nginx', waitMs: 0 }, refused.ctx)).rejects.toThrow(TEXT_DENIED);
    expect(sent(s)).toEqual([]);
    const allowed = context(true);
    await UI_HANDLERS['terminal.run']({ command: 'systemctl restart nginx', waitMs: 0 }, allowed.ctx);
    expect(allowed.asked[0]).toMatchObject({ reason: 'command' });
    expect(sent(s)).toEqual(['systemctl restart nginx\r']);
  });

  it('sends raw input only against a fresh observation of the expected prompt, and follows it by job id', async () => {
    const s = await tab(() => null, (cmd) => (cmd === 'sudo -i'
      ? { level: 'blocked', reason: 'Blocked: interactive sudo (-i/-s)', readOnly: false, styleIssue: null } : safe));
    const raw = { completionMode: 'raw', idempotencyKey: 'k1', expectedPrompt: { user: 'op', host: 'web-1' } };
    await expect(UI_HANDLERS['terminal.run']({ command: 'sudo -i', ...raw }, context().ctx)).rejects.toThrow(TEXT_RAW_NEEDS_OBSERVATION);
    const read = (await UI_HANDLERS['terminal.read']({ sessionId: 't1' }, context().ctx)) as { inputState: { observationId: string; user: string; host: string } };
    expect(read.inputState).toMatchObject({ user: 'op', host: 'web-1' });
    await expect(UI_HANDLERS['terminal.run']({ command: 'sudo -i', ...raw, expectedPrompt: { user: 'root', host: 'web-1' }, observationId: read.inputState.observationId }, context().ctx))
      .rejects.toThrow('PROMPT_MISMATCH: the terminal shows op@web-1, not root@web-1');
    s.emit('ssh-data-t1', btoa('\r\nnew output\r\n'));
    await expect(UI_HANDLERS['terminal.run']({ command: 'sudo -i', intent: 'account_switch', ...raw, observationId: read.inputState.observationId }, context().ctx))
      .rejects.toThrow(TEXT_STALE_OBSERVATION);

    s.emit('ssh-data-t1', btoa(prompt));
    const fresh = (await UI_HANDLERS['terminal.read']({ sessionId: 't1' }, context().ctx)) as { inputState: { observationId: string } };
    const { ctx, asked } = context(true);
    const r = (await UI_HANDLERS['terminal.run']({ command: 'sudo -i', intent: 'account_switch', ...raw, waitMs: 0, observationId: fresh.inputState.observationId }, ctx)) as { status: string; jobId: string };
    expect(asked.map((a) => a.reason)).toEqual(['command']);
    expect(r.status).toBe('input_sent');
    expect(sent(s)).toEqual(['sudo -i\r']);

    s.emit('ssh-data-t1', btoa('[sudo] password for op: '));
    await expect(UI_HANDLERS['terminal.run']({ command: 'whoami', continueJobId: 'job-other' }, context().ctx)).rejects.toThrow(jobNotActiveText('job-other'));
  });

  it('interrupts a running command when its tracked job is cancelled', async () => {
    const s = await tab(() => 'sleep 60\r\n');
    const answers: Answer[] = [];
    const p = new AgentPerformer({
      catalog: async () => ({ version: 1, actions: [], excluded: [] }), invoke: async () => null, resolve: async (a) => answers.push(a),
      controlEnabled: () => true, locked: () => false, readOnly: () => false, confirm: async () => true, ui: UI_HANDLERS, now: () => 5, protectedRoots: async () => [],
    });
    await p.handle({ requestId: 's', action: 'operation.start', arguments: { action: 'terminal.run', arguments: { command: 'sleep 60', waitMs: 5000 } } });
    const jobId = (answers[0] as { result: { jobId: string } }).result.jobId;
    for (let i = 0; i < 20 && !sent(s).length; i++) await new Promise((r) => setTimeout(r, 5));
    await p.handle({ requestId: 'c', action: 'operation.cancel', arguments: { jobId } });
    expect((answers[1] as { result: Record<string, unknown> }).result).toMatchObject({ cancelRequested: true });
    for (let i = 0; i < 20 && p.journal.get(jobId)?.status === 'running'; i++) await new Promise((r) => setTimeout(r, 5));
    expect(p.journal.get(jobId)).toMatchObject({ status: 'cancelled' });
    expect(sent(s)).toEqual(['sleep 60\r', '\x03']);
  });
});

describe('terminal groups and panels', () => {
  it('groups existing tabs and refuses unknown ones', async () => {
    new FakeShell().install();
    for (const id of ['a', 'b', 'c']) addSession({ id, label: id, host: 'h', viaJump: false, status: 'connected', phase: '', error: null, exitStatus: null, detachedTo: null, startedAt: 0 });
    expect(() => UI_HANDLERS['terminal.group']({ tabIds: ['a', 'zz'] }, context().ctx)).toThrow('SESSION_NOT_FOUND: zz');
    const g = UI_HANDLERS['terminal.group']({ tabIds: ['a', 'b'] }, context().ctx) as { groupId: string };
    UI_HANDLERS['terminal.group']({ tabIds: ['b', 'c'] }, context().ctx);
    // "a" alone is no group any more.
    expect(terminalLayout().groups.map((x) => x.tabIds)).toEqual([['b', 'c']]);
    expect(groupOf('a', ['a', 'b', 'c'])).toBeNull();
    expect(g.groupId).toMatch(/^group-/);
  });

  it('shows and hides each of the four panels, leaving the ones not named as they are', () => {
    expect(UI_HANDLERS['terminal.panels']({ sftp: false }, context().ctx)).toEqual({ sftp: false, ai: false, instances: false, chat: false });
    expect(terminalLayout().sftpVisible).toBe(false);
    expect(UI_HANDLERS['terminal.panels']({ ai: true, chat: true }, context().ctx)).toEqual({ sftp: false, ai: true, instances: false, chat: true });
    expect(UI_HANDLERS['terminal.panels']({ sftp: true, instances: true, chat: false }, context().ctx)).toEqual({ sftp: true, ai: true, instances: true, chat: false });
    expect(sidePanels()).toEqual({ ai: true, instances: true, chat: false });
    // A value that is not a boolean changes nothing.
    expect(UI_HANDLERS['terminal.panels']({ ai: 'no', sftp: 0 }, context().ctx)).toEqual({ sftp: true, ai: true, instances: true, chat: false });
  });
});
