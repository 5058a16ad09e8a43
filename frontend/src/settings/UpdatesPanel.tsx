import { useState } from 'react';
import { updateController, useUpdateState } from '../app/services';
import { KEY_UPDATE_AUTO_CHECK, readSetting, writeSetting } from '../storage/localSettings';
import { Section } from '../ui/common';
import { autoCheckEnabled, errorPanel, progressFraction, progressText, statusLine } from '../update/updateFlow';

export function UpdatesPanel({ version }: { version: string | null }) {
  const s = useUpdateState();
  const c = updateController();
  const [auto, setAuto] = useState(() => autoCheckEnabled(readSetting(KEY_UPDATE_AUTO_CHECK)));
  const panel = errorPanel(s);
  const downloading = s.phase === 'downloading' || s.phase === 'installing';
  return (
    <Section title="업데이트">
      {version ? <p className="muted">현재 버전 {version}</p> : null}
      <p role="status">{statusLine(s)}</p>
      {s.summary?.notes && (s.phase === 'available' || s.phase === 'error') ? <pre className="notes">{s.summary.notes}</pre> : null}
      {panel ? (
        <div className="error-panel" role="alert">
          <p><strong>{panel.title}</strong></p>
          <p>{panel.hint}</p>
          <p className="muted">{panel.detail}</p>
        </div>
      ) : null}
      {downloading ? (
        <div className="download">
          <progress max={1} value={progressFraction(s)} />
          <span>{progressText(s)}</span>
        </div>
      ) : null}
      <div className="button-row">
        <button type="button" disabled={downloading || s.phase === 'checking'} onClick={() => void c.check(true)}>Check now</button>
        {c.canInstall() ? <button type="button" className="primary" onClick={() => void c.install()}>Install</button> : null}
        <label className="check">
          <input
            type="checkbox"
            checked={auto}
            onChange={(e) => {
              const on = e.target.checked;
              setAuto(on);
              writeSetting(KEY_UPDATE_AUTO_CHECK, on ? 'true' : 'false');
              if (on) c.startAutomatic();
              else c.stopAutomatic();
            }}
          />
          Check automatically
        </label>
      </div>
    </Section>
  );
}
