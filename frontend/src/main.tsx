import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { MainView } from './App';
import { chooseView } from './entry/view';
import { errorText, logToBackend } from './ipc/client';
import { PendingView } from './views/PendingView';
import './styles.css';

window.addEventListener('error', (e) => logToBackend('error', `${e.message} (${e.filename}:${e.lineno})`));
window.addEventListener('unhandledrejection', (e) => logToBackend('error', `unhandled rejection: ${errorText(e.reason)}`));

const view = chooseView(window.location.search);
createRoot(document.getElementById('root')!).render(
  <StrictMode>{view === 'main' ? <MainView /> : <PendingView view={view} />}</StrictMode>,
);
