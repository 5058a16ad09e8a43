import { useEffect } from 'react';
import { openPage, setState, useAppState, type Page } from './app/store';
import { startPageServices, updateController, useUpdateState } from './app/services';
import { Workspace } from './lock/Workspace';
import { KEY_SELECTED_PROJECT, KEY_UPDATE_AUTO_CHECK, readSetting } from './storage/localSettings';
import { loadAliases } from './settings/BasicPanels';
import { SettingsView } from './settings/SettingsView';
import { loadTheme } from './settings/themes';
import { ConfirmHost } from './ui/confirm';
import { autoCheckEnabled, railButtonTitle, showsRailButton } from './update/updateFlow';
import { AnalysisView } from './views/analysis/AnalysisView';
import { ProjectsView, loadProjects } from './views/ProjectsView';
import { ReachabilityView } from './views/ReachabilityView';
import { SavedResultsView } from './views/SavedResultsView';

const NAV: { page: Page; label: string; icon: string }[] = [
  { page: 'projects', label: '프로젝트', icon: '▤' },
  { page: 'analysis', label: '분석', icon: '⌁' },
  { page: 'reachability', label: '도달성', icon: '⇄' },
  { page: 'saved', label: '저장된 결과', icon: '⎘' },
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

  useEffect(() => {
    const stored = readSetting(KEY_SELECTED_PROJECT);
    if (stored) setState({ selectedProjectId: stored });
    void loadTheme();
    void loadAliases();
    void loadProjects();
    void startPageServices();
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
      <Workspace sessions={[]}>
        <main className="content">
          {page === 'projects' ? <ProjectsView /> : null}
          {page === 'analysis' ? <AnalysisView /> : null}
          {page === 'reachability' ? <ReachabilityView /> : null}
          {page === 'saved' ? <SavedResultsView /> : null}
          {page === 'settings' ? <SettingsView /> : null}
        </main>
      </Workspace>
      <ConfirmHost />
    </div>
  );
}
