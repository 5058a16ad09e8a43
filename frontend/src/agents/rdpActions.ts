// The RDP actions that agents ask for: reading a native session's input capabilities,
// one foreground key or mouse input to a native session after the operator approved
// it, opening a background session of their own, and showing the operator's preview of
// one. Every agent input and capture carries the request id; the back end takes one
// without an id for the operator's own.
import { getState, openPage } from '../app/store';
import { invoke } from '../ipc/client';
import type { RdpKey } from '../ipc/commands';
import { TEXT_DENIED, type UiHandler } from './performer';
import { openPreview, closePreview } from './preview';
import { pickEntry } from './terminalActions';

export const RDP_PORT = 3389;
export const TEXT_NO_NATIVE_TAB = 'SESSION_NOT_FOUND: this window shows no native RDP tab; give the sessionId of a native RDP session';
export const TEXT_UNBALANCED_KEYS = 'UNBALANCED_KEYS: each key is pressed once and released, and none stays pressed';
export const TEXT_FOREGROUND_KEYS = 'UNSUPPORTED_INPUT: foreground keyboard PoC allows printable keys, Escape and Ctrl+A only; Win/Alt/system shortcuts are blocked';
export const TEXT_FOREGROUND_MOUSE_OFF = 'INPUT_MODE_NOT_ALLOWED: enable foreground mouse locally; local cursor will be used';
export const TEXT_RDP_CREDENTIALS = 'Save valid RDP credentials and confirm the server certificate locally';
export const TEXT_CERTIFICATE_REFUSED = 'CERTIFICATE_NOT_APPROVED: the local operator did not approve the server certificate; no credentials sent';
export const TEXT_NO_PROJECT = 'NO_PROJECT: select the project locally first';

/** The first fault of a key sequence: every key pressed before it is released, never twice, none left down. */
export function keySequenceError(keys: readonly RdpKey[]): string | null {
  const held = new Set<string>();
  for (const k of keys) {
    const id = `${k.scanCode}/${k.extended}`;
    if (k.pressed ? held.has(id) : !held.has(id)) return TEXT_UNBALANCED_KEYS;
    if (k.pressed) held.add(id);
    else held.delete(id);
  }
  return held.size ? TEXT_UNBALANCED_KEYS : null;
}

// Escape, the digit and letter rows with their punctuation, and the space bar.
const printable = (scan: number) => scan === 1 || scan === 57 || (scan >= 2 && scan <= 13) || (scan >= 16 && scan <= 27)
  || (scan >= 30 && scan <= 41) || (scan >= 43 && scan <= 53);

/** What the foreground keyboard may send: printable keys and Escape, or exactly Ctrl+A. */
export function foregroundKeysAllowed(keys: readonly RdpKey[]): boolean {
  const ctrlA = [[29, true], [30, true], [30, false], [29, false]] as const;
  if (keys.length === 4 && keys.every((k, i) => !k.extended && k.scanCode === ctrlA[i][0] && k.pressed === ctrlA[i][1])) return true;
  return keys.every((k) => !k.extended && printable(k.scanCode));
}

function nativeTarget(a: Record<string, unknown>): string {
  const id = (a.sessionId ?? a.tabId) as string | undefined;
  if (id === undefined) throw new Error(TEXT_NO_NATIVE_TAB);
  return id;
}

const keysText = (keys: readonly RdpKey[]) => keys.map((k) => `${k.extended ? 'E0 ' : ''}${k.scanCode}${k.pressed ? '↓' : '↑'}`).join(' ');

async function agentSessionExists(sessionId: string): Promise<boolean> {
  const all = (await invoke('rdp_agent_sessions')) as { sessionId?: string }[] | { sessions?: { sessionId?: string }[] };
  const list = Array.isArray(all) ? all : (all.sessions ?? []);
  return list.some((s) => s.sessionId === sessionId);
}

