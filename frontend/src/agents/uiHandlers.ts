// The user-interface actions as this page performs them. ui.* actions work on visible
// controls only and never on approval or security controls: anything inside a dialog
// (host-key and certificate trust, operator confirmations), inside an element marked
// data-agent-protected (the Agents page with its switch, input grants and client
// registration, the lock settings, the screen saver) or a password field.
import type { RefreshCommand } from '../analysis/merge';
import { getState, openPage, setState, type AnalysisTab, type Page } from '../app/store';
import { runRefresh, startScan } from '../scan/runScan';
import { invoke } from '../ipc/client';
import { desktopsState } from '../rdp/desktop';
import { removeSession, selectSession, sessionsState, streamOf } from '../ssh/sessions';
import type { UiHandler } from './performer';
import { captureApp } from './appCapture';
import { RDP_HANDLERS } from './rdpActions';
import { TERMINAL_HANDLERS, TEXT_NO_ANALYSIS } from './terminalActions';
import { plainTerminalText, sessionOf } from './terminalText';

export { plainTerminalText };

export const PROTECTED_SELECTOR = '[role="dialog"], [data-agent-protected], .modal-backdrop';
export const TEXT_PROTECTED_CONTROL = 'PROTECTED_CONTROL: approval and security controls are for the local operator only';
export const TEXT_PASSWORD_FIELD = 'PASSWORD_FIELD: password inputs are for the local operator only';
export const TEXT_NO_CONTROL = 'NO_VISIBLE_CONTROL: no visible control matches the selector';

const cssEscape = (s: string): string => (typeof globalThis.CSS?.escape === "function" ? globalThis.CSS.escape(s) : s.replace(/[^\w-]/g, (c) => `\\${c}`));

const CONTROLS = 'button, input, select, textarea, a[href], [role="button"], [role="switch"], [role="tab"], [role="checkbox"]';

export function isProtectedControl(el: Element): boolean {
  return el.closest(PROTECTED_SELECTOR) !== null;
}

function isVisible(el: Element): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el.closest('[hidden]') || el.closest('[aria-hidden="true"]')) return false;
  const style = window.getComputedStyle(el);
  return style.display !== 'none' && style.visibility !== 'hidden';
}

function labelOf(el: HTMLElement): string {
  const aria = el.getAttribute('aria-label');
  if (aria) return aria;
  const id = el.id;
  if (id) {
    const l = document.querySelector(`label[for="${cssEscape(id)}"]`);
    if (l?.textContent) return l.textContent.trim();
  }
  const field = el.closest('.field')?.querySelector('label');
  if (field?.textContent && field !== el) return field.textContent.trim();
  return (el.textContent ?? '').trim().slice(0, 120);
}

let nextAgentId = 1;
/** A selector that finds `el` again: its id, or an attribute given to it here. */
function selectorOf(el: HTMLElement): string {
  if (el.id) return `#${cssEscape(el.id)}`;
  let tag = el.getAttribute('data-agent-id');
  if (!tag) {
    tag = String(nextAgentId++);
    el.setAttribute('data-agent-id', tag);
  }
  return `[data-agent-id="${tag}"]`;
}

export interface InspectedControl {
  selector: string;
  tag: string;
  type: string | null;
  label: string;
  value: string | null;
  disabled: boolean;
  protected: boolean;
}

export function inspectControls(root: ParentNode = document): InspectedControl[] {
  const out: InspectedControl[] = [];
  for (const el of root.querySelectorAll(CONTROLS)) {
    if (!(el instanceof HTMLElement) || !isVisible(el)) continue;
    const input = el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement ? el : null;
    const type = el instanceof HTMLInputElement ? el.type : null;
    out.push({
      selector: selectorOf(el),
      tag: el.tagName.toLowerCase(),
      type,
      label: labelOf(el),
      value: input && type !== 'password' ? input.value : null,
      disabled: (el as HTMLButtonElement).disabled === true,
      protected: isProtectedControl(el),
    });
  }
  return out;
}

function findControl(selector: string): HTMLElement {
  let found: Element[];
  try {
    found = [...document.querySelectorAll(selector)];
  } catch {
    throw new Error(`INVALID_SELECTOR: ${selector}`);
  }
  const el = found.find(isVisible);
  if (!(el instanceof HTMLElement)) throw new Error(TEXT_NO_CONTROL);
  if (isProtectedControl(el)) throw new Error(TEXT_PROTECTED_CONTROL);
  return el;
}

export function clickControl(selector: string): { clicked: string } {
  const el = findControl(selector);
  el.click();
  return { clicked: labelOf(el) };
}

