import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { MainView } from './App';
import { chooseView } from './entry/view';
import { errorText, logToBackend } from './ipc/client';
import { lazy, Suspense } from 'react';
import './styles.css';

window.addEventListener('error', (e) => logToBackend('error', `${e.message} (${e.filename}:${e.lineno})`));
window.addEventListener('unhandledrejection', (e) => logToBackend('error', `unhandled rejection: ${errorText(e.reason)}`));

const DetachedView = lazy(() => import('./ssh/DetachedView').then((m) => ({ default: m.DetachedView })));
const HistoryView = lazy(() => import('./ssh/HistoryView').then((m) => ({ default: m.HistoryView })));
const MonitorView = lazy(() => import('./ssh/MonitorView').then((m) => ({ default: m.MonitorView })));

const view = chooseView(window.location.search);
const q = new URLSearchParams(window.location.search);

function Entry() {
  switch (view) {
    case 'main':
      return <MainView />;
    case 'detached':
      return <DetachedView windowId={q.get('detachedWindow') ?? ''} sessionId={q.get('sessionId') ?? ''} title={q.get('title') ?? 'SSH'} />;
    case 'cmdHistory':
      return <HistoryView />;
    case 'session':
      return <MonitorView sessionId={q.get('sessionId') ?? ''} />;
  }
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Suspense fallback={null}>
      <Entry />
    </Suspense>
  </StrictMode>,
);
