import { useState } from 'react';
import { openPage, setState, useAppState, type AnalysisTab } from '../../app/store';
import { errorText, invoke } from '../../ipc/client';
import { REFRESHES, type RefreshCommand } from '../../analysis/merge';
import { idleProgress } from '../../scan/progress';
import { runRefresh, sessionTenant, syncPeerings } from '../../scan/runScan';
import { ErrorText, Notice, localTime } from '../../ui/common';
import { ProgressView } from '../ScanPanel';
import { ExternalTab } from './ExternalTab';
import { InstancesTab } from './InstancesTab';
import { OrphansTab } from './OrphansTab';
import { PairsTab } from './PairsTab';
import { ResourcesTab } from './ResourcesTab';

type Tab = AnalysisTab;

const TABS: { id: Tab; label: string }[] = [
  { id: 'pairs', label: '연결성' },
  { id: 'instances', label: '인스턴스' },
  { id: 'external', label: '인터넷 접근' },
  { id: 'orphans', label: '미사용 리소스' },
  { id: 'resources', label: '리소스' },
];

export function AnalysisView() {
  const analysis = useAppState((s) => s.analysis);
  const aliases = useAppState((s) => s.aliases);
  const projects = useAppState((s) => s.projects);
  const tenant = useAppState(() => sessionTenant());
  const progress = useAppState((s) => (tenant ? s.scans[tenant] ?? idleProgress : idleProgress));
  const tab = useAppState((s) => s.analysisTab);
  const setTab = (analysisTab: Tab) => setState({ analysisTab });
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);

  const act = async (what: string, fn: () => Promise<string | null>) => {
    setBusy(what);
    setError(null);
    setNote(null);
    try {
      setNote(await fn());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const refresh = (cmd: RefreshCommand) => act(cmd, async () => {
    await runRefresh(cmd);
    return null;
  });

  const meta = analysis?.metadata ?? null;
  const project = projects.find((p) => p.tenant_id === (meta?.tenant_id ?? tenant));
  const consoleUrl = meta?.console_url || project?.console_url || '';

  const header = (
    <div className="analysis-head">
      <div>
        <h1>{meta ? aliases[meta.tenant_id] || meta.project_name || meta.tenant_id : '현재 분석'}</h1>
        {meta ? <p className="muted">{meta.cloud_type} · {meta.region} · 테넌트 {meta.tenant_id} · {localTime(meta.timestamp)} {analysis?.origin === 'saved' ? '(저장된 결과)' : ''}</p> : null}
      </div>
      <div className="button-row">
        {REFRESHES.map((r) => (
          <button key={r.cmd} type="button" disabled={busy !== null} onClick={() => void refresh(r.cmd)} title={`${r.lists.join(', ')} 목록을 다시 수집합니다`}>
            {r.label} 새로 고침
          </button>
        ))}
        <button
          type="button"
          disabled={busy !== null}
          onClick={() => void act('sync', async () => {
            const t = meta?.tenant_id ?? tenant ?? '';
            const n = await syncPeerings(consoleUrl, t);
            return `피어링 ${n}개를 가져왔습니다.`;
          })}
        >
          피어링 동기화
        </button>
        <button
          type="button"
          className="primary"
          disabled={busy !== null || !analysis}
          onClick={() => void act('save', async () => {
            const entry = await invoke('save_current_analysis');
            return `저장했습니다: ${entry.filepath}`;
          })}
        >
          현재 분석 저장
        </button>
      </div>
    </div>
  );

  if (!analysis) {
    return (
      <div className="page">
        {header}
        <ErrorText error={error} />
        <Notice text={note} />
        <ProgressView progress={progress} />
        <p className="empty">
          아직 분석 결과가 없습니다. <button type="button" className="link" onClick={() => openPage('projects')}>프로젝트</button>에서 스캔하거나{' '}
          <button type="button" className="link" onClick={() => openPage('saved')}>저장된 결과</button>를 불러오세요.
        </p>
      </div>
    );
  }

  const r = analysis.result;
  const counts: Record<Tab, number> = {
    pairs: r.connectivity.length, instances: r.instances.length, external: r.external_access.length, orphans: r.orphans.length,
    resources: r.vpcs.length + r.subnets.length + r.security_groups.length,
  };
  return (
    <div className="page analysis-page">
      {header}
      <ErrorText error={error} />
      <Notice text={note} />
      <ProgressView progress={progress} />
      <div className="tabs" role="tablist" aria-label="분석 보기">
        {TABS.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={tab === t.id} className={tab === t.id ? 'on' : ''} onClick={() => setTab(t.id)}>
            {t.label} <span className="count">{counts[t.id].toLocaleString('ko-KR')}</span>
          </button>
        ))}
      </div>
      <div className="tab-body">
        {tab === 'pairs' ? <PairsTab pairs={r.connectivity} /> : null}
        {tab === 'instances' ? <InstancesTab instances={r.instances} /> : null}
        {tab === 'external' ? <ExternalTab rows={r.external_access} /> : null}
        {tab === 'orphans' ? <OrphansTab rows={r.orphans} /> : null}
        {tab === 'resources' ? <ResourcesTab result={r} /> : null}
      </div>
    </div>
  );
}
