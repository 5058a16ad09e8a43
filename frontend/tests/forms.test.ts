// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { reachabilityArgs, validateReachability, type ReachabilityDraft } from '../src/reachability/form';
import {
  linesOf, migrationPasswordError, parseRoutingConfigs, secretError, validateKeyProfile, validateSshSettings,
  type KeyProfileDraft, type SshSettingsDraft,
} from '../src/settings/validation';
import type { SSHKeyProfile } from '../src/ipc/commands';

const r: ReachabilityDraft = { source: 'web-1', target: 'db-1', protocol: '', port: '' };

describe('reachability form', () => {
  it.each<[string, Partial<ReachabilityDraft>, string[]]>([
    ['two instances', {}, []],
    ['an outside address', { target: '8.8.8.8' }, []],
    ['blank source', { source: ' ' }, ['source']],
    ['blank both', { source: '', target: '' }, ['source', 'target']],
    ['same on both sides', { target: ' web-1 ' }, ['target']],
    ['port with protocol', { protocol: 'tcp', port: '22' }, []],
    ['port without protocol', { port: '443' }, []],
    ['port 0', { port: '0' }, ['port']],
    ['port 65536', { port: '65536' }, ['port']],
    ['port with a fraction', { port: '22.5' }, ['port']],
    ['negative port', { port: '-1' }, ['port']],
    ['port for ICMP', { protocol: 'icmp', port: '8' }, ['port']],
  ])('%s', (_, patch, fields) => {
    expect(Object.keys(validateReachability({ ...r, ...patch })).sort()).toEqual([...fields].sort());
  });

  it('sends only what was given', () => {
    expect(reachabilityArgs({ ...r, source: ' web-1 ' })).toEqual({ source: 'web-1', target: 'db-1' });
    expect(reachabilityArgs({ ...r, protocol: 'tcp', port: ' 22 ' })).toEqual({ source: 'web-1', target: 'db-1', protocol: 'tcp', port: 22 });
  });
});

const ssh: SshSettingsDraft = { username: 'centos', port: '22', auth_method: '', key_content: '', passphrase: '', password: '', screensaver_timeout: '300' };

describe('SSH defaults form', () => {
  it.each<[string, Partial<SshSettingsDraft>, string[]]>([
    ['the defaults', {}, []],
    ['blank user', { username: ' ' }, ['username']],
    ['user with a blank', { username: 'a b' }, ['username']],
    ['port 0', { port: '0' }, ['port']],
    ['port 65535', { port: '65535' }, []],
    ['port 65536', { port: '65536' }, ['port']],
    ['port written 22.0', { port: '22.0' }, ['port']],
    ['timeout 0 turns it off', { screensaver_timeout: '0' }, []],
    ['timeout beyond 32 bits', { screensaver_timeout: '4294967296' }, ['screensaver_timeout']],
    ['negative timeout', { screensaver_timeout: '-5' }, ['screensaver_timeout']],
    ['key method without a key', { auth_method: 'key' }, ['key_content']],
    ['key method with a key', { auth_method: 'key', key_content: '-----BEGIN OPENSSH PRIVATE KEY-----' }, []],
  ])('%s', (_, patch, fields) => {
    expect(Object.keys(validateSshSettings({ ...ssh, ...patch })).sort()).toEqual([...fields].sort());
  });
});

describe('key profile form', () => {
  const others = [{ id: 'k1', name: 'prod' } as SSHKeyProfile];
  const d: KeyProfileDraft = { id: 'k2', name: 'stage', key_content: '-----BEGIN OPENSSH PRIVATE KEY-----\nx', passphrase: '', source: '', source_name: '', created_at: 0 };
  it.each<[string, Partial<KeyProfileDraft>, string[]]>([
    ['a new profile', {}, []],
    ['blank name', { name: '' }, ['name']],
    ['a name another profile has', { name: ' prod ' }, ['name']],
    ['its own name when editing', { id: 'k1', name: 'prod' }, []],
    ['no key', { key_content: '\n' }, ['key_content']],
    ['a public key', { key_content: 'ssh-ed25519 AAAAC3Nza user@host' }, ['key_content']],
  ])('%s', (_, patch, fields) => {
    expect(Object.keys(validateKeyProfile({ ...d, ...patch }, others)).sort()).toEqual([...fields].sort());
  });
});

describe('secrets and passwords', () => {
  it.each([
    ['[SAVED]', false],
    ['  [SAVED] ', false],
    ['[saved]', true],
    ['', false],
    ['sk-real', true],
  ])('secret %j accepted: %s', (v, ok) => {
    expect(secretError(v, 'API 키') === null).toBe(ok);
  });

  it.each<[string, string | null, string | null]>([
    ['123456789', null, '이관 비밀번호는 10자 이상이어야 합니다.'],
    ['1234567890', null, null],
    ['가나다라마바사아자차', null, null],
    ['가나다라마바사아자', null, '이관 비밀번호는 10자 이상이어야 합니다.'],
    ['1234567890', '1234567899', '비밀번호 확인이 일치하지 않습니다.'],
    ['1234567890', '1234567890', null],
  ])('migration password %j (confirm %j)', (pw, confirm, error) => {
    expect(migrationPasswordError(pw, confirm)).toBe(error);
  });
});

describe('routing configurations', () => {
  it.each<[string, boolean]>([
    ['{}', true],
    ['{"p1": {"via": "bastion"}}', true],
    ['[]', false],
    ['null', false],
    ['"x"', false],
    ['{"a":', false],
  ])('%s is a project map: %s', (text, ok) => {
    expect('value' in parseRoutingConfigs(text)).toBe(ok);
  });
});

it('takes one name per line, dropping blanks and repeats', () => {
  expect(linesOf(' a \n\nb\r\na\n  ')).toEqual(['a', 'b']);
});
