// The user-interface actions that outside agents may ask the front end for, beside the
// back end's catalog commands: their names, descriptions and argument schemas, in the
// order the app.actions answer lists them.

export interface JsonSchema {
  type?: 'object' | 'string' | 'integer' | 'boolean' | 'array' | 'number' | 'null';
  properties?: Record<string, JsonSchema>;
  required?: string[];
  additionalProperties?: boolean | JsonSchema;
  items?: JsonSchema;
  prefixItems?: JsonSchema[];
  enum?: unknown[];
  minimum?: number;
  maximum?: number;
  minLength?: number;
  maxLength?: number;
  minItems?: number;
  maxItems?: number;
  uniqueItems?: boolean;
  anyOf?: JsonSchema[];
  description?: string;
}

export interface UiActionEntry {
  name: string;
  category: string;
  description: string;
  inputSchema: { type: 'object'; properties: Record<string, JsonSchema>; required: string[]; additionalProperties: false };
}

const str: JsonSchema = { type: 'string' };
const bool: JsonSchema = { type: 'boolean' };
const int = (minimum: number, maximum: number): JsonSchema => ({ type: 'integer', minimum, maximum });
const text = (minLength: number, maxLength: number): JsonSchema => ({ type: 'string', minLength, maxLength });
const oneOf = (...values: string[]): JsonSchema => ({ type: 'string', enum: values });

const TABS = ['SUMMARY', 'TOPOLOGY', 'CHECK', 'EXTERNAL', 'LB', 'ORPHANS', 'TERMINAL', 'ANSIBLE'];
const TERMINAL_KEYS = ['Enter', 'Tab', 'Escape', 'Ctrl-C', 'Ctrl-D', 'Up', 'Down', 'Left', 'Right'];
const idem = text(1, 128);
const tab = { sessionId: str, tabId: str };
const maxChars = int(100, 100_000);
const rdpKeys: JsonSchema = {
  type: 'array', minItems: 2, maxItems: 20,
  items: {
    type: 'object',
    properties: { scanCode: int(1, 127), pressed: bool, extended: bool },
    required: ['scanCode', 'pressed', 'extended'],
    additionalProperties: false,
  },
};
const point = int(0, 8191);
const mouseKind = oneOf('left', 'right', 'wheel');
const wheel = int(-1200, 1200);

type Def = [name: string, properties: Record<string, JsonSchema>, required: string[], description: string];

