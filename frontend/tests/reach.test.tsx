// The detached window's handover of past output, the Korean sentences for back-end
// texts, and the views that reach the commands the page had no place for.
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { setupNeeds } from '../src/assistant/setup';
import { surveySections } from '../src/ssh/RemoteFilesPanel';
import { RemoteFilesPanel } from '../src/ssh/RemoteFilesPanel';
import { HeldStream } from '../src/ssh/DetachedView';
import { handoverAskEvent, handoverEvent, HANDOVER_LIMIT, offerHandover, receiveHandover } from '../src/ssh/windows';
import { KnownHostsPanel, knownHostLabel } from '../src/settings/KnownHostsPanel';
import { BatchView } from '../src/ssh/BatchView';
import { applyCredentials, newDraft, tenantChoices } from '../src/projects/projectForm';
import { explainError, needsAiKey } from '../src/ui/errorText';
import { ErrorText } from '../src/ui/common';
import { ConfirmHost } from '../src/ui/confirm';
import { bytesToBase64, textBytes } from '../src/terminal/termio';
import type { KnownHostEntry, OpenClawStatus } from '../src/ipc/commands';
import { FakeShell } from './fakeShell';

/** A shell whose emitted events reach the listeners, as the real one's do in every window. */
function eventShell(handlers: ConstructorParameters<typeof FakeShell>[0] = {}) {
  const s = new FakeShell(handlers);
  s.handlers['shell:event|emit'] = (a) => {
    s.emit(String(a.event), a.payload);
    return null;
  };
  return s.install();
}

const text = (b: Uint8Array | undefined) => (b ? new TextDecoder().decode(b) : undefined);

describe('the past output handed to a detached window', () => {
  it('reaches the window with the output the session has when the window asks', async () => {
    const s = eventShell();
    let output = textBytes('hal42vane\r\n');
    await offerHandover('w1', () => output);
    // Output that came after the detach but before the window asked is part of the answer.
    output = textBytes('hal42vane\r\nlater\r\n');
    await expect(receiveHandover('w1').then(text)).resolves.toBe('hal42vane\r\nlater\r\n');
    // One answer per offer: the main window's listener is gone.
    expect(s.listenerCount(handoverAskEvent('w1'))).toBe(0);
    expect(s.listenerCount(handoverEvent('w1'))).toBe(0);
  });

  it('answers only the window it was made for, and only the last part of a long output', async () => {
    const s = eventShell();
    const long = new Uint8Array(HANDOVER_LIMIT + 10).fill(65);
    long[long.length - 1] = 66;
    await offerHandover('w2', () => long);
    await expect(receiveHandover('other', 30)).resolves.toBeUndefined();
    const got = await receiveHandover('w2');
    expect(got?.length).toBe(HANDOVER_LIMIT);
    expect(got?.[got.length - 1]).toBe(66);
    expect(s.listenerCount(handoverEvent('other'))).toBe(0);
  });

  it('starts without past output when nobody answers or the answer cannot be read', async () => {
    const s = eventShell();
    await expect(receiveHandover('nobody', 20)).resolves.toBeUndefined();
    // A broken answer: the window starts empty rather than failing.
    s.handlers['shell:event|emit'] = (a) => {
      if (a.event === handoverAskEvent('w3')) s.emit(handoverEvent('w3'), { data: '***not base64***' });
      return null;
    };
    await expect(receiveHandover('w3', 1000)).resolves.toBeUndefined();
    // The shell refusing the ask (an invalid window id) is no failure either.
    s.handlers['shell:event|emit'] = () => Promise.reject('invalid event name');
    await expect(receiveHandover('w 4', 1000)).resolves.toBeUndefined();
  });

  it('keeps the output that arrives before the terminal attaches and gives it first, in order', async () => {
    const s = eventShell({ ssh_is_connected: () => true });
    const stream = new HeldStream('t1');
    await stream.open();
    s.emit('ssh-data-t1', bytesToBase64(textBytes('one ')));
    s.emit('ssh-data-t1', bytesToBase64(textBytes('two ')));
    const seen: string[] = [];
    stream.attach((b) => seen.push(new TextDecoder().decode(b)));
    s.emit('ssh-data-t1', bytesToBase64(textBytes('three')));
    expect(seen.join('')).toBe('one two three');
    // A second view attaching later hears only what comes from then on.
    const later: string[] = [];
    stream.attach((b) => later.push(new TextDecoder().decode(b)));
    s.emit('ssh-data-t1', bytesToBase64(textBytes('four')));
    expect(later).toEqual(['four']);
    stream.close();
  });
});

