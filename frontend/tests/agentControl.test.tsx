import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AgentPrompts } from '../src/agents/AgentPrompts';
import { AgentsView } from '../src/agents/AgentsView';
import { agentControl, KEY_MCP_ENABLED, resetAgentControl, startAgentControl } from '../src/agents/control';
import { AgentPerformer, TEXT_LOCKED } from '../src/agents/performer';
import { TEXT_NO_CONTROL, TEXT_PASSWORD_FIELD, TEXT_PROTECTED_CONTROL, UI_HANDLERS } from '../src/agents/uiHandlers';
import { openPage, resetState, setState } from '../src/app/store';
import type { McpClientsStatus } from '../src/ipc/commands';
import { TrustDialog } from '../src/ui/TrustDialog';
import { FakeShell } from './fakeShell';

afterEach(() => {
  resetAgentControl();
  resetState();
});

const ctx = { requestId: 'r1', signal: new AbortController().signal, ask: async () => true };

function shell(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  return new FakeShell({
    set_agent_control_enabled: () => null,
    set_agent_control_locked: () => null,
    ensure_openclaw_bridge_started: () => true,
    resolve_agent_control_request: () => null,
    revoke_rdp_input_grants: () => null,
    sync_openclaw_bridge_sessions: () => null,
    resolve_openclaw_bridge_approval: () => null,
    resolve_openclaw_bridge_password: () => null,
    get_log_path: () => '/home/op/.tidewell/app.log',
    ...extra,
  }).install();
}

describe('ui actions never press approval or security controls', () => {
  it('refuses the trust dialog, an operator question, the lock field and the Agents page, and clicks ordinary controls', async () => {
    const s = shell({
      get_rdp_input_policy: () => ({ foregroundMouseEnabled: false, foregroundKeyboardEnabled: false, backgroundEnabled: false, backgroundPersistent: true, persistent: false }),
      mcp_clients_status: () => ({ exePath: '/opt/halvane', serverName: 'halvane', clients: [] }),
    });
    const trust = vi.fn();
    const ordinary = vi.fn();
    render(
      <>
        <button type="button" id="refresh" onClick={ordinary}>새로 고침</button>
        <input id="note" />
        <input id="secret" type="password" />
        <TrustDialog label="서버 키 확인" title="서버 키" text="" offeredLabel="" offered="SHA256:x" previousLabel="" previous={[]} ok="신뢰하고 연결" danger={false} onAnswer={trust} />
        <AgentsView />
      </>,
    );
    await screen.findByRole('switch', { name: 'MCP 앱 제어 허용' });
    const trustButton = screen.getByRole('button', { name: '신뢰하고 연결' });
    trustButton.id = 'trust';
    const switchControl = screen.getByRole('switch', { name: 'MCP 앱 제어 허용' });
    switchControl.id = 'mcp-switch';

    for (const selector of ['#trust', '.modal button', '#mcp-switch', '.agents-page button']) {
      expect(() => UI_HANDLERS['ui.click']({ selector }, ctx), selector).toThrow(TEXT_PROTECTED_CONTROL);
    }
    expect(trust).not.toHaveBeenCalled();
    expect(s.callsOf('set_agent_control_enabled')).toEqual([]);
    expect(() => UI_HANDLERS['ui.fill']({ selector: '#secret', value: 'x' }, ctx)).toThrow(TEXT_PASSWORD_FIELD);
    expect(() => UI_HANDLERS['ui.click']({ selector: '#nothing' }, ctx)).toThrow(TEXT_NO_CONTROL);

    expect(UI_HANDLERS['ui.click']({ selector: '#refresh' }, ctx)).toEqual({ clicked: '새로 고침' });
    expect(ordinary).toHaveBeenCalledTimes(1);
    UI_HANDLERS['ui.fill']({ selector: '#note', value: 'hello' }, ctx);
    expect((document.getElementById('note') as HTMLInputElement).value).toBe('hello');

    const { controls } = UI_HANDLERS['ui.inspect']({}, ctx) as { controls: { selector: string; value: string | null; protected: boolean }[] };
    expect(controls.find((c) => c.selector === '#trust')?.protected).toBe(true);
    expect(controls.find((c) => c.selector === '#refresh')?.protected).toBe(false);
    expect(controls.find((c) => c.selector === '#secret')?.value).toBeNull();
  });

  it('refuses through the performer with the control untouched', async () => {
    shell();
    const approve = vi.fn();
    render(<TrustDialog label="인증서 확인" title="인증서" text="" offeredLabel="" offered="ab" previousLabel="" previous={[]} ok="신뢰" danger onAnswer={approve} />);
    const answers: unknown[] = [];
    const p = new AgentPerformer({
      catalog: async () => ({ version: 1, actions: [], excluded: [] }), invoke: async () => null,
      resolve: async (a) => answers.push(a), controlEnabled: () => true, locked: () => false, readOnly: () => false,
      confirm: async () => true, ui: UI_HANDLERS, now: () => 0, protectedRoots: async () => [],
    });
    await p.handle({ requestId: 'x', action: 'ui.click', arguments: { selector: '.modal .danger' } });
    expect(answers).toEqual([{ requestId: 'x', error: TEXT_PROTECTED_CONTROL }]);
    expect(approve).not.toHaveBeenCalled();
  });
});