const DEFS: Def[] = [
  ['app.state', {}, [], 'Current project, screen, scan status and active transfers'],
  ['app.navigate', { tab: oneOf(...TABS) }, ['tab'], 'Select an app screen by tab name'],
  ['app.select_project', { projectId: str }, ['projectId'], 'Activate a project by projectId using its saved credentials'],
  ['app.scan', { mode: oneOf('full', 'current') }, [], 'Scan the active project using saved authentication'],
  ['app.settings', { open: bool }, [], 'Open or close the settings dialog'],
  ['app.screenshot', {}, [], 'PNG capture of the app with visible native RDP surfaces when capture is supported'],
  ['ui.inspect', {}, [], 'List visible controls with selectors, labels and non-secret values'],
  ['ui.click', { selector: str }, ['selector'], 'Click a visible app control by selector'],
  ['ui.fill', { selector: str, value: str }, ['selector', 'value'], 'Fill a visible non-password input by selector and value'],
  ['terminal.sessions', {}, [], 'List SSH and RDP tabs across all projects'],
  ['terminal.connect', { instanceId: str, entryKey: str, protocol: oneOf('ssh', 'rdp') }, ['instanceId'],
    'Connect a saved instance by instanceId; for multiple IPs select an exact entryKey from terminal.targets. Never guesses a route. Optional protocol ssh/rdp'],
  ['terminal.targets', { instanceId: str }, [],
    'List current project connection entries (NIC/FIP IPs and entryKey); no credentials. Select an exact entry before connecting a multi-IP instance'],
  ['terminal.focus', tab, [], 'Show a connected tab by sessionId or tabId'],
  ['terminal.close', tab, [], 'Disconnect and close a tab by sessionId or tabId'],
  ['terminal.read', { ...tab, maxChars }, [],
    'Read terminal text and fresh inputState (observed user/host, observationId, activeJobId). Inspect before interactive continuation; not proof of authentication or command completion'],
  ['terminal.run', {
    command: text(1, 16_384), ...tab, waitMs: int(0, 5000), maxChars, completionMode: oneOf('posix', 'raw'),
    intent: oneOf('command', 'account_switch'), idempotencyKey: idem, continueJobId: str, observationId: str,
    expectedPrompt: { type: 'object', properties: { user: str, host: str }, required: ['user', 'host'], additionalProperties: false },
  }, ['command'],
    'Send to the existing SSH PTY. raw for nested SSH/sudo login/evidence commands: requires fresh read_terminal observationId, expectedPrompt user/host and idempotencyKey. To follow raw input, pass inputState.activeJobId as continueJobId after inspecting the new prompt. Raw input_sent/continued never proves process completion. Never send credentials or bypass login/MFA/approval policies. Send one plain command a person can read: compound, scripted or decorated commands (;, &&, $(...), bash -c, loops, echo banners, comments) are refused with the reason'],
  ['terminal.keys', { key: oneOf(...TERMINAL_KEYS), ...tab }, ['key'], 'Send Enter, Tab, Escape, Ctrl-C, Ctrl-D, Up, Down, Left or Right'],
  ['terminal.screenshot', tab, [], 'PNG capture of the terminal viewport by sessionId or tabId'],
  ['terminal.group', { tabIds: { type: 'array', items: str, minItems: 2, maxItems: 4, uniqueItems: true } }, ['tabIds'], 'Create a terminal group from tabIds'],
  ['terminal.panels', { sftp: bool, ai: bool, instances: bool, chat: bool }, [], 'Set visible SFTP/AI/instances/chat panels'],
  ['operation.start', { action: str, arguments: { type: 'object' }, idempotencyKey: idem }, ['action'],
    'Start a tracked native action; optional idempotencyKey prevents retries from running it twice'],
  ['operation.get', { jobId: str }, ['jobId'], 'Read a job and its result/progress without executing it again'],
  ['operation.list', {}, [], 'List the in-memory operation journal for this app process'],
  ['operation.cancel', { jobId: str }, ['jobId'],
    'Cancel a queued action or request cancellation of an SSH/SFTP job; other native actions are not cancellable'],
  ['rdp.keys', { keys: rdpKeys, frameId: str, idempotencyKey: idem, ...tab }, ['keys', 'idempotencyKey'],
    'Send balanced keys using the locally selected native RDP provider after approval; foreground keyboard PoC permits printable keys, Escape and Ctrl+A only'],
  ['rdp.status', tab, [], 'Read native RDP login and input capabilities without enabling control'],
  ['rdp.mouse', { x: point, y: point, kind: mouseKind, delta: wheel, frameId: str, idempotencyKey: idem, ...tab }, ['x', 'y', 'kind', 'idempotencyKey'],
    'Foreground-only native RDP click/wheel after local approval; uses the local mouse cursor, not background control'],
  ['rdp.agent.connect', { instanceId: str, idempotencyKey: idem, entryKey: str }, ['idempotencyKey'],
    'Create a separate fixed-resolution background protocol connection using saved instance credentials after local certificate approval. May reconnect an existing Windows session. Never retry failed authentication automatically'],
  ['rdp.agent.sessions', {}, [], 'List separate AI background RDP sessions; does not focus any window'],
  ['rdp.agent.status', { sessionId: str }, ['sessionId'], "Read one background session and its operator-granted 10-minute/100-operation control lease"],
  ['rdp.agent.screenshot', { sessionId: str }, ['sessionId'], 'PNG from background decoded frame buffer, including hidden sessions; never captures the local desktop'],
  ['rdp.agent.keys', { sessionId: str, frameId: str, idempotencyKey: idem, keys: rdpKeys }, ['sessionId', 'frameId', 'idempotencyKey', 'keys'],
    'Balanced protocol keys in an operator-authorized background session. Requires frameId and idempotencyKey. No local input. Login/credential/security screens and destructive actions still require human handling/approval'],
  ['rdp.agent.mouse', { sessionId: str, frameId: str, idempotencyKey: idem, x: point, y: point, kind: mouseKind, delta: wheel },
    ['sessionId', 'frameId', 'idempotencyKey', 'x', 'y', 'kind'],
    'Protocol click/wheel in an operator-authorized background session. No local cursor or foreground change. Requires capture provenance and idempotency'],
  ['rdp.agent.close', { sessionId: str, idempotencyKey: idem }, ['sessionId', 'idempotencyKey'],
    'Close only a background RDP connection after local approval; does not log off Windows or close Native RDP'],
  ['rdp.agent.preview', { sessionId: str, open: bool }, [], 'Show/close the protected operator preview and manual-login handoff UI; never enables AI control'],
];

export const UI_ACTIONS: readonly UiActionEntry[] = DEFS.map(([name, properties, required, description]) => ({
  name,
  category: name.slice(0, name.indexOf('.')),
  description,
  inputSchema: { type: 'object', properties, required, additionalProperties: false },
}));

const byName = new Map(UI_ACTIONS.map((a) => [a.name, a]));

export function uiAction(name: string): UiActionEntry | undefined {
  return byName.get(name);
}

/** Actions performed at once, beside the one-at-a-time queue. */
export const IMMEDIATE_ACTIONS: ReadonlySet<string> = new Set([
  'app.state', 'app.actions', 'app.navigate', 'terminal.sessions', 'ui.inspect', 'rdp.status', 'rdp.agent.sessions',
  'rdp.agent.status', 'rdp.agent.screenshot', 'rdp.agent.preview', 'operation.start', 'operation.get', 'operation.list',
  'operation.cancel', 'sftp_cancel_transfer',
]);

/**
 * User-interface actions that change nothing the operator keeps: they read, or only move
 * the view. Every other user-interface action counts as a change in read-only mode.
 * Starting and cancelling a tracked job count as neither: the tracked action is asked
 * about on its own when its turn comes.
 */
export const UI_NON_CHANGING: ReadonlySet<string> = new Set([
  'operation.start', 'operation.cancel',
  'app.state', 'app.actions', 'app.navigate', 'app.settings', 'app.screenshot', 'ui.inspect', 'terminal.sessions',
  'terminal.targets', 'terminal.focus', 'terminal.read', 'terminal.screenshot', 'terminal.panels', 'operation.get',
  'operation.list', 'rdp.status', 'rdp.agent.sessions', 'rdp.agent.status', 'rdp.agent.screenshot', 'rdp.agent.preview',
]);

/** User-interface actions that always wait for the local operator, whatever the read-only mode. */
export const UI_CONFIRMATION: ReadonlySet<string> = new Set(['rdp.agent.close']);
