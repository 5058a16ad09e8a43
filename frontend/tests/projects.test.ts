// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { draftOf, moveItem, newDraft, projectOf, validateProject, type ProjectDraft } from '../src/projects/projectForm';

const good: ProjectDraft = { ...newDraft('p1'), tenant_id: 'tenant-a', username: 'ops', password: ' pw ' };

describe('project form validation', () => {
  it.each<[string, Partial<ProjectDraft>, string[]]>([
    ['a complete project', {}, []],
    ['blank tenant id', { tenant_id: '  ' }, ['tenant_id']],
    ['tenant id with a blank inside', { tenant_id: 'a b' }, ['tenant_id']],
    ['blank user and password', { username: '', password: '' }, ['username', 'password']],
    ['a region the cloud does not have', { cloud_type: 'gov', region: 'jp1' }, ['region']],
    ['an unknown cloud', { cloud_type: 'GOV' }, ['cloud_type']],
    ['access key id without its secret', { access_key_id: 'AK' }, ['secret_key']],
    ['secret without its id', { secret_key: 's' }, ['access_key_id']],
    ['the masked placeholder as secret', { access_key_id: 'AK', secret_key: ' [SAVED] ' }, ['secret_key']],
    ['both access key parts', { access_key_id: 'AK', secret_key: 's' }, []],
    ['console address that is no URL', { console_url: 'console.example' }, ['console_url']],
    ['console address of another scheme', { console_url: 'file:///etc/passwd' }, ['console_url']],
    ['console address starting with a dash', { console_url: '--remote-debugging-port=1' }, ['console_url']],
    ['console address', { console_url: 'https://console.example.com/project' }, []],
  ])('%s', (_, patch, fields) => {
    expect(Object.keys(validateProject({ ...good, ...patch })).sort()).toEqual([...fields].sort());
  });
});

describe('stored project record', () => {
  it('keeps the password exactly, trims ids and stores blanks as null', () => {
    const p = projectOf({ ...good, tenant_id: ' t1 ', name: '  ', console_url: '' });
    expect(p).toEqual({
      id: 'p1', project_type: 'cloud', cloud_type: 'public', tenant_id: 't1', username: 'ops', password: ' pw ', region: 'kr1',
      name: null, access_key_id: null, secret_key: null, console_url: null,
    });
  });

  it('round-trips through the edit form', () => {
    const p = projectOf({ ...good, name: '운영', access_key_id: 'AK', secret_key: 'sec', console_url: 'https://c.example' });
    expect(projectOf(draftOf(p))).toEqual(p);
  });
});

describe('moving a project in the list', () => {
  it.each<[number, number, string]>([
    [0, 2, 'bca'],
    [2, 0, 'cab'],
    [1, 1, 'abc'],
    [0, 1, 'bac'],
    [-1, 1, 'abc'],
    [0, 3, 'abc'],
  ])('%i → %i gives %s', (from, to, expected) => {
    expect(moveItem(['a', 'b', 'c'], from, to).join('')).toBe(expected);
  });
});