describe('start-up duties', () => {
  it.each([
    ['true', true],
    ['false', false],
    [null, false],
  ])('restores the stored switch %s, reports the lock and starts the bridge', async (stored, enabled) => {
    if (stored !== null) window.localStorage.setItem(KEY_MCP_ENABLED, stored);
    const s = shell();
    await startAgentControl();
    expect(s.callsOf('set_agent_control_enabled')).toEqual([{ enabled }]);
    expect(s.callsOf('set_agent_control_locked')).toEqual([{ locked: false }]);
    expect(s.callsOf('ensure_openclaw_bridge_started')).toEqual([{}]);
    expect(s.listenerCount('agent-control-request')).toBe(1);
  });

  it('revokes input grants when the screen or project changes and when the window is hidden', async () => {
    const s = shell();
    await startAgentControl();
    openPage('terminals');
    setState({ selectedProjectId: 'p2' });
    setState({ theme: 'x' });
    expect(s.callsOf('revoke_rdp_input_grants')).toHaveLength(2);
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
    expect(s.callsOf('revoke_rdp_input_grants')).toHaveLength(3);
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
  });

  it('answers a request through the event and refuses while locked, telling the back end of every lock change', async () => {
    window.localStorage.setItem(KEY_MCP_ENABLED, 'true');
    const s = shell({ cmd_load_projects: () => [] });
    await startAgentControl();
    s.emit('agent-control-request', { requestId: 'a', action: 'app.state', arguments: {} });
    await waitFor(() => expect(s.callsOf('resolve_agent_control_request')).toHaveLength(1));
    expect(s.callsOf('resolve_agent_control_request')[0]).toMatchObject({ requestId: 'a', result: { screen: 'projects' } });
    await agentControl().setLocked(true);
    s.emit('agent-control-request', { requestId: 'b', action: 'app.state', arguments: {} });
    await waitFor(() => expect(s.callsOf('resolve_agent_control_request')).toHaveLength(2));
    expect(s.callsOf('resolve_agent_control_request')[1]).toEqual({ requestId: 'b', error: TEXT_LOCKED });
    await agentControl().setLocked(false);
    expect(s.callsOf('set_agent_control_locked')).toEqual([{ locked: false }, { locked: true }, { locked: false }]);
  });

  it('switching off stores the preference and tells the back end', async () => {
    window.localStorage.setItem(KEY_MCP_ENABLED, 'true');
    const s = shell();
    await startAgentControl();
    await agentControl().setEnabled(false);
    expect(window.localStorage.getItem(KEY_MCP_ENABLED)).toBe('false');
    expect(s.callsOf('set_agent_control_enabled').at(-1)).toEqual({ enabled: false });
  });
});

