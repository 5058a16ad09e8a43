import { act, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetState, setState } from '../src/app/store';
import type { CommandSafety, ManualInstance, SSHKeyProfile, SSHSettings } from '../src/ipc/commands';
import type { AnalysisResult, Instance } from '../src/ipc/model';
import { settingsFor } from '../src/servers/connectServer';
import { answerLegacy, loadManualServers, manualState, resetManualServers, saveManualServers, type ManualBackend } from '../src/servers/manualStore';
import {
  blankSettings, filterServers, hasCredentials, joinServers, manualOf, mergeLegacy, putManual, settingsOf, sshDraftOf,
  validateManual, validateSsh, type SshDraft,
} from '../src/servers/servers';
import { ServersPanel } from '../src/servers/ServersPanel';
import { ConfirmHost } from '../src/ui/confirm';
import { addSession, openStream, resetSessions, sessionsState } from '../src/ssh/sessions';
import { lastOutput, panelMessages, promptLineText } from '../src/terminal/panels/aiContext';
import { AiPanel } from '../src/terminal/panels/AiPanel';
import { ChatPanel } from '../src/terminal/panels/ChatPanel';
import { chatErrorText, chatLines, TEXT_NO_GATEWAY } from '../src/terminal/panels/gatewayChat';
import { FakeShell } from './fakeShell';

const web: Instance = {
  id: 'i-web', name: 'web-1', status: 'ACTIVE', tenant_id: 'tenant-a', image_id: '', image_name: '', os_distro: '', os_version: '',
  addresses: { pub: [{ addr: '203.0.113.7', version: 4, 'OS-EXT-IPS:type': 'floating' }], priv: [{ addr: '10.0.0.5', version: 4, 'OS-EXT-IPS:type': 'fixed' }] },
};
const bare: Instance = { ...web, id: 'i-bare', name: 'bare', addresses: {} };
const result = {
  instances: [web, bare],
  vpcs: [{ id: 'vpc-1', name: 'prod', cidr: '', state: '', tenant_id: '' }],
  subnets: [{ id: 'sn-1', vpc_id: 'vpc-1', name: 'app', cidr: '', gateway: '', tenant_id: '' }],
  ports: [{ id: 'p1', network_id: '', device_id: 'i-web', device_owner: '', mac_address: '', fixed_ips: [{ subnet_id: 'sn-1', ip_address: '10.0.0.5' }], security_group_ids: [] }],
} as unknown as AnalysisResult;
const lab: ManualInstance = { id: 'm-1', name: 'lab box', ip: '192.168.7.20', vpc_id: null, subnet_id: 'lab-net', project_id: 'Research' };

const settings = (p: Partial<SSHSettings> = {}): SSHSettings => ({ ...blankSettings, username: 'op', password: 'pw', screensaver_timeout: 120, ...p });
const profile: SSHKeyProfile = { id: 'k1', name: 'deploy', key_content: 'KEY-A', passphrase: 'pp', created_at: 0, source: '', source_name: '', fingerprint: '', putty_session: '' };

// Several commands run between a click and what it shows; a loaded machine needs more than the default second.
configure({ asyncUtilTimeout: 5000 });

beforeEach(() => {
  resetSessions();
  resetManualServers();
});
afterEach(() => resetState());

describe('the joined servers list', () => {
  it('puts the scanned instances first with their network, then the hand-added ones', () => {
    const rows = joinServers(result, [lab]);
    expect(rows.map((r) => [r.key, r.name, r.ip, r.vpc, r.subnet, r.project, r.source])).toEqual([
      ['scan:i-web', 'web-1', '10.0.0.5', 'prod', 'app', 'tenant-a', 'scan'],
      ['scan:i-bare', 'bare', '', '', '', 'tenant-a', 'scan'],
      ['manual:m-1', 'lab box', '192.168.7.20', '', 'lab-net', 'Research', 'manual'],
    ]);
    expect(joinServers(null, [lab]).map((r) => r.key)).toEqual(['manual:m-1']);
  });

  it.each([
    ['', ['i-web', 'i-bare', 'm-1']],
    ['  ', ['i-web', 'i-bare', 'm-1']],
    ['203.0.113', ['i-web']], // any address of the server, not only the one connected to
    ['PROD app', ['i-web']],
    ['research LAB', ['m-1']],
    ['prod research', []],
    ['tenant-a', ['i-web', 'i-bare']],
  ])('finds %j', (query, ids) => {
    expect(filterServers(joinServers(result, [lab]), query).map((r) => r.instanceId)).toEqual(ids);
  });

});

