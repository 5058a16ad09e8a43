import { useCallback, useEffect, useState, type DragEvent } from 'react';
import { getState, openPage, setState, useAppState } from '../app/store';
import type { Project } from '../ipc/commands';
import { errorText, invoke } from '../ipc/client';
import {
  applyCredentials, tenantChoices, CLOUD_LABELS, CLOUD_REGIONS, draftOf, moveItem, newDraft, projectOf, projectTitle, validateProject,
  type ProjectDraft, type ProjectErrors,
} from '../projects/projectForm';
import { KEY_SELECTED_PROJECT, writeSetting } from '../storage/localSettings';
import { ErrorText, Field, Notice, Section, newId, useAction, useLoad } from '../ui/common';
import { askConfirm } from '../ui/confirm';
import { AccessKeyPanel } from './AccessKeyPanel';
import { ScanPanel } from './ScanPanel';

export async function loadProjects(): Promise<void> {
  try {
    const projects = await invoke('cmd_load_projects');
    setState((s) => ({
      projects,
      projectsError: null,
      projectsLoaded: true,
      selectedProjectId: projects.some((p) => p.id === s.selectedProjectId) ? s.selectedProjectId : (projects[0]?.id ?? null),
    }));
  } catch (e) {
    setState({ projectsError: errorText(e), projectsLoaded: true });
  }
}

function selectProject(id: string | null) {
  setState({ selectedProjectId: id });
  if (id) writeSetting(KEY_SELECTED_PROJECT, id);
}

export function ProjectsView() {
  const projects = useAppState((s) => s.projects);
  const error = useAppState((s) => s.projectsError);
  const loaded = useAppState((s) => s.projectsLoaded);
  const selectedId = useAppState((s) => s.selectedProjectId);
  const aliases = useAppState((s) => s.aliases);
  const [editing, setEditing] = useState<ProjectDraft | null>(null);
  const [isNew, setIsNew] = useState(false);
  const [dragFrom, setDragFrom] = useState<number | null>(null);
  const [listError, setListError] = useState<string | null>(null);

  useEffect(() => {
    if (!getState().projectsLoaded) void loadProjects();
  }, []);

  const selected = projects.find((p) => p.id === selectedId) ?? null;

  const reorder = useCallback(async (from: number, to: number) => {
    const before = getState().projects;
    const moved = moveItem(before, from, to);
    if (moved.every((p, i) => p === before[i])) return;
    setState({ projects: moved });
    setListError(null);
    try {
      const answer = await invoke('reorder_projects', { projectIds: moved.map((p) => p.id) });
      setState({ projects: answer });
    } catch (e) {
      setState({ projects: before });
      setListError(`순서를 저장하지 못했습니다: ${errorText(e)}`);
    }
  }, []);

  const remove = useCallback(async (p: Project) => {
    const ok = await askConfirm({
      title: '프로젝트 삭제', message: `"${projectTitle(p, getState().aliases)}" 프로젝트를 삭제합니다. 저장된 비밀번호와 키도 함께 지워집니다.`,
      ok: '삭제', cancel: '취소', danger: true,
    });
    if (!ok) return;
    setListError(null);
    try {
      await invoke('delete_project', { projectId: p.id });
      if (editing?.id === p.id) setEditing(null);
      await loadProjects();
    } catch (e) {
      setListError(`삭제하지 못했습니다: ${errorText(e)}`);
    }
  }, [editing]);

  const onDrop = (e: DragEvent, to: number) => {
    e.preventDefault();
    if (dragFrom !== null) void reorder(dragFrom, to);
    setDragFrom(null);
  };

  return (
    <div className="page projects-page">
      <div className="split">
        <Section
          title="프로젝트"
          actions={<button type="button" className="primary" onClick={() => { setEditing(newDraft(newId())); setIsNew(true); }}>프로젝트 추가</button>}
        >
          <ErrorText error={error} />
          <ErrorText error={listError} />
          {loaded && !error && projects.length === 0 ? <p className="empty">저장된 프로젝트가 없습니다. 프로젝트를 추가하세요.</p> : null}
          <ul className="project-list" aria-label="프로젝트 목록">
            {projects.map((p, i) => (
              <li
                key={p.id}
                draggable
                onDragStart={(e) => { setDragFrom(i); e.dataTransfer.effectAllowed = 'move'; }}
                onDragOver={(e) => e.preventDefault()}
                onDrop={(e) => onDrop(e, i)}
                className={p.id === selectedId ? 'selected' : ''}
              >
                <button type="button" className="project-item" onClick={() => selectProject(p.id)} aria-current={p.id === selectedId}>
                  <span className="drag-handle" aria-hidden>⋮⋮</span>
                  <span className="project-name">{projectTitle(p, aliases)}</span>
                  <span className="muted">{p.cloud_type} · {p.region} · {p.tenant_id}</span>
                </button>
                <span className="row-actions">
                  <button type="button" aria-label="위로" disabled={i === 0} onClick={() => void reorder(i, i - 1)}>↑</button>
                  <button type="button" aria-label="아래로" disabled={i === projects.length - 1} onClick={() => void reorder(i, i + 1)}>↓</button>
                  <button type="button" onClick={() => { setEditing(draftOf(p)); setIsNew(false); }}>편집</button>
                  <button type="button" className="danger" onClick={() => void remove(p)}>삭제</button>
                </span>
              </li>
            ))}
          </ul>
        </Section>
        <div className="stack">
          {editing ? (
            <ProjectForm
              key={editing.id}
              initial={editing}
              isNew={isNew}
              onDone={(saved) => {
                setEditing(null);
                if (saved) {
                  void loadProjects().then(() => selectProject(saved));
                }
              }}
            />
          ) : null}
          {selected && !editing ? <ScanPanel project={selected} onOpenAnalysis={() => openPage('analysis')} /> : null}
          <AccessKeyPanel />
        </div>
      </div>
    </div>
  );
}

