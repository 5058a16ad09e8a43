import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { UI_HANDLERS } from '../src/agents/uiHandlers';
import { resetDesktops } from '../src/rdp/desktop';
import { DesktopView } from '../src/rdp/DesktopView';
import { FakeShell } from './fakeShell';

afterEach(() => {
  resetDesktops();
  vi.restoreAllMocks();
});

function fillForm(values: Record<string, string>) {
  const form = screen.getByRole('form', { name: '원격 데스크톱 연결' });
  for (const [label, value] of Object.entries(values)) fireEvent.change(within(form).getByLabelText(label), { target: { value } });
  return form;
}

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

  it('connects an ended desktop again with its settings, asking for the password anew and keeping none in the page', async () => {
    const shell = new FakeShell({ rdp_require_certificate_approval: () => null, rdp_connect: () => true, rdp_key_input: () => null, rdp_disconnect: () => null }).install();
    const { container } = render(<DesktopView />);
    const form = fillForm({ 호스트: 'w2', 포트: '3390', '사용자 이름': 'admin', 비밀번호: 'first-pw', 도메인: 'CORP' });
    fireEvent.click(within(form).getByLabelText('클립보드 공유'));
    fireEvent.submit(form);
    await screen.findByText('연결됨');
    const first = shell.callsOf('rdp_connect')[0];
    expect(first).toMatchObject({ host: 'w2', port: 3390, username: 'admin', password: 'first-pw', domain: 'CORP', clipboardRedirect: true });
    const id = first.sessionId as string;
    const inputs = () => [...container.querySelectorAll('input')].map((i) => i.value);
    expect(inputs()).not.toContain('first-pw');

    // Ctrl+Alt+Del: the three keys down in turn, then up in reverse.
    fireEvent.click(screen.getByRole('button', { name: 'Ctrl+Alt+Del' }));
    await waitFor(() => expect(shell.callsOf('rdp_key_input')).toHaveLength(6));
    expect(shell.callsOf('rdp_key_input').map((k) => [k.scancode, k.pressed, k.extended])).toEqual([
      [0x1d, true, false], [0x38, true, false], [0x53, true, true], [0x53, false, true], [0x38, false, false], [0x1d, false, false],
    ]);

    act(() => shell.emit(`rdp-disconnected-${id}`, null));
    await screen.findByText('끝남');
    const again = await screen.findByRole('form', { name: '다시 연결' });
    expect(within(again).getByLabelText('비밀번호')).toHaveProperty('value', '');
    fireEvent.change(within(again).getByLabelText('비밀번호'), { target: { value: 'second-pw' } });
    fireEvent.submit(again);
    await screen.findByText('연결됨');
    expect(shell.callsOf('rdp_connect')).toHaveLength(2);
    const { password: _p1, width: _w1, height: _h1, ...kept } = first;
    expect(shell.callsOf('rdp_connect')[1]).toMatchObject({ ...kept, sessionId: id, password: 'second-pw' });
    expect(inputs()).not.toContain('second-pw');
    expect(screen.queryByRole('form', { name: '다시 연결' })).toBeNull();
  });
});