describe('hand-added servers', () => {
  it.each([
    [{ name: '', ip: '' }, ['name', 'ip']],
    [{ name: 'a', ip: '10.0.0.1 10.0.0.2' }, ['ip']],
    [{ name: ' a ', ip: ' 10.0.0.1 ' }, []],
  ])('validates %j', (d, keys) => {
    expect(Object.keys(validateManual({ vpc: '', subnet: '', project: '', ...d }))).toEqual(keys);
  });

  it('keeps an edited entry in its place and its id; empty optional fields are null', () => {
    const added = manualOf({ name: ' db ', ip: ' 10.1.1.1 ', vpc: '', subnet: ' ', project: 'p' });
    expect(added).toMatchObject({ name: 'db', ip: '10.1.1.1', vpc_id: null, subnet_id: null, project_id: 'p' });
    expect(added.id).toMatch(/^manual-/);
    const list = putManual([lab], added);
    const edited = manualOf({ name: 'lab', ip: '192.168.7.21', vpc: 'v', subnet: '', project: '' }, 'm-1');
    expect(putManual(list, edited)).toEqual([edited, added]);
  });

  it('takes legacy entries only for ids the list does not hold', () => {
    const other = { ...lab, id: 'm-2', name: 'old' };
    expect(mergeLegacy([lab], [{ ...lab, name: 'stale copy' }, other, { ...other, name: 'dup' }])).toEqual([lab, other]);
  });
});

describe('the list as the page holds it', () => {
  function backend(loaded: { instances: ManualInstance[]; initialized: boolean }, legacy: ManualInstance[] = []) {
    const saves: ManualInstance[][] = [];
    let discovered = 0;
    let failSave: string | null = null;
    const b: ManualBackend = {
      load: async () => loaded,
      save: async (list) => {
        if (failSave) throw failSave;
        saves.push(list);
      },
      discoverLegacy: async () => {
        discovered++;
        return legacy;
      },
    };
    return { b, saves, discovered: () => discovered, fail: (t: string | null) => (failSave = t) };
  }

  it.each([
    ['takes them', true, [lab, { ...lab, id: 'm-9' }]],
    ['declines them', false, [lab]],
  ])('offers the legacy list once while the list was never saved, and %s', async (_, take, saved) => {
    const k = backend({ instances: [lab], initialized: false }, [{ ...lab, id: 'm-9' }]);
    resetManualServers(k.b);
    await loadManualServers();
    expect(manualState().legacy).toHaveLength(1);
    await answerLegacy(take);
    expect(k.saves).toEqual([saved]);
    expect(manualState()).toMatchObject({ legacy: [], initialized: true, instances: saved });
    await loadManualServers();
    expect(k.discovered()).toBe(1);
  });

  it('does not look for the legacy list once the list was saved, and keeps the list when a save fails', async () => {
    const k = backend({ instances: [lab], initialized: true }, [{ ...lab, id: 'm-9' }]);
    resetManualServers(k.b);
    await loadManualServers();
    expect(k.discovered()).toBe(0);
    k.fail('Permission denied (os error 13)');
    await expect(saveManualServers([])).rejects.toBe('Permission denied (os error 13)');
    expect(manualState().instances).toEqual([lab]);
  });
});