describe('operator dialogs', () => {
  it('answers a bridge command approval and a sudo password prompt', async () => {
    const s = shell();
    await startAgentControl();
    render(<AgentPrompts />);
    act(() => s.emit('openclaw-bridge-approval-request', { requestId: 'oc-approval-3', command: 'systemctl restart nginx', reason: 'Requires confirmation', instanceName: 'web-1', connectedHost: '10.0.0.5' }));
    act(() => s.emit('openclaw-bridge-password-request', { requestId: 'oc-password-4', command: 'sudo cat /etc/shadow', promptText: 'sudo password required for server inspection\n\nTarget: web-1 (10.0.0.5)', instanceName: 'web-1', connectedHost: '10.0.0.5' }));
    const approval = await screen.findByRole('dialog', { name: '브리지 명령 승인' });
    expect(within(approval).getByText('systemctl restart nginx')).toBeTruthy();
    fireEvent.click(within(approval).getByRole('button', { name: '실행 허용' }));
    await waitFor(() => expect(s.callsOf('resolve_openclaw_bridge_approval')).toEqual([{ requestId: 'oc-approval-3', approved: true }]));

    const password = await screen.findByRole('dialog', { name: 'sudo 비밀번호' });
    expect(password.textContent).toContain('Target: web-1 (10.0.0.5)');
    fireEvent.change(within(password).getByLabelText('비밀번호'), { target: { value: 's3cret' } });
    fireEvent.click(within(password).getByRole('button', { name: '보내기' }));
    await waitFor(() => expect(s.callsOf('resolve_openclaw_bridge_password')).toEqual([{ requestId: 'oc-password-4', password: 's3cret' }]));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('asks about an agent change with the arguments masked, and closes the question when the request expires', async () => {
    window.localStorage.setItem(KEY_MCP_ENABLED, 'true');
    const s = shell({ save_ai_key: () => null });
    await startAgentControl();
    render(<AgentPrompts />);
    // A catalog action with confirmation: the catalog comes from the built-in document.
    act(() => s.emit('agent-control-request', { requestId: 'k', action: 'save_ai_key', arguments: { provider: 'openai', apiKey: 'sk-live' } }));
    const dialog = await screen.findByRole('dialog', { name: '에이전트 요청 승인' });
    expect(dialog.textContent).toContain('save_ai_key');
    expect(dialog.textContent).not.toContain('sk-live');
    act(() => s.emit('agent-control-expired', 'k'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await waitFor(() => expect(s.callsOf('resolve_agent_control_request')).toEqual([{ requestId: 'k', error: 'Request expired' }]));
    expect(s.callsOf('save_ai_key')).toEqual([]);
  });
});

describe('MCP client registration', () => {
  const status = (codex: 'registered' | 'not_registered'): McpClientsStatus => ({
    exePath: '/opt/halvane/halvane', serverName: 'halvane',
    clients: [
      { id: 'claude-code', label: 'Claude Code', state: 'not_installed', entryName: null, registeredCommand: null, configPath: '/home/op/.claude.json', detail: null },
      { id: 'codex', label: 'Codex', state: codex, entryName: codex === 'registered' ? 'halvane' : null, registeredCommand: null, configPath: '/home/op/.codex/config.toml', detail: null },
    ],
  });

  it('registers and removes a client from its row', async () => {
    const s = shell({
      get_rdp_input_policy: () => ({ foregroundMouseEnabled: false, foregroundKeyboardEnabled: false, backgroundEnabled: false, backgroundPersistent: true, persistent: false }),
      mcp_clients_status: () => status('not_registered'),
      mcp_client_register: () => status('registered'),
      mcp_client_remove: () => status('not_registered'),
    });
    render(<AgentsView />);
    const row = () => screen.getByRole('table', { name: 'MCP 클라이언트 목록' }).querySelector('tr[data-client="codex"]') as HTMLElement;
    await screen.findByText('/home/op/.codex/config.toml');
    expect(row().textContent).toContain('등록 안 됨');
    fireEvent.click(within(row()).getByRole('button', { name: '등록' }));
    await waitFor(() => expect(row().textContent).toContain('등록됨'));
    expect(s.callsOf('mcp_client_register')).toEqual([{ client: 'codex' }]);
    fireEvent.click(within(row()).getByRole('button', { name: '제거' }));
    await waitFor(() => expect(row().textContent).toContain('등록 안 됨'));
    expect(s.callsOf('mcp_client_remove')).toEqual([{ client: 'codex' }]);
  });
});

describe('terminal actions on the page tabs', () => {
  it('lists, reads, sends keys to and closes a tab', async () => {
    const s = shell({ ssh_send: () => null, ssh_disconnect: () => null });
    const { addSession, openStream, resetSessions, sessionsState } = await import('../src/ssh/sessions');
    resetSessions();
    addSession({ id: 'tab-1', label: 'op@10.0.0.5:22', host: '10.0.0.5', port: 22, user: 'op', viaJump: false, status: 'connected', phase: '', error: null, exitStatus: null, detachedTo: null, startedAt: 0 });
    await openStream('tab-1');
    s.emit('ssh-data-tab-1', btoa('\x1b]0;op@web-1\x07\x1b[01;32mop@web-1\x1b[00m:~$ uptime\r\n 10:00 up 3 days\r\n'));

    expect(await UI_HANDLERS['terminal.sessions']({}, ctx)).toEqual({
      sessions: [{ sessionId: 'tab-1', tabId: 'tab-1', protocol: 'ssh', label: 'op@10.0.0.5:22', host: '10.0.0.5', connected: true, active: true }],
    });
    const read = (await UI_HANDLERS['terminal.read']({ sessionId: 'tab-1', maxChars: 100 }, ctx)) as { text: string };
    expect(read.text).toBe('op@web-1:~$ uptime\n 10:00 up 3 days\n');
    await UI_HANDLERS['terminal.keys']({ key: 'Ctrl-C', tabId: 'tab-1' }, ctx);
    await waitFor(() => expect(s.callsOf('ssh_send')).toEqual([{ sessionId: 'tab-1', data: btoa('\x03') }]));
    expect(() => UI_HANDLERS['terminal.keys']({ key: 'Enter', sessionId: 'nope' }, ctx)).toThrow('SESSION_NOT_FOUND: nope');
    await UI_HANDLERS['terminal.close']({ sessionId: 'tab-1' }, ctx);
    expect(s.callsOf('ssh_disconnect')).toEqual([{ sessionId: 'tab-1' }]);
    expect(sessionsState().sessions).toEqual([]);
  });
});

describe('RDP input permissions on the Agents page', () => {
  it('switches a permission, shows the back end\'s refusal and revokes grants', async () => {
    let policy = { foregroundMouseEnabled: false, foregroundKeyboardEnabled: false, backgroundEnabled: false, backgroundPersistent: true, persistent: false };
    const s = shell({
      get_rdp_input_policy: () => policy,
      mcp_clients_status: () => ({ exePath: '/opt/halvane', serverName: 'halvane', clients: [] }),
      set_rdp_foreground_keyboard_enabled: (a) => { policy = { ...policy, foregroundKeyboardEnabled: a.enabled as boolean }; return null; },
      set_rdp_foreground_mouse_enabled: () => { throw 'Enable MCP locally first'; },
    });
    render(<AgentsView />);
    fireEvent.click(await screen.findByRole('switch', { name: '전경 키보드 허용' }));
    await waitFor(() => expect((screen.getByRole('switch', { name: '전경 키보드 허용' }) as HTMLInputElement).checked).toBe(true));
    fireEvent.click(screen.getByRole('switch', { name: '전경 마우스 허용' }));
    expect(await screen.findByText('Enable MCP locally first')).toBeTruthy();
    expect((screen.getByRole('switch', { name: '전경 마우스 허용' }) as HTMLInputElement).checked).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: '승인된 입력 모두 취소' }));
    await waitFor(() => expect(s.callsOf('revoke_rdp_input_grants')).toHaveLength(1));
  });
});

describe('app.scan and app.screenshot', () => {
  const project = { id: 'p1', project_type: 'x', cloud_type: 'vyr', tenant_id: 't1', username: 'u', password: 'pw', region: 'kr', name: 'Prod', access_key_id: null, secret_key: null, console_url: null };
  const result = { instances: [{ id: 'i-1' }], vpcs: [] };

  it('scans the selected project with its saved sign-in, or says which project is missing', async () => {
    const s = shell({ start_scan: () => ({ metadata: { tenant_id: 't1' }, result }) });
    await expect(Promise.resolve().then(() => UI_HANDLERS['app.scan']({}, ctx))).rejects.toThrow('NO_PROJECT: select a project first (app.select_project)');
    setState({ projects: [project], selectedProjectId: 'p1' });
    expect(await UI_HANDLERS['app.scan']({ mode: 'full' }, ctx)).toEqual({ projectId: 'p1', mode: 'full', instances: 1 });
    expect(s.callsOf('start_scan')).toEqual([{ tenantId: 't1', username: 'u', password: 'pw', region: 'kr', cloudType: 'vyr', accessKeyId: null, secretKey: null }]);
  });

  it('answers a failed scan with its error', async () => {
    shell({ start_scan: () => { throw 'AUTH_FAILED: 401'; } });
    setState({ projects: [project], selectedProjectId: 'p1' });
    await expect(UI_HANDLERS['app.scan']({}, ctx)).rejects.toThrow('AUTH_FAILED: 401');
  });

  it('collects again what the open analysis tab shows in mode current', async () => {
    const s = shell({ refresh_lb: () => ({ load_balancers: [], lb_listeners: [], lb_pools: [], lb_members: [] }) });
    setState({ projects: [project], selectedProjectId: 'p1', analysis: { metadata: null, result: result as never, origin: 'scan' } });
    UI_HANDLERS['app.navigate']({ tab: 'LB' }, ctx);
    expect(await UI_HANDLERS['app.scan']({ mode: 'current' }, ctx)).toMatchObject({ mode: 'current', refreshed: 'refresh_lb' });
    expect(s.callsOf('refresh_lb')).toEqual([{}]);
    expect(s.callsOf('start_scan')).toEqual([]);
  });

  it('captures the window through the shell, without any desktop drawn in when none is shown natively', async () => {
    const s = shell({ 'shell:webview|snapshot': () => ({ data: 'iVBORw0KGgo=', width: 800, height: 600 }) });
    expect(await UI_HANDLERS['app.screenshot']({}, ctx)).toMatchObject({ type: 'image', mimeType: 'image/png', data: 'iVBORw0KGgo=', nativeRdpSessions: [] });
    expect(s.callsOf('rdp_native_capture')).toEqual([]);
  });
});
