import { setState, useAppState } from '../app/store';
import { appVersion, invoke } from '../ipc/client';
import { ErrorText, Section, useLoad } from '../ui/common';
import { AiKeysPanel, AliasesPanel, RoutingConfigsPanel, SshDefaultsPanel, ThemePanel } from './BasicPanels';
import { KeyProfilesPanel, PuttyKeySourcesPanel } from './KeyPanels';
import { KnownHostsPanel } from './KnownHostsPanel';
import { ConnectorTokenPanel, ScreensaverPanel } from './LockPanels';
import { MigrationPanel } from './MigrationPanel';
import { UpdatesPanel } from './UpdatesPanel';

export const SETTINGS_SECTIONS: { id: string; label: string }[] = [
  { id: 'theme', label: '테마' },
  { id: 'aliases', label: '별칭' },
  { id: 'ssh', label: 'SSH 기본값' },
  { id: 'keys', label: 'SSH 키' },
  { id: 'putty', label: 'PuTTY 키 원본' },
  { id: 'hosts', label: '신뢰한 서버 키' },
  { id: 'routing', label: '라우팅 설정' },
  { id: 'ai', label: 'AI 키' },
  { id: 'lock', label: '화면 보호기' },
  { id: 'connector', label: '커넥터 토큰' },
  { id: 'migration', label: '데이터 이관' },
  { id: 'updates', label: 'Updates' },
  { id: 'about', label: '정보' },
];

function About({ version }: { version: string | null }) {
  const log = useLoad(() => invoke('get_log_path'));
  const host = useLoad(() => invoke('get_hostname'));
  return (
    <Section title="정보">
      <p>Halvane {version ?? ''}</p>
      <p>이 컴퓨터: <code className="local-hostname">{host.value ?? ''}</code></p>
      <p>로그 파일: <code>{log.value ?? ''}</code></p>
      <ErrorText error={log.error ?? host.error} />
    </Section>
  );
}

export function SettingsView() {
  const section = useAppState((s) => s.settingsSection);
  const version = useLoad(() => appVersion()).value ?? null;
  return (
    <div className="page settings-page">
      <nav className="settings-nav" aria-label="설정 항목">
        {SETTINGS_SECTIONS.map((s) => (
          <button key={s.id} type="button" aria-current={section === s.id} className={section === s.id ? 'on' : ''} onClick={() => setState({ settingsSection: s.id })}>{s.label}</button>
        ))}
      </nav>
      <div className="settings-body">
        {section === 'theme' ? <ThemePanel /> : null}
        {section === 'aliases' ? <AliasesPanel /> : null}
        {section === 'ssh' ? <SshDefaultsPanel /> : null}
        {section === 'keys' ? <KeyProfilesPanel /> : null}
        {section === 'putty' ? <PuttyKeySourcesPanel /> : null}
        {section === 'hosts' ? <KnownHostsPanel /> : null}
        {section === 'routing' ? <RoutingConfigsPanel /> : null}
        {section === 'ai' ? <AiKeysPanel /> : null}
        {section === 'lock' ? <ScreensaverPanel /> : null}
        {section === 'connector' ? <ConnectorTokenPanel /> : null}
        {section === 'migration' ? <MigrationPanel /> : null}
        {section === 'updates' ? <UpdatesPanel version={version} /> : null}
        {section === 'about' ? <About version={version} /> : null}
      </div>
    </div>
  );
}
