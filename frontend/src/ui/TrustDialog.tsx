// The prompt for a server's key or certificate that is not trusted yet: what was
// offered, what was trusted before, and the operator's answer.
export interface TrustDialogProps {
  label: string;
  title: string;
  text: string;
  offeredLabel: string;
  offered: string;
  previousLabel: string;
  previous: string[];
  ok: string;
  danger: boolean;
  onAnswer: (yes: boolean) => void;
}

export function TrustDialog(p: TrustDialogProps) {
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-modal="true" aria-label={p.label}>
        <h2>{p.title}</h2>
        <p className="modal-text">{p.text}</p>
        <div className="kv">
          <span className="muted">{p.offeredLabel}</span><code className="fingerprint">{p.offered}</code>
          {p.previous.map((x) => <span className="kv-row" key={x}><span className="muted">{p.previousLabel}</span><code>{x}</code></span>)}
        </div>
        <div className="modal-actions">
          <button type="button" onClick={() => p.onAnswer(false)}>취소</button>
          <button type="button" className={p.danger ? 'danger' : 'primary'} onClick={() => p.onAnswer(true)}>{p.ok}</button>
        </div>
      </div>
    </div>
  );
}
