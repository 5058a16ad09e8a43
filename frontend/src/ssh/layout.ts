// How the terminal page lays its tabs out: groups of two to four tabs shown side by side,
// and whether the SFTP panel stands beside each terminal. A tab belongs to one group at
// most; a group whose tabs have closed down to one is no longer shown.
import { useSyncExternalStore } from 'react';

export interface TermGroup { groupId: string; tabIds: string[] }
export interface TerminalLayout {
  groups: TermGroup[];
  sftpVisible: boolean;
  /** advances on every panel change, so each tab applies the change once */
  panelRevision: number;
}

let layout: TerminalLayout = { groups: [], sftpVisible: true, panelRevision: 0 };
const listeners = new Set<() => void>();
let nextGroup = 1;

function set(next: TerminalLayout): void {
  layout = next;
  listeners.forEach((l) => l());
}

export function terminalLayout(): TerminalLayout {
  return layout;
}

export function useTerminalLayout(): TerminalLayout {
  return useSyncExternalStore((fn) => {
    listeners.add(fn);
    return () => listeners.delete(fn);
  }, () => layout);
}

/** A new group of `tabIds`; the tabs leave any group they were in. */
export function createGroup(tabIds: string[]): TermGroup {
  const group = { groupId: `group-${nextGroup++}`, tabIds: [...tabIds] };
  const groups = layout.groups
    .map((g) => ({ ...g, tabIds: g.tabIds.filter((t) => !tabIds.includes(t)) }))
    .filter((g) => g.tabIds.length >= 2);
  set({ ...layout, groups: [...groups, group] });
  return group;
}

/** `newId` takes the place of `oldId` in its group (a tab connected again in place). */
export function replaceInGroups(oldId: string, newId: string): void {
  if (!layout.groups.some((g) => g.tabIds.includes(oldId))) return;
  set({ ...layout, groups: layout.groups.map((g) => ({ ...g, tabIds: g.tabIds.map((t) => (t === oldId ? newId : t)) })) });
}

/** Takes `tabId` out of its group; a group left with one tab goes. */
export function leaveGroup(tabId: string): void {
  const groups = layout.groups
    .map((g) => ({ ...g, tabIds: g.tabIds.filter((t) => t !== tabId) }))
    .filter((g) => g.tabIds.length >= 2);
  set({ ...layout, groups });
}

/**
 * Shows `other` beside `tabId`: in `tabId`'s group when it has one (up to four tabs),
 * else in a new group of the two.
 */
export function splitWith(tabId: string, other: string): TermGroup {
  const g = layout.groups.find((x) => x.tabIds.includes(tabId));
  if (g && g.tabIds.includes(other)) return g;
  const tabIds = g && g.tabIds.length < MAX_GROUP ? [...g.tabIds, other] : [tabId, other];
  return createGroup(tabIds);
}

export const MAX_GROUP = 4;

/** The group shown with `tabId`, counting only tabs that still exist. */
export function groupOf(tabId: string | null, existing: readonly string[]): TermGroup | null {
  if (!tabId) return null;
  const g = layout.groups.find((x) => x.tabIds.includes(tabId));
  if (!g) return null;
  const tabIds = g.tabIds.filter((t) => existing.includes(t));
  return tabIds.length >= 2 ? { ...g, tabIds } : null;
}

export function setSftpVisible(visible: boolean): void {
  set({ ...layout, sftpVisible: visible, panelRevision: layout.panelRevision + 1 });
}

export function resetTerminalLayout(): void {
  set({ groups: [], sftpVisible: true, panelRevision: 0 });
}
