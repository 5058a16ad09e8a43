// The gateway connector as the page drives it: the settings it is started with (the
// address and display name in local storage, the token in the encrypted token slot), the
// status it reports, and the collaborative chat rooms served by the gateway.
import type { ConnectorConfig, ConnectorStatus } from '../ipc/commands';
import { readSetting, writeSetting } from '../storage/localSettings';

export const KEY_GATEWAY_URL = 'connectorGatewayUrl';
export const KEY_GATEWAY_DISPLAY_NAME = 'connectorDisplayName';
export const KEY_COLLAB_ROOM = 'connectorCollabRoom';

export interface GatewayDraft { gatewayUrl: string; token: string; displayName: string }

export function loadDraft(token: string): GatewayDraft {
  return { gatewayUrl: readSetting(KEY_GATEWAY_URL) ?? '', token, displayName: readSetting(KEY_GATEWAY_DISPLAY_NAME) ?? '' };
}

export function storeDraft(d: GatewayDraft): void {
  writeSetting(KEY_GATEWAY_URL, d.gatewayUrl.trim());
  writeSetting(KEY_GATEWAY_DISPLAY_NAME, d.displayName.trim());
}

export type DraftErrors = Partial<Record<keyof GatewayDraft, string>>;

export function validateDraft(d: GatewayDraft): DraftErrors {
  const e: DraftErrors = {};
  const url = d.gatewayUrl.trim();
  if (!url) e.gatewayUrl = '게이트웨이 주소를 입력하세요.';
  else if (!/^wss?:\/\/[^\s/]+/i.test(url)) e.gatewayUrl = 'ws:// 또는 wss://로 시작하는 주소를 입력하세요.';
  return e;
}

/**
 * The connector's settings. The device id is the one of this machine's identity file and
 * an empty program path is filled in by the back end; no device token is sent, so the
 * connector uses the one the gateway issued to it.
 */
export function connectorConfig(d: GatewayDraft, deviceId: string): ConnectorConfig {
  return { gatewayUrl: d.gatewayUrl.trim(), authToken: d.token.trim(), deviceId, selfExePath: '', displayName: d.displayName.trim(), deviceToken: null };
}

export const STATUS_LABELS: Record<string, string> = {
  disconnected: '연결 안 됨',
  connecting: '연결 중',
  connected: '연결됨',
  reconnecting: '다시 연결 중',
  error: '거부됨',
};

export function statusLabel(s: ConnectorStatus | null): string {
  if (!s) return '확인 중';
  return STATUS_LABELS[s.status] ?? s.status;
}

export interface CollabMessage { id: string; sender: string; senderId: string | null; body: string; createdAt: number | null }

function messagesOf(answer: unknown): unknown[] {
  if (Array.isArray(answer)) return answer;
  if (answer && typeof answer === 'object') {
    const m = (answer as Record<string, unknown>).messages;
    if (Array.isArray(m)) return m;
  }
  return [];
}

/**
 * The room's messages from the gateway's answer, in the gateway's order; a message that
 * comes twice under one id is shown once.
 */
export function collabMessages(answer: unknown): CollabMessage[] {
  const seen = new Set<string>();
  const out: CollabMessage[] = [];
  messagesOf(answer).forEach((raw, i) => {
    if (!raw || typeof raw !== 'object') return;
    const m = raw as Record<string, unknown>;
    if (typeof m.body !== 'string') return;
    const id = typeof m.messageId === 'string' && m.messageId ? m.messageId : `#${i}`;
    if (seen.has(id)) return;
    seen.add(id);
    out.push({
      id,
      sender: typeof m.sender === 'string' ? m.sender : '',
      senderId: typeof m.senderId === 'string' ? m.senderId : null,
      body: m.body,
      createdAt: typeof m.createdAt === 'number' ? m.createdAt : null,
    });
  });
  return out;
}
