import { cloneElement, isValidElement, useCallback, useEffect, useId, useRef, useState, type ReactElement, type ReactNode } from 'react';
import { errorText } from '../ipc/client';
import { explainError } from './errorText';

/** A failure: the Korean sentence for a known back-end text with that text beneath it. */
export function ErrorText({ error }: { error: string | null | undefined }) {
  if (!error) return null;
  return <p className="error" role="alert"><ExplainedText text={error} /></p>;
}

/** `text` as is, or its sentence with the original beneath it when the table knows it. */
export function ExplainedText({ text }: { text: string }) {
  const known = explainError(text);
  if (!known) return <>{text}</>;
  return (
    <>
      <span className="error-sentence">{known.sentence}</span>
      <span className="error-original">{known.original}</span>
    </>
  );
}

export function Notice({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return <p className="notice" role="status">{text}</p>;
}

const CONTROLS = new Set(['input', 'select', 'textarea']);

/**
 * A labelled control. A single input, select or textarea child is tied to the label and
 * to its error; a composite child gets the label's id through `id` and places it itself.
 */
export function Field({ label, error, children, hint, id }: { label: string; error?: string; children: ReactNode; hint?: string; id?: string }) {
  const auto = useId();
  const fid = id ?? auto;
  const errId = `${fid}-error`;
  let control = children;
  if (isValidElement(children) && typeof children.type === 'string' && CONTROLS.has(children.type)) {
    control = cloneElement(children as ReactElement<Record<string, unknown>>, {
      id: fid,
      'aria-invalid': error ? true : undefined,
      'aria-describedby': error ? errId : undefined,
    });
  }
  return (
    <div className={error ? 'field invalid' : 'field'}>
      <label className="field-label" htmlFor={fid}>{label}</label>
      {control}
      {hint && !error ? <span className="field-hint">{hint}</span> : null}
      {error ? <span className="field-error" id={errId}>{error}</span> : null}
    </div>
  );
}

export function Section({ title, children, actions }: { title: string; children: ReactNode; actions?: ReactNode }) {
  return (
    <section className="card">
      <header className="card-head">
        <h2>{title}</h2>
        {actions ? <div className="card-actions">{actions}</div> : null}
      </header>
      {children}
    </section>
  );
}

/**
 * One command-backed action: tracks whether it runs and the failure text to show where
 * the action was taken. Results of an action started before the view went away are
 * dropped.
 */
export function useAction<A extends unknown[], R>(fn: (...args: A) => Promise<R>) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = useCallback(
    async (...args: A): Promise<R | undefined> => {
      setBusy(true);
      setError(null);
      try {
        return await fn(...args);
      } catch (e) {
        if (alive.current) setError(errorText(e));
        return undefined;
      } finally {
        if (alive.current) setBusy(false);
      }
    },
    [fn],
  );
  return { run, busy, error, setError };
}

/** Loads once on mount (and when `deps` change); exposes the value, the failure and a reload. */
export function useLoad<T>(fn: () => Promise<T>, deps: unknown[] = []) {
  const [value, setValue] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const reload = useCallback(async () => {
    const id = ++seq.current;
    setLoading(true);
    try {
      const v = await fn();
      if (id === seq.current) {
        setValue(v);
        setError(null);
      }
    } catch (e) {
      if (id === seq.current) setError(errorText(e));
    } finally {
      if (id === seq.current) setLoading(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  useEffect(() => {
    void reload();
    return () => {
      seq.current++;
    };
  }, [reload]);
  return { value, setValue, error, loading, reload };
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1_048_576).toFixed(1)} MB`;
}

/** An RFC 3339 time as local "YYYY-MM-DD HH:MM"; unparsable text is shown as it is. */
export function localTime(text: string): string {
  // Scans write nine fraction digits; not every engine parses more than three.
  const d = new Date(text.replace(/(\.\d{3})\d+/, '$1'));
  if (Number.isNaN(d.getTime())) return text;
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function newId(): string {
  const c: Crypto = globalThis.crypto;
  if (typeof c.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
