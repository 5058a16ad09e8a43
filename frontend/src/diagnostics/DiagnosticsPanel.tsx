// Server diagnostics on the connected sessions: pick a preflight, the servers and the
// question, follow its stages as they report, and read its report. A run that filed its
// evidence in a store can be followed by supplementary rounds on what is still missing,
// each on the first run's question and servers.
import { useState } from 'react';
import type { SessionTarget } from '../ipc/commands';
import { bridgePins } from '../assistant/bridgePins';
import { openPage } from '../app/store';
import { ErrorText, ExplainedText, Field, Section, useAction } from '../ui/common';
import { needsAiKey } from '../ui/errorText';
import {
  PHASE_LABELS, PREFLIGHTS, preflightBackend, runPreflight, runSupplementary, supplementaryArgs,
  type PhaseProgress, type PreflightCommand, type PreflightReport,
} from './preflights';

export function ProgressSteps({ steps, label = '진단 진행' }: { steps: PhaseProgress[]; label?: string }) {
  if (!steps.length) return null;
  return (
    <ol className="progress-log" aria-label={label}>
      {steps.map((s, i) => (
        <li key={i}>
          <strong>{PHASE_LABELS[s.phase] ?? s.phase}</strong> {s.detail}
          {s.total > 0 && !s.detail.includes(`/${s.total}`) ? ` (${s.current}/${s.total})` : ''}
        </li>
      ))}
    </ol>
  );
}

export function ReportView({ report, label = '진단 보고서' }: { report: PreflightReport; label?: string }) {
  return (
    <div className="stack" aria-label={label}>
      {report.kind === 'diagnosis' ? (
        <div><h3>진단</h3><div className="notes report-answer">{report.answer}</div></div>
      ) : null}
      {report.kind === 'fallback' ? <p className="error" role="alert">진단을 마치지 못했습니다: <ExplainedText text={report.reason ?? ''} /></p> : null}
      {report.kind === 'fallback' ? <AiKeyButton text={report.reason} /> : null}
      {report.metrics.length ? (
        <div className="kv report-metrics">
          {report.metrics.map((m) => (
            <div className="kv-row" key={m.key}><span className="muted">{m.key}</span><span>{m.value}</span></div>
          ))}
        </div>
      ) : null}
      {report.executedCommands.length ? (
        <details><summary>실행한 명령 {report.executedCommands.length}개</summary>
          <pre className="notes">{report.executedCommands.join('\n')}</pre>
        </details>
      ) : null}
      {report.failedProbes.length ? (
        <details><summary>결과 없는 명령 {report.failedProbes.length}개</summary>
          <ul>{report.failedProbes.map((f, i) => <li key={i}><code>{f.target}</code> {f.command} <span className="muted">({f.failureType})</span></li>)}</ul>
        </details>
      ) : null}
      {report.factsheet ? (
        <details open={report.kind !== 'diagnosis'}><summary>수집한 사실</summary>
          <pre className="notes report-factsheet">{report.factsheet}</pre>
        </details>
      ) : null}
    </div>
  );
}

function AiKeyButton({ text }: { text: string | null | undefined }) {
  if (!needsAiKey(text)) return null;
  return <button type="button" onClick={() => openPage('settings', 'ai')}>AI 키 설정 열기</button>;
}

/** The first run as it was asked: later rounds keep its question and servers. */
interface FirstRun { question: string; sessions: SessionTarget[]; report: PreflightReport }
interface Round { missingInfo: string; report: PreflightReport }

