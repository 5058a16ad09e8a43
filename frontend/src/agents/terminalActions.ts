// The terminal actions that agents ask for beyond reading and keys: the current project's
// connection entries, connecting a saved instance, running one plain command in a tab,
// and the page's groups and side panels. A connect never picks an address for the agent: an
// instance with several addresses needs the exact entry the agent chose.
import { getState, openPage } from '../app/store';
import { invoke } from '../ipc/client';
import type { CommandSafety, SSHSettings } from '../ipc/commands';
import type { Instance } from '../ipc/model';
import { defaultDesktopSize, nativeModeAvailable, openDesktop } from '../rdp/desktop';
import { createGroup, setSftpVisible, terminalLayout } from '../ssh/layout';
import { setSidePanels, type SidePanels } from '../terminal/panels/panelState';
import { openTerminal } from '../ssh/open';
import { sessionsState, streamOf, type TermSession } from '../ssh/sessions';
import { newId } from '../ui/common';
import { TEXT_DENIED, type UiContext, type UiHandler } from './performer';
import { RDP_PORT, TEXT_CERTIFICATE_REFUSED, TEXT_RDP_CREDENTIALS } from './rdpActions';
import { plainTerminalText, sessionOf } from './terminalText';

// ---- connection entries ----

export interface ConnectionEntry {
  entryKey: string;
  instanceId: string;
  instanceName: string;
  instanceStatus: string;
  network: string;
  /** NIC for a fixed address, FIP for a floating one */
  kind: 'NIC' | 'FIP';
  ip: string;
  version: number;
}

export const TEXT_NO_ANALYSIS = 'NO_ANALYSIS: scan or load the current project first (app.scan)';
export const instanceNotFoundText = (id: string) => `INSTANCE_NOT_FOUND: ${id} is not an instance of the current project`;
export const entryNotFoundText = (key: string, id: string) => `ENTRY_NOT_FOUND: ${key} is not a connection entry of ${id}; list them with terminal.targets`;
export const entryRequiredText = (id: string, n: number) =>
  `ENTRY_KEY_REQUIRED: ${id} has ${n} addresses; pick the exact entryKey from terminal.targets (no route is guessed)`;
export const noAddressText = (id: string) => `NO_ADDRESS: ${id} has no address to connect to`;

function instancesOfProject(): Instance[] {
  const a = getState().analysis;
  if (!a) throw new Error(TEXT_NO_ANALYSIS);
  return a.result.instances;
}

export function entriesOf(instance: Instance): ConnectionEntry[] {
  const out: ConnectionEntry[] = [];
  for (const [network, addresses] of Object.entries(instance.addresses ?? {})) {
    for (const a of addresses) {
      const kind = a['OS-EXT-IPS:type'] === 'floating' ? 'FIP' : 'NIC';
      out.push({
        entryKey: `${instance.id}/${network}/${kind}/${a.addr}`, instanceId: instance.id, instanceName: instance.name,
        instanceStatus: instance.status, network, kind, ip: a.addr, version: a.version,
      });
    }
  }
  return out;
}

export function connectionEntries(instanceId?: string): ConnectionEntry[] {
  const all = instancesOfProject();
  if (instanceId === undefined) return all.flatMap(entriesOf);
  const inst = all.find((i) => i.id === instanceId);
  if (!inst) throw new Error(instanceNotFoundText(instanceId));
  return entriesOf(inst);
}

/** The entry to connect to: the one named exactly, or the instance's only one. */
export function pickEntry(instanceId: string | undefined, entryKey: string | undefined): ConnectionEntry {
  if (instanceId === undefined && entryKey === undefined) throw new Error('Missing arguments.instanceId');
  const entries = instanceId !== undefined ? connectionEntries(instanceId) : connectionEntries();
  if (entryKey !== undefined) {
    const found = entries.find((e) => e.entryKey === entryKey);
    if (!found) throw new Error(entryNotFoundText(entryKey, instanceId ?? '(any instance)'));
    return found;
  }
  if (entries.length === 0) throw new Error(noAddressText(String(instanceId)));
  if (entries.length > 1) throw new Error(entryRequiredText(String(instanceId), entries.length));
  return entries[0];
}

