// The side panels beside a terminal tab (the assistant, the servers list, the gateway's
// chat) and the switches in the tab's bar that show and hide them.
import { ServersPanel } from '../../servers/ServersPanel';
import type { TermSession } from '../../ssh/sessions';
import { AiPanel } from './AiPanel';
import { ChatPanel } from './ChatPanel';
import { toggleSidePanel, useSidePanels, type SidePanelName } from './panelState';

const SWITCHES: [SidePanelName, string][] = [['ai', 'AI'], ['instances', '서버 목록'], ['chat', '채팅']];

export function PanelSwitches() {
  const panels = useSidePanels();
  return (
    <>
      {SWITCHES.map(([name, label]) => (
        <button key={name} type="button" className={panels[name] ? 'on' : ''} aria-pressed={panels[name]} onClick={() => toggleSidePanel(name)}>{label}</button>
      ))}
    </>
  );
}

export function SidePanels({ session }: { session: TermSession }) {
  const panels = useSidePanels();
  if (!panels.ai && !panels.instances && !panels.chat) return null;
  return (
    <aside className="session-side side-panels" aria-label="보조 패널">
      {panels.ai ? <AiPanel session={session} /> : null}
      {panels.instances ? (
        <section className="side-panel" aria-label="서버 목록 패널">
          <h3>서버 목록</h3>
          <ServersPanel compact />
        </section>
      ) : null}
      {panels.chat ? <ChatPanel /> : null}
    </aside>
  );
}