export function ProjectForm({ initial, isNew, onDone }: { initial: ProjectDraft; isNew: boolean; onDone: (savedId: string | null) => void }) {
  const [d, setD] = useState(initial);
  const [errors, setErrors] = useState<ProjectErrors>({});
  const save = useAction(async (draft: ProjectDraft) => {
    await invoke('save_project', { project: projectOf(draft) });
    return draft.id;
  });
  const set = (k: keyof ProjectDraft) => (v: string) => setD((x) => ({ ...x, [k]: v }));
  const regions = CLOUD_REGIONS[d.cloud_type] ?? [];
  // Tenants with saved results, offered for the tenant field.
  const tenants = useLoad(() => invoke('get_tenant_groups'));
  const tenantList = tenantChoices(tenants.value ?? {});
  const [credNote, setCredNote] = useState<string | null>(null);
  // The sign-in kept on this machine (encrypted in the store): fill the form from it, or keep the form's.
  const loadCreds = useAction(async () => {
    setCredNote(null);
    const c = await invoke('load_credentials');
    if (!c) {
      setCredNote('저장된 로그인 정보가 없습니다.');
      return;
    }
    setD((x) => applyCredentials(x, c));
    setCredNote('저장된 로그인 정보를 채웠습니다.');
  });
  const saveCreds = useAction(async () => {
    setCredNote(null);
    const e = validateProject(d);
    const missing = (['tenant_id', 'username', 'password', 'region'] as const).filter((k) => e[k]);
    if (missing.length) {
      setErrors(e);
      return;
    }
    await invoke('save_credentials', { tenantId: d.tenant_id.trim(), username: d.username.trim(), password: d.password, region: d.region, cloudType: d.cloud_type });
    setCredNote('로그인 정보를 저장했습니다.');
  });

  const submit = async () => {
    const e = validateProject(d);
    setErrors(e);
    if (Object.keys(e).length) return;
    const id = await save.run(d);
    if (id) onDone(id);
  };

  return (
    <Section title={isNew ? '새 프로젝트' : '프로젝트 편집'}>
      <form
        className="form-grid"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <Field label="이름" error={errors.name} hint="비우면 테넌트 ID로 표시합니다.">
          <input value={d.name} onChange={(e) => set('name')(e.target.value)} />
        </Field>
        <Field label="클라우드" error={errors.cloud_type}>
          <select
            value={d.cloud_type}
            onChange={(e) => {
              const cloud = e.target.value;
              const list = CLOUD_REGIONS[cloud] ?? [];
              setD((x) => ({ ...x, cloud_type: cloud, region: list.includes(x.region) ? x.region : (list[0] ?? '') }));
            }}
          >
            {Object.keys(CLOUD_REGIONS).map((c) => <option key={c} value={c}>{CLOUD_LABELS[c] ?? c}</option>)}
          </select>
        </Field>
        <Field label="리전" error={errors.region}>
          <select value={d.region} onChange={(e) => set('region')(e.target.value)}>
            {regions.map((r) => <option key={r} value={r}>{r}</option>)}
          </select>
        </Field>
        <Field label="테넌트 ID" error={errors.tenant_id} hint={tenantList.length ? '저장된 결과가 있는 테넌트에서 고를 수 있습니다.' : undefined}>
          <input value={d.tenant_id} onChange={(e) => set('tenant_id')(e.target.value)} autoComplete="off" list={`${d.id}-tenants`} />
        </Field>
        <datalist id={`${d.id}-tenants`}>
          {tenantList.map((t) => <option key={t.tenantId} value={t.tenantId}>{t.label}</option>)}
        </datalist>
        <Field label="사용자 이름" error={errors.username}>
          <input value={d.username} onChange={(e) => set('username')(e.target.value)} autoComplete="off" />
        </Field>
        <Field label="비밀번호" error={errors.password}>
          <input type="password" value={d.password} onChange={(e) => set('password')(e.target.value)} autoComplete="off" />
        </Field>
        <Field label="액세스 키 ID" error={errors.access_key_id} hint="조직 조회에 쓰입니다. 없으면 비워 두세요.">
          <input value={d.access_key_id} onChange={(e) => set('access_key_id')(e.target.value)} autoComplete="off" />
        </Field>
        <Field label="비밀 키" error={errors.secret_key}>
          <input type="password" value={d.secret_key} onChange={(e) => set('secret_key')(e.target.value)} autoComplete="off" />
        </Field>
        <Field label="콘솔 주소" error={errors.console_url} hint="피어링 동기화에 쓰입니다.">
          <input value={d.console_url} onChange={(e) => set('console_url')(e.target.value)} placeholder="https://" />
        </Field>
        <div className="form-actions">
          <button type="button" onClick={() => void loadCreds.run()} disabled={loadCreds.busy}>저장된 로그인 정보 불러오기</button>
          <button type="button" onClick={() => void saveCreds.run()} disabled={saveCreds.busy}>로그인 정보 저장</button>
          <button type="button" onClick={() => onDone(null)}>취소</button>
          <button type="submit" className="primary" disabled={save.busy}>{save.busy ? '저장 중…' : '저장'}</button>
        </div>
        <ErrorText error={save.error ?? loadCreds.error ?? saveCreds.error ?? tenants.error} />
        <Notice text={Object.keys(errors).length ? '입력값을 확인하세요.' : credNote} />
      </form>
    </Section>
  );
}
