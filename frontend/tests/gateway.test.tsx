import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { collabMessages, connectorConfig, validateDraft } from '../src/gateway/gateway';
import { GatewayView } from '../src/gateway/GatewayView';
import { FakeShell } from './fakeShell';

const status = (s: string, message = '') => ({ status: s, message, deviceToken: null, operatorDeviceToken: null, operatorScopes: [] });

describe('gateway settings', () => {
  const cases: [string, string | undefined][] = [
    ['', '게이트웨이 주소를 입력하세요.'],
    ['https://gw.example', 'ws:// 또는 wss://로 시작하는 주소를 입력하세요.'],
    ['ws://', 'ws:// 또는 wss://로 시작하는 주소를 입력하세요.'],
    ['  wss://gw.example:18789/path ', undefined],
    ['WS://127.0.0.1:9', undefined],
  ];
  for (const [url, error] of cases) {
    it(`checks the address ${JSON.stringify(url)}`, () => {
      expect(validateDraft({ gatewayUrl: url, token: '', displayName: '' }).gatewayUrl).toBe(error);
    });
  }

  it('starts the connector with the trimmed settings, this device’s id and no device token of its own', () => {
    expect(connectorConfig({ gatewayUrl: ' ws://gw:1 ', token: ' t0k ', displayName: ' desk ' }, 'dev-1')).toEqual({
      gatewayUrl: 'ws://gw:1', authToken: 't0k', deviceId: 'dev-1', selfExePath: '', displayName: 'desk', deviceToken: null,
    });
  });
});

describe('collaborative chat messages', () => {
  it('keeps the gateway’s order, shows a repeated id once and skips what is not a message', () => {
    const answer = { messages: [
      { messageId: 'm1', sender: 'a', senderId: 'd1', body: 'hi', createdAt: 5 },
      { messageId: 'm1', sender: 'a', senderId: 'd1', body: 'hi', createdAt: 5 },
      { sender: 'b', body: 'no id' },
      { messageId: 'm3', body: 42 },
      null,
    ] };
    expect(collabMessages(answer)).toEqual([
      { id: 'm1', sender: 'a', senderId: 'd1', body: 'hi', createdAt: 5 },
      { id: '#2', sender: 'b', senderId: null, body: 'no id', createdAt: null },
    ]);
    expect(collabMessages([{ body: 'bare array' }])).toHaveLength(1);
    expect(collabMessages({ error: 'x' })).toEqual([]);
  });
});

describe('the gateway view', () => {
  function shell() {
    return new FakeShell({
      ui_connector_token_load: () => '',
      ui_connector_token_save: () => null,
      discover_legacy_connector_settings: () => ({ gatewayUrl: 'ws://legacy:1', authToken: null, displayId: null, gatewayUrlFromEnv: true, authTokenFromEnv: false, displayIdFromEnv: false }),
      connector_get_status: () => status('disconnected', 'Not started'),
      connector_get_device_id: () => 'dev-42',
      connector_get_hostname: () => 'desk01',
      connector_request_pairing: () => 'Pairing request sent: pairing required: approval pending',
      connector_start: () => null,
    }).install();
  }

  it('sends a pairing request with the entered token, keeps the token in its slot and shows the gateway’s answer', async () => {
    const s = shell();
    render(<GatewayView />);
    const form = screen.getByRole('form', { name: '게이트웨이 설정' });
    await waitFor(() => expect(within(form).getByLabelText('게이트웨이 주소')).toHaveProperty('value', 'ws://legacy:1'));
    await screen.findByText('dev-42');
    fireEvent.change(within(form).getByLabelText('게이트웨이 토큰'), { target: { value: 'gw-secret' } });
    fireEvent.click(within(form).getByRole('button', { name: '페어링 요청' }));
    expect(await screen.findByText('Pairing request sent: pairing required: approval pending')).toBeTruthy();
    expect(s.callsOf('connector_request_pairing')).toEqual([{ config: { gatewayUrl: 'ws://legacy:1', authToken: 'gw-secret', deviceId: 'dev-42', selfExePath: '', displayName: 'desk01', deviceToken: null } }]);
    expect(s.callsOf('ui_connector_token_save')).toEqual([{ token: 'gw-secret' }]);
    expect(window.localStorage.getItem('connectorGatewayUrl')).toBe('ws://legacy:1');
  });

  it('follows the connector’s status events and never shows the device token', async () => {
    const s = shell();
    render(<GatewayView />);
    const box = screen.getByLabelText('게이트웨이 상태');
    await within(box).findByText('연결 안 됨');
    s.emit('connector-status', { ...status('connected', 'Connected to gateway'), deviceToken: 'dt-secret-1' });
    await within(box).findByText('연결됨');
    expect(within(box).getByText('발급됨')).toBeTruthy();
    expect(box.textContent).not.toContain('dt-secret-1');
    expect(screen.getByRole('button', { name: '연결 끊기' })).toBeTruthy();
  });

  it('refuses an address that is not a WebSocket one before anything is sent', async () => {
    const s = shell();
    render(<GatewayView />);
    const form = screen.getByRole('form', { name: '게이트웨이 설정' });
    await waitFor(() => expect(within(form).getByLabelText('게이트웨이 주소')).toHaveProperty('value', 'ws://legacy:1'));
    fireEvent.change(within(form).getByLabelText('게이트웨이 주소'), { target: { value: 'http://gw' } });
    fireEvent.click(within(form).getByRole('button', { name: '연결' }));
    expect(await screen.findByText('ws:// 또는 wss://로 시작하는 주소를 입력하세요.')).toBeTruthy();
    expect(s.callsOf('connector_start')).toEqual([]);
  });

  it('posts to a room as this device and reads the room again', async () => {
    const room: unknown[] = [];
    const s = shell();
    s.handlers.connector_collab_chat_history = () => ({ messages: room });
    s.handlers.connector_collab_chat_send = (a) => { room.push(a); return { ok: true }; };
    render(<GatewayView />);
    await screen.findByText('dev-42');
    const roomForm = screen.getByRole('form', { name: '대화방' });
    fireEvent.change(within(roomForm).getByLabelText('대화방'), { target: { value: 'ops' } });
    fireEvent.click(within(roomForm).getByRole('button', { name: '들어가기' }));
    const send = await screen.findByRole('form', { name: '메시지 보내기' });
    fireEvent.change(within(send).getByLabelText('메시지'), { target: { value: '배포 시작합니다' } });
    fireEvent.click(within(send).getByRole('button', { name: '보내기' }));
    await within(screen.getByRole('list', { name: '대화방 메시지' })).findByText('배포 시작합니다');
    expect(s.callsOf('connector_collab_chat_send')[0]).toMatchObject({ roomId: 'ops', sender: 'desk01', senderId: 'dev-42', body: '배포 시작합니다' });
  });
});
