import { describe, expect, it } from 'vitest';
import type { SSHKeyProfile } from '../src/ipc/commands';
import { connectArgs, connectTrusting, emptyConnect, emptyHop, parseHostKeyStop, parseTrustStop, validateConnect, type ConnectDraft, type HostKeyStop } from '../src/ssh/connect';

const profile: SSHKeyProfile = { id: 'p1', name: 'ops', key_content: 'KEY', passphrase: 'pp', created_at: 0, source: '', source_name: '', fingerprint: '', putty_session: '' };

function draft(p: Partial<ConnectDraft>): ConnectDraft {
  return { ...emptyConnect, host: ' db1 ', port: '2222', username: 'u', password: 'pw', ...p };
}

describe('connect arguments', () => {
  it('sends a direct connection with its own credentials only', () => {
    expect(connectArgs('s', draft({}), [], 80, 24)).toEqual({ sessionId: 's', host: 'db1', port: 2222, username: 'u', password: 'pw', keyContent: null, passphrase: null, cols: 80, rows: 24 });
  });
  it('sends one jump host in the jump fields, with a key profile\'s key', () => {
    const a = connectArgs('s', draft({ jumps: [{ ...emptyHop, host: 'bastion', port: '22', username: 'j', auth: 'profile', profileId: 'p1' }] }), [profile], 80, 24);
    expect(a).toMatchObject({ jumpHost: 'bastion', jumpPort: 22, jumpUsername: 'j', jumpPassword: null, jumpKeyContent: 'KEY', jumpPassphrase: 'pp' });
    expect(a.jumpChain).toBeUndefined();
  });
  it('sends two or more jump hosts as a chain, nearest first', () => {
    const hop = (host: string) => ({ ...emptyHop, host, username: 'j', password: 'x' });
    const a = connectArgs('s', draft({ jumps: [hop('a'), hop('b')] }), [], 80, 24);
    expect(a.jumpHost).toBeUndefined();
    expect(a.jumpChain?.map((h) => h.host)).toEqual(['a', 'b']);
  });
  it('names the fields that are wrong, also on a jump host', () => {
    expect(validateConnect(draft({ port: '70000', jumps: [{ ...emptyHop, host: '', username: 'j' }] }))).toEqual({ port: expect.any(String), 'jump0.host': expect.any(String) });
  });
});

describe('server-key stops', () => {
  const payload = '{"host":"10.0.0.5","port":22,"offered":"SHA256:abc","previous":[]}';
  it('finds the stop inside the connect failure that wraps it', () => {
    const text = `SSH handshake failed (TCP established, before authentication/PTY): Host key approval required: first connection to 10.0.0.5:22. HOST_KEY_APPROVAL_REQUIRED ${payload}`;
    expect(parseHostKeyStop(text)).toEqual({ code: 'HOST_KEY_APPROVAL_REQUIRED', host: '10.0.0.5', port: 22, offered: 'SHA256:abc', previous: [] });
    expect(parseHostKeyStop('Authentication failed')).toBeNull();
    expect(parseHostKeyStop('HOST_KEY_CHANGED {"host":')).toBeNull();
  });
  it('reads a certificate stop the same way', () => {
    const text = 'RDP_CERT_CHANGED: no credentials sent. {"host":"w1","port":3389,"offered":"SHA256:AA:BB","previous":["SHA256:CC"]}';
    expect(parseTrustStop(text, ['RDP_CERT_CHANGED', 'RDP_CERT_APPROVAL_REQUIRED'])).toMatchObject({ code: 'RDP_CERT_CHANGED', previous: ['SHA256:CC'] });
  });

  it('trusts each hop\'s key the operator accepts and connects again; stops when one is refused', async () => {
    const stop = (host: string) => `HOST_KEY_APPROVAL_REQUIRED {"host":"${host}","port":22,"offered":"SHA256:${host}","previous":[]}`;
    const failures = [stop('bastion'), stop('db1@bastion:22')];
    const trusted: string[] = [];
    const asked: HostKeyStop[] = [];
    const ok = await connectTrusting({
      connect: async () => {
        const f = failures.shift();
        if (f) throw new Error(f);
      },
      ask: async (s) => (asked.push(s), true),
      trust: async (s) => void trusted.push(s.offered),
    });
    expect(ok).toBe(true);
    expect(trusted).toEqual(['SHA256:bastion', 'SHA256:db1@bastion:22']);
    expect(asked.map((s) => s.host)).toEqual(['bastion', 'db1@bastion:22']);

    const refused = await connectTrusting({ connect: async () => { throw new Error(stop('x')); }, ask: async () => false, trust: async () => { throw new Error('not asked'); } });
    expect(refused).toBe(false);
    await expect(connectTrusting({ connect: async () => { throw new Error('Authentication failed'); }, ask: async () => true, trust: async () => {} })).rejects.toThrow('Authentication failed');
  });
});

describe('batch host list', () => {
  it('reads user@host[:port] entries by line, comma or blank, skipping comments and repeats', async () => {
    const { parseHostList } = await import('../src/ssh/BatchView');
    const r = parseHostList('ops@web1:2222, ops@web2\n# ops@old\nroot@db1 ops@web2:22\nnot-a-host');
    expect(r.hosts.map((h) => h.id)).toEqual(['ops@web1:2222', 'ops@web2:22', 'root@db1:22']);
    expect(r.hosts[0]).toMatchObject({ host: 'web1', port: 2222, username: 'ops' });
    expect(r.errors).toHaveLength(1);
    expect(parseHostList('a@b:70000').errors).toHaveLength(1);
  });
});
