import { useState } from 'react';
import { useAppState } from '../app/store';
import type { Project } from '../ipc/commands';
import { errorText } from '../ipc/client';
import { projectTitle } from '../projects/projectForm';
import { SCAN_STAGES, STAGE_LABELS, idleProgress, type ScanProgress } from '../scan/progress';
import { signInOnly, startScan, stopListening } from '../scan/runScan';
import { ErrorText, Notice, Section } from '../ui/common';

// The stage a scan stopped at is done only when the scan ended without an error; a
// scan that failed shows that stage as failed, not as completed.
export function stageClass(index: number, reached: number, progress: Pick<ScanProgress, 'running' | 'error'>): string {
  if (index < reached) return 'done';
  if (index !== reached) return '';
  if (progress.running) return 'active';
  return progress.error ? 'failed' : 'done';
}

export function ProgressView({ progress }: { progress: ScanProgress }) {
  if (!progress.running && progress.lines.length === 0 && !progress.error && !progress.detached) return null;
  const reached = progress.stage ? SCAN_STAGES.indexOf(progress.stage) : -1;
  return (
    <div className="progress" aria-live="polite">
      {reached >= 0 || progress.stage === null ? (
        <ol className="stages">
          {SCAN_STAGES.map((s, i) => (
            <li key={s} className={stageClass(i, reached, progress)}>{STAGE_LABELS[s]}</li>
          ))}
        </ol>
      ) : (
        <p className="muted">{STAGE_LABELS[progress.stage!]}</p>
      )}
      <ul className="progress-log" aria-label="진행 기록">
        {progress.lines.map((l, i) => <li key={i} className={l.warning ? 'warn' : ''}>{l.text}</li>)}
      </ul>
      {progress.running ? <p className="spinner">진행 중…</p> : null}
      {progress.detached ? <Notice text="진행 상황 표시를 멈췄습니다. 백엔드의 작업은 계속될 수 있으며, 끝나면 저장된 결과에 나타납니다." /> : null}
      <ErrorText error={progress.error} />
    </div>
  );
}

export function ScanPanel({ project, onOpenAnalysis }: { project: Project; onOpenAnalysis: () => void }) {
  const progress = useAppState((s) => s.scans[project.tenant_id] ?? idleProgress);
  const aliases = useAppState((s) => s.aliases);
  const [signIn, setSignIn] = useState<{ busy: boolean; text: string | null; error: string | null }>({ busy: false, text: null, error: null });

  const scan = async () => {
    if (await startScan(project)) onOpenAnalysis();
  };
  const login = async () => {
    setSignIn({ busy: true, text: null, error: null });
    try {
      const name = await signInOnly(project);
      setSignIn({ busy: false, text: `로그인했습니다${name ? ` (${name})` : ''}. 새로 고침과 인스턴스 상세 조회를 쓸 수 있습니다.`, error: null });
    } catch (e) {
      setSignIn({ busy: false, text: null, error: errorText(e) });
    }
  };

  return (
    <Section
      title={`스캔 — ${projectTitle(project, aliases)}`}
      actions={
        <>
          <button type="button" onClick={() => void login()} disabled={signIn.busy || progress.running}>로그인만</button>
          {progress.running ? (
            <button type="button" onClick={() => stopListening(project.tenant_id)}>진행 표시 중지</button>
          ) : (
            <button type="button" className="primary" onClick={() => void scan()}>스캔 시작</button>
          )}
        </>
      }
    >
      <p className="muted">{project.cloud_type} · {project.region} · 테넌트 {project.tenant_id} · 사용자 {project.username}</p>
      <ProgressView progress={progress} />
      <Notice text={signIn.text} />
      <ErrorText error={signIn.error} />
    </Section>
  );
}