describe('a server’s SSH settings', () => {
  const draft = (p: Partial<SshDraft>): SshDraft => ({ username: 'op', port: '22', auth: 'password', password: '', profileId: '', keyContent: '', passphrase: '', ...p });

  it.each([
    ['a password', settings({ password: 'pw' }), draft({ password: 'pw' })],
    ['a profile’s key', settings({ auth_method: 'key', password: '', key_content: 'KEY-A', passphrase: 'pp' }), draft({ auth: 'profile', profileId: 'k1', passphrase: 'pp' })],
    ['a pasted key', settings({ auth_method: 'key', password: '', key_content: 'KEY-B', passphrase: '' }), draft({ auth: 'key', keyContent: 'KEY-B' })],
  ])('shows %s in the form and saves it back unchanged', (_, saved, form) => {
    expect(sshDraftOf(saved, [profile])).toEqual(form);
    expect(settingsOf(form, [profile], saved)).toEqual(saved);
  });

  it('drops the other method’s secrets and keeps what the form does not show', () => {
    const base = settings({ auth_method: 'key', key_content: 'KEY-B', screensaver_timeout: 900 });
    expect(settingsOf(draft({ username: ' root ', port: '2222', password: 'x' }), [], base)).toEqual({ ...base, username: 'root', port: 2222, auth_method: 'password', password: 'x', key_content: '', passphrase: '' });
  });

  it.each([
    [draft({}), []],
    [draft({ username: ' ', port: '0' }), ['username', 'port']],
    [draft({ port: '22x' }), ['port']],
    [draft({ auth: 'profile' }), ['profileId']],
    [draft({ auth: 'key', keyContent: '  ' }), ['keyContent']],
  ])('validates the form (%#)', (d, keys) => {
    expect(Object.keys(validateSsh(d))).toEqual(keys);
  });

  it.each([
    [settings(), true],
    [settings({ username: ' ' }), false],
    [settings({ password: '' }), false],
    [settings({ auth_method: 'key', key_content: '' }), false],
    [settings({ auth_method: 'key', key_content: 'K', password: '' }), true],
    [null, false],
  ])('knows whether settings can log in without asking (%#)', (s, yes) => {
    expect(hasCredentials(s)).toBe(yes);
  });

  it('starts from the server’s record, else the defaults, else blank settings', async () => {
    const mine = settings({ username: 'mine' });
    const defaults = settings({ username: 'centos' });
    const fails = async (): Promise<SSHSettings> => {
      throw 'no per-instance settings';
    };
    expect(await settingsFor({ loadServer: async () => mine, loadDefaults: async () => defaults }, 'x')).toEqual({ settings: mine, source: 'server' });
    expect(await settingsFor({ loadServer: fails, loadDefaults: async () => defaults }, 'x')).toEqual({ settings: defaults, source: 'defaults' });
    expect(await settingsFor({ loadServer: fails, loadDefaults: fails }, 'x')).toEqual({ settings: blankSettings, source: 'blank' });
  });
});

describe('the servers view', () => {
  function shell(saved: Record<string, SSHSettings>, manual: ManualInstance[] = [lab]) {
    const s = new FakeShell({
      load_manual_instances: () => ({ instances: manual, initialized: true }),
      save_manual_instances: () => null,
      load_all_instance_ssh_ids: () => Object.keys(saved),
      load_ssh_key_profiles: () => [],
      load_instance_ssh: (a) => {
        const got = saved[String(a.instanceId)];
        if (!got) throw 'no per-instance settings';
        return got;
      },
      load_ssh_defaults: () => ({ ...blankSettings, username: 'centos' }),
      save_instance_ssh: (a) => {
        saved[String(a.instanceId)] = a.settings as SSHSettings;
        return null;
      },
      ssh_require_host_key_approval: () => null,
      ssh_connect: () => null,
      ssh_take_learned_host_keys: () => [],
    }).install();
    resetManualServers();
    return s;
  }
  const row = (name: string) => screen.getAllByRole('row').find((r) => within(r).queryByText(name) !== null)!;

  it('connects in one step with the server’s saved settings', async () => {
    const s = shell({ 'i-web': settings({ username: 'deploy', port: 2200, password: 'secret' }) });
    setState({ analysis: { metadata: null, result, origin: 'scan' } });
    render(<ServersPanel />);
    await screen.findByText('lab box');
    fireEvent.change(screen.getByLabelText('서버 찾기'), { target: { value: 'prod' } });
    expect(screen.queryByText('lab box')).toBeNull();
    fireEvent.click(within(row('web-1')).getByRole('button', { name: 'web-1 연결' }));
    await waitFor(() => expect(s.callsOf('ssh_connect')).toHaveLength(1));
    expect(s.callsOf('ssh_connect')[0]).toMatchObject({ host: '10.0.0.5', port: 2200, username: 'deploy', password: 'secret', keyContent: null });
    await waitFor(() => expect(sessionsState().sessions[0]?.status).toBe('connected'));
  });

  it('asks for what is missing, saves it for that server and connects; a save failure is shown and nothing connects', async () => {
    const saved: Record<string, SSHSettings> = {};
    const s = shell(saved);
    render(<ServersPanel />);
    await screen.findByText('lab box');
    fireEvent.click(screen.getByRole('button', { name: 'lab box 연결' }));
    const form = await screen.findByRole('form', { name: '서버 SSH 설정' });
    expect((within(form).getByLabelText('사용자 이름') as HTMLInputElement).value).toBe('centos');
    fireEvent.change(within(form).getByLabelText('비밀번호'), { target: { value: 'typed' } });
    s.handlers.save_instance_ssh = () => {
      throw 'Permission denied (os error 13)';
    };
    fireEvent.click(within(form).getByRole('button', { name: '저장하고 연결' }));
    expect((await screen.findByRole('alert')).textContent).toContain('SSH 설정을 저장하지 못했습니다: Permission denied (os error 13)');
    expect(s.callsOf('ssh_connect')).toHaveLength(0);
    s.handlers.save_instance_ssh = (a) => {
      saved[String(a.instanceId)] = a.settings as SSHSettings;
      return null;
    };
    fireEvent.click(within(form).getByRole('button', { name: '저장하고 연결' }));
    await waitFor(() => expect(s.callsOf('ssh_connect')).toHaveLength(1));
    expect(saved['m-1']).toMatchObject({ username: 'centos', password: 'typed', auth_method: 'password' });
    expect(s.callsOf('ssh_connect')[0]).toMatchObject({ host: '192.168.7.20', username: 'centos', password: 'typed' });
  });

  it('adds, edits and removes a hand-added server, saving the whole list each time', async () => {
    const s = shell({}, []);
    render(<><ServersPanel /><ConfirmHost /></>);
    await screen.findByText(/서버가 없습니다/);
    fireEvent.click(screen.getByRole('button', { name: '서버 추가' }));
    let form = screen.getByRole('form', { name: '서버 추가' });
    fireEvent.click(within(form).getByRole('button', { name: '저장' }));
    expect(within(form).getByText('IP 주소를 입력하세요.')).toBeTruthy();
    expect(s.callsOf('save_manual_instances')).toHaveLength(0);
    await act(async () => {});
    fireEvent.change(within(form).getByLabelText('이름'), { target: { value: 'db-9' } });
    fireEvent.change(within(form).getByLabelText('IP 주소'), { target: { value: '10.9.9.9' } });
    fireEvent.click(within(form).getByRole('button', { name: '저장' }));
    await screen.findByText('db-9');
    const [first] = s.callsOf('save_manual_instances');
    expect(first.instances).toMatchObject([{ name: 'db-9', ip: '10.9.9.9', vpc_id: null, subnet_id: null, project_id: null }]);
    fireEvent.click(screen.getByRole('button', { name: 'db-9 편집' }));
    form = screen.getByRole('form', { name: '서버 편집' });
    fireEvent.change(within(form).getByLabelText('VPC'), { target: { value: 'vpc-x' } });
    fireEvent.click(within(form).getByRole('button', { name: '저장' }));
    await waitFor(() => expect(s.callsOf('save_manual_instances')).toHaveLength(2));
    const second = s.callsOf('save_manual_instances')[1].instances as ManualInstance[];
    expect(second).toEqual([{ ...(first.instances as ManualInstance[])[0], vpc_id: 'vpc-x' }]);
    await screen.findByText('vpc-x');
    fireEvent.click(screen.getByRole('button', { name: 'db-9 삭제' }));
    fireEvent.click(within(await screen.findByRole('dialog', { name: '서버 삭제' })).getByRole('button', { name: '삭제' }));
    await screen.findByText(/서버가 없습니다/);
    expect(s.callsOf('save_manual_instances')[2]).toEqual({ instances: [] });
  });
});