describe('Korean sentences for the back end’s texts', () => {
  const cases: { text: string; sentence: RegExp | null }[] = [
    { text: 'Failed to parse private key: invalid format', sentence: /개인 키를 읽지 못했습니다/ },
    { text: 'Authentication failed', sentence: /로그인하지 못했습니다/ },
    { text: 'Jump server authentication failed', sentence: /점프 호스트에 로그인하지 못했습니다/ },
    { text: 'SSH TCP connection failed (before authentication/PTY): Connection refused', sentence: /서버에 연결하지 못했습니다/ },
    { text: 'SFTP_TRANSFER_CANCELLED: partial destination retained', sentence: /일부가 대상 위치에 남아/ },
    { text: 'Not started', sentence: /게이트웨이 연결을 아직 시작하지 않았습니다/ },
    { text: "OpenAI API key is not configured. Set OPENAI_API_KEY or save provider key 'OpenAI'.", sentence: /설정 → "AI 키"/ },
    { text: "27B probe plan failed: OpenAI API key is not configured. Set OPENAI_API_KEY or save provider key 'OpenAI'.", sentence: /설정 → "AI 키"/ },
    { text: 'Gateway에 연결되어 있지 않습니다. Settings → Gateway에서 연결해 주세요.', sentence: /"게이트웨이" 페이지/ },
    { text: 'Host key verification failed: the server key changed for db1:22. HOST_KEY_CHANGED {}', sentence: /전에 신뢰한 키와 다릅니다/ },
    // Not a prefix of a known text, or a known text inside another: shown as is.
    { text: 'Not started yet', sentence: null },
    { text: 'xAuthentication failed', sentence: null },
    { text: '', sentence: null },
  ];
  it.each(cases)('$text', ({ text, sentence }) => {
    const got = explainError(text);
    if (!sentence) {
      expect(got).toBeNull();
      return;
    }
    expect(got?.sentence).toMatch(sentence);
    expect(got?.original).toBe(text);
  });

  it('shows the sentence with the original text beneath it, and an unknown text alone', () => {
    const { container, rerender } = render(<ErrorText error="Authentication failed" />);
    expect(container.querySelector('.error-sentence')?.textContent).toMatch(/로그인하지 못했습니다/);
    expect(container.querySelector('.error-original')?.textContent).toBe('Authentication failed');
    rerender(<ErrorText error="something else" />);
    expect(screen.getByRole('alert').textContent).toBe('something else');
    expect(needsAiKey("OpenAI API key is not configured. Set OPENAI_API_KEY or save provider key 'OpenAI'.")).toBe(true);
    expect(needsAiKey("27B probe plan failed: OpenAI API key is not configured. Set OPENAI_API_KEY or save provider key 'OpenAI'.")).toBe(true);
    expect(needsAiKey('Authentication failed')).toBe(false);
  });
});

const entry = (over: Partial<KnownHostEntry>): KnownHostEntry => ({
  pattern: 'db1', host: 'db1', port: 22, keyType: 'ssh-ed25519', fingerprint: 'SHA256:abc', error: null, line: 1, ...over,
});

describe('trusted server keys in the settings', () => {
  it('lists each key with type and fingerprint, forgets one after the question, and lists again', async () => {
    let list = [
      entry({}),
      entry({ pattern: '[10.0.0.5]:2222', host: '10.0.0.5', port: 2222, keyType: 'ecdsa-sha2-nistp256', fingerprint: 'SHA256:def', line: 3 }),
      entry({ pattern: '|1|c2FsdA==|aGFzaA==', host: null, port: null, line: 4 }),
      entry({ pattern: 'old', host: 'old', keyType: 'ssh-rsa', fingerprint: null, error: 'the key blob is too short', line: 5 }),
    ];
    const shell = new FakeShell({
      ssh_list_known_hosts: () => list,
      ssh_forget_known_host: (a) => {
        list = list.filter((e) => !(e.host === a.host && e.port === a.port));
        return 1;
      },
    }).install();
    render(<><KnownHostsPanel /><ConfirmHost /></>);
    const table = await screen.findByRole('table', { name: '신뢰한 서버 키 목록' });
    expect(within(table).getByText('SHA256:def')).toBeTruthy();
    expect(within(table).getByText('ecdsa-sha2-nistp256')).toBeTruthy();
    expect(within(table).getByText('(해시된 이름)')).toBeTruthy();
    expect(within(table).getByText(/읽을 수 없는 키/)).toBeTruthy();
    // A hashed line has no host to forget by.
    expect(screen.queryByRole('button', { name: '(해시된 이름) 잊기' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: '10.0.0.5:2222 잊기' }));
    // Nothing is forgotten before the answer.
    expect(shell.callsOf('ssh_forget_known_host')).toEqual([]);
    fireEvent.click(await screen.findByRole('button', { name: '잊기' }));
    await screen.findByText('10.0.0.5:2222: 1줄을 지웠습니다.');
    expect(shell.callsOf('ssh_forget_known_host')).toEqual([{ host: '10.0.0.5', port: 2222 }]);
    await waitFor(() => expect(screen.queryByText('SHA256:def')).toBeNull());
  });

  it('shows a file it cannot read in the back end’s words', async () => {
    new FakeShell({ ssh_list_known_hosts: () => Promise.reject('known_hosts is not valid UTF-8') }).install();
    render(<KnownHostsPanel />);
    expect((await screen.findByRole('alert')).textContent).toBe('known_hosts is not valid UTF-8');
    expect(knownHostLabel(entry({ pattern: '*.example', host: null, port: null }))).toBe('*.example');
  });
});

