import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { AgentPrompts } from '../src/agents/AgentPrompts';
import { AgentsView } from '../src/agents/AgentsView';
import { KEY_MCP_ENABLED, resetAgentControl, startAgentControl } from '../src/agents/control';
import { TEXT_DENIED, type ConfirmReason } from '../src/agents/performer';
import { closePreview, previewState } from '../src/agents/preview';
import {
  TEXT_CERTIFICATE_REFUSED, TEXT_FOREGROUND_KEYS, TEXT_FOREGROUND_MOUSE_OFF, TEXT_NO_NATIVE_TAB, TEXT_RDP_CREDENTIALS, TEXT_UNBALANCED_KEYS,
} from '../src/agents/rdpActions';
import { checkArguments } from '../src/agents/schema';
import { entryRequiredText } from '../src/agents/terminalActions';
import { UI_ACTIONS } from '../src/agents/uiActions';
import { UI_HANDLERS } from '../src/agents/uiHandlers';
import { getState, resetState, setState } from '../src/app/store';
import type { Project, RdpInputPolicy } from '../src/ipc/commands';
import type { AnalysisResult, Instance } from '../src/ipc/model';
import { FakeShell, type Handler } from './fakeShell';

afterEach(() => {
  resetAgentControl();
  resetState();
  closePreview();
});

const policy = (over: Partial<RdpInputPolicy> = {}): RdpInputPolicy => ({
  foregroundMouseEnabled: false, foregroundKeyboardEnabled: false, backgroundEnabled: true, backgroundPersistent: true, persistent: false, ...over,
});

function context(answer = true) {
  const asked: { reason: ConfirmReason; detail: string }[] = [];
  return { asked, ctx: { requestId: 'req-7', signal: new AbortController().signal, ask: async (reason: ConfirmReason, detail: string) => { asked.push({ reason, detail }); return answer; } } };
}

const k = (scanCode: number, pressed: boolean, extended = false) => ({ scanCode, pressed, extended });
const typeA = [k(30, true), k(30, false)];
const ctrlA = [k(29, true), k(30, true), k(30, false), k(29, false)];
const altTab = [k(56, true), k(15, true), k(15, false), k(56, false)];

function shell(p: RdpInputPolicy, extra: Record<string, Handler> = {}) {
  return new FakeShell({
    get_rdp_input_policy: () => p,
    grant_rdp_input: () => 'ticket-1',
    rdp_native_deliver_input: (a) => ({ deliveryStatus: 'sent', ticket: a.ticket }),
    ...extra,
  }).install();
}