export function fillControl(selector: string, value: string): { filled: string } {
  const el = findControl(selector);
  if (el instanceof HTMLInputElement && el.type === 'password') throw new Error(TEXT_PASSWORD_FIELD);
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) throw new Error('NOT_AN_INPUT: the control takes no text');
  // React reads the value through the element's own setter; a plain assignment is lost.
  const proto = el instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value')?.set?.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return { filled: labelOf(el) };
}

/** What each key of terminal.keys sends to the shell. */
export const TERMINAL_KEY_BYTES: Record<string, string> = {
  Enter: '\r', Tab: '\t', Escape: '\x1b', 'Ctrl-C': '\x03', 'Ctrl-D': '\x04',
  Up: '\x1b[A', Down: '\x1b[B', Right: '\x1b[C', Left: '\x1b[D',
};

/** The terminal's visible rows as text, as the tab shows them. */
export function terminalRows(sessionId: string): string[] {
  const host = document.querySelector(`.terminal-host[data-session="${cssEscape(sessionId)}"]`);
  const rows = host?.querySelector('.xterm-rows');
  return rows ? [...rows.children].map((r) => (r.textContent ?? '').replace(/\u00a0/g, ' ')) : [];
}

/** The rows drawn as a PNG (base64), one monospace line each; null without a canvas. */
export function rowsPng(rows: string[]): { data: string; width: number; height: number } | null {
  const cell = { w: 8, h: 17 };
  const cols = Math.max(20, ...rows.map((r) => [...r].length));
  const canvas = document.createElement('canvas');
  canvas.width = cols * cell.w + 16;
  canvas.height = Math.max(1, rows.length) * cell.h + 16;
  const g = canvas.getContext('2d');
  if (!g) return null;
  g.fillStyle = '#1e1e2e';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = '#cdd6f4';
  g.font = '13px monospace';
  g.textBaseline = 'top';
  rows.forEach((r, i) => g.fillText(r, 8, 8 + i * cell.h));
  const url = canvas.toDataURL('image/png');
  return { data: url.slice(url.indexOf(',') + 1), width: canvas.width, height: canvas.height };
}

/** The analysis tab each app.navigate tab shows; SUMMARY keeps the tab that is open. */
const TAB_ANALYSIS: Record<string, AnalysisTab> = {
  TOPOLOGY: 'instances', CHECK: 'pairs', EXTERNAL: 'external', LB: 'resources', ORPHANS: 'orphans',
};

/** What app.scan in mode "current" collects again for each analysis tab. */
const TAB_REFRESH: Record<AnalysisTab, RefreshCommand> = {
  pairs: 'refresh_check', instances: 'refresh_topology', external: 'refresh_external', orphans: 'refresh_orphans', resources: 'refresh_lb',
};

export const TEXT_NO_PROJECT_SELECTED = 'NO_PROJECT: select a project first (app.select_project)';

async function scanProject(mode: string): Promise<unknown> {
  const s = getState();
  const project = s.projects.find((p) => p.id === s.selectedProjectId);
  if (!project) throw new Error(TEXT_NO_PROJECT_SELECTED);
  if (mode === 'current') {
    if (!s.analysis) throw new Error(TEXT_NO_ANALYSIS);
    const cmd = TAB_REFRESH[s.analysisTab];
    await runRefresh(cmd);
    return { projectId: project.id, mode, refreshed: cmd, instances: getState().analysis?.result.instances.length ?? 0 };
  }
  const ok = await startScan(project);
  const progress = getState().scans[project.tenant_id];
  if (!ok) throw new Error(progress?.error ?? 'SCAN_DETACHED: the page stopped following this scan');
  return { projectId: project.id, mode: 'full', instances: getState().analysis?.result.instances.length ?? 0 };
}

const TAB_PAGES: Record<string, Page> = {
  SUMMARY: 'analysis', TOPOLOGY: 'analysis', CHECK: 'analysis', EXTERNAL: 'analysis', LB: 'analysis', ORPHANS: 'analysis',
  TERMINAL: 'terminals', ANSIBLE: 'batch',
};

function appState() {
  const s = getState();
  const project = s.projects.find((p) => p.id === s.selectedProjectId) ?? null;
  return {
    screen: s.page,
    project: project ? { id: project.id, name: project.name, tenantId: project.tenant_id, region: project.region } : null,
    projects: s.projects.map((p) => ({ id: p.id, name: p.name })),
    scans: Object.fromEntries(Object.entries(s.scans).map(([k, v]) => [k, { running: v.running, stage: v.stage, error: v.error }])),
    analysis: s.analysis ? { origin: s.analysis.origin, instances: s.analysis.result.instances.length } : null,
  };
}