describe('native desktops', () => {
  const stop = 'RDP_CERT_APPROVAL_REQUIRED: no credentials sent. {"host":"w3","port":3389,"offered":"SHA256:EE:FF","previous":[]}';

  it('connects natively under the session\'s own approvals, lays the pop-up over the tab, follows its size and notices the end', async () => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('desktop-native') ? new DOMRect(30, 140, 900, 600) : new DOMRect(0, 0, 1200, 900);
    });
    let tries = 0;
    let connected = true;
    const shell: FakeShell = new FakeShell({
      rdp_native_is_available: () => true,
      rdp_require_certificate_approval: () => null,
      rdp_trust_pending_certificate: () => null,
      rdp_native_connect: (a) => {
        if (tries++ === 0) queueMicrotask(() => shell.emit(`rdp-error-${String(a.sessionId)}`, stop));
        return true;
      },
      rdp_native_input_status: () => ({ connected: true, loginReady: tries > 1 }),
      rdp_native_is_connected: () => connected,
      rdp_native_set_bounds: () => null,
      rdp_native_update_display: () => true,
      rdp_disconnect: () => null,
    }).install();
    render(<DesktopView />);
    const form = fillForm({ 호스트: 'w3', '사용자 이름': 'admin', 비밀번호: 'pw' });
    fireEvent.click(await within(form).findByLabelText('네이티브 모드'));
    fireEvent.submit(form);
    const dialog = await screen.findByRole('dialog', { name: '인증서 확인' });
    expect(within(dialog).getByText('SHA256:EE:FF')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: '신뢰하고 연결' }));
    await screen.findByText('연결됨', {}, { timeout: 3000 });
    const calls = shell.callsOf('rdp_native_connect');
    expect(calls).toHaveLength(2);
    const id = calls[0].sessionId as string;
    expect(calls[1]).toMatchObject({ sessionId: id, host: 'w3', port: 3389, username: 'admin', password: 'pw' });
    expect(shell.callsOf('rdp_require_certificate_approval')).toEqual([{ sessionId: id }]);
    expect(shell.callsOf('rdp_connect')).toEqual([]);
    expect(screen.queryByLabelText('원격 데스크톱 화면')).toBeNull();

    await waitFor(() => expect(shell.callsOf('rdp_native_set_bounds')).toContainEqual({ sessionId: id, x: 30, y: 140, width: 900, height: 600, visible: true }));
    await waitFor(() => expect(shell.callsOf('rdp_native_update_display')).toEqual([{ sessionId: id, width: 900, height: 600 }]), { timeout: 2000 });

    connected = false;
    await screen.findByText('끝남', {}, { timeout: 3000 });
    await waitFor(() => expect(shell.callsOf('rdp_native_set_bounds').at(-1)).toMatchObject({ sessionId: id, visible: false }));
    expect(await screen.findByRole('form', { name: '다시 연결' })).toBeTruthy();
  });

  it('shows a failed native connect in the back end\'s words and offers no native mode where the back end has none', async () => {
    const shell: FakeShell = new FakeShell({
      rdp_native_is_available: () => true,
      rdp_native_connect: (a) => {
        queueMicrotask(() => shell.emit(`rdp-error-${String(a.sessionId)}`, 'RDP connection failed: transport layer failed'));
        return true;
      },
      rdp_native_input_status: () => ({ connected: false, loginReady: false }),
    }).install();
    const view = render(<DesktopView />);
    const form = fillForm({ 호스트: 'w4', '사용자 이름': 'a' });
    fireEvent.click(await within(form).findByLabelText('처음 보는 인증서는 확인하고 신뢰'));
    fireEvent.click(within(form).getByLabelText('네이티브 모드'));
    fireEvent.submit(form);
    expect((await screen.findByRole('alert')).textContent).toBe('RDP connection failed: transport layer failed');
    await screen.findByText('실패');
    expect(shell.callsOf('rdp_native_connect')).toHaveLength(1);
    view.unmount();
    resetDesktops();

    new FakeShell({ rdp_native_is_available: () => { throw 'OLE initialization failed on the UI thread'; } }).install();
    render(<DesktopView />);
    await waitFor(() => expect(screen.getByRole('form', { name: '원격 데스크톱 연결' })).toBeTruthy());
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByLabelText('네이티브 모드')).toBeNull();
  });
});

describe('app.screenshot', () => {
  it('answers the window\'s own picture as a PNG image, and the shell\'s refusal as an error', async () => {
    const shell = new FakeShell({ 'shell:webview|snapshot': () => ({ data: 'iVBORw0KGgo=', width: 1400, height: 900 }) }).install();
    const r = await UI_HANDLERS['app.screenshot']({}, { requestId: 'r', signal: new AbortController().signal, ask: async () => false });
    expect(r).toEqual({ type: 'image', mimeType: 'image/png', data: 'iVBORw0KGgo=', width: 1400, height: 900, nativeRdpSessions: [], nativeRdpErrors: [] });
    expect(shell.callsOf('shell:webview|snapshot')).toEqual([{}]);
    new FakeShell({ 'shell:webview|snapshot': () => { throw 'the window has no page to capture'; } }).install();
    await expect(Promise.resolve(UI_HANDLERS['app.screenshot']({}, { requestId: 'r', signal: new AbortController().signal, ask: async () => false })))
      .rejects.toThrow('the window has no page to capture');
  });
});
