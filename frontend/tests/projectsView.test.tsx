import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { getState, resetState } from '../src/app/store';
import type { Credentials, Project } from '../src/ipc/commands';
import { ProjectsView } from '../src/views/ProjectsView';
import { ConfirmHost } from '../src/ui/confirm';
import { FakeShell } from './fakeShell';

const project = (id: string, name: string): Project => ({
  id, project_type: 'cloud', cloud_type: 'public', tenant_id: `t-${id}`, username: 'ops', password: 'pw', region: 'kr1',
  name, access_key_id: null, secret_key: null, console_url: null,
});

function shell(projects: Project[]) {
  let stored = projects.slice();
  return new FakeShell({
    cmd_load_projects: () => stored,
    save_project: ({ project: p }) => {
      const i = stored.findIndex((x) => x.id === (p as Project).id);
      if (i >= 0) stored[i] = p as Project;
      else stored.push(p as Project);
      return null;
    },
    delete_project: ({ projectId }) => { stored = stored.filter((p) => p.id !== projectId); return null; },
    reorder_projects: ({ projectIds }) => {
      stored = (projectIds as string[]).map((id) => stored.find((p) => p.id === id)!);
      return stored;
    },
    load_credentials: () => null,
    load_vyr_access_key: () => null,
  }).install();
}

const newProjectForm = () => screen.getByRole('heading', { name: '새 프로젝트' }).closest('section')!.querySelector('form')!;

const names = () => within(screen.getByRole('list', { name: '프로젝트 목록' })).queryAllByRole('listitem').map((li) => li.querySelector('.project-name')!.textContent);

describe('projects', () => {
  beforeEach(() => resetState());

  it('lists the stored projects in their order', async () => {
    shell([project('a', '운영'), project('b', '개발')]);
    render(<ProjectsView />);
    await waitFor(() => expect(names()).toEqual(['운영', '개발']));
  });

  it('refuses an incomplete project without calling the back end', async () => {
    const s = shell([]);
    render(<ProjectsView />);
    fireEvent.click(await screen.findByRole('button', { name: '프로젝트 추가' }));
    fireEvent.click(within(newProjectForm()).getByRole('button', { name: '저장' }));
    expect(await screen.findByText('테넌트 ID를 입력하세요.')).toBeTruthy();
    expect(screen.getByText('비밀번호를 입력하세요.')).toBeTruthy();
    expect(s.callsOf('save_project')).toHaveLength(0);
  });

  it('stores a new project with the fields of the store', async () => {
    const s = shell([]);
    render(<ProjectsView />);
    fireEvent.click(await screen.findByRole('button', { name: '프로젝트 추가' }));
    const form = newProjectForm();
    const input = (label: string) => within(form).getByLabelText(label);
    fireEvent.change(input('이름'), { target: { value: '스테이징' } });
    fireEvent.change(input('클라우드'), { target: { value: 'gov' } });
    fireEvent.change(input('테넌트 ID'), { target: { value: ' t-9 ' } });
    fireEvent.change(input('사용자 이름'), { target: { value: 'ops' } });
    fireEvent.change(input('비밀번호'), { target: { value: 'p w' } });
    fireEvent.click(within(form).getByRole('button', { name: '저장' }));
    await waitFor(() => expect(names()).toEqual(['스테이징']));
    expect(s.callsOf('save_project')[0].project).toMatchObject({ name: '스테이징', cloud_type: 'gov', region: 'kr1', tenant_id: 't-9', password: 'p w', access_key_id: null });
  });

  it('moves a project down and keeps the order the back end answers', async () => {
    const s = shell([project('a', 'A'), project('b', 'B'), project('c', 'C')]);
    render(<ProjectsView />);
    await waitFor(() => expect(names()).toEqual(['A', 'B', 'C']));
    fireEvent.click(screen.getAllByRole('button', { name: '아래로' })[0]);
    await waitFor(() => expect(s.callsOf('reorder_projects')).toHaveLength(1));
    expect(s.callsOf('reorder_projects')[0].projectIds).toEqual(['b', 'a', 'c']);
    await waitFor(() => expect(names()).toEqual(['B', 'A', 'C']));
  });

  it('puts the order back and says why when reordering fails', async () => {
    const s = shell([project('a', 'A'), project('b', 'B')]);
    s.handlers.reorder_projects = () => { throw 'Decryption failed (wrong key or corrupted data)'; };
    render(<ProjectsView />);
    await waitFor(() => expect(names()).toEqual(['A', 'B']));
    fireEvent.click(screen.getAllByRole('button', { name: '위로' })[1]);
    expect(await screen.findByText('순서를 저장하지 못했습니다: Decryption failed (wrong key or corrupted data)')).toBeTruthy();
    expect(names()).toEqual(['A', 'B']);
  });

  it('deletes only after confirmation', async () => {
    const s = shell([project('a', 'A'), project('b', 'B')]);
    render(<><ProjectsView /><ConfirmHost /></>);
    await waitFor(() => expect(names()).toEqual(['A', 'B']));
    fireEvent.click(screen.getAllByRole('button', { name: '삭제' })[0]);
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: '취소' }));
    expect(s.callsOf('delete_project')).toHaveLength(0);
    fireEvent.click(screen.getAllByRole('button', { name: '삭제' })[0]);
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: '삭제' }));
    await waitFor(() => expect(names()).toEqual(['B']));
    expect(s.callsOf('delete_project')).toEqual([{ projectId: 'a' }]);
  });

  it('scans the selected project, showing the live stages and the back end’s failure text', async () => {
    const s = shell([project('a', 'A')]);
    let fail!: (e: unknown) => void;
    s.handlers.start_scan = () => new Promise((_, rej) => { fail = rej; });
    render(<ProjectsView />);
    fireEvent.click(await screen.findByRole('button', { name: '스캔 시작' }));
    await waitFor(() => expect(s.listenerCount('scan-progress:t-a')).toBe(1));
    expect(s.callsOf('start_scan')[0]).toMatchObject({ tenantId: 't-a', username: 'ops', password: 'pw', region: 'kr1', cloudType: 'public', accessKeyId: null });
    s.emit('scan-progress:t-a', 'Authenticating...');
    expect(await screen.findByText('Authenticating...')).toBeTruthy();
    fail('인증 실패: [401] The request you have made requires authentication.');
    expect(await screen.findByText('인증 실패: [401] The request you have made requires authentication.')).toBeTruthy();
    expect(s.listenerCount('scan-progress:t-a')).toBe(0);
    expect(getState().analysis).toBeNull();
  });

  it('stops listening on request while the scan goes on in the back end', async () => {
    const s = shell([project('a', 'A')]);
    let finish!: (v: unknown) => void;
    s.handlers.start_scan = () => new Promise((res) => { finish = res; });
    render(<ProjectsView />);
    fireEvent.click(await screen.findByRole('button', { name: '스캔 시작' }));
    fireEvent.click(await screen.findByRole('button', { name: '진행 표시 중지' }));
    await waitFor(() => expect(s.listenerCount('scan-progress:t-a')).toBe(0));
    finish({ metadata: {}, result: {} });
    await screen.findByRole('button', { name: '스캔 시작' });
    expect(getState().analysis).toBeNull();
  });
});

