// The page's only way to the back end: the shell injects window.__HALVANE__ before any
// script runs. invoke() resolves with the command's JSON result or rejects with its
// failure message; every rejection here is a CommandError carrying that message as is.
import type { CommandArgs, CommandName, CommandResult } from './commands';
import type { ConnCheckResult } from './model';

export interface ShellEvent { event: string; id: number; payload: unknown }

export interface HalvaneBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => Promise<unknown>>;
}

declare global {
  interface Window {
    __HALVANE__?: HalvaneBridge;
  }
}

export const NO_BACKEND = '백엔드에 연결할 수 없습니다. Halvane 창 안에서 열어야 합니다.';

export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CommandError';
  }
}

/** The text to show for a failure, whatever shape it arrived in. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e === null || e === undefined) return '알 수 없는 오류';
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

function bridge(): HalvaneBridge {
  const b = window.__HALVANE__;
  if (!b) throw new CommandError(NO_BACKEND);
  return b;
}

async function rawInvoke(cmd: string, args: unknown): Promise<unknown> {
  try {
    return await bridge().invoke(cmd, args ?? {});
  } catch (e) {
    throw e instanceof CommandError ? e : new CommandError(errorText(e));
  }
}

type ArgList<K extends CommandName> = Record<string, never> extends CommandArgs<K>
  ? [args?: CommandArgs<K>]
  : [args: CommandArgs<K>];

export function invoke<K extends CommandName>(cmd: K, ...args: ArgList<K>): Promise<CommandResult<K>> {
  return rawInvoke(cmd, args[0]) as Promise<CommandResult<K>>;
}

export type Unlisten = () => void;

/**
 * Registers for a back-end event; resolves once the shell has the registration, so a
 * caller that awaits it before starting work misses no event. The returned function
 * ends the registration and never throws.
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  let unlisten: () => Promise<unknown>;
  try {
    unlisten = await bridge().listen(event, (e) => handler(e.payload as T));
  } catch (e) {
    throw e instanceof CommandError ? e : new CommandError(errorText(e));
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    unlisten().catch(() => {});
  };
}

/** The reachability check answers the array as JSON text; older builds sent the array. */
export async function checkReachability(args: CommandArgs<'check_reachability'>): Promise<ConnCheckResult[]> {
  const answer = await invoke('check_reachability', args);
  const value: unknown = typeof answer === 'string' ? JSON.parse(answer) : answer;
  if (!Array.isArray(value)) throw new CommandError('도달성 확인 결과의 형식이 올바르지 않습니다.');
  return value as ConnCheckResult[];
}

// ---- the shell's own facilities --------------------------------------------------------

export interface FileFilter { name: string; extensions: string[] }
export interface FileDialogOptions { title?: string; defaultPath?: string; filters?: FileFilter[] }

/** A path chosen in the system's save dialog, or null when the user cancelled. */
export async function saveDialog(options: FileDialogOptions): Promise<string | null> {
  return (await rawInvoke('shell:dialog|save', { options })) as string | null;
}

/** A file chosen in the system's open dialog, or null when the user cancelled. */
export async function openDialog(options: FileDialogOptions): Promise<string | null> {
  const v = await rawInvoke('shell:dialog|open', { options: { ...options, multiple: false, directory: false } });
  return typeof v === 'string' ? v : null;
}

/** Several files at once; [] when cancelled. */
export async function openFilesDialog(options: FileDialogOptions): Promise<string[]> {
  const v = await rawInvoke('shell:dialog|open', { options: { ...options, multiple: true, directory: false } });
  return Array.isArray(v) ? v.filter((p): p is string => typeof p === 'string') : typeof v === 'string' ? [v] : [];
}

export interface ConfirmOptions { title?: string; okLabel?: string; cancelLabel?: string; kind?: 'info' | 'warning' | 'error' }

export async function confirmDialog(message: string, options: ConfirmOptions): Promise<boolean> {
  return (await rawInvoke('shell:dialog|confirm', { message, options })) === true;
}

/** Where the calling window's web view lies inside the window, in device pixels. */
export async function webviewPosition(): Promise<{ x: number; y: number }> {
  return (await rawInvoke('shell:webview|position', {})) as { x: number; y: number };
}

/** The calling window's web view as it shows now: a PNG in base64 and its size in pixels. */
export async function snapshotWindow(): Promise<{ data: string; width: number; height: number }> {
  return (await rawInvoke('shell:webview|snapshot', {})) as { data: string; width: number; height: number };
}

export async function appVersion(): Promise<string> {
  return String(await rawInvoke('shell:app|version', {}));
}

/** Sends a line to the application log; a failure to log is not reported further. */
export function logToBackend(level: 'info' | 'warn' | 'error', message: string): void {
  invoke('frontend_log', { level, message }).catch(() => {});
}

/** A folder chosen in the system's open dialog, or null when the user cancelled. */
export async function openFolderDialog(options: FileDialogOptions): Promise<string | null> {
  const v = await rawInvoke('shell:dialog|open', { options: { ...options, multiple: false, directory: true } });
  return typeof v === 'string' ? v : null;
}

export interface WindowOptions {
  url: string; title: string; width: number; height: number;
  minWidth?: number; minHeight?: number; center?: boolean; resizable?: boolean;
}

/** Opens a window of this application showing `options.url` under `label`. */
export async function openWindow(label: string, options: WindowOptions): Promise<void> {
  await rawInvoke('shell:webview|create_webview_window', { label, options });
}

/** Labels of the application's open windows. */
export async function windowLabels(): Promise<string[]> {
  const v = await rawInvoke('shell:window|list', {});
  return Array.isArray(v) ? v.map(String) : [];
}

export async function focusWindow(label: string): Promise<void> {
  await rawInvoke('shell:window|set_focus', { label });
}

/** Opens the window `label`, or brings it forward when it is open already. */
export async function openOrFocusWindow(label: string, options: WindowOptions): Promise<'opened' | 'focused'> {
  if ((await windowLabels()).includes(label)) {
    await focusWindow(label);
    return 'focused';
  }
  await openWindow(label, options);
  return 'opened';
}

/** Closes the calling window. */
export async function closeThisWindow(): Promise<void> {
  await rawInvoke('shell:window|destroy', {});
}

/** Sends an event to every window of the application. */
export async function emitEvent(event: string, payload: unknown): Promise<void> {
  await rawInvoke('shell:event|emit', { event, payload });
}

/**
 * Drags local files out of the window into another program; resolves when the drag
 * ends with whether they were dropped.
 */
export async function startFileDrag(paths: string[], image?: string): Promise<'Dropped' | 'Cancelled'> {
  const v = (await rawInvoke('shell:drag|start_drag', image ? { item: paths, image } : { item: paths })) as { result?: string } | null;
  return v?.result === 'Dropped' ? 'Dropped' : 'Cancelled';
}

/** The desktop clipboard's text (also what other programs copied); "" when it holds none. */
export async function readClipboardText(): Promise<string> {
  const v = await rawInvoke('shell:clipboard|read_text', {});
  return typeof v === 'string' ? v : '';
}

/** Puts `text` on the desktop clipboard. */
export async function writeClipboardText(text: string): Promise<void> {
  await rawInvoke('shell:clipboard|write_text', { text });
}