describe('the assistant beside a terminal', () => {
  const esc = '\x1b';

  it('takes the last output as plain text, bounded', () => {
    const out = new TextEncoder().encode(`${esc}[1;32mok${esc}[0m\r\nline2\r\n${esc}]0;title\x07$ \r\n\r\n`);
    expect(lastOutput(out)).toBe('ok\nline2\n$');
    expect(lastOutput(new TextEncoder().encode('a\nb\nc\nd'), 2)).toBe('c\nd');
    expect(lastOutput(new TextEncoder().encode('x'.repeat(100000)), 40, 50)).toBe('x'.repeat(50));
  });

  it('sends the question with the terminal text it is about', () => {
    expect(panelMessages(' why? ', '', 'web')).toEqual([{ role: 'user', content: 'why?' }]);
    expect(panelMessages('why?', 'err 1\n', 'web')[0].content).toBe('why?\n\n터미널 web의 내용:\n```\nerr 1\n```');
  });

  it.each([['ls -la', 'ls -la'], ['rm -rf /\r', null], ['a\nb', null], ['x\x1b[A', null]])('puts %j on the prompt line only as plain text', (cmd, line) => {
    expect(promptLineText(cmd)).toBe(line);
  });

  it('offers the answer’s commands with their verdicts and runs none until one is put on the prompt line', async () => {
    const verdicts: Record<string, CommandSafety> = {
      'df -h': { level: 'safe', reason: '', readOnly: true, styleIssue: null },
      reboot: { level: 'blocked', reason: 'Blocked: reboot', readOnly: false, styleIssue: null },
    };
    const s = new FakeShell({
      ai_chat_stream: (a) => {
        s.emit(`ai-chunk-${String(a.chatId)}`, 'NEED_CMD: df -h\nNEED_CMD: reboot\n');
        return null;
      },
      extract_commands_from_text: () => ['df -h', 'reboot'],
      check_command_safety: (a) => verdicts[String(a.command)],
      pin_openclaw_bridge_sessions: () => null,
      unpin_openclaw_bridge_sessions: () => null,
      ssh_send: () => null,
    }).install();
    const id = 'ssh-t1';
    addSession({ id, label: 'web', host: 'h', viaJump: false, status: 'connected', phase: '', error: null, exitStatus: null, detachedTo: null, startedAt: 0 });
    await openStream(id);
    act(() => s.emit(`ssh-data-${id}`, btoa('disk full?\r\n$ ')));
    render(<AiPanel session={sessionsState().sessions[0]} />);
    fireEvent.click(screen.getByRole('button', { name: '마지막 출력 가져오기' }));
    expect((screen.getByLabelText('터미널 맥락') as HTMLTextAreaElement).value).toBe('disk full?\n$');
    fireEvent.change(screen.getByLabelText('질문'), { target: { value: '디스크?' } });
    fireEvent.click(screen.getByRole('button', { name: '묻기' }));
    const list = await screen.findByRole('list', { name: '제안된 명령' });
    const items = within(list).getAllByRole('listitem');
    expect(items.map((li) => li.querySelector('.status')?.textContent)).toEqual(['안전', '차단']);
    expect(String((s.callsOf('ai_chat_stream')[0].messages as { content: string }[])[0].content)).toContain('disk full?\n$');
    expect(s.callsOf('ssh_send')).toHaveLength(0);
    expect((within(items[1]).getByRole('button', { name: '입력줄에 넣기' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(items[0]).getByRole('button', { name: '입력줄에 넣기' }));
    await waitFor(() => expect(s.callsOf('ssh_send')).toHaveLength(1));
    expect(atob(String(s.callsOf('ssh_send')[0].data))).toBe('df -h');
  });
});

describe('the gateway chat panel', () => {
  it.each([
    [{ messages: [{ role: 'user', content: 'hi' }, { role: 'assistant', content: [{ type: 'text', text: 'a' }, { type: 'image' }, { type: 'text', text: 'b' }] }] }, [['user', 'hi'], ['assistant', 'a\nb']]],
    [{ messages: [{ sender: '운영자', body: '점검' }, { label: 'Halvane', message: '확인' }, { role: 'x' }, 7, 'plain'] }, [['운영자', '점검'], ['Halvane', '확인'], ['', 'plain']]],
    [['just', 'strings'], [['', 'just'], ['', 'strings']]],
    [{ nothing: true }, []],
    [null, []],
  ])('reads the history the gateway gives (%#)', (payload, lines) => {
    expect(chatLines(payload).map((l) => [l.who, l.text])).toEqual(lines);
  });

  it('keeps only the last messages of a long history', () => {
    const many = { messages: Array.from({ length: 1000 }, (_, i) => ({ role: 'user', content: `m${i}` })) };
    const lines = chatLines(many, 200);
    expect(lines).toHaveLength(200);
    expect(lines[0].text).toBe('m800');
  });

  it.each([
    ['Connector config is not loaded', TEXT_NO_GATEWAY],
    ['WebSocket connect failed: Connection refused', '게이트웨이에 연결하지 못했습니다: WebSocket connect failed: Connection refused'],
    ['unknown method chat.history', 'unknown method chat.history'],
  ])('says %j to the operator', (raw, said) => {
    expect(chatErrorText(raw)).toBe(said);
  });

  it('loads a session, adds a message and shows the history again; a gateway not set up gets a clear text', async () => {
    const room: unknown[] = [{ sender: '운영자', body: '점검 시작' }];
    const s = new FakeShell({
      connector_chat_history: () => ({ messages: room }),
      connector_chat_inject: (a) => {
        room.push({ label: a.label, message: a.message });
        return { ok: true };
      },
    }).install();
    render(<ChatPanel />);
    fireEvent.click(screen.getByRole('button', { name: '불러오기' }));
    await screen.findByText('점검 시작');
    fireEvent.change(screen.getByLabelText('채팅 메시지'), { target: { value: '백업 확인' } });
    fireEvent.click(screen.getByRole('button', { name: '보내기' }));
    await screen.findByText('백업 확인');
    expect(s.callsOf('connector_chat_inject')).toEqual([{ sessionKey: 'main', message: '백업 확인', label: 'Halvane' }]);
    s.handlers.connector_chat_history = () => {
      throw 'Connector config is not loaded';
    };
    fireEvent.click(screen.getByRole('button', { name: '새로 고침' }));
    expect((await screen.findByRole('alert')).textContent).toBe(TEXT_NO_GATEWAY);
  });
});