describe('the services of a connected server', () => {
  const raw = '===HOST===\nweb1\nLinux web1 6.1\n===LISTENERS===\nLISTEN 0 511 0.0.0.0:80\n\n===PROCESSES===\n1 0 root nginx nginx: master\n===UNITS===\nnginx.service loaded active running\n===PATH_HINTS===\n/etc/nginx\n';
  it('reads the survey by its sections and puts a mentioned folder into the search', async () => {
    expect(surveySections(raw).map((s) => [s.title, s.lines.length])).toEqual([['호스트', 2], ['열린 포트', 1], ['프로세스', 1], ['실행 중인 서비스', 1]]);
    expect(surveySections('no header\n')).toEqual([]);
    const shell = new FakeShell({ remote_discover_services: () => ({ raw, pathHints: ['/etc/nginx', '/srv/app'] }) }).install();
    render(<RemoteFilesPanel sessionId="s1" />);
    fireEvent.click(screen.getByRole('button', { name: '서비스 살펴보기' }));
    fireEvent.click(await screen.findByRole('button', { name: '/srv/app' }));
    expect((screen.getByLabelText('찾을 폴더') as HTMLInputElement).value).toBe('/srv/app');
    expect(shell.callsOf('remote_discover_services')).toEqual([{ sessionId: 's1' }]);
  });

  it('shows why the survey failed', async () => {
    new FakeShell({ remote_discover_services: () => Promise.reject('SSH session not found: s1') }).install();
    render(<RemoteFilesPanel sessionId="s1" />);
    fireEvent.click(screen.getByRole('button', { name: '서비스 살펴보기' }));
    const alert = await screen.findByRole('alert');
    expect(alert.querySelector('.error-original')?.textContent).toBe('SSH session not found: s1');
  });
});

describe('the batch: a test before running, and one host dropped', () => {
  it('tests the ready hosts, shows each answer in its row, and drops one host from pool and list', async () => {
    const shell = new FakeShell({
      load_ssh_key_profiles: () => [],
      ansible_connect: () => true,
      ansible_test_batch: (a) => (a.hostIds as string[]).map((id) => (id.startsWith('a@') ? { host_id: id, connected: true, latency_ms: 12, error: null } : { host_id: id, connected: false, latency_ms: 0, error: 'Authentication failed' })),
      ansible_disconnect: () => null,
      ansible_disconnect_all: () => null,
    }).install();
    render(<BatchView />);
    fireEvent.change(screen.getByLabelText('서버 목록'), { target: { value: 'a@h1\nb@h2:2222' } });
    fireEvent.click(screen.getByRole('button', { name: '서버 연결' }));
    await waitFor(() => expect(screen.getAllByText('연결됨').length).toBe(2));
    fireEvent.click(screen.getByRole('button', { name: '선택한 서버 연결 확인' }));
    await screen.findByText('응답 12 ms');
    const failed = document.querySelector('tr[data-host="b@h2:2222"] td[data-test="failed"]');
    expect(failed?.textContent).toMatch(/로그인하지 못했습니다.*Authentication failed/);
    expect(shell.callsOf('ansible_test_batch')).toEqual([{ hostIds: ['a@h1:22', 'b@h2:2222'] }]);

    fireEvent.click(screen.getByRole('button', { name: 'b@h2:2222 빼기' }));
    await waitFor(() => expect(document.querySelector('tr[data-host="b@h2:2222"]')).toBeNull());
    expect(shell.callsOf('ansible_disconnect')).toEqual([{ hostId: 'b@h2:2222' }]);
    expect(document.querySelector('tr[data-host="a@h1:22"]')).not.toBeNull();
  });

  it('keeps the host when dropping it fails, and says why', async () => {
    new FakeShell({
      load_ssh_key_profiles: () => [],
      ansible_connect: () => true,
      ansible_disconnect: () => Promise.reject('pool is busy'),
      ansible_disconnect_all: () => null,
    }).install();
    render(<BatchView />);
    fireEvent.change(screen.getByLabelText('서버 목록'), { target: { value: 'a@h1' } });
    fireEvent.click(screen.getByRole('button', { name: '서버 연결' }));
    await screen.findByText('연결됨');
    fireEvent.click(screen.getByRole('button', { name: 'a@h1:22 빼기' }));
    expect((await screen.findByRole('alert')).textContent).toBe('pool is busy');
    expect(document.querySelector('tr[data-host="a@h1:22"]')).not.toBeNull();
  });
});

