import { describe, expect, it } from 'vitest';
import { CommandError, NO_BACKEND, checkReachability, invoke, listen } from '../src/ipc/client';
import { FakeShell } from './fakeShell';
import { pair } from './fixtures';

describe('command client', () => {
  it('rejects with the command’s own failure text', async () => {
    new FakeShell().install();
    const e = await invoke('list_saved_checks').catch((x: unknown) => x);
    expect(e).toBeInstanceOf(CommandError);
    expect((e as Error).message).toBe('NOT_BUILT: command list_saved_checks is not built yet');
  });

  it('says the back end is unreachable outside the window', async () => {
    await expect(invoke('get_theme')).rejects.toThrow(NO_BACKEND);
  });

  it('sends the arguments under their catalogue keys and an empty object for none', async () => {
    const shell = new FakeShell({ delete_project: () => null, get_theme: () => 'x' }).install();
    await invoke('delete_project', { projectId: 'p1' });
    await invoke('get_theme');
    expect(shell.calls).toEqual([{ cmd: 'delete_project', args: { projectId: 'p1' } }, { cmd: 'get_theme', args: {} }]);
  });

  it.each([
    ['as JSON text', JSON.stringify([pair({ status: 'BLOCKED' })])],
    ['as an array', [pair({ status: 'BLOCKED' })]],
  ])('reads the reachability answer %s', async (_, answer) => {
    new FakeShell({ check_reachability: () => answer }).install();
    const r = await checkReachability({ source: 'a', target: 'b' });
    expect(r.map((x) => x.status)).toEqual(['BLOCKED']);
  });

  it('refuses a reachability answer that is not a list', async () => {
    new FakeShell({ check_reachability: () => '{"a":1}' }).install();
    await expect(checkReachability({ source: 'a', target: 'b' })).rejects.toThrow(CommandError);
  });

  it('hands listeners the payload and ends the registration once', async () => {
    const shell = new FakeShell().install();
    const seen: unknown[] = [];
    const off = await listen<string>('scan-progress:t', (p) => seen.push(p));
    shell.emit('scan-progress:t', 'Authenticating...');
    off();
    off();
    shell.emit('scan-progress:t', 'late');
    await Promise.resolve();
    expect(seen).toEqual(['Authenticating...']);
    expect(shell.listenerCount('scan-progress:t')).toBe(0);
  });
});
