import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { SftpPanel, sortEntries } from '../src/sftp/SftpPanel';
import { ConfirmHost } from '../src/ui/confirm';
import { isPlainEntryName, joinLocal } from '../src/sftp/paths';
import { percent, resetTransfers, transferReducer, type TransferProgress, type TransferRow } from '../src/sftp/transfers';
import { FakeShell } from './fakeShell';

function progress(p: Partial<TransferProgress>): TransferProgress {
  return {
    transferId: 't1', sessionId: 's', serverLabel: 'srv', direction: 'download', status: 'running', sourcePath: '/r/big.bin',
    destinationPath: '/l/big.bin', fileName: 'big.bin', transferredBytes: 0, totalBytes: 1000, bytesPerSecond: 0,
    startedAtMs: 1, elapsedMs: 0, error: null, ...p,
  };
}

const started = { type: 'started', row: { transferId: 't1', sessionId: 's', serverLabel: 'srv', direction: 'download', sourcePath: '/r/big.bin', destinationPath: '/l/big.bin', fileName: 'big.bin' } } as const;

describe('transfer list', () => {
  it('follows the progress events and the command answer to one final state', () => {
    let rows: TransferRow[] = transferReducer([], started);
    rows = transferReducer(rows, { type: 'progress', progress: progress({ transferredBytes: 500 }) });
    expect(percent(rows[0])).toBe(50);
    rows = transferReducer(rows, { type: 'progress', progress: progress({ status: 'completed', transferredBytes: 1000 }) });
    // A throttled "running" event that arrives late and the answer leave it completed.
    rows = transferReducer(rows, { type: 'progress', progress: progress({ transferredBytes: 900 }) });
    rows = transferReducer(rows, { type: 'finished', transferId: 't1', error: null });
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({ status: 'completed', transferredBytes: 1000 });
    expect(transferReducer(rows, { type: 'clear' })).toEqual([]);
  });

  it.each([
    ['a cancel answer', 'SFTP_TRANSFER_CANCELLED: partial destination retained', 'cancelled', 'SFTP_TRANSFER_CANCELLED: partial destination retained'],
    ['a failure', 'Failed to open local file: Permission denied', 'failed', 'Failed to open local file: Permission denied'],
  ])('reads %s from the command', (_n, text, status, error) => {
    let rows = transferReducer([], started);
    rows = transferReducer(rows, { type: 'cancelling', transferId: 't1' });
    expect(rows[0].cancelling).toBe(true);
    rows = transferReducer(rows, { type: 'finished', transferId: 't1', error: text });
    expect(rows[0]).toMatchObject({ status, error, cancelling: false });
  });

  it('lists a transfer it hears of only through events, and keeps unknown sizes without a percentage', () => {
    const rows = transferReducer([], { type: 'progress', progress: progress({ transferId: 'other', totalBytes: 0, transferredBytes: 10 }) });
    expect(rows.map((r) => r.transferId)).toEqual(['other']);
    expect(percent(rows[0])).toBeNull();
  });

  it('sorts folders first and hides . and ..', () => {
    const e = (name: string, is_dir: boolean) => ({ name, is_dir, size: 0, modified: '', permissions: '' });
    expect(sortEntries([e('b.txt', false), e('..', true), e('z', true), e('a.txt', false), e('.', true), e('a', true)]).map((x) => x.name)).toEqual(['a', 'z', 'a.txt', 'b.txt']);
  });
});

describe('local paths from listed names', () => {
  it.each([
    ['a plain name', '/tmp/down', 'big.bin', '/tmp/down/big.bin'],
    ['a folder ending in a separator', '/tmp/down/', 'big.bin', '/tmp/down/big.bin'],
    ['a backslash, ordinary on POSIX', '/tmp/down', 'a\\b', '/tmp/down/a\\b'],
    ['dots that do not climb', '/tmp/down', '...', '/tmp/down/...'],
    ['a Windows folder', 'C:\\down', 'big.bin', 'C:\\down\\big.bin'],
    ['a climbing name', '/tmp/down', '../.bashrc', null],
    ['the parent', '/tmp/down', '..', null],
    ['the folder itself', '/tmp/down', '.', null],
    ['no name', '/tmp/down', '', null],
    ['a slash', '/tmp/down', 'a/b', null],
    ['an absolute name', '/tmp/down', '/etc/passwd', null],
    ['a line feed', '/tmp/down', 'x\ny', null],
    ['a NUL', '/tmp/down', 'nul\u0000x', null],
    ['an escape sequence', '/tmp/down', 'esc\u001b]0;t\u0007', null],
    ['DEL', '/tmp/down', 'del\u007f', null],
    ['a C1 control', '/tmp/down', 'csi\u009b31m', null],
    ['a backslash in a Windows folder', 'C:\\down', '..\\evil', null],
  ])('%s', (_n, dir, name, path) => {
    expect(joinLocal(dir, name)).toBe(path);
    if (!dir.includes('\\')) expect(isPlainEntryName(name)).toBe(path !== null);
  });
});