describe('the project form’s saved sign-in and tenants', () => {
  it('fills the sign-in, keeping a region the cloud offers', () => {
    const d = { ...newDraft('p1'), name: 'keep' };
    const c = { tenant_id: 't-9', username: 'ops', password: 'pw', region: 'kr2', cloud_type: 'gov' };
    expect(applyCredentials(d, c)).toMatchObject({ name: 'keep', tenant_id: 't-9', username: 'ops', password: 'pw', cloud_type: 'gov', region: 'kr2' });
    // An unknown cloud keeps the form's cloud; a region it lacks falls back to one it has.
    expect(applyCredentials(d, { ...c, cloud_type: 'mars', region: 'x9' })).toMatchObject({ cloud_type: 'public', region: 'kr1' });
    expect(applyCredentials({ ...d, cloud_type: 'gov', region: 'kr2' }, { ...c, region: 'jp1' })).toMatchObject({ cloud_type: 'gov', region: 'kr2' });
  });

  it('offers the tenants with saved results, named by their project', () => {
    const meta = (name: string) => ({ tenant_id: '', project_name: name, region: 'kr1', cloud_type: 'public', timestamp: '', console_url: '', app_version: '' });
    expect(tenantChoices({ 'tb': [{ filepath: '1', metadata: meta('') }], 'ta': [{ filepath: '2', metadata: meta('Alpha') }, { filepath: '3', metadata: meta('Alpha') }], ' ': [] }))
      .toEqual([{ tenantId: 'ta', label: 'Alpha · 저장된 결과 2개' }, { tenantId: 'tb', label: '저장된 결과 1개' }]);
  });
});

describe('what the assistant still needs', () => {
  const status = (available: boolean): OpenClawStatus => ({
    installed: true, gatewayReady: available, chatCompletionsEnabled: available, available, endpoint: null, agentId: 'dev',
    model: null, agents: [], configPath: null, message: available ? 'Remote Gateway connected' : 'Gateway에 연결되어 있지 않습니다. Settings → Gateway에서 연결해 주세요.',
  });
  it.each<{ name: string; available: boolean; keys: Record<string, string>; gateway: RegExp | null; aiKey: boolean }>([
    { name: 'nothing when the gateway answers and a key is saved', available: true, keys: { OpenAI: '[SAVED]' }, gateway: null, aiKey: false },
    { name: 'the gateway’s own text when it cannot answer', available: false, keys: { OpenAI_api_key: '[SAVED]' }, gateway: /Settings → Gateway/, aiKey: false },
    { name: 'the key when none is saved (an empty value is none)', available: true, keys: { OpenAI: ' ', OpenAI_model: 'm' }, gateway: null, aiKey: true },
  ])('$name', async ({ available, keys, gateway, aiKey }) => {
    const n = await setupNeeds({ gatewayStatus: async () => status(available), aiKeys: async () => keys });
    if (gateway) expect(n.gateway).toMatch(gateway);
    else expect(n.gateway).toBeNull();
    expect(n.aiKey).toBe(aiKey);
    expect(n.failed).toEqual([]);
  });

  it('reports a check that failed instead of guessing', async () => {
    const n = await setupNeeds({ gatewayStatus: () => Promise.reject(new Error('down')), aiKeys: async () => ({}) });
    expect(n).toEqual({ gateway: null, aiKey: true, failed: ['down'] });
  });
});

