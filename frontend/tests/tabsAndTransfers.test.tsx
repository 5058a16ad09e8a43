import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { createGroup, groupOf, leaveGroup, resetTerminalLayout, splitWith } from '../src/ssh/layout';
import { openTerminal } from '../src/ssh/open';
import { canReconnect, reconnectSession, removeSession, renameSession, resetSessions, sessionsState, uniqueLabel } from '../src/ssh/sessions';
import { SftpPanel, splitPaths } from '../src/sftp/SftpPanel';
import { hasPartial, resetTransfers, SerialQueue, transferReducer, type TransferRow } from '../src/sftp/transfers';
import { menuPlace, MENU_ITEMS, TerminalPane } from '../src/terminal/TerminalPane';
import { openStream } from '../src/ssh/sessions';
import { ConfirmHost } from '../src/ui/confirm';
import { base64ToBytes } from '../src/terminal/termio';
import { FakeShell } from './fakeShell';

const decode = (b64: string) => new TextDecoder().decode(base64ToBytes(b64));

describe('terminal tabs', () => {
  beforeEach(() => {
    resetSessions();
    resetTerminalLayout();
  });

  it('numbers a second tab to the same target and keeps renamed ones apart', () => {
    expect(uniqueLabel('me@h:22', [])).toBe('me@h:22');
    expect(uniqueLabel('me@h:22', ['me@h:22'])).toBe('me@h:22 (2)');
    expect(uniqueLabel('me@h:22', ['me@h:22', 'me@h:22 (3)'])).toBe('me@h:22 (2)');
    expect(uniqueLabel('me@h:22', ['me@h:22', 'me@h:22 (2)'])).toBe('me@h:22 (3)');
  });

  it('reconnects an ended tab in its place with its settings, which go with the tab', async () => {
    const connects: Record<string, unknown>[] = [];
    const shell = new FakeShell({ ssh_connect: (a) => void connects.push(a), ssh_take_learned_host_keys: () => [] }).install();
    const open = (password: string) => openTerminal({
      label: 'me@h:22', host: 'h', port: 22, user: 'me', viaJump: false, phase: '', askHostKeys: false,
      args: (sessionId) => ({ sessionId, host: 'h', port: 22, username: 'me', password, keyContent: null, passphrase: null, cols: 80, rows: 24 }),
      ask: async () => false,
    });
    const first = await open('pw1');
    const second = await open('pw2');
    splitWith(first.sessionId, second.sessionId);
    expect(sessionsState().sessions.map((s) => s.label)).toEqual(['me@h:22', 'me@h:22 (2)']);
    expect(renameSession(first.sessionId, '   ')).toBe(false);
    expect(renameSession(first.sessionId, ' web ')).toBe(true);
    act(() => shell.emit(`ssh-exit-${first.sessionId}`, 0));
    expect(sessionsState().sessions[0].status).toBe('ended');

    await reconnectSession(first.sessionId);
    const tabs = sessionsState().sessions;
    expect(tabs.map((s) => s.label)).toEqual(['web', 'me@h:22 (2)']);
    expect(tabs[0].id).not.toBe(first.sessionId);
    expect(tabs[0].status).toBe('connected');
    expect(connects.at(-1)).toMatchObject({ sessionId: tabs[0].id, password: 'pw1' });
    expect(canReconnect(first.sessionId)).toBe(false);
    // Still side by side with the other tab.
    expect(groupOf(tabs[0].id, tabs.map((t) => t.id))?.tabIds).toEqual([tabs[0].id, second.sessionId]);

    removeSession(second.sessionId);
    expect(canReconnect(second.sessionId)).toBe(false);
    await expect(reconnectSession(second.sessionId)).rejects.toThrow(/RECONNECT_UNAVAILABLE/);
  });

  it('splits tabs side by side for the user, up to four, and takes one out again', () => {
    const all = ['a', 'b', 'c', 'd', 'e'];
    splitWith('a', 'b');
    expect(groupOf('a', all)?.tabIds).toEqual(['a', 'b']);
    splitWith('a', 'c');
    splitWith('a', 'd');
    expect(groupOf('b', all)?.tabIds).toEqual(['a', 'b', 'c', 'd']);
    // A full group: the fifth goes beside the active tab in a new pair.
    splitWith('a', 'e');
    expect(groupOf('a', all)?.tabIds).toEqual(['a', 'e']);
    expect(groupOf('b', all)?.tabIds).toEqual(['b', 'c', 'd']);
    leaveGroup('a');
    expect(groupOf('a', all)).toBeNull();
    expect(groupOf('e', all)).toBeNull();
    createGroup(['c', 'd']);
    expect(groupOf('b', all)).toBeNull();
  });
});