export const UI_HANDLERS: Record<string, UiHandler> = {
  ...TERMINAL_HANDLERS,
  ...RDP_HANDLERS,
  'app.state': () => appState(),
  'app.navigate': (a) => {
    const analysisTab = TAB_ANALYSIS[String(a.tab)];
    if (analysisTab) setState({ analysisTab });
    openPage(TAB_PAGES[String(a.tab)]);
    return { screen: getState().page };
  },
  'app.scan': (a) => scanProject(a.mode === 'current' ? 'current' : 'full'),
  'app.screenshot': () => captureApp(),
  'app.select_project': (a) => {
    const id = String(a.projectId);
    if (!getState().projects.some((p) => p.id === id)) throw new Error(`PROJECT_NOT_FOUND: ${id}`);
    setState({ selectedProjectId: id });
    return { projectId: id };
  },
  'app.settings': (a) => {
    openPage(a.open === false ? 'projects' : 'settings');
    return { screen: getState().page };
  },
  'ui.inspect': () => ({ controls: inspectControls() }),
  'ui.click': (a) => clickControl(String(a.selector)),
  'ui.fill': (a) => fillControl(String(a.selector), String(a.value)),
  'terminal.sessions': () => ({
    sessions: [
      ...sessionsState().sessions.map((s) => ({
        sessionId: s.id, tabId: s.id, protocol: 'ssh', label: s.label, host: s.host, connected: s.status === 'connected',
        active: s.id === sessionsState().activeId,
      })),
      ...desktopsState().list.map((d) => ({
        sessionId: d.id, tabId: d.id, protocol: 'rdp', label: d.info.label, host: d.info.host, connected: d.info.status === 'connected',
        active: d.id === desktopsState().active, native: d.info.native,
      })),
    ],
  }),
  'terminal.focus': (a) => {
    const s = sessionOf(a);
    selectSession(s.id);
    openPage('terminals');
    return { sessionId: s.id };
  },
  'terminal.keys': (a) => {
    const s = sessionOf(a);
    const stream = streamOf(s.id);
    if (s.status !== 'connected' || !stream) throw new Error(`SESSION_NOT_CONNECTED: ${s.id}`);
    stream.send(new TextEncoder().encode(TERMINAL_KEY_BYTES[String(a.key)]));
    return { sessionId: s.id, sent: a.key };
  },
  'terminal.close': async (a) => {
    const s = sessionOf(a);
    if (s.status === 'connected' || s.status === 'connecting') await invoke('ssh_disconnect', { sessionId: s.id });
    removeSession(s.id);
    return { sessionId: s.id, closed: true };
  },
  'terminal.screenshot': (a, ctx) => {
    // An agent's background RDP tab is captured by the back end, under this request.
    const id = (a.sessionId ?? a.tabId) as string | undefined;
    if (id?.startsWith('rdp-ai-')) return invoke('rdp_agent_capture', { sessionId: id, requestId: ctx.requestId });
    const s = sessionOf(a);
    const png = rowsPng(terminalRows(s.id));
    if (!png) throw new Error('CAPTURE_UNAVAILABLE: the page cannot draw a picture here');
    return { type: 'image', mimeType: 'image/png', data: png.data, sessionId: s.id, width: png.width, height: png.height };
  },
  'rdp.agent.sessions': () => invoke('rdp_agent_sessions'),
  'rdp.agent.status': async (a) => {
    const all = (await invoke('rdp_agent_sessions')) as { sessionId?: string }[] | { sessions?: { sessionId?: string }[] };
    const list = Array.isArray(all) ? all : (all.sessions ?? []);
    const found = list.find((s) => s.sessionId === a.sessionId);
    if (!found) throw new Error(`SESSION_NOT_FOUND: ${String(a.sessionId)}`);
    return found;
  },
  // Agent captures and inputs carry the request id: the back end takes an input without
  // one for the operator's own.
  'rdp.agent.screenshot': (a, ctx) => invoke('rdp_agent_capture', { sessionId: String(a.sessionId), requestId: ctx.requestId }),
  'rdp.agent.keys': (a, ctx) => invoke('rdp_agent_input', {
    sessionId: String(a.sessionId), frameId: String(a.frameId), input: { kind: 'keys', keys: a.keys }, requestId: ctx.requestId,
  }),
  'rdp.agent.mouse': (a, ctx) => invoke('rdp_agent_input', {
    sessionId: String(a.sessionId), frameId: String(a.frameId),
    input: { kind: 'mouse', x: a.x, y: a.y, button: a.kind, delta: typeof a.delta === 'number' ? a.delta : 0 }, requestId: ctx.requestId,
  }),
  'rdp.agent.close': (a) => invoke('rdp_agent_close', { sessionId: String(a.sessionId) }),
};