describe('rdp.keys', () => {
  const schema = UI_ACTIONS.find((a) => a.name === 'rdp.keys')!.inputSchema;
  it.each([
    ['one key', { keys: [k(30, true)], idempotencyKey: 'i' }, 'Too few items arguments.keys: at least 2'],
    ['21 keys', { keys: Array.from({ length: 21 }, (_, i) => k(30, i % 2 === 0)), idempotencyKey: 'i' }, 'Too many items arguments.keys: at most 20'],
    ['scan code 0', { keys: [k(0, true), k(0, false)], idempotencyKey: 'i' }, 'Out of range arguments.keys[0].scanCode: minimum 1'],
    ['scan code 128', { keys: [k(30, true), k(128, false)], idempotencyKey: 'i' }, 'Out of range arguments.keys[1].scanCode: maximum 127'],
    ['no idempotency key', { keys: typeA }, 'Missing arguments.idempotencyKey'],
    ['valid', { keys: typeA, idempotencyKey: 'i' }, null],
  ])('schema: %s', (_n, args, text) => {
    expect(checkArguments(args, schema)).toBe(text);
  });

  it.each([
    ['a key left pressed', [k(30, true), k(31, true), k(31, false)], false, TEXT_UNBALANCED_KEYS],
    ['a release without its press', [k(30, false), k(30, true)], false, TEXT_UNBALANCED_KEYS],
    ['a key pressed twice', [k(30, true), k(30, true), k(30, false), k(30, false)], false, TEXT_UNBALANCED_KEYS],
    ['the same code as an extended key is another key', [k(29, true), k(29, false, true)], false, TEXT_UNBALANCED_KEYS],
    ['Alt+Tab through the foreground keyboard', altTab, true, TEXT_FOREGROUND_KEYS],
    ['an arrow key through the foreground keyboard', [k(72, true, true), k(72, false, true)], true, TEXT_FOREGROUND_KEYS],
  ])('refuses %s before asking anyone', async (_n, keys, foreground, text) => {
    const s = shell(policy({ foregroundKeyboardEnabled: foreground }));
    const { ctx, asked } = context();
    await expect(UI_HANDLERS['rdp.keys']({ sessionId: 'native-1', keys, idempotencyKey: 'i' }, ctx)).rejects.toThrow(text);
    expect(asked).toEqual([]);
    expect(s.callsOf('grant_rdp_input')).toEqual([]);
  });

  it.each([
    ['Ctrl+A through the foreground keyboard', ctrlA, true],
    ['Alt+Tab through the RDP control', altTab, false],
  ])('grants %s under the request id once the operator approved, then delivers the ticket', async (_n, keys, foreground) => {
    const s = shell(policy({ foregroundKeyboardEnabled: foreground }));
    const { ctx, asked } = context(true);
    const r = await UI_HANDLERS['rdp.keys']({ sessionId: 'native-1', keys, frameId: 'f-1', idempotencyKey: 'i' }, ctx);
    expect(asked.map((a) => a.reason)).toEqual(['input']);
    expect(s.callsOf('grant_rdp_input')).toEqual([{ requestId: 'req-7', sessionId: 'native-1', frameId: 'f-1', input: { kind: 'keys', keys }, expectedForegroundKeyboard: foreground }]);
    expect(s.callsOf('rdp_native_deliver_input')).toEqual([{ ticket: 'ticket-1' }]);
    expect(r).toEqual({ deliveryStatus: 'sent', ticket: 'ticket-1' });
  });

  it('grants nothing when the operator refuses, or when no native tab is named', async () => {
    const s = shell(policy());
    await expect(UI_HANDLERS['rdp.keys']({ sessionId: 'native-1', keys: typeA, idempotencyKey: 'i' }, context(false).ctx)).rejects.toThrow(TEXT_DENIED);
    await expect(Promise.resolve().then(() => UI_HANDLERS['rdp.keys']({ keys: typeA, idempotencyKey: 'i' }, context().ctx))).rejects.toThrow(TEXT_NO_NATIVE_TAB);
    expect(s.callsOf('grant_rdp_input')).toEqual([]);
  });
});

describe('rdp.mouse and rdp.status', () => {
  it('needs the foreground mouse permission, then grants the click under the request id', async () => {
    const off = shell(policy());
    await expect(UI_HANDLERS['rdp.mouse']({ tabId: 'native-1', x: 10, y: 20, kind: 'left', idempotencyKey: 'm' }, context().ctx)).rejects.toThrow(TEXT_FOREGROUND_MOUSE_OFF);
    expect(off.callsOf('grant_rdp_input')).toEqual([]);
    const on = shell(policy({ foregroundMouseEnabled: true }));
    await UI_HANDLERS['rdp.mouse']({ tabId: 'native-1', x: 10, y: 20, kind: 'wheel', delta: -240, frameId: 'f-2', idempotencyKey: 'm' }, context().ctx);
    expect(on.callsOf('grant_rdp_input')).toEqual([{
      requestId: 'req-7', sessionId: 'native-1', frameId: 'f-2', input: { kind: 'mouse', x: 10, y: 20, button: 'wheel', delta: -240 }, expectedForegroundKeyboard: false,
    }]);
  });

  it('reads capabilities without changing any permission', async () => {
    const s = shell(policy(), { rdp_native_is_available: () => true, rdp_native_input_status: (a) => ({ connected: true, loginReady: false, sessionId: a.sessionId }) });
    expect(await UI_HANDLERS['rdp.status']({}, context().ctx)).toEqual({ nativeAvailable: true, inputPolicy: policy(), session: null });
    expect(await UI_HANDLERS['rdp.status']({ sessionId: 'native-1' }, context().ctx)).toEqual({ sessionId: 'native-1', connected: true, loginReady: false, inputPolicy: policy() });
    expect(s.calls.map((c) => c.cmd).filter((c) => c.startsWith('set_') || c.startsWith('grant'))).toEqual([]);
  });
});