describe('transfer queue and partial files', () => {
  const row = { transferId: 'q', sessionId: 's', serverLabel: 'srv', direction: 'upload', sourcePath: '/l/a', destinationPath: '/r/a', fileName: 'a' } as const;

  it('waits, runs, and cancels where it waits', () => {
    let rows: TransferRow[] = transferReducer([], { type: 'queued', row });
    expect(rows[0].status).toBe('queued');
    expect(transferReducer(rows, { type: 'started', row })[0].status).toBe('running');
    rows = transferReducer(rows, { type: 'cancelling', transferId: 'q' });
    expect(rows[0]).toMatchObject({ status: 'cancelled', cancelling: false });
    // Its turn comes after the cancel: it stays cancelled.
    expect(transferReducer(rows, { type: 'started', row })[0].status).toBe('cancelled');
    expect(transferReducer(rows, { type: 'removed', transferId: 'q' })).toEqual([]);
  });

  it.each([
    ['a cancelled download', 'download', 'SFTP_TRANSFER_CANCELLED: partial destination retained', true],
    ['a failed download', 'download', 'Failed to write local file', false],
    ['a cancelled upload', 'upload', 'SFTP_TRANSFER_CANCELLED: partial destination retained', false],
  ] as const)('%s keeps a partial file: %s', (_n, direction, error, partial) => {
    let rows = transferReducer([], { type: 'started', row: { ...row, direction } });
    rows = transferReducer(rows, { type: 'finished', transferId: 'q', error });
    expect(hasPartial(rows[0])).toBe(partial);
    expect(hasPartial(transferReducer(rows, { type: 'partialRemoved', transferId: 'q' })[0])).toBe(false);
  });

  it('runs jobs one after another, past a failed one', async () => {
    const q = new SerialQueue();
    const seen: string[] = [];
    let release: () => void = () => {};
    const first = q.run(() => new Promise<void>((r) => (release = () => { seen.push('1'); r(); })));
    const second = q.run(async () => { seen.push('2'); throw new Error('x'); });
    const third = q.run(async () => void seen.push('3'));
    await Promise.resolve();
    expect(seen).toEqual([]);
    release();
    await first;
    await expect(second).rejects.toThrow('x');
    await third;
    expect(seen).toEqual(['1', '2', '3']);
  });

  it('reads several upload paths', () => {
    expect(splitPaths(' /a/x ; /b/y;;/a/x ')).toEqual(['/a/x', '/b/y']);
    expect(splitPaths('  ')).toEqual([]);
  });
});

