import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { DesktopView } from '../src/rdp/DesktopView';
import { FakeShell } from './fakeShell';

const stop = 'RDP_CERT_APPROVAL_REQUIRED: no credentials sent. {"host":"10.1.1.9","port":3389,"offered":"SHA256:AB:CD","previous":[]}';

describe('desktop canvas', () => {
  it('connects once the certificate is trusted, then sends keys and buttons in order and lets go of held keys on leaving', async () => {
    let connects = 0;
    const shell = new FakeShell({
      rdp_require_certificate_approval: () => null,
      rdp_connect: () => {
        if (connects++ === 0) throw stop;
        return true;
      },
      rdp_trust_pending_certificate: () => null,
      rdp_request_full_frame: () => null,
      rdp_key_input: () => null,
      rdp_mouse_input: () => null,
      rdp_mouse_move: () => null,
      rdp_resize: () => null,
    }).install();
    render(<DesktopView />);
    const form = screen.getByRole('form', { name: '원격 데스크톱 연결' });
    fireEvent.change(within(form).getByLabelText('호스트'), { target: { value: '10.1.1.9' } });
    fireEvent.change(within(form).getByLabelText('사용자 이름'), { target: { value: 'admin' } });
    fireEvent.change(within(form).getByLabelText('비밀번호'), { target: { value: 'pw' } });
    fireEvent.submit(form);

    const dialog = await screen.findByRole('dialog', { name: '인증서 확인' });
    expect(within(dialog).getByText('SHA256:AB:CD')).toBeTruthy();
    expect(shell.callsOf('rdp_connect')[0]).toMatchObject({ host: '10.1.1.9', port: 3389, username: 'admin', password: 'pw', clipboardRedirect: false });
    fireEvent.click(within(dialog).getByRole('button', { name: '신뢰하고 연결' }));
    await waitFor(() => expect(shell.callsOf('rdp_connect')).toHaveLength(2));
    expect(shell.callsOf('rdp_trust_pending_certificate')).toEqual([{ host: '10.1.1.9', port: 3389, fingerprint: 'SHA256:AB:CD' }]);
    const id = shell.callsOf('rdp_connect')[1].sessionId as string;
    expect(shell.callsOf('rdp_require_certificate_approval')).toEqual([{ sessionId: id }]);
    await screen.findByText('연결됨');

    act(() => shell.emit(`rdp-desktop-size-${id}`, { width: 800, height: 600, generation: 0 }));
    const canvas = screen.getByLabelText('원격 데스크톱 화면') as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([800, 600]);
    expect(shell.callsOf('rdp_request_full_frame')).toEqual([{ sessionId: id }]);

    fireEvent.keyDown(canvas, { code: 'ShiftLeft', key: 'Shift' });
    fireEvent.keyDown(canvas, { code: 'KeyA', key: 'A' });
    fireEvent.keyUp(canvas, { code: 'KeyA', key: 'A' });
    fireEvent.keyDown(canvas, { code: 'ArrowRight', key: 'ArrowRight' });
    fireEvent.keyDown(canvas, { code: 'Fn', key: 'Fn' });
    fireEvent.mouseDown(canvas, { button: 2, clientX: 40, clientY: 30 });
    fireEvent.mouseUp(canvas, { button: 2, clientX: 40, clientY: 30 });
    fireEvent.blur(canvas);
    await waitFor(() => expect(shell.callsOf('rdp_key_input')).toHaveLength(6));
    const keys = shell.calls.filter((c) => c.cmd === 'rdp_key_input' || c.cmd === 'rdp_mouse_input').map((c) => c.args);
    expect(keys.map(({ sessionId: _s, ...k }) => k)).toEqual([
      { scancode: 0x2a, pressed: true, extended: false },
      { scancode: 0x1e, pressed: true, extended: false },
      { scancode: 0x1e, pressed: false, extended: false },
      { scancode: 0x4d, pressed: true, extended: true },
      { x: 40, y: 30, button: 2, pressed: true },
      { x: 40, y: 30, button: 2, pressed: false },
      // leaving the canvas lets go of the keys still held
      { scancode: 0x2a, pressed: false, extended: false },
      { scancode: 0x4d, pressed: false, extended: true },
    ]);
  });

  it('shows a refused connect in the back end\'s words', async () => {
    const shell = new FakeShell({ rdp_require_certificate_approval: () => null, rdp_connect: () => { throw 'RDP connection failed: transport layer failed'; } }).install();
    render(<DesktopView />);
    const form = screen.getByRole('form', { name: '원격 데스크톱 연결' });
    fireEvent.change(within(form).getByLabelText('호스트'), { target: { value: 'w1' } });
    fireEvent.change(within(form).getByLabelText('사용자 이름'), { target: { value: 'a' } });
    fireEvent.submit(form);
    expect((await screen.findByRole('alert')).textContent).toBe('RDP connection failed: transport layer failed');
    expect(shell.callsOf('rdp_connect')).toHaveLength(1);
  });
});