describe('rdp.agent.connect', () => {
  const win: Instance = {
    id: 'i-win', name: 'win-1', status: 'ACTIVE', tenant_id: 't', image_id: '', image_name: '', os_distro: 'windows', os_version: '',
    addresses: { private: [{ addr: '10.0.0.20', version: 4, 'OS-EXT-IPS:type': 'fixed' }] },
  };
  const twoIps: Instance = { ...win, id: 'i-two', addresses: { private: [...win.addresses.private, { addr: '203.0.113.9', version: 4, 'OS-EXT-IPS:type': 'floating' }] } };
  const saved = { username: 'Administrator', port: 22, auth_method: 'password', key_content: '', passphrase: '', password: 'Pw!', screensaver_timeout: 0 };
  const fp = 'ab'.repeat(32);
  function project() {
    setState({
      projects: [{ id: 'p1', tenant_id: 't' } as Project], selectedProjectId: 'p1',
      analysis: { metadata: null, result: { instances: [win, twoIps] } as unknown as AnalysisResult, origin: 'scan' },
    });
  }
  const backend = (extra: Record<string, Handler> = {}) => new FakeShell({
    load_instance_ssh: () => saved, rdp_agent_probe: () => fp,
    rdp_agent_connect: () => ({ connected: true, sessionId: 'rdp-ai-1', mode: 'ai-background' }), ...extra,
  }).install();

  it('pins the certificate the operator approved and connects under the request id', async () => {
    const s = backend();
    project();
    const { ctx, asked } = context(true);
    const r = await UI_HANDLERS['rdp.agent.connect']({ instanceId: 'i-win', idempotencyKey: 'c1' }, ctx);
    expect(s.callsOf('rdp_agent_probe')).toEqual([{ requestId: 'req-7', host: '10.0.0.20', port: 3389 }]);
    expect(asked).toEqual([{ reason: 'certificate', detail: `win-1 10.0.0.20:3389\nSHA-256 ${fp}` }]);
    expect(s.callsOf('rdp_agent_connect')).toEqual([{
      requestId: 'req-7', projectId: 'p1', instanceId: 'i-win', name: 'win-1', host: '10.0.0.20', port: 3389, username: 'Administrator', password: 'Pw!', certificateSha256: fp,
    }]);
    expect(r).toMatchObject({ sessionId: 'rdp-ai-1', entryKey: 'i-win/private/NIC/10.0.0.20' });
  });

  it('shows the fingerprint in the operator\'s dialog and answers a refusal without connecting', async () => {
    window.localStorage.setItem(KEY_MCP_ENABLED, 'true');
    const s = backend({
      set_agent_control_enabled: () => null, set_agent_control_locked: () => null, ensure_openclaw_bridge_started: () => true,
      resolve_agent_control_request: () => null, revoke_rdp_input_grants: () => null, sync_openclaw_bridge_sessions: () => null,
      get_log_path: () => '/home/op/.tidewell/app.log',
    });
    project();
    await startAgentControl();
    render(<AgentPrompts />);
    act(() => s.emit('agent-control-request', { requestId: 'q1', action: 'rdp.agent.connect', arguments: { instanceId: 'i-win', idempotencyKey: 'c9' } }));
    const dialog = await screen.findByRole('dialog', { name: '에이전트 요청 승인' });
    expect(within(dialog).getByLabelText('확인할 내용').textContent).toBe(`win-1 10.0.0.20:3389\nSHA-256 ${fp}`);
    fireEvent.click(within(dialog).getByRole('button', { name: '거부' }));
    await waitFor(() => expect(s.callsOf('resolve_agent_control_request')).toEqual([{ requestId: 'q1', error: TEXT_CERTIFICATE_REFUSED }]));
    expect(s.callsOf('rdp_agent_connect')).toEqual([]);
  });

  it.each([
    ['the operator refuses the certificate', { instanceId: 'i-win', idempotencyKey: 'c' }, {}, false, TEXT_CERTIFICATE_REFUSED, 1],
    ['no saved credentials', { instanceId: 'i-win', idempotencyKey: 'c' }, { load_instance_ssh: () => { throw 'no per-instance settings'; } }, true, TEXT_RDP_CREDENTIALS, 0],
    ['several addresses and no entryKey', { instanceId: 'i-two', idempotencyKey: 'c' }, {}, true, entryRequiredText('i-two', 2), 0],
  ])('sends no credentials when %s', async (_n, args, extra, answer, text, probes) => {
    const s = backend(extra as Record<string, Handler>);
    project();
    await expect(Promise.resolve().then(() => UI_HANDLERS['rdp.agent.connect'](args, context(answer).ctx))).rejects.toThrow(text);
    expect(s.callsOf('rdp_agent_probe')).toHaveLength(probes);
    expect(s.callsOf('rdp_agent_connect')).toEqual([]);
  });
});

