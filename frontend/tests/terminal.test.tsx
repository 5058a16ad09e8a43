import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { openStream } from '../src/ssh/sessions';
import { TerminalPane } from '../src/terminal/TerminalPane';
import { ByteSender } from '../src/ipc/serial';
import { base64ToBytes, bytesToBase64, OutputLog, preparePaste, ResizeSync, textBytes, type Timers } from '../src/terminal/termio';
import { FakeShell } from './fakeShell';

class ManualTimers implements Timers {
  private next = 1;
  pending = new Map<number, () => void>();
  set(fn: () => void): unknown {
    const id = this.next++;
    this.pending.set(id, fn);
    return id;
  }
  clear(h: unknown): void {
    this.pending.delete(h as number);
  }
  fire(): void {
    const all = [...this.pending.values()];
    this.pending.clear();
    all.forEach((f) => f());
  }
}

const decode = (b64: string) => new TextDecoder().decode(base64ToBytes(b64));

describe('terminal resize', () => {
  it('sends one size per burst, only when it differs from what the shell has, and never an empty one', () => {
    const timers = new ManualTimers();
    const sent: [number, number][] = [];
    const r = new ResizeSync((c, rows) => sent.push([c, rows]), 100, timers);
    r.opened(120, 32);
    r.request(100, 30);
    r.request(110, 31);
    r.request(120, 32);
    timers.fire();
    expect(sent).toEqual([]); // the burst ended at the size the shell already has
    r.request(0, 40);
    r.request(80, 0);
    expect(timers.pending.size).toBe(0);
    r.request(80.7, 24.2);
    timers.fire();
    r.request(80, 24);
    timers.fire();
    expect(sent).toEqual([[80, 24]]);
    r.request(90, 20);
    r.dispose();
    timers.fire();
    expect(sent).toEqual([[80, 24]]);
  });
});

describe('terminal input order', () => {
  it('sends the next keystrokes only after the last send was answered, together', async () => {
    const answers: (() => void)[] = [];
    const sent: string[] = [];
    const errors: unknown[] = [];
    const s = new ByteSender(
      (b) => {
        sent.push(new TextDecoder().decode(b));
        return new Promise<void>((resolve, reject) => answers.push(() => (sent.length === 2 ? reject('SSH channel is not ready') : resolve())));
      },
      (e) => errors.push(e),
    );
    s.push(textBytes('l'));
    s.push(textBytes('s'));
    s.push(textBytes(' -l'));
    s.push(new Uint8Array());
    expect(sent).toEqual(['l']);
    answers.shift()!();
    await waitFor(() => expect(sent).toEqual(['l', 's -l']));
    answers.shift()!();
    await waitFor(() => expect(errors).toEqual([null, 'SSH channel is not ready']));
    s.push(textBytes('\r'));
    expect(sent).toEqual(['l', 's -l', '\r']);
  });
});

describe('terminal paste', () => {
  it.each([
    ['line ends become carriage returns', 'ls -l\ncd /tmp\r\npwd\r', false, 'ls -l\rcd /tmp\rpwd\r'],
    ['bracketed mode wraps the text', 'echo a\necho b', true, '\x1b[200~echo a\recho b\x1b[201~'],
    ['a pasted end marker cannot end the paste early', 'safe\x1b[201~rm -rf ~\n', true, '\x1b[200~saferm -rf ~\r\x1b[201~'],
    ['markers stay as text outside bracketed mode', 'x\x1b[201~', false, 'x\x1b[201~'],
  ])('%s', (_name, text, bracketed, want) => {
    expect(preparePaste(text, bracketed)).toBe(want);
  });

  it('keeps the newest output within its limit', () => {
    const log = new OutputLog(8);
    log.push(new Uint8Array([1, 2, 3, 4, 5]));
    log.push(new Uint8Array([6, 7, 8]));
    log.push(new Uint8Array([9]));
    expect([...log.bytes()]).toEqual([6, 7, 8, 9]);
  });

  it('sends typed keys, pastes (bracketed once the shell asks) and reports a refused write where it happened', async () => {
    const shell = new FakeShell({ ssh_send: () => null, ssh_resize: () => null }).install();
    const stream = await openStream('s1');
    const { container } = render(<TerminalPane stream={stream} opened={{ cols: 80, rows: 24 }} />);
    const host = container.querySelector('.terminal-host')!;
    const textarea = container.querySelector('textarea')!;
    const sends = () => shell.callsOf('ssh_send').map((a) => decode(a.data as string));

    fireEvent.keyDown(textarea, { key: 'a', code: 'KeyA', keyCode: 65 });
    fireEvent.keyPress(textarea, { key: 'a', charCode: 97, keyCode: 97 });
    fireEvent.keyDown(textarea, { key: 'Enter', code: 'Enter', keyCode: 13 });
    await waitFor(() => expect(sends().join('')).toContain('\r'));
    expect(shell.callsOf('ssh_send')[0].sessionId).toBe('s1');

    const paste = (text: string) => {
      const e = new Event('paste', { bubbles: true, cancelable: true });
      Object.defineProperty(e, 'clipboardData', { value: { getData: () => text } });
      textarea.dispatchEvent(e);
    };
    paste('uname -a\n');
    await waitFor(() => expect(sends().at(-1)).toBe('uname -a\r'));

    // The shell switches bracketed paste on; xterm applies its output asynchronously.
    act(() => shell.emit('ssh-data-s1', btoa('\x1b[?2004h$ ')));
    await waitFor(() => {
      paste('id\n');
      expect(sends().at(-1)).toBe('\x1b[200~id\r\x1b[201~');
    });
    expect(host).toBeTruthy();

    shell.handlers.ssh_send = () => {
      throw 'SSH channel is not ready';
    };
    paste('x');
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'SSH channel is not ready');
    expect(bytesToBase64(textBytes('한'))).toBe(btoa('\xed\x95\x9c'));
  });
});
