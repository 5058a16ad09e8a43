// Page-wide state shared by the views: the saved projects, the current analysis and the
// progress of running scans. Views read it through useAppState and change it only
// through the functions below.
import { useSyncExternalStore } from 'react';
import type { Project } from '../ipc/commands';
import type { AnalysisResult, CheckMetadata } from '../ipc/model';
import { idleProgress, progressReducer, type ProgressAction, type ScanProgress } from '../scan/progress';

export interface CurrentAnalysis {
  /** null when the analysis came from a refresh without a scan or load */
  metadata: CheckMetadata | null;
  result: AnalysisResult;
  /** where it came from, for the header */
  origin: 'scan' | 'saved' | 'refresh';
}

/** The analysis page's tab. */
export type AnalysisTab = 'instances' | 'pairs' | 'external' | 'orphans' | 'resources';

export type Page = 'projects' | 'analysis' | 'reachability' | 'saved' | 'terminals' | 'batch' | 'desktops' | 'agents' | 'settings' | 'assistant' | 'gateway';

export interface AppState {
  page: Page;
  settingsSection: string;
  analysisTab: AnalysisTab;
  projects: Project[];
  projectsError: string | null;
  projectsLoaded: boolean;
  selectedProjectId: string | null;
  aliases: Record<string, string>;
  analysis: CurrentAnalysis | null;
  scans: Record<string, ScanProgress>;
  theme: string;
}

const initial: AppState = {
  page: 'projects',
  settingsSection: 'theme',
  analysisTab: 'pairs',
  projects: [],
  projectsError: null,
  projectsLoaded: false,
  selectedProjectId: null,
  aliases: {},
  analysis: null,
  scans: {},
  theme: 'catppuccin_mocha',
};

let state: AppState = initial;
const listeners = new Set<() => void>();

export function getState(): AppState {
  return state;
}

export function setState(patch: Partial<AppState> | ((s: AppState) => Partial<AppState>)): void {
  const p = typeof patch === 'function' ? patch(state) : patch;
  state = { ...state, ...p };
  for (const l of listeners) l();
}

export function resetState(): void {
  state = initial;
  for (const l of listeners) l();
}

export function subscribeAppState(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function useAppState<T>(select: (s: AppState) => T): T {
  return useSyncExternalStore(subscribeAppState, () => select(state), () => select(state));
}

export function scanAction(tenantId: string, action: ProgressAction): void {
  setState((s) => ({ scans: { ...s.scans, [tenantId]: progressReducer(s.scans[tenantId] ?? idleProgress, action) } }));
}

export function openPage(page: Page, settingsSection?: string): void {
  setState(settingsSection ? { page, settingsSection } : { page });
}
