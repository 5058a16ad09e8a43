// Opening a terminal tab: the session enters the tab list at once, its output stream
// listens before the connect, and each server key the connect stops at is put to `ask`
// (the operator) before it is trusted and the connect runs again.
import { errorText, invoke } from '../ipc/client';
import type { LearnedHostKey, SshConnectArgs } from '../ipc/commands';
import { newId } from '../ui/common';
import { connectTrusting, type HostKeyStop } from './connect';
import { replaceInGroups } from './layout';
import { addSession, keepReconnect, openStream, replaceSession, updateSession, type TermSession } from './sessions';

export const TEXT_HOST_KEY_REFUSED = '서버 키를 신뢰하지 않아 연결하지 않았습니다.';

export interface OpenTerminal {
  label: string;
  host: string;
  port: number;
  user: string;
  viaJump: boolean;
  /** the tab's first progress line */
  phase: string;
  askHostKeys: boolean;
  args(sessionId: string): SshConnectArgs;
  ask(stop: HostKeyStop): Promise<boolean>;
  /** the ended tab this connection takes the place of */
  replaces?: string;
}

export interface OpenedTerminal {
  sessionId: string;
  connected: boolean;
  /** why the tab did not connect */
  error: string | null;
  learned: LearnedHostKey[];
}

export async function openTerminal(o: OpenTerminal): Promise<OpenedTerminal> {
  const id = `ssh-${newId()}`;
  const tab: TermSession = { id, label: o.label, host: o.host, port: o.port, user: o.user, viaJump: o.viaJump, status: 'connecting', phase: o.phase, error: null, exitStatus: null, detachedTo: null, startedAt: Date.now() };
  if (o.replaces) {
    replaceSession(o.replaces, tab);
    replaceInGroups(o.replaces, id);
  }
  else addSession(tab);
  // The same settings once more, in this tab's place.
  keepReconnect(id, () => openTerminal({ ...o, replaces: id }));
  try {
    const stream = await openStream(id);
    stream.onExit((status) => updateSession(id, { status: 'ended', exitStatus: status }));
    if (o.askHostKeys) await invoke('ssh_require_host_key_approval', { sessionId: id });
    const args = o.args(id);
    const ok = await connectTrusting({
      connect: async () => {
        await invoke('ssh_connect', args);
      },
      ask: (stop) => {
        updateSession(id, { phase: '서버 키 확인을 기다리는 중…' });
        return o.ask(stop);
      },
      trust: async (stop) => {
        await invoke('ssh_trust_pending_host_key', { host: stop.host, port: stop.port, fingerprint: stop.offered });
        updateSession(id, { phase: '서버 키를 신뢰했습니다. 다시 연결하는 중…' });
      },
    });
    if (!ok) {
      updateSession(id, { status: 'failed', error: TEXT_HOST_KEY_REFUSED });
      return { sessionId: id, connected: false, error: TEXT_HOST_KEY_REFUSED, learned: [] };
    }
    const connected = stream.exited === null;
    updateSession(id, { status: connected ? 'connected' : 'ended', phase: '' });
    const learned = await invoke('ssh_take_learned_host_keys', { sessionId: id }).catch(() => [] as LearnedHostKey[]);
    return { sessionId: id, connected, error: connected ? null : 'the shell ended right after connecting', learned };
  } catch (e) {
    const text = errorText(e);
    updateSession(id, { status: 'failed', error: text });
    return { sessionId: id, connected: false, error: text, learned: [] };
  }
}
