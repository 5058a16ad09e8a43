// A chat as the page keeps it and as the history store saves it. The store keeps the
// "messages" value as given, so everything the page needs to show a chat again and to
// send its later turns lives in it.
import type { ChatData, ChatMessagePayload, ParsedFile } from '../ipc/commands';
import type { CheckedCommand } from './commandCheck';

export interface Attachment { name: string; type: string; mime: string; content: string }

export interface ChatEntry {
  role: 'user' | 'assistant';
  /** what the page shows */
  text: string;
  attachments?: { name: string; type: string }[];
  /** what is sent to the model for this entry (user entries with attachments) */
  content?: ChatMessagePayload['content'];
  commands?: CheckedCommand[];
  error?: string;
  aborted?: boolean;
  at: number;
}

export interface Chat { id: string; title: string; host: string; createdAt: number; updatedAt: number; entries: ChatEntry[] }

export const TITLE_LENGTH = 40;

export function titleOf(text: string): string {
  const line = text.trim().split('\n')[0] ?? '';
  const chars = [...line];
  return chars.length > TITLE_LENGTH ? `${chars.slice(0, TITLE_LENGTH).join('')}…` : line || '새 대화';
}

export function attachmentOf(f: ParsedFile): Attachment {
  return { name: f.file_name, type: f.file_type, mime: f.mime_type, content: f.content };
}

/** The content sent for a question with its attachments: text files inline, images as image parts. */
export function questionContent(text: string, attachments: Attachment[]): ChatMessagePayload['content'] {
  const files = attachments.filter((a) => a.type !== 'image');
  const images = attachments.filter((a) => a.type === 'image');
  let body = text;
  for (const f of files) body += `\n\n[첨부 파일: ${f.name}]\n${f.content}`;
  if (!images.length) return body;
  return [
    { type: 'text', text: body },
    ...images.map((i) => ({ type: 'image_url', image_url: { url: `data:${i.mime};base64,${i.content}` } })),
  ];
}

/** The messages of the next turn: the host's memory note first, then the chat so far. */
export function turnMessages(entries: ChatEntry[], memory: { host: string; note: string } | null): ChatMessagePayload[] {
  const out: ChatMessagePayload[] = [];
  if (memory && memory.note.trim()) out.push({ role: 'system', content: `서버 메모 (${memory.host}):\n${memory.note.trim()}` });
  for (const e of entries) {
    // A failed answer carries no model text; an aborted one keeps what arrived.
    if (e.role === 'assistant' && (e.error !== undefined || !e.text)) continue;
    out.push({ role: e.role, content: e.content ?? e.text });
  }
  return out;
}

export function toChatData(c: Chat): ChatData {
  return { id: c.id, title: c.title, host: c.host, created_at: c.createdAt, updated_at: c.updatedAt, messages: c.entries };
}

function isEntry(v: unknown): v is ChatEntry {
  if (!v || typeof v !== 'object') return false;
  const e = v as Record<string, unknown>;
  return (e.role === 'user' || e.role === 'assistant') && typeof e.text === 'string';
}

/** A stored chat; entries this page cannot read are left out rather than failing the chat. */
export function fromChatData(d: ChatData): Chat {
  const entries = Array.isArray(d.messages) ? d.messages.filter(isEntry) : [];
  return { id: d.id, title: d.title, host: d.host, createdAt: d.created_at, updatedAt: d.updated_at, entries };
}
