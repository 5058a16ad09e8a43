// In-page confirmations: a promise per question, one host element in the main view.
import { useSyncExternalStore } from 'react';

export interface ConfirmRequest { title: string; message: string; ok: string; cancel: string; danger?: boolean }
interface Pending extends ConfirmRequest { resolve: (yes: boolean) => void }

let pending: Pending | null = null;
const listeners = new Set<() => void>();
const notify = () => listeners.forEach((l) => l());

export function askConfirm(req: ConfirmRequest): Promise<boolean> {
  pending?.resolve(false);
  return new Promise((resolve) => {
    pending = { ...req, resolve };
    notify();
  });
}

function answer(yes: boolean) {
  const p = pending;
  pending = null;
  notify();
  p?.resolve(yes);
}

export function ConfirmHost() {
  const p = useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => pending,
  );
  if (!p) return null;
  return (
    <div className="modal-backdrop" onClick={() => answer(false)}>
      <div className="modal" role="dialog" aria-modal="true" aria-label={p.title} onClick={(e) => e.stopPropagation()}>
        <h2>{p.title}</h2>
        <p className="modal-text">{p.message}</p>
        <div className="modal-actions">
          <button type="button" onClick={() => answer(false)}>{p.cancel}</button>
          <button type="button" className={p.danger ? 'danger' : 'primary'} autoFocus onClick={() => answer(true)}>{p.ok}</button>
        </div>
      </div>
    </div>
  );
}