/** The instance's own saved SSH settings, else the saved defaults. */
export async function savedSshSettings(instanceId: string): Promise<SSHSettings | null> {
  try {
    return await invoke('load_instance_ssh', { instanceId });
  } catch {
    return await invoke('load_ssh_defaults').catch(() => null);
  }
}

export const TEXT_NO_SSH_CREDENTIALS = 'NO_SAVED_CREDENTIALS: save SSH settings for this instance (or SSH defaults) locally first';

// ---- reading and running in a tab ----

interface Observation { observationId: string; length: number; user: string | null; host: string | null }
const observations = new Map<string, Observation>();
const activeJobs = new Map<string, string>();

const PROMPT = /([A-Za-z_][\w.-]*)@([A-Za-z0-9][\w.-]*)[^\n@]*[$#%>] ?$/;

/** The user and host of the prompt the terminal ends with, if it ends with one. */
export function promptOf(text: string): { user: string; host: string } | null {
  const last = text.slice(text.lastIndexOf('\n') + 1);
  const m = PROMPT.exec(last);
  return m ? { user: m[1], host: m[2] } : null;
}

function streamBytes(id: string): Uint8Array {
  return streamOf(id)?.log.bytes() ?? new Uint8Array();
}

function connectedStream(s: TermSession) {
  const stream = streamOf(s.id);
  if (s.status !== 'connected' || !stream) throw new Error(`SESSION_NOT_CONNECTED: ${s.id}`);
  return stream;
}

function inputState(id: string, text: string) {
  const prompt = promptOf(text);
  const obs: Observation = { observationId: `obs-${newId()}`, length: streamBytes(id).length, user: prompt?.user ?? null, host: prompt?.host ?? null };
  observations.set(id, obs);
  return { user: obs.user, host: obs.host, observationId: obs.observationId, activeJobId: activeJobs.get(id) ?? null };
}

export const TEXT_RAW_NEEDS_OBSERVATION = 'RAW_INPUT_REQUIRES_OBSERVATION: raw input needs a fresh observationId from terminal.read, expectedPrompt {user, host} and an idempotencyKey';
export const TEXT_STALE_OBSERVATION = 'STALE_OBSERVATION: the terminal changed since that observation; read it again with terminal.read';
export const TEXT_ACCOUNT_SWITCH_RAW = 'ACCOUNT_SWITCH_REQUIRES_RAW: a command that switches the account changes the prompt; send it with completionMode raw';
export const TEXT_ONE_LINE = 'COMMAND_NOT_PLAIN: send one line without control characters';
export const promptMismatchText = (seen: string, expected: string) => `PROMPT_MISMATCH: the terminal shows ${seen}, not ${expected}`;
export const jobNotActiveText = (jobId: string) => `JOB_NOT_ACTIVE: ${jobId} is not this tab's active job`;

const sleep = (ms: number, signal: AbortSignal) => new Promise<void>((done) => {
  if (signal.aborted) return done();
  const t = setTimeout(done, ms);
  signal.addEventListener('abort', () => {
    clearTimeout(t);
    done();
  }, { once: true });
});

async function runCommand(a: Record<string, unknown>, ctx: UiContext): Promise<unknown> {
  const s = sessionOf(a);
  const stream = connectedStream(s);
  const command = String(a.command);
  const mode = a.completionMode === 'raw' ? 'raw' : 'posix';
  const intent = a.intent === 'account_switch' ? 'account_switch' : 'command';
  const continueJobId = typeof a.continueJobId === 'string' ? a.continueJobId : null;
  if (/[\u0000-\u001f\u007f]/.test(command)) throw new Error(TEXT_ONE_LINE);
  if (intent === 'account_switch' && mode !== 'raw') throw new Error(TEXT_ACCOUNT_SWITCH_RAW);
  if (mode === 'raw') {
    const expected = a.expectedPrompt as { user: string; host: string } | undefined;
    if (typeof a.observationId !== 'string' || !expected || typeof a.idempotencyKey !== 'string') throw new Error(TEXT_RAW_NEEDS_OBSERVATION);
    const obs = observations.get(s.id);
    if (!obs || obs.observationId !== a.observationId || obs.length !== streamBytes(s.id).length) throw new Error(TEXT_STALE_OBSERVATION);
    if (obs.user !== expected.user || obs.host !== expected.host) {
      throw new Error(promptMismatchText(obs.user ? `${obs.user}@${obs.host}` : 'no prompt', `${expected.user}@${expected.host}`));
    }
  }
  if (continueJobId !== null && activeJobs.get(s.id) !== continueJobId) throw new Error(jobNotActiveText(continueJobId));

  const safety: CommandSafety = await invoke('check_command_safety', { command });
  if (safety.styleIssue) throw new Error(`COMMAND_NOT_PLAIN: ${safety.styleIssue}`);
  // Switching the account (sudo -i, su, a nested ssh) is refused for plain commands; in
  // raw mode the local operator may allow it.
  const operatorMayAllow = safety.level === 'confirm' || (safety.level === 'blocked' && mode === 'raw' && intent === 'account_switch');
  if (safety.level === 'blocked' && !operatorMayAllow) throw new Error(`COMMAND_BLOCKED: ${safety.reason}`);
  const approvedAlready = ctx.approvedCommand === command;
  if (operatorMayAllow && !approvedAlready && !(await ctx.ask('command', `${s.label}\n$ ${command}\n${safety.reason}`))) throw new Error(TEXT_DENIED);

  observations.delete(s.id);
  const before = streamBytes(s.id).length;
  const jobId = continueJobId ?? `job-${newId()}`;
  stream.send(new TextEncoder().encode(`${command}\r`));
  const waitMs = typeof a.waitMs === 'number' ? a.waitMs : mode === 'raw' ? 300 : 1500;
  const started = Date.now();
  let completed = false;
  const since = () => plainTerminalText(new TextDecoder().decode(streamBytes(s.id).slice(before)));
  for (;;) {
    const out = since();
    if (mode === 'posix' && out.includes('\n') && promptOf(out)) {
      completed = true;
      break;
    }
    if (ctx.signal.aborted || Date.now() - started >= waitMs) break;
    await sleep(Math.min(50, waitMs), ctx.signal);
  }
  if (ctx.signal.aborted) {
    // Cancelling a command that runs in the tab interrupts it there.
    stream.send(new TextEncoder().encode('\x03'));
    activeJobs.delete(s.id);
    return { jobId, sessionId: s.id, status: 'cancelled' };
  }
  if (completed) activeJobs.delete(s.id);
  else activeJobs.set(s.id, jobId);
  const max = typeof a.maxChars === 'number' ? a.maxChars : 8000;
  const output = since();
  const status = mode === 'raw' ? (continueJobId ? 'continued' : 'input_sent') : completed ? 'completed' : 'running';
  return {
    jobId, sessionId: s.id, completionMode: mode, intent, status, output: output.slice(-max), truncated: output.length > max,
    inputState: inputState(s.id, plainTerminalText(new TextDecoder().decode(streamBytes(s.id)))),
  };
}

/** For tests: forget observations and active jobs. */
export function resetTerminalJobs(): void {
  observations.clear();
  activeJobs.clear();
}

/**
 * A desktop tab on the desktop page for the chosen entry, with the instance's saved
 * user name and password; natively where the back end offers it. The server's
 * certificate is the operator's to trust.
 */
async function connectDesktop(entry: ConnectionEntry, ctx: UiContext): Promise<unknown> {
  const saved = await invoke('load_instance_ssh', { instanceId: entry.instanceId }).catch(() => null);
  const user = saved?.username.trim() ?? '';
  if (!saved || !user || !saved.password) throw new Error(TEXT_RDP_CREDENTIALS);
  const native = await nativeModeAvailable();
  openPage('desktops');
  let refused = false;
  const d = await openDesktop(
    { host: entry.ip, port: RDP_PORT, username: user, domain: '', label: `${entry.instanceName} (${entry.ip})`, askCert: true, clipboard: false, systemKeys: false, native },
    saved.password,
    {
      size: defaultDesktopSize(),
      ask: async (stop) => {
        const yes = await ctx.ask('certificate', `${entry.instanceName} ${stop.host}:${stop.port}\n${stop.offered}${stop.previous.length ? `\n(이전: ${stop.previous.join(', ')})` : ''}`);
        refused = !yes;
        return yes;
      },
    },
  );
  if (refused) throw new Error(`${TEXT_CERTIFICATE_REFUSED}; sessionId=${d.id}`);
  if (d.info.status !== 'connected') throw new Error(`RDP_CONNECT_FAILED: ${d.info.error ?? d.info.status}; sessionId=${d.id}`);
  return {
    sessionId: d.id, tabId: d.id, instanceId: entry.instanceId, entryKey: entry.entryKey, host: entry.ip, port: RDP_PORT, user,
    protocol: 'rdp', native, connected: true,
  };
}

export const PANEL_NAMES = ['sftp', 'ai', 'instances', 'chat'] as const;

export const TERMINAL_HANDLERS: Record<string, UiHandler> = {
  'terminal.targets': (a) => ({ entries: connectionEntries(a.instanceId as string | undefined) }),
  'terminal.connect': async (a, ctx) => {
    const instanceId = String(a.instanceId);
    const entry = pickEntry(instanceId, a.entryKey as string | undefined);
    if (a.protocol === 'rdp') return connectDesktop(entry, ctx);
    const saved = await savedSshSettings(instanceId);
    const user = saved?.username.trim() ?? '';
    const key = saved?.auth_method === 'key';
    if (!saved || !user || (key ? !saved.key_content.trim() : !saved.password)) throw new Error(TEXT_NO_SSH_CREDENTIALS);
    const port = saved.port || 22;
    const opened = await openTerminal({
      label: `${entry.instanceName} (${entry.ip})`, host: entry.ip, port, user, viaJump: false, phase: '연결하는 중…',
      // Server keys are the operator's to trust, never the agent's.
      askHostKeys: true,
      args: (sessionId) => ({
        sessionId, host: entry.ip, port, username: user, cols: 120, rows: 32,
        password: key ? null : saved.password, keyContent: key ? saved.key_content : null, passphrase: key ? saved.passphrase || null : null,
      }),
      ask: (stop) => ctx.ask('hostKey', `${stop.code}\n${stop.host}:${stop.port}\n${stop.offered}${stop.previous.length ? `\n(이전: ${stop.previous.join(', ')})` : ''}`),
    });
    if (!opened.connected) throw new Error(`SSH_CONNECT_FAILED: ${opened.error}; sessionId=${opened.sessionId}`);
    return { sessionId: opened.sessionId, tabId: opened.sessionId, instanceId, entryKey: entry.entryKey, host: entry.ip, port, user, connected: true };
  },
  'terminal.read': (a) => {
    const s = sessionOf(a);
    const max = typeof a.maxChars === 'number' ? a.maxChars : 8000;
    const text = plainTerminalText(new TextDecoder().decode(streamBytes(s.id)));
    return { sessionId: s.id, text: text.slice(-max), truncated: text.length > max, inputState: inputState(s.id, text) };
  },
  'terminal.run': runCommand,
  'terminal.group': (a) => {
    const tabIds = a.tabIds as string[];
    const known = sessionsState().sessions.map((s) => s.id);
    const missing = tabIds.filter((t) => !known.includes(t));
    if (missing.length) throw new Error(`SESSION_NOT_FOUND: ${missing.join(', ')}`);
    return createGroup(tabIds);
  },
  'terminal.panels': (a) => {
    if (typeof a.sftp === 'boolean') setSftpVisible(a.sftp);
    const patch: Partial<SidePanels> = {};
    for (const name of ['ai', 'instances', 'chat'] as const) if (typeof a[name] === 'boolean') patch[name] = a[name];
    const side = setSidePanels(patch);
    return { sftp: terminalLayout().sftpVisible, ai: side.ai, instances: side.instances, chat: side.chat };
  },
};