describe('file browser', () => {
  beforeEach(() => resetTransfers());

  it('uploads into the current folder with progress and cancels a download', async () => {
    let finishUpload: (v: unknown) => void = () => {};
    let failDownload: (e: unknown) => void = () => {};
    const shell = new FakeShell({
      // Nothing is there yet: no overwrite question.
      sftp_exists: () => false,
      local_path_exists: () => false,
      sftp_cwd: () => '/home/u',
      sftp_list: () => [{ name: 'data', is_dir: true, size: 0, modified: '', permissions: 'rwxr-xr-x' }, { name: 'big.bin', is_dir: false, size: 2048, modified: '2026-01-01 00:00', permissions: 'rw-r--r--' }],
      is_local_dir: () => false,
      sftp_upload: () => new Promise((r) => (finishUpload = r)),
      sftp_download: () => new Promise((_r, j) => (failDownload = j)),
      sftp_cancel_transfer: () => true,
    }).install();
    render(<SftpPanel sessionId="s" serverLabel="srv" />);
    await screen.findByText('big.bin');

    fireEvent.change(screen.getByLabelText('올릴 로컬 파일 또는 폴더'), { target: { value: '/tmp/up/file.iso' } });
    fireEvent.click(screen.getByRole('button', { name: '업로드' }));
    await waitFor(() => expect(shell.callsOf('sftp_upload')).toHaveLength(1));
    const up = shell.callsOf('sftp_upload')[0];
    expect(up).toMatchObject({ sessionId: 's', localPath: '/tmp/up/file.iso', remotePath: '/home/u/file.iso', serverLabel: 'srv' });
    act(() => shell.emit('sftp-transfer-progress', progress({ transferId: up.transferId as string, direction: 'upload', fileName: 'file.iso', transferredBytes: 250, totalBytes: 1000 })));
    const list = screen.getByRole('region', { name: '전송 목록' });
    expect(within(list).getByText('25%')).toBeTruthy();
    await act(async () => finishUpload(null));
    await waitFor(() => expect(list.querySelector('[data-status="completed"]')).toBeTruthy());

    fireEvent.change(screen.getByLabelText('내려받을 로컬 폴더'), { target: { value: '/tmp/down' } });
    fireEvent.click(within(screen.getByText('big.bin').closest('[role="row"]') as HTMLElement).getByRole('button', { name: '내려받기' }));
    await waitFor(() => expect(shell.callsOf('sftp_download')).toHaveLength(1));
    const down = shell.callsOf('sftp_download')[0];
    expect(down).toMatchObject({ remotePath: '/home/u/big.bin', localPath: '/tmp/down/big.bin' });
    fireEvent.click(within(list).getByRole('button', { name: '취소' }));
    await waitFor(() => expect(shell.callsOf('sftp_cancel_transfer')).toEqual([{ transferId: down.transferId }]));
    expect(within(list).getByText('취소하는 중…')).toBeTruthy();
    await act(async () => failDownload('SFTP_TRANSFER_CANCELLED: transfer cancelled'));
    await waitFor(() => expect(list.querySelector(`[data-transfer-id="${down.transferId}"]`)?.getAttribute('data-status')).toBe('cancelled'));
    expect(within(list).queryByRole('alert')).toBeNull();
  });

  it('renames, deletes after asking, makes folders and uploads a whole local folder', async () => {
    const shell = new FakeShell({
      // Nothing is there yet: no overwrite question.
      sftp_exists: () => false,
      local_path_exists: () => false,
      sftp_cwd: () => '/srv',
      sftp_list: () => [{ name: 'old.log', is_dir: false, size: 10, modified: '', permissions: 'rw-r--r--' }],
      sftp_rename: () => null,
      sftp_delete: () => null,
      sftp_mkdir: () => null,
      is_local_dir: () => true,
      sftp_upload_dir: () => 3,
    }).install();
    render(<><SftpPanel sessionId="s" serverLabel="srv" /><ConfirmHost /></>);
    const row = (await screen.findByText('old.log')).closest('[role="row"]') as HTMLElement;

    fireEvent.click(within(row).getByRole('button', { name: '이름 바꾸기' }));
    fireEvent.change(screen.getByLabelText('새 이름'), { target: { value: 'new.log' } });
    fireEvent.submit(screen.getByRole('form', { name: '이름 바꾸기' }));
    await waitFor(() => expect(shell.callsOf('sftp_rename')).toEqual([{ sessionId: 's', oldPath: '/srv/old.log', newPath: '/srv/new.log' }]));

    // The rename reloads the listing, which may replace the row: find it again and
    // press until the question shows.
    await waitFor(() => {
      const fresh = screen.getByText('old.log').closest('[role="row"]') as HTMLElement;
      fireEvent.click(within(fresh).getByRole('button', { name: '삭제' }));
      expect(screen.getByRole('dialog', { name: '삭제' })).toBeTruthy();
    });
    const ask = screen.getByRole('dialog', { name: '삭제' });
    expect(shell.callsOf('sftp_delete')).toEqual([]);
    fireEvent.click(within(ask).getByRole('button', { name: '삭제' }));
    await waitFor(() => expect(shell.callsOf('sftp_delete')).toEqual([{ sessionId: 's', path: '/srv/old.log', isDir: false }]));

    fireEvent.click(screen.getByRole('button', { name: '새 폴더' }));
    fireEvent.change(screen.getByLabelText('새 폴더 이름'), { target: { value: 'a/b' } });
    fireEvent.submit(screen.getByRole('form', { name: '새 폴더' }));
    expect(await screen.findByRole('alert')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('새 폴더 이름'), { target: { value: 'logs' } });
    fireEvent.submit(screen.getByRole('form', { name: '새 폴더' }));
    await waitFor(() => expect(shell.callsOf('sftp_mkdir')).toEqual([{ sessionId: 's', path: '/srv/logs' }]));

    fireEvent.change(screen.getByLabelText('올릴 로컬 파일 또는 폴더'), { target: { value: '/home/me/site/' } });
    fireEvent.click(screen.getByRole('button', { name: '업로드' }));
    await waitFor(() => expect(shell.callsOf('sftp_upload_dir')).toHaveLength(1));
    expect(shell.callsOf('sftp_upload_dir')[0]).toMatchObject({ localPath: '/home/me/site/', remotePath: '/srv/site' });
    expect(shell.callsOf('sftp_upload')).toEqual([]);
  });

  it('downloads nothing for a name that would leave the chosen folder', async () => {
    const shell = new FakeShell({
      // Nothing is there yet: no overwrite question.
      sftp_exists: () => false,
      local_path_exists: () => false,
      sftp_cwd: () => '/home/u',
      sftp_list: () => [
        { name: '../.bashrc', is_dir: false, size: 5, modified: '', permissions: 'rw-r--r--' },
        { name: 'ok.txt', is_dir: false, size: 5, modified: '', permissions: 'rw-r--r--' },
      ],
      sftp_download: () => null,
    }).install();
    render(<SftpPanel sessionId="s" serverLabel="srv" />);
    const row = (await screen.findByText('../.bashrc')).closest('[role="row"]') as HTMLElement;
    fireEvent.change(screen.getByLabelText('내려받을 로컬 폴더'), { target: { value: '/home/me/down' } });
    fireEvent.click(within(row).getByRole('button', { name: '내려받기' }));
    expect((await screen.findByRole('alert')).textContent).toContain('"../.bashrc"');
    expect(shell.callsOf('sftp_download')).toEqual([]);
    const ok = screen.getByText('ok.txt').closest('[role="row"]') as HTMLElement;
    fireEvent.click(within(ok).getByRole('button', { name: '내려받기' }));
    await waitFor(() => expect(shell.callsOf('sftp_download')).toHaveLength(1));
    expect(shell.callsOf('sftp_download')[0]).toMatchObject({ remotePath: '/home/u/ok.txt', localPath: '/home/me/down/ok.txt' });
  });

  it('shows a failed listing in the back end\'s words where the folder was opened', async () => {
    new FakeShell({ sftp_cwd: () => '/', sftp_list: () => Promise.reject('Failed to list directory: Permission denied') }).install();
    render(<SftpPanel sessionId="s" serverLabel="srv" />);
    const alert = await screen.findByRole('alert');
    // The back end's words stay whole, beneath the sentence for the user.
    expect(alert.querySelector('.error-original')?.textContent).toBe('Failed to list directory: Permission denied');
    expect(alert.querySelector('.error-sentence')?.textContent).toMatch(/권한이 없습니다/);
  });
});
