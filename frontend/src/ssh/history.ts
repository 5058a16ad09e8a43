// Commands run through the batch and file tools, newest first, kept in local storage
// so the history window (a page of its own) reads the same list.
export interface HistoryEntry { at: number; target: string; command: string; outcome: string }

export const KEY_COMMAND_HISTORY = 'commandHistory';
export const HISTORY_LIMIT = 500;

export function readHistory(): HistoryEntry[] {
  try {
    const v: unknown = JSON.parse(window.localStorage.getItem(KEY_COMMAND_HISTORY) ?? '[]');
    return Array.isArray(v) ? (v as HistoryEntry[]).filter((e) => e && typeof e.command === 'string') : [];
  } catch {
    return [];
  }
}

export function recordCommand(e: HistoryEntry): void {
  const all = [e, ...readHistory()].slice(0, HISTORY_LIMIT);
  try {
    window.localStorage.setItem(KEY_COMMAND_HISTORY, JSON.stringify(all));
  } catch {
    /* storage full: the entry is not kept */
  }
}

export function clearHistory(): void {
  try {
    window.localStorage.removeItem(KEY_COMMAND_HISTORY);
  } catch {
    /* nothing to clear */
  }
}
