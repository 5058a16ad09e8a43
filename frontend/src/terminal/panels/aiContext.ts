// What the assistant beside a terminal is given: the text selected in the terminal or the
// session's last output, as plain text of bounded size, put after the operator's question.
import type { ChatMessagePayload } from '../../ipc/commands';
import { plainTerminalText } from '../../agents/terminalText';

export const CONTEXT_LINES = 40;
export const CONTEXT_CHARS = 6000;

/** The last `lines` non-empty-ended lines of the session's output, at most `chars` long. */
export function lastOutput(bytes: Uint8Array, lines = CONTEXT_LINES, chars = CONTEXT_CHARS): string {
  // Only the tail can matter; decoding more would cost on long sessions.
  const tail = bytes.length > chars * 8 ? bytes.subarray(bytes.length - chars * 8) : bytes;
  const text = plainTerminalText(new TextDecoder().decode(tail)).replace(/\s+$/, '');
  const kept = text.split('\n').slice(-lines).join('\n');
  return kept.length > chars ? kept.slice(kept.length - chars) : kept;
}

/** The terminal's selected text, as the terminal view offers it. */
export function selectedText(sessionId: string): string {
  const host = document.querySelector<HTMLElement & { halvaneSelection?: () => string }>(`.terminal-host[data-session="${CSS.escape(sessionId)}"]`);
  return host?.halvaneSelection?.() ?? '';
}

/** The turn's messages: the question, then the terminal text it is about. */
export function panelMessages(question: string, context: string, target: string): ChatMessagePayload[] {
  const q = question.trim();
  const c = context.trim().slice(-CONTEXT_CHARS);
  const content = c ? `${q}\n\n터미널 ${target}의 내용:\n\`\`\`\n${c}\n\`\`\`` : q;
  return [{ role: 'user', content }];
}

/** The command as keys for the prompt line, without pressing Enter; null when it holds control characters. */
export function promptLineText(command: string): string | null {
  return /[\u0000-\u001f\u007f]/.test(command) ? null : command;
}
