// The gateway's chat as the panel shows it: the history's messages as lines of who and
// what, whatever shape the gateway gives them, and failures as sentences for the operator.
import { errorText } from '../../ipc/client';

export interface ChatLine { who: string; text: string }

export const CHAT_LINES_MAX = 200;
export const TEXT_NO_GATEWAY = '게이트웨이에 연결되어 있지 않습니다. 게이트웨이 페이지에서 주소와 토큰을 넣고 연결한 뒤 다시 시도하세요.';

function textOf(v: unknown): string {
  if (typeof v === 'string') return v;
  if (Array.isArray(v)) return v.map((p) => (typeof p === 'string' ? p : p && typeof p === 'object' && typeof (p as { text?: unknown }).text === 'string' ? (p as { text: string }).text : '')).filter(Boolean).join('\n');
  return '';
}

/** The history's messages (payload.messages, or the payload itself when it is a list), the last ones kept. */
export function chatLines(payload: unknown, max = CHAT_LINES_MAX): ChatLine[] {
  const list = Array.isArray(payload) ? payload : payload && typeof payload === 'object' ? (payload as { messages?: unknown }).messages : null;
  if (!Array.isArray(list)) return [];
  const out: ChatLine[] = [];
  for (const m of list.slice(-max)) {
    if (typeof m === 'string') {
      out.push({ who: '', text: m });
      continue;
    }
    if (!m || typeof m !== 'object') continue;
    const r = m as Record<string, unknown>;
    const text = textOf(r.content) || textOf(r.message) || textOf(r.body) || textOf(r.text);
    if (!text) continue;
    const who = [r.sender, r.label, r.role, r.author].find((x): x is string => typeof x === 'string' && x !== '') ?? '';
    out.push({ who, text });
  }
  return out;
}

/** A failure of the chat commands as the panel says it. */
export function chatErrorText(e: unknown): string {
  const text = errorText(e);
  if (text.includes('Connector config is not loaded')) return TEXT_NO_GATEWAY;
  if (/^(WebSocket connect failed|Connection timeout)/.test(text)) return `게이트웨이에 연결하지 못했습니다: ${text}`;
  return text;
}