// The store as the back end keeps it: while there is no project list, the single sign-in
// of older releases becomes its first project; once a list exists (even an empty one),
// every listing deletes that single sign-in as superseded.
function signInStore(start: { projects: Project[] | null; single?: Credentials | null }) {
  let projects = start.projects?.slice() ?? null;
  let single = start.single ?? null;
  const listing = (): Project[] => {
    if (projects === null) {
      if (!single) return [];
      projects = [{ ...project('legacy', ''), ...single, name: null }];
    }
    single = null;
    return projects;
  };
  return new FakeShell({
    cmd_load_projects: () => listing().slice(),
    save_project: ({ project: p }) => {
      const list = listing();
      const i = list.findIndex((x) => x.id === (p as Project).id);
      if (i >= 0) list[i] = p as Project;
      else list.push(p as Project);
      return null;
    },
    save_credentials: (a) => {
      single = { tenant_id: a.tenantId, username: a.username, password: a.password, region: a.region, cloud_type: a.cloudType } as Credentials;
      return null;
    },
    load_credentials: () => single,
    load_vyr_access_key: () => null,
  }).install();
}

// A fresh page on the same store, as after a reload.
async function reloadPage(): Promise<void> {
  cleanup();
  resetState();
  render(<><ProjectsView /><ConfirmHost /></>);
  await waitFor(() => expect(getState().projectsLoaded).toBe(true));
}

describe('sign-ins', () => {
  beforeEach(() => resetState());

  // A single sign-in saved beside a project list is gone at the next listing, and an
  // empty list cannot be told from no list: no state of the store may offer it.
  it.each([
    ['no project list yet', null],
    ['every project deleted', []],
    ['a project', [project('a', 'A')]],
  ])('offers no separate sign-in editor with %s', async (_, projects) => {
    signInStore({ projects });
    await reloadPage();
    expect(screen.getByRole('heading', { name: '클라우드 액세스 키' })).toBeTruthy();
    expect(screen.queryByRole('heading', { name: '저장된 로그인 정보' })).toBeNull();
  });

  it('keeps a sign-in changed in its project after a reload', async () => {
    const s = signInStore({ projects: [project('a', 'A')] });
    await reloadPage();
    const list = screen.getByRole('list', { name: '프로젝트 목록' });
    fireEvent.click(within(list).getByRole('button', { name: '편집' }));
    const form = screen.getByRole('heading', { name: '프로젝트 편집' }).closest('section')!.querySelector('form')!;
    fireEvent.change(within(form).getByLabelText('사용자 이름'), { target: { value: 'night-ops' } });
    fireEvent.change(within(form).getByLabelText('비밀번호'), { target: { value: 'new secret' } });
    fireEvent.click(within(form).getByRole('button', { name: '저장' }));
    await waitFor(() => expect(screen.queryByRole('heading', { name: '프로젝트 편집' })).toBeNull());

    await reloadPage();
    fireEvent.click(within(screen.getByRole('list', { name: '프로젝트 목록' })).getByRole('button', { name: '편집' }));
    expect((screen.getByLabelText('사용자 이름') as HTMLInputElement).value).toBe('night-ops');
    expect((screen.getByLabelText('비밀번호') as HTMLInputElement).value).toBe('new secret');
    expect(s.callsOf('save_credentials')).toHaveLength(0);
  });
});
