// The terminal tabs as agents address them, and their output as plain text.
import { sessionsState, type TermSession } from '../ssh/sessions';

/** Terminal output without its control sequences (colours, cursor moves, titles). */
export function plainTerminalText(raw: string): string {
  return raw
    .replace(/\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g, '')
    .replace(/\x1b\[[0-?]*[ -/]*[@-~]/g, '')
    .replace(/\x1b[()][A-Za-z0-9]|\x1b[=>78]/g, '')
    .replace(/\r\n/g, '\n')
    .replace(/\r/g, '');
}

/** The tab named by `sessionId` or `tabId`, else the active one. */
export function sessionOf(args: Record<string, unknown>): TermSession {
  const id = (args.sessionId ?? args.tabId) as string | undefined;
  const all = sessionsState().sessions;
  const s = id ? all.find((x) => x.id === id) : all.find((x) => x.id === sessionsState().activeId);
  if (!s) throw new Error(`SESSION_NOT_FOUND: ${id ?? '(no active tab)'}`);
  return s;
}

