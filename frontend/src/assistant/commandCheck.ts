// The shell commands an answer proposes, each with the back end's safety verdict. The
// operator reads them before running anything by hand; a command whose check failed is
// shown as unchecked, never as safe.
import { errorText, invoke } from '../ipc/client';
import type { CommandSafety } from '../ipc/commands';

export interface CheckedCommand {
  command: string;
  verdict: CommandSafety | null;
  /** why there is no verdict */
  error: string | null;
}

export interface CheckBackend {
  extract(text: string): Promise<string[]>;
  check(command: string): Promise<CommandSafety>;
}

export const checkBackend: CheckBackend = {
  extract: (text) => invoke('extract_commands_from_text', { text }),
  check: (command) => invoke('check_command_safety', { command }),
};

export async function checkAnswerCommands(backend: CheckBackend, answer: string): Promise<CheckedCommand[]> {
  if (!answer.trim()) return [];
  const commands = await backend.extract(answer);
  return Promise.all(
    commands.map(async (command) => {
      try {
        return { command, verdict: await backend.check(command), error: null };
      } catch (e) {
        return { command, verdict: null, error: errorText(e) };
      }
    }),
  );
}

export interface VerdictView {
  label: string;
  tone: 'ok' | 'warn' | 'danger' | 'unknown';
}

const LEVELS: Record<string, VerdictView> = {
  safe: { label: '안전', tone: 'ok' },
  confirm: { label: '확인 필요', tone: 'warn' },
  blocked: { label: '차단', tone: 'danger' },
};

/** How a verdict is shown; a level this page does not know is shown as unchecked. */
export function verdictView(c: CheckedCommand): VerdictView {
  if (!c.verdict) return { label: '확인 못 함', tone: 'unknown' };
  return LEVELS[c.verdict.level] ?? { label: `알 수 없음 (${c.verdict.level})`, tone: 'unknown' };
}

/** The notes beside a verdict: the risk reason, read-only use and the form note. */
export function verdictNotes(c: CheckedCommand): string[] {
  if (!c.verdict) return c.error ? [c.error] : [];
  const out: string[] = [];
  if (c.verdict.reason) out.push(c.verdict.reason);
  out.push(c.verdict.readOnly ? '읽기 전용' : '변경 가능');
  if (c.verdict.styleIssue) out.push(c.verdict.styleIssue);
  return out;
}
