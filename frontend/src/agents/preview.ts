// Whether the operator's preview of a background RDP session is shown on the Agents
// page, and of which session. Showing it gives agents nothing: readiness and the
// operator's own input there are the operator's controls.
import { useSyncExternalStore } from 'react';

export interface PreviewState { open: boolean; sessionId: string | null }

let state: PreviewState = { open: false, sessionId: null };
const listeners = new Set<() => void>();

function set(next: PreviewState): void {
  state = next;
  listeners.forEach((l) => l());
}

export function previewState(): PreviewState {
  return state;
}

export function openPreview(sessionId: string | null): void {
  set({ open: true, sessionId });
}

export function closePreview(): void {
  set({ open: false, sessionId: state.sessionId });
}

export function usePreview(): PreviewState {
  return useSyncExternalStore((fn) => {
    listeners.add(fn);
    return () => listeners.delete(fn);
  }, () => state);
}
