// Connecting a server of the list with its SSH settings: the server's own saved record,
// else the saved defaults; and a terminal tab opened with them.
import { invoke } from '../ipc/client';
import type { SSHSettings } from '../ipc/commands';
import type { HostKeyStop } from '../ssh/connect';
import { openTerminal, type OpenedTerminal } from '../ssh/open';
import { DEFAULT_COLS, DEFAULT_ROWS } from '../terminal/TerminalPane';
import { blankSettings, type ServerRow } from './servers';

export type SettingsSource = 'server' | 'defaults' | 'blank';

export interface SettingsBackend {
  loadServer(instanceId: string): Promise<SSHSettings>;
  loadDefaults(): Promise<SSHSettings>;
}

export const settingsBackend: SettingsBackend = {
  loadServer: (instanceId) => invoke('load_instance_ssh', { instanceId }),
  loadDefaults: () => invoke('load_ssh_defaults'),
};

/** The settings a connect to `instanceId` starts from, and where they came from. */
export async function settingsFor(backend: SettingsBackend, instanceId: string): Promise<{ settings: SSHSettings; source: SettingsSource }> {
  try {
    return { settings: await backend.loadServer(instanceId), source: 'server' };
  } catch {
    try {
      return { settings: await backend.loadDefaults(), source: 'defaults' };
    } catch {
      return { settings: { ...blankSettings }, source: 'blank' };
    }
  }
}

/** A terminal tab on the server's address with `settings`; server keys go to `ask`. */
export function openServer(row: ServerRow, settings: SSHSettings, ask: (stop: HostKeyStop) => Promise<boolean>): Promise<OpenedTerminal> {
  const key = settings.auth_method === 'key';
  const port = settings.port || 22;
  const user = settings.username.trim();
  return openTerminal({
    label: row.name || row.ip, host: row.ip, port, user, viaJump: false, phase: '연결하는 중…', askHostKeys: true,
    args: (sessionId) => ({
      sessionId, host: row.ip, port, username: user, cols: DEFAULT_COLS, rows: DEFAULT_ROWS,
      password: key ? null : settings.password, keyContent: key ? settings.key_content : null, passphrase: key ? settings.passphrase || null : null,
    }),
    ask,
  });
}
