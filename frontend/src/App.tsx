import { lazy, Suspense, useEffect, useMemo, useState } from 'react';
import { openPage, setState, useAppState, type Page } from './app/store';
import { startPageServices, updateController, useUpdateState } from './app/services';
import { Workspace } from './lock/Workspace';
import { KEY_SELECTED_PROJECT, KEY_UPDATE_AUTO_CHECK, readSetting } from './storage/localSettings';
import { loadAliases } from './settings/BasicPanels';
import { SettingsView } from './settings/SettingsView';
import { loadTheme } from './settings/themes';
import { ConfirmHost } from './ui/confirm';
import { useSessions } from './ssh/sessions';
import { AgentPrompts } from './agents/AgentPrompts';
import { startAgentControl } from './agents/control';
const AgentsView = lazy(() => import('./agents/AgentsView').then((m) => ({ default: m.AgentsView })));

// The remote-access pages load with their first visit (xterm.js and the desktop canvas
// are most of the page's code).
const SshView = lazy(() => import('./ssh/SshView').then((m) => ({ default: m.SshView })));
const BatchView = lazy(() => import('./ssh/BatchView').then((m) => ({ default: m.BatchView })));
const DesktopView = lazy(() => import('./rdp/DesktopView').then((m) => ({ default: m.DesktopView })));
const AssistantView = lazy(() => import('./assistant/AssistantView').then((m) => ({ default: m.AssistantView })));
const GatewayView = lazy(() => import('./gateway/GatewayView').then((m) => ({ default: m.GatewayView })));
import { autoCheckEnabled, railButtonTitle, showsRailButton } from './update/updateFlow';
import { AnalysisView } from './views/analysis/AnalysisView';
import { ProjectsView, loadProjects } from './views/ProjectsView';
import { ReachabilityView } from './views/ReachabilityView';
import { SavedResultsView } from './views/SavedResultsView';

const LOADING = <p className="muted">불러오는 중…</p>;

const NAV: { page: Page; label: string; icon: string }[] = [
  { page: 'projects', label: '프로젝트', icon: '▤' },
  { page: 'analysis', label: '분석', icon: '⌁' },
  { page: 'reachability', label: '도달성', icon: '⇄' },
  { page: 'saved', label: '저장된 결과', icon: '⎘' },
  { page: 'terminals', label: '터미널', icon: '▮' },
  { page: 'batch', label: '일괄 실행', icon: '≡' },
  { page: 'desktops', label: '데스크톱', icon: '▣' },
  { page: 'assistant', label: 'AI 어시스턴트', icon: '✦' },
  { page: 'gateway', label: '게이트웨이', icon: '⇌' },
  { page: 'agents', label: '에이전트', icon: '◎' },
  { page: 'settings', label: '설정', icon: '⚙' },
];

function UpdateRailButton() {
  const s = useUpdateState();
  if (!showsRailButton(s) || !s.summary) return null;
  return (
    <button type="button" className="rail-update" title={railButtonTitle(s.summary.version)} onClick={() => openPage('settings', 'updates')}>
      Update
    </button>
  );
}

export function MainView() {
  const page = useAppState((s) => s.page);
  const { sessions } = useSessions();
  const [visited, setVisited] = useState<Set<Page>>(() => new Set([page]));
  if (!visited.has(page)) setVisited(new Set([...visited, page]));
  const connected = useMemo(() => sessions.filter((s) => s.status === 'connected').map((s) => ({ id: s.id, host: s.host })), [sessions]);

  useEffect(() => {
    const stored = readSetting(KEY_SELECTED_PROJECT);
    if (stored) setState({ selectedProjectId: stored });
    void loadTheme();
    void loadAliases();
    void loadProjects();
    void startPageServices();
    void startAgentControl();
    const updates = updateController();
    if (autoCheckEnabled(readSetting(KEY_UPDATE_AUTO_CHECK))) updates.startAutomatic();
    return () => updates.stopAutomatic();
  }, []);

  return (
    <div className="app">
      <nav className="rail" aria-label="주 메뉴">
        <div className="brand" data-halvane-drag-region>Halvane</div>
        {NAV.map((n) => (
          <button key={n.page} type="button" className={page === n.page ? 'on' : ''} aria-current={page === n.page ? 'page' : undefined} onClick={() => openPage(n.page)}>
            <span className="icon" aria-hidden>{n.icon}</span>
            <span>{n.label}</span>
          </button>
        ))}
        <div className="rail-spacer" />
        <UpdateRailButton />
      </nav>
      <Workspace sessions={connected}>
        <main className="content">
          {page === 'projects' ? <ProjectsView /> : null}
          {page === 'analysis' ? <AnalysisView /> : null}
          {page === 'reachability' ? <ReachabilityView /> : null}
          {page === 'saved' ? <SavedResultsView /> : null}
          {/* Terminals and desktops stay mounted: their sessions live on while another page is shown. */}
          {visited.has('terminals') ? <div className="keep-page" hidden={page !== 'terminals'}><Suspense fallback={LOADING}><SshView /></Suspense></div> : null}
          {page === 'batch' ? <Suspense fallback={LOADING}><BatchView /></Suspense> : null}
          {visited.has('desktops') ? <div className="keep-page" hidden={page !== 'desktops'}><Suspense fallback={LOADING}><DesktopView /></Suspense></div> : null}
          {/* A chat turn or a diagnosis keeps running while another page is shown. */}
          {visited.has('assistant') ? <div className="keep-page" hidden={page !== 'assistant'}><Suspense fallback={LOADING}><AssistantView /></Suspense></div> : null}
          {page === 'gateway' ? <Suspense fallback={LOADING}><GatewayView /></Suspense> : null}
          {page === 'agents' ? <Suspense fallback={LOADING}><AgentsView /></Suspense> : null}
          {page === 'settings' ? <SettingsView /> : null}
        </main>
      </Workspace>
      <ConfirmHost />
      <AgentPrompts />
    </div>
  );
}