export function DiagnosticsPanel({ targets }: { targets: SessionTarget[] }) {
  const [command, setCommand] = useState<PreflightCommand>('run_v3c_analysis');
  const [question, setQuestion] = useState('');
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [steps, setSteps] = useState<PhaseProgress[]>([]);
  const [first, setFirst] = useState<FirstRun | null>(null);
  const [rounds, setRounds] = useState<Round[]>([]);
  const [missing, setMissing] = useState('');
  const [roundSteps, setRoundSteps] = useState<PhaseProgress[]>([]);
  const chosen = targets.filter((t) => picked.has(t.sessionId));
  const followUp = useAction(async (base: FirstRun, earlier: Round[], missingInfo: string) => {
    setRoundSteps([]);
    const args = supplementaryArgs(base.question, base.sessions, [base.report, ...earlier.map((r) => r.report)], missingInfo);
    let r: PreflightReport;
    try {
      r = await bridgePins.around(() => runSupplementary(preflightBackend, args, setRoundSteps));
    } catch (e) {
      // A failed round's stages are no longer in progress: only its failure stays.
      setRoundSteps([]);
      throw e;
    }
    if (r.kind === 'fallback') setRoundSteps([]);
    setRounds([...earlier, { missingInfo, report: r }]);
    setMissing('');
  });
  const run = useAction(async () => {
    setSteps([]);
    setFirst(null);
    setRounds([]);
    setRoundSteps([]);
    followUp.setError(null);
    const asked = question.trim();
    const sessions = chosen;
    let r: PreflightReport;
    try {
      r = await bridgePins.around(() => runPreflight(preflightBackend, command, asked, sessions, setSteps));
    } catch (e) {
      // A failed run's stages are no longer in progress: only its failure stays.
      setSteps([]);
      throw e;
    }
    if (r.kind === 'fallback') setSteps([]);
    setFirst({ question: asked, sessions, report: r });
  });
  // The progress event names no run: one run at a time on the whole panel.
  const busy = run.busy || followUp.busy;
  const latest = rounds.length ? rounds[rounds.length - 1].report : first?.report;
  const toggle = (id: string) => setPicked((p) => {
    const n = new Set(p);
    if (n.has(id)) n.delete(id);
    else n.add(id);
    return n;
  });
  return (
    <Section title="서버 진단">
      <form className="form-grid" aria-label="서버 진단" onSubmit={(e) => { e.preventDefault(); if (!busy && question.trim() && chosen.length) void run.run(); }}>
        <Field label="진단 방식">
          <select value={command} onChange={(e) => setCommand(e.target.value as PreflightCommand)}>
            {PREFLIGHTS.map((p) => <option key={p.command} value={p.command}>{p.label}</option>)}
          </select>
        </Field>
        <Field label="진단 질문"><input value={question} onChange={(e) => setQuestion(e.target.value)} /></Field>
        <fieldset className="checks" aria-label="진단할 서버">
          <legend>진단할 서버</legend>
          {targets.length ? targets.map((t) => (
            <label key={t.sessionId}><input type="checkbox" checked={picked.has(t.sessionId)} onChange={() => toggle(t.sessionId)} /> {t.instanceName}</label>
          )) : <span className="muted">연결된 터미널 세션이 없습니다.</span>}
        </fieldset>
        <div className="form-actions">
          <button type="submit" className="primary" disabled={busy || !question.trim() || !chosen.length}>{run.busy ? '진단 중…' : '진단 실행'}</button>
        </div>
      </form>
      <ProgressSteps steps={steps} />
      <ErrorText error={run.error} />
      <AiKeyButton text={run.error} />
      {first ? <ReportView report={first.report} /> : null}
      {first && latest?.storeKey ? (
        <div className="stack" aria-label="추가 조사">
          <h3>추가 조사</h3>
          {rounds.map((r, i) => (
            <div className="stack" key={i}>
              <h4>추가 조사 {i + 1}</h4>
              <p className="muted">부족한 정보: {r.missingInfo}</p>
              <ReportView report={r.report} label={`추가 조사 ${i + 1} 보고서`} />
            </div>
          ))}
          <form className="form-grid" aria-label="추가 조사 요청" onSubmit={(e) => { e.preventDefault(); if (!busy && missing.trim()) void followUp.run(first, rounds, missing.trim()); }}>
            <Field label="부족한 정보" hint="이미 실행한 명령은 다시 실행하지 않고, 새 명령으로 조사합니다.">
              <textarea rows={2} value={missing} onChange={(e) => setMissing(e.target.value)} />
            </Field>
            <div className="form-actions">
              <button type="submit" className="primary" disabled={busy || !missing.trim()}>{followUp.busy ? '추가 조사 중…' : '추가 조사 실행'}</button>
            </div>
          </form>
          <ProgressSteps steps={roundSteps} label="추가 조사 진행" />
          <ErrorText error={followUp.error} />
          <AiKeyButton text={followUp.error} />
        </div>
      ) : null}
    </Section>
  );
}
