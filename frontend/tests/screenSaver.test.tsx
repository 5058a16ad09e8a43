import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ARM_DELAY_MS, ScreenSaver, WRONG_PASSWORD_MS } from '../src/lock/ScreenSaver';
import { TEMP_CLEANUP_MS, Workspace } from '../src/lock/Workspace';
import { FakeShell } from './fakeShell';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const advance = (ms: number) => act(() => { vi.advanceTimersByTime(ms); });

describe('screen saver without a lock', () => {
  it('ignores input for the first 300 ms, then any input dismisses it', () => {
    const onDismiss = vi.fn();
    render(<ScreenSaver mode="clock" locked={false} host="web-1" onDismiss={onDismiss} verify={vi.fn()} />);
    expect(screen.getByText('web-1')).toBeTruthy();
    fireEvent.mouseMove(document);
    advance(ARM_DELAY_MS - 1);
    fireEvent.keyDown(document);
    expect(onDismiss).not.toHaveBeenCalled();
    advance(1);
    fireEvent.mouseMove(document);
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });
});

describe('screen saver with a lock', () => {
  const setup = (verify: (pw: string) => Promise<boolean>) => {
    const onDismiss = vi.fn();
    render(<ScreenSaver mode="matrix" locked onDismiss={onDismiss} verify={verify} />);
    advance(ARM_DELAY_MS);
    return onDismiss;
  };

  it('shows the badge; movement does nothing, a press opens the unlock card', () => {
    setup(vi.fn());
    expect(screen.getByText('Locked')).toBeTruthy();
    fireEvent.mouseMove(document);
    expect(screen.queryByPlaceholderText('Enter password')).toBeNull();
    fireEvent.keyDown(document, { key: 'a' });
    expect(screen.getByRole('dialog', { name: 'Locked' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByPlaceholderText('Enter password'));
  });

  it('a wrong password is said for 1.5 s, the field emptied and focused again', async () => {
    const verify = vi.fn(async () => false);
    const onDismiss = setup(verify);
    fireEvent.mouseDown(document);
    const field = screen.getByPlaceholderText('Enter password') as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'nope' } });
    await act(async () => { fireEvent.click(screen.getByRole('button', { name: 'Unlock' })); });
    expect(verify).toHaveBeenCalledWith('nope');
    expect(screen.getByText('Wrong password')).toBeTruthy();
    expect(field.value).toBe('');
    expect(document.activeElement).toBe(field);
    advance(WRONG_PASSWORD_MS - 1);
    expect(screen.getByText('Wrong password')).toBeTruthy();
    advance(1);
    expect(screen.queryByText('Wrong password')).toBeNull();
    expect(onDismiss).not.toHaveBeenCalled();
  });

  it('the right password dismisses it', async () => {
    const onDismiss = setup(async (pw) => pw === 'secret');
    fireEvent.touchStart(document);
    fireEvent.change(screen.getByPlaceholderText('Enter password'), { target: { value: 'secret' } });
    await act(async () => { fireEvent.click(screen.getByRole('button', { name: 'Unlock' })); });
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });

  it('Cancel or a click beside the card closes it and keeps the lock', () => {
    const onDismiss = setup(vi.fn());
    fireEvent.mouseDown(document);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByText('Locked')).toBeTruthy();
    fireEvent.mouseDown(document);
    expect(screen.getByRole('dialog')).toBeTruthy();
    fireEvent.mouseDown(screen.getByTestId('screensaver'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(onDismiss).not.toHaveBeenCalled();
  });

  it('typing into the card does not reopen or dismiss anything', () => {
    const onDismiss = setup(vi.fn());
    fireEvent.keyDown(document);
    fireEvent.keyDown(screen.getByPlaceholderText('Enter password'), { key: 'x' });
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(onDismiss).not.toHaveBeenCalled();
  });
});

describe('the workspace', () => {
  afterEach(() => vi.useRealTimers());

  it('clears drag-out copies every five minutes while shown, ignores a failure, and stops when it goes', async () => {
    vi.useFakeTimers();
    let fail = true;
    const shell = new FakeShell({
      sftp_cleanup_temp: () => {
        if (fail) throw 'Permission denied (os error 13)';
        return 0;
      },
    }).install();
    const cleanups = () => shell.calls.filter((c) => c.cmd === 'sftp_cleanup_temp');
    const view = render(<Workspace sessions={[]}><p>area</p></Workspace>);
    await vi.advanceTimersByTimeAsync(TEMP_CLEANUP_MS - 1);
    expect(cleanups()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(cleanups()).toEqual([{ cmd: 'sftp_cleanup_temp', args: { maxAgeSecs: 600, maxTotalBytes: 500_000_000 } }]);
    fail = false;
    await vi.advanceTimersByTimeAsync(TEMP_CLEANUP_MS);
    expect(cleanups()).toHaveLength(2);
    expect(screen.getByText('area')).toBeTruthy();
    view.unmount();
    await vi.advanceTimersByTimeAsync(3 * TEMP_CLEANUP_MS);
    expect(cleanups()).toHaveLength(2);
  });
});