export const RDP_HANDLERS: Record<string, UiHandler> = {
  'rdp.status': async (a) => {
    const inputPolicy = await invoke('get_rdp_input_policy');
    const id = (a.sessionId ?? a.tabId) as string | undefined;
    if (id === undefined) return { nativeAvailable: await invoke('rdp_native_is_available'), inputPolicy, session: null };
    return { sessionId: id, ...(await invoke('rdp_native_input_status', { sessionId: id })), inputPolicy };
  },
  'rdp.keys': async (a, ctx) => {
    const sessionId = nativeTarget(a);
    const keys = a.keys as RdpKey[];
    const fault = keySequenceError(keys);
    if (fault) throw new Error(fault);
    const policy = await invoke('get_rdp_input_policy');
    const foreground = policy.foregroundKeyboardEnabled;
    if (foreground && !foregroundKeysAllowed(keys)) throw new Error(TEXT_FOREGROUND_KEYS);
    const provider = foreground ? '전경 키보드 (로컬 키 입력)' : 'RDP 컨트롤의 키 보내기';
    if (!(await ctx.ask('input', `${sessionId}\n키: ${keysText(keys)}\n방식: ${provider}`))) throw new Error(TEXT_DENIED);
    const ticket = await invoke('grant_rdp_input', {
      requestId: ctx.requestId, sessionId, frameId: typeof a.frameId === 'string' ? a.frameId : '', input: { kind: 'keys', keys },
      expectedForegroundKeyboard: foreground,
    });
    return await invoke('rdp_native_deliver_input', { ticket });
  },
  'rdp.mouse': async (a, ctx) => {
    const sessionId = nativeTarget(a);
    const policy = await invoke('get_rdp_input_policy');
    if (!policy.foregroundMouseEnabled) throw new Error(TEXT_FOREGROUND_MOUSE_OFF);
    const input = { kind: 'mouse' as const, x: Number(a.x), y: Number(a.y), button: String(a.kind), delta: typeof a.delta === 'number' ? a.delta : 0 };
    const what = input.button === 'wheel' ? `휠 ${input.delta}` : `${input.button} 클릭`;
    if (!(await ctx.ask('input', `${sessionId}\n(${input.x}, ${input.y}) ${what}\n로컬 마우스 커서가 움직입니다.`))) throw new Error(TEXT_DENIED);
    const ticket = await invoke('grant_rdp_input', {
      requestId: ctx.requestId, sessionId, frameId: typeof a.frameId === 'string' ? a.frameId : '', input, expectedForegroundKeyboard: policy.foregroundKeyboardEnabled,
    });
    return await invoke('rdp_native_deliver_input', { ticket });
  },
  'rdp.agent.connect': async (a, ctx) => {
    const entry = pickEntry(a.instanceId as string | undefined, a.entryKey as string | undefined);
    const s = getState();
    const project = s.projects.find((p) => p.id === s.selectedProjectId);
    if (!project) throw new Error(TEXT_NO_PROJECT);
    const saved = await invoke('load_instance_ssh', { instanceId: entry.instanceId }).catch(() => null);
    if (!saved || !saved.username.trim() || !saved.password) throw new Error(TEXT_RDP_CREDENTIALS);
    const fingerprint = await invoke('rdp_agent_probe', { requestId: ctx.requestId, host: entry.ip, port: RDP_PORT });
    const approved = await ctx.ask('certificate', `${entry.instanceName} ${entry.ip}:${RDP_PORT}\nSHA-256 ${fingerprint}`);
    if (!approved) throw new Error(TEXT_CERTIFICATE_REFUSED);
    const result = await invoke('rdp_agent_connect', {
      requestId: ctx.requestId, projectId: project.id, instanceId: entry.instanceId, name: entry.instanceName, host: entry.ip, port: RDP_PORT,
      username: saved.username.trim(), password: saved.password, certificateSha256: fingerprint,
    });
    return { ...result, entryKey: entry.entryKey };
  },
  'rdp.agent.preview': async (a) => {
    const sessionId = typeof a.sessionId === 'string' ? a.sessionId : null;
    if (a.open === false) {
      closePreview();
      return { open: false, sessionId };
    }
    if (sessionId !== null && !(await agentSessionExists(sessionId))) throw new Error('BACKGROUND_SESSION_NOT_FOUND');
    openPreview(sessionId);
    openPage('agents');
    return { open: true, sessionId };
  },
};