describe('agent RDP captures and the operator preview', () => {
  const sessions = [{ sessionId: 'rdp-ai-1', instanceName: 'win-1', connectionState: 'connected', operatorReady: false, leaseSecondsRemaining: 0, operationsRemaining: 0 }];
  const capture = { type: 'image', mimeType: 'image/png', data: 'iVBORw0KGgo=', frameId: 'frame-1', width: 1280, height: 720 };

  it('captures an agent RDP tab for terminal.screenshot under the request id', async () => {
    const s = new FakeShell({ rdp_agent_capture: () => capture }).install();
    expect(await UI_HANDLERS['terminal.screenshot']({ tabId: 'rdp-ai-1' }, context().ctx)).toEqual(capture);
    expect(s.callsOf('rdp_agent_capture')).toEqual([{ sessionId: 'rdp-ai-1', requestId: 'req-7' }]);
  });

  it('opens the preview on the Agents page only for a known session', async () => {
    new FakeShell({ rdp_agent_sessions: () => sessions, revoke_rdp_input_grants: () => null }).install();
    await expect(UI_HANDLERS['rdp.agent.preview']({ sessionId: 'rdp-ai-9' }, context().ctx)).rejects.toThrow('BACKGROUND_SESSION_NOT_FOUND');
    expect(previewState().open).toBe(false);
    expect(await UI_HANDLERS['rdp.agent.preview']({ sessionId: 'rdp-ai-1' }, context().ctx)).toEqual({ open: true, sessionId: 'rdp-ai-1' });
    expect(getState().page).toBe('agents');
    expect(await UI_HANDLERS['rdp.agent.preview']({ open: false }, context().ctx)).toEqual({ open: false, sessionId: null });
    expect(previewState().open).toBe(false);
  });

  it('shows the session to the operator, whose clicks, keys and readiness carry no request id', async () => {
    const s = new FakeShell({
      rdp_agent_sessions: () => sessions, rdp_agent_capture: () => capture, rdp_agent_ready: () => null,
      rdp_agent_input: () => ({ deliveryStatus: 'sent', error: null }),
      get_rdp_input_policy: () => policy(), mcp_clients_status: () => ({ exePath: '/opt/halvane', serverName: 'halvane', clients: [] }),
      ensure_openclaw_bridge_started: () => true, revoke_rdp_input_grants: () => null,
    }).install();
    await UI_HANDLERS['rdp.agent.preview']({ sessionId: 'rdp-ai-1' }, context().ctx);
    render(<AgentsView />);
    const img = await screen.findByRole('img', { name: '백그라운드 세션 화면' });
    expect(s.callsOf('rdp_agent_capture')[0]).toEqual({ sessionId: 'rdp-ai-1' });
    fireEvent.click(img, { clientX: 0, clientY: 0 });
    await waitFor(() => expect(s.callsOf('rdp_agent_input')).toHaveLength(1));
    fireEvent.keyDown(img, { code: 'ShiftLeft' });
    fireEvent.keyDown(img, { code: 'KeyA' });
    fireEvent.keyUp(img, { code: 'KeyA' });
    await waitFor(() => expect(s.callsOf('rdp_agent_input')).toHaveLength(2));
    expect(s.callsOf('rdp_agent_input')).toEqual([
      { sessionId: 'rdp-ai-1', frameId: 'frame-1', input: { kind: 'mouse', x: 0, y: 0, button: 'left', delta: 0 } },
      { sessionId: 'rdp-ai-1', frameId: 'frame-1', input: { kind: 'keys', keys: [k(42, true), k(30, true), k(30, false), k(42, false)] } },
    ]);
    fireEvent.click(screen.getByRole('button', { name: '이 화면에서 에이전트에게 넘기기' }));
    await waitFor(() => expect(s.callsOf('rdp_agent_ready')).toEqual([{ sessionId: 'rdp-ai-1', frameId: 'frame-1', enabled: true }]));
    expect(img.closest('[data-agent-protected]')).not.toBeNull();
  });
});