describe('file browser transfers', () => {
  beforeEach(() => resetTransfers());
  const entry = (name: string) => ({ name, is_dir: false, size: 10, modified: '', permissions: 'rw-r--r--' });

  it('asks before overwriting, queues uploads, retries a failure and removes a partial download', async () => {
    const uploads: ((e?: unknown) => void)[] = [];
    const shell = new FakeShell({
      sftp_cwd: () => '/srv',
      sftp_list: () => [entry('a.txt'), entry('b.txt')],
      is_local_dir: () => false,
      sftp_exists: (a) => a.path === '/srv/a.txt',
      local_path_exists: (a) => a.path === '/down/b.txt',
      sftp_upload: () => new Promise((resolve, reject) => uploads.push((e) => (e ? reject(e) : resolve(null)))),
      sftp_download: () => Promise.reject('SFTP_TRANSFER_CANCELLED: partial destination retained'),
      sftp_remove_partial: () => true,
    }).install();
    render(<><SftpPanel sessionId="s" serverLabel="srv" /><ConfirmHost /></>);
    await screen.findByText('a.txt');

    // a.txt is there already: the answer "skip" leaves it; c.txt and d.txt queue up.
    fireEvent.change(screen.getByLabelText('올릴 로컬 파일 또는 폴더'), { target: { value: '/l/a.txt; /l/c.txt; /l/d.txt' } });
    fireEvent.click(screen.getByRole('button', { name: '업로드' }));
    fireEvent.click(within(await screen.findByRole('dialog', { name: '덮어쓰기' })).getByRole('button', { name: '건너뛰기' }));
    await waitFor(() => expect(shell.callsOf('sftp_upload')).toHaveLength(1));
    expect(shell.callsOf('sftp_upload')[0].localPath).toBe('/l/c.txt');
    const list = screen.getByRole('region', { name: '전송 목록' });
    const status = (name: string) => list.querySelector(`li:has([title^="/l/${name}"])`)?.getAttribute('data-status');
    expect(status('d.txt')).toBe('queued');
    expect(await screen.findByText(/이미 있어 올리지 않았습니다: \/srv\/a.txt/)).toBeTruthy();
    await act(async () => uploads[0]('Failed to write remote file: disk full'));
    await waitFor(() => expect(shell.callsOf('sftp_upload')).toHaveLength(2));
    expect(status('c.txt')).toBe('failed');
    await act(async () => uploads[1]());
    await waitFor(() => expect(status('d.txt')).toBe('completed'));

    fireEvent.click(within(list).getByRole('button', { name: '다시 시도' }));
    await waitFor(() => expect(shell.callsOf('sftp_upload')).toHaveLength(3));
    expect(shell.callsOf('sftp_upload')[2]).toMatchObject({ localPath: '/l/c.txt', remotePath: '/srv/c.txt' });
    await act(async () => uploads[2]());
    await waitFor(() => expect(status('c.txt')).toBe('completed'));
    expect(list.querySelectorAll('li')).toHaveLength(2);

    // Two files at once; b.txt is there locally and the answer is "overwrite".
    fireEvent.change(screen.getByLabelText('내려받을 로컬 폴더'), { target: { value: '/down' } });
    fireEvent.click(screen.getByLabelText('a.txt 고르기'));
    fireEvent.click(screen.getByLabelText('b.txt 고르기'));
    fireEvent.click(screen.getByRole('button', { name: '고른 파일 내려받기' }));
    fireEvent.click(within(await screen.findByRole('dialog', { name: '덮어쓰기' })).getByRole('button', { name: '덮어쓰기' }));
    await waitFor(() => expect(shell.callsOf('sftp_download').map((a) => a.localPath)).toEqual(['/down/a.txt', '/down/b.txt']));
    const removes = await within(list).findAllByRole('button', { name: '받다 만 파일 지우기' });
    expect(within(list).getByText('받다 만 파일이 /down/a.txt에 그대로 남아 있습니다.')).toBeTruthy();
    fireEvent.click(removes[0]);
    await waitFor(() => expect(shell.callsOf('sftp_remove_partial')).toHaveLength(1));
    expect(await within(list).findByText('받다 만 파일을 지웠습니다.')).toBeTruthy();
    expect(within(list).getAllByRole('button', { name: '받다 만 파일 지우기' })).toHaveLength(1);
  });
});

describe('terminal context menu and clipboard', () => {
  it('keeps the menu inside the pane', () => {
    expect(menuPlace(10, 10, { width: 100, height: 50 }, { width: 300, height: 200 })).toEqual({ left: 10, top: 10 });
    expect(menuPlace(280, 190, { width: 100, height: 50 }, { width: 300, height: 200 })).toEqual({ left: 200, top: 150 });
  });

  it('pastes the desktop clipboard from the menu and shows a refused read', async () => {
    const shell = new FakeShell({ ssh_send: () => null, ssh_resize: () => null, 'shell:clipboard|read_text': () => 'ls -l\n' }).install();
    const stream = await openStream('c1');
    const { container } = render(<TerminalPane stream={stream} opened={{ cols: 80, rows: 24 }} />);
    const host = container.querySelector('.terminal-host')!;
    fireEvent.contextMenu(host, { clientX: 20, clientY: 20 });
    const menu = screen.getByRole('menu', { name: '터미널 메뉴' });
    expect(within(menu).getAllByRole('menuitem').map((b) => b.textContent)).toEqual(MENU_ITEMS.map((m) => m.label));
    fireEvent.click(within(menu).getByRole('menuitem', { name: '붙여넣기' }));
    await waitFor(() => expect(shell.callsOf('ssh_send').map((a) => decode(a.data as string)).join('')).toBe('ls -l\r'));
    expect(screen.queryByRole('menu')).toBeNull();

    shell.handlers['shell:clipboard|read_text'] = () => {
      throw 'the clipboard text is not UTF-8';
    };
    fireEvent.click(screen.getByRole('button', { name: '붙여넣기' }));
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'the clipboard text is not UTF-8');
  });
});
