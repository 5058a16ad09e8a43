// The screen saver re-reads its local-storage settings when the settings page changes them.
const listeners = new Set<() => void>();

export function notifyScreensaverSettings(): void {
  listeners.forEach((l) => l());
}

export function onScreensaverSettings(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}
