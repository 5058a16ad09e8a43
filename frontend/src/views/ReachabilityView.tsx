import { useMemo, useState } from 'react';
import { useAppState } from '../app/store';
import type { ConnCheckResult, Instance } from '../ipc/model';
import { checkReachability } from '../ipc/client';
import { PROTOCOLS, reachabilityArgs, validateReachability, type ReachabilityDraft, type ReachabilityErrors } from '../reachability/form';
import { ErrorText, Field, Section, useAction } from '../ui/common';
import { PairDetail } from './analysis/PairDetail';

const NO_INSTANCES: Instance[] = [];

export function ReachabilityView() {
  const instances = useAppState((s) => s.analysis?.result.instances ?? NO_INSTANCES);
  const names = useMemo(() => [...new Set(instances.map((i) => i.name))].sort(), [instances]);
  const [d, setD] = useState<ReachabilityDraft>({ source: '', target: '', protocol: '', port: '' });
  const [errors, setErrors] = useState<ReachabilityErrors>({});
  const [results, setResults] = useState<ConnCheckResult[] | null>(null);
  const check = useAction(async (draft: ReachabilityDraft) => {
    setResults(null);
    setResults(await checkReachability(reachabilityArgs(draft)));
  });
  const set = (k: keyof ReachabilityDraft) => (v: string) => setD((x) => ({ ...x, [k]: v }));
  return (
    <div className="page">
      <Section title="도달성 확인">
        <p className="muted">두 인스턴스 사이, 또는 인스턴스와 바깥 주소(예: 8.8.8.8) 사이의 경로를 현재 분석으로 확인합니다.</p>
        <form
          className="form-grid"
          onSubmit={(e) => {
            e.preventDefault();
            const errs = validateReachability(d);
            setErrors(errs);
            if (!Object.keys(errs).length) void check.run(d);
          }}
        >
          <Field label="출발지" error={errors.source}><input list="instance-names" value={d.source} onChange={(e) => set('source')(e.target.value)} /></Field>
          <Field label="대상" error={errors.target}><input list="instance-names" value={d.target} onChange={(e) => set('target')(e.target.value)} /></Field>
          <Field label="프로토콜" error={errors.protocol}>
            <select value={d.protocol} onChange={(e) => set('protocol')(e.target.value)}>
              {PROTOCOLS.map((p) => <option key={p} value={p}>{p ? p.toUpperCase() : '전체'}</option>)}
            </select>
          </Field>
          <Field label="포트" error={errors.port} hint="비우면 모든 포트">
            <input inputMode="numeric" value={d.port} onChange={(e) => set('port')(e.target.value)} />
          </Field>
          <datalist id="instance-names">{names.map((n) => <option key={n} value={n} />)}</datalist>
          <div className="form-actions"><button type="submit" className="primary" disabled={check.busy}>{check.busy ? '확인 중…' : '확인'}</button></div>
        </form>
        <ErrorText error={check.error} />
      </Section>
      {results ? (
        <div className="stack">
          {results.map((r, i) => <Section key={i} title={i === 0 ? '정방향' : '역방향'}><PairDetail pair={r} /></Section>)}
        </div>
      ) : null}
    </div>
  );
}
