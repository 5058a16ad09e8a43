// Which of the terminal page's side panels stand beside the terminals: the assistant,
// the servers list and the gateway's chat (the file browser keeps its own switch).
import { useSyncExternalStore } from 'react';

export interface SidePanels { ai: boolean; instances: boolean; chat: boolean }
export type SidePanelName = keyof SidePanels;

let panels: SidePanels = { ai: false, instances: false, chat: false };
const listeners = new Set<() => void>();

export function sidePanels(): SidePanels {
  return panels;
}

export function setSidePanels(patch: Partial<SidePanels>): SidePanels {
  panels = { ...panels, ...patch };
  listeners.forEach((l) => l());
  return panels;
}

export function toggleSidePanel(name: SidePanelName): void {
  setSidePanels({ [name]: !panels[name] });
}

export function useSidePanels(): SidePanels {
  return useSyncExternalStore((fn) => {
    listeners.add(fn);
    return () => listeners.delete(fn);
  }, () => panels);
}

export function resetSidePanels(): void {
  setSidePanels({ ai: false, instances: false, chat: false });
}
