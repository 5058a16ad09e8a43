// The remote file browser beside a terminal: the session's SFTP folder, file
// operations, transfers each way with their progress, cancel and retry (uploads wait
// their turn in the session's queue, a file about to be overwritten is asked about
// first), and files dragged out to the desktop.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen, openFilesDialog, openFolderDialog, startFileDrag } from '../ipc/client';
import type { SftpEntry } from '../ipc/commands';
import { askConfirm } from '../ui/confirm';
import { ErrorText, formatBytes, newId, Notice } from '../ui/common';
import { baseName, joinLocal, joinRemote, parentRemote } from './paths';
import { dispatchTransfer, hasPartial, isEnded, percent, SerialQueue, STATUS_TEXT, transferRow, useTransfers, type TransferProgress, type TransferRow } from './transfers';

let eventsStarted: Promise<unknown> | null = null;

/** The page's one registration for transfer progress. */
export function ensureTransferEvents(): Promise<unknown> {
  eventsStarted ??= listen<TransferProgress>('sftp-transfer-progress', (p) => dispatchTransfer({ type: 'progress', progress: p })).catch((e) => {
    eventsStarted = null;
    throw e;
  });
  return eventsStarted;
}

export const PATH_SEPARATOR = '; ';

/** The paths of the upload field: one path, or several separated by ";". */
export function splitPaths(text: string): string[] {
  return [...new Set(text.split(';').map((p) => p.trim()).filter(Boolean))];
}

export function sortEntries(entries: SftpEntry[]): SftpEntry[] {
  return entries.filter((e) => e.name !== '.' && e.name !== '..').sort((a, b) => (a.is_dir === b.is_dir ? a.name.localeCompare(b.name) : a.is_dir ? -1 : 1));
}

type Direction = 'upload' | 'download';

export interface TransferJob {
  sessionId: string; serverLabel: string; direction: Direction; sourcePath: string; destinationPath: string;
  command: (transferId: string) => Promise<unknown>;
  /** runs after the transfers queued before it */
  queue?: SerialQueue;
}

// How each listed transfer runs again; dropped with its row.
const jobs = new Map<string, TransferJob>();
const uploadQueues = new Map<string, SerialQueue>();

export function uploadQueue(sessionId: string): SerialQueue {
  let q = uploadQueues.get(sessionId);
  if (!q) uploadQueues.set(sessionId, (q = new SerialQueue()));
  return q;
}

/** Runs one transfer command under a fresh id, listed from the start (as waiting, when queued). */
export async function runTransfer(job: TransferJob): Promise<void> {
  await ensureTransferEvents();
  const transferId = newId();
  jobs.set(transferId, job);
  const row = { transferId, sessionId: job.sessionId, serverLabel: job.serverLabel, direction: job.direction, sourcePath: job.sourcePath, destinationPath: job.destinationPath, fileName: baseName(job.sourcePath) || 'transfer' };
  const go = async () => {
    dispatchTransfer({ type: 'started', row });
    try {
      await job.command(transferId);
      dispatchTransfer({ type: 'finished', transferId, error: null });
    } catch (e) {
      dispatchTransfer({ type: 'finished', transferId, error: errorText(e) });
    }
  };
  if (!job.queue) return go();
  dispatchTransfer({ type: 'queued', row });
  // Cancelled while it waited: its turn passes.
  await job.queue.run(async () => (transferRow(transferId)?.status === 'queued' ? go() : undefined));
}

export function canRetry(transferId: string): boolean {
  return jobs.has(transferId);
}

/** The ended transfer once more, in a new row that takes the old one's place. */
export async function retryTransfer(transferId: string): Promise<void> {
  const job = jobs.get(transferId);
  if (!job) return;
  jobs.delete(transferId);
  dispatchTransfer({ type: 'removed', transferId });
  await runTransfer(job);
}

function rate(bps: number): string {
  return bps > 0 ? `${formatBytes(Math.round(bps))}/s` : '';
}

export function TransferList({ sessionId }: { sessionId?: string }) {
  const all = useTransfers();
  const rows = sessionId ? all.filter((r) => r.sessionId === sessionId) : all;
  const [error, setError] = useState<string | null>(null);
  const cancel = async (r: TransferRow) => {
    const waiting = r.status === 'queued';
    dispatchTransfer({ type: 'cancelling', transferId: r.transferId });
    if (waiting) return;
    try {
      await invoke('sftp_cancel_transfer', { transferId: r.transferId });
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const removePartial = async (r: TransferRow) => {
    try {
      await invoke('sftp_remove_partial', { transferId: r.transferId });
      dispatchTransfer({ type: 'partialRemoved', transferId: r.transferId });
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const clear = () => {
    rows.filter((r) => isEnded(r.status)).forEach((r) => jobs.delete(r.transferId));
    dispatchTransfer({ type: 'clear' });
  };
  if (!rows.length) return null;
  return (
    <section className="transfers" aria-label="전송 목록">
      <div className="card-head">
        <h3>전송</h3>
        <button type="button" onClick={clear} disabled={!rows.some((r) => isEnded(r.status))}>끝난 전송 지우기</button>
      </div>
      <ErrorText error={error} />
      <ul className="transfer-list">
        {rows.map((r) => {
          const pct = percent(r);
          return (
            <li key={r.transferId} className={`transfer st-${r.status}`} data-transfer-id={r.transferId} data-status={r.status}>
              <div className="transfer-line">
                <span className="transfer-dir" aria-label={r.direction === 'upload' ? '올리기' : '내려받기'}>{r.direction === 'upload' ? '↑' : '↓'}</span>
                <span className="transfer-name" title={`${r.sourcePath} → ${r.destinationPath}`}>{r.fileName}</span>
                <span className="transfer-status">{r.cancelling ? '취소하는 중…' : STATUS_TEXT[r.status]}</span>
                {r.status === 'running' || r.status === 'queued' ? <button type="button" onClick={() => void cancel(r)} disabled={r.cancelling}>취소</button> : null}
                {(r.status === 'failed' || r.status === 'cancelled') && canRetry(r.transferId) ? <button type="button" onClick={() => void retryTransfer(r.transferId)}>다시 시도</button> : null}
              </div>
              <progress max={100} value={pct ?? undefined} aria-label={`${r.fileName} 진행률`} />
              <div className="transfer-figures muted">
                <span className="transfer-bytes">{formatBytes(r.transferredBytes)}{r.totalBytes ? ` / ${formatBytes(r.totalBytes)}` : ''}</span>
                {pct !== null ? <span className="transfer-percent">{pct}%</span> : null}
                {r.status === 'running' ? <span>{rate(r.bytesPerSecond)}</span> : null}
              </div>
              {r.error && r.status === 'cancelled' ? <p className="muted">{r.error}</p> : null}
              {r.error && r.status !== 'cancelled' ? <p className="error" role="alert">{r.error}</p> : null}
              {hasPartial(r) ? (
                <div className="transfer-partial">
                  <span>받다 만 파일이 {r.destinationPath}에 그대로 남아 있습니다.</span>
                  <button type="button" className="danger" onClick={() => void removePartial(r)}>받다 만 파일 지우기</button>
                </div>
              ) : null}
              {r.partialRemoved ? <p className="muted">받다 만 파일을 지웠습니다.</p> : null}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function SftpPanel({ sessionId, serverLabel }: { sessionId: string; serverLabel: string }) {
  const [cwd, setCwd] = useState<string | null>(null);
  const cwdRef = useRef<string | null>(null);
  const [pathInput, setPathInput] = useState('');
  const [entries, setEntries] = useState<SftpEntry[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [localFile, setLocalFile] = useState('');
  const [localDir, setLocalDir] = useState('');
  const [renaming, setRenaming] = useState<{ entry: SftpEntry; name: string } | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [newFolder, setNewFolder] = useState<string | null>(null);
  const [checked, setChecked] = useState<string[]>([]);

  const act = useCallback(async <T,>(fn: () => Promise<T>): Promise<T | undefined> => {
    setBusy(true);
    setError(null);
    try {
      return await fn();
    } catch (e) {
      setError(errorText(e));
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);

  const load = useCallback(
    async (dir: string) => {
      const list = await invoke('sftp_list', { sessionId, path: dir });
      setEntries(sortEntries(list));
      setChecked((now) => (dir === cwdRef.current ? now.filter((n) => list.some((e) => e.name === n)) : []));
      cwdRef.current = dir;
      setCwd(dir);
      setPathInput(dir);
    },
    [sessionId],
  );

  useEffect(() => {
    void ensureTransferEvents().catch(() => {});
    void act(async () => load(await invoke('sftp_cwd', { sessionId })));
  }, [sessionId, act, load]);

  const go = (path: string) => act(async () => load(await invoke('sftp_cd', { sessionId, path })));
  const refresh = () => cwd !== null && act(() => load(cwd));

  const remoteOf = (e: SftpEntry) => joinRemote(cwd ?? '.', e.name);

  // Whether to go on where `path` is there already: the operator is asked.
  const mayOverwrite = (path: string, exists: Promise<boolean>) =>
    act(async () => !(await exists) || askConfirm({ title: '덮어쓰기', message: `${path}이(가) 이미 있습니다. 덮어쓸까요?`, ok: '덮어쓰기', cancel: '건너뛰기', danger: true }));

  const upload = async () => {
    const locals = splitPaths(localFile);
    if (!locals.length) return setError('올릴 로컬 파일이나 폴더의 경로를 입력하세요.');
    if (cwd === null) return;
    const dir = cwd;
    setNotice(null);
    const skipped: string[] = [];
    const queued: Promise<void>[] = [];
    for (const local of locals) {
      const isDir = await act(() => invoke('is_local_dir', { path: local }));
      if (isDir === undefined) return;
      const remotePath = joinRemote(dir, baseName(local));
      const go = await mayOverwrite(remotePath, invoke('sftp_exists', { sessionId, path: remotePath }));
      if (go === undefined) return;
      if (!go) {
        skipped.push(remotePath);
        continue;
      }
      queued.push(runTransfer({
        sessionId, serverLabel, direction: 'upload', sourcePath: local, destinationPath: remotePath, queue: uploadQueue(sessionId),
        command: (transferId) => isDir
          ? invoke('sftp_upload_dir', { sessionId, localPath: local, remotePath, serverLabel, transferId })
          : invoke('sftp_upload', { sessionId, localPath: local, remotePath, serverLabel, transferId }),
      }).then(() => {
        if (cwd === dir) void act(() => load(dir));
      }));
    }
    if (skipped.length) setNotice(`이미 있어 올리지 않았습니다: ${skipped.join(', ')}`);
    await Promise.all(queued);
  };

  const download = async (names: SftpEntry[]) => {
    const dir = localDir.trim();
    if (!dir) return setError('내려받을 로컬 폴더를 먼저 입력하거나 고르세요.');
    setNotice(null);
    const skipped: string[] = [];
    const started: Promise<void>[] = [];
    for (const e of names) {
      const localPath = joinLocal(dir, e.name);
      if (localPath === null) return setError(`서버가 보낸 이름 ${JSON.stringify(e.name)}(으)로는 고른 폴더 안에 파일을 만들 수 없습니다.`);
      const go = await mayOverwrite(localPath, invoke('local_path_exists', { path: localPath }));
      if (go === undefined) return;
      if (!go) {
        skipped.push(localPath);
        continue;
      }
      const remotePath = remoteOf(e);
      started.push(runTransfer({
        sessionId, serverLabel, direction: 'download', sourcePath: remotePath, destinationPath: localPath,
        command: (transferId) => invoke('sftp_download', { sessionId, remotePath, localPath, serverLabel, transferId }),
      }));
    }
    if (skipped.length) setNotice(`이미 있어 내려받지 않았습니다: ${skipped.join(', ')}`);
    setChecked([]);
    await Promise.all(started);
  };

  const remove = async (e: SftpEntry) => {
    const ok = await askConfirm({ title: '삭제', message: `${remoteOf(e)}${e.is_dir ? ' 폴더' : ''}를 삭제할까요? 되돌릴 수 없습니다.`, ok: '삭제', cancel: '취소', danger: true });
    if (!ok) return;
    await act(async () => {
      await invoke('sftp_delete', { sessionId, path: remoteOf(e), isDir: e.is_dir });
      if (cwd !== null) await load(cwd);
    });
  };

  const rename = async () => {
    if (!renaming || cwd === null) return;
    const name = renaming.name.trim();
    if (!name || name.includes('/')) return setError('새 이름에는 "/"를 쓸 수 없고 비워 둘 수 없습니다.');
    const from = remoteOf(renaming.entry);
    await act(async () => {
      await invoke('sftp_rename', { sessionId, oldPath: from, newPath: joinRemote(cwd, name) });
      setRenaming(null);
      await load(cwd);
    });
  };

  const mkdir = async () => {
    const name = newFolder?.trim() ?? '';
    if (!name || name.includes('/') || cwd === null) return setError('폴더 이름에는 "/"를 쓸 수 없고 비워 둘 수 없습니다.');
    await act(async () => {
      await invoke('sftp_mkdir', { sessionId, path: joinRemote(cwd, name) });
      setNewFolder(null);
      await load(cwd);
    });
  };

  // Dragging a file out: the file comes down into the drag folder first, then the
  // shell drags that copy; the copy is given back once the drag has ended.
  const dragOut = async (e: SftpEntry) => {
    setNotice(`${e.name}을(를) 끌어낼 준비를 하는 중…`);
    const result = await act(async () => {
      const path = await invoke('sftp_download_to_temp', { sessionId, remotePath: remoteOf(e), fileName: e.name });
      const icon = await invoke('sftp_drag_icon_path').catch(() => undefined);
      try {
        setNotice(`${e.name}을(를) 놓을 곳으로 끌어 가세요.`);
        return await startFileDrag([path], icon);
      } finally {
        void invoke('ui_sftp_drag_release', { path }).catch(() => {});
      }
    });
    setNotice(result === 'Dropped' ? `${e.name}을(를) 끌어 놓았습니다.` : result === 'Cancelled' ? '끌기를 취소했습니다.' : null);
  };

  return (
    <div className="sftp-panel" aria-label="원격 파일 탐색기">
      <form className="inline" onSubmit={(ev) => { ev.preventDefault(); if (pathInput.trim()) void go(pathInput.trim()); }}>
        <button type="button" onClick={() => cwd !== null && void go(parentRemote(cwd))} disabled={busy || cwd === null} title="상위 폴더">위로</button>
        <input aria-label="원격 경로" value={pathInput} onChange={(ev) => setPathInput(ev.target.value)} />
        <button type="submit" disabled={busy}>이동</button>
        <button type="button" onClick={() => void refresh()} disabled={busy || cwd === null}>새로고침</button>
        <button type="button" onClick={() => setNewFolder('')} disabled={busy || cwd === null}>새 폴더</button>
      </form>
      <ErrorText error={error} />
      <Notice text={notice} />
      <div className="sftp-list" role="table" aria-label="원격 파일" aria-busy={busy}>
        {entries === null ? <p className="muted">{busy ? '불러오는 중…' : ''}</p> : null}
        {entries?.length === 0 ? <p className="empty">빈 폴더입니다.</p> : null}
        {entries?.map((e) => (
          <div
            key={e.name}
            role="row"
            className={`sftp-row${selected === e.name ? ' selected' : ''}`}
            data-name={e.name}
            draggable={!e.is_dir}
            onClick={() => setSelected(e.name)}
            onDoubleClick={() => e.is_dir && void go(remoteOf(e))}
            onDragStart={(ev) => {
              ev.preventDefault();
              void dragOut(e);
            }}
          >
            <span role="cell" className="sftp-check">
              {!e.is_dir ? <input type="checkbox" aria-label={`${e.name} 고르기`} checked={checked.includes(e.name)} onClick={(ev) => ev.stopPropagation()} onChange={(ev) => setChecked((now) => (ev.target.checked ? [...now, e.name] : now.filter((n) => n !== e.name)))} /> : null}
            </span>
            <span role="cell" className="sftp-name" title={`${e.name}\n${e.permissions} ${e.modified}`}>
              {e.is_dir ? '📁 ' : ''}{e.is_dir ? <button type="button" className="link" onClick={() => void go(remoteOf(e))}>{e.name}</button> : e.name}
              <span className="sftp-mtime muted">{e.modified}</span>
            </span>
            <span role="cell" className="sftp-size">{e.is_dir ? '' : formatBytes(e.size)}</span>
            <span role="cell" className="row-actions">
              {!e.is_dir ? <button type="button" onClick={() => void download([e])} disabled={busy}>내려받기</button> : null}
              <button type="button" onClick={() => setRenaming({ entry: e, name: e.name })} disabled={busy}>이름 바꾸기</button>
              <button type="button" className="danger" onClick={() => void remove(e)} disabled={busy}>삭제</button>
            </span>
          </div>
        ))}
      </div>
      {checked.length ? (
        <div className="inline sftp-checked">
          <span>{checked.length}개 파일을 골랐습니다.</span>
          <button type="button" className="primary" disabled={busy} onClick={() => void download((entries ?? []).filter((e) => checked.includes(e.name)))}>고른 파일 내려받기</button>
          <button type="button" onClick={() => setChecked([])}>고르기 취소</button>
        </div>
      ) : null}
      {renaming ? (
        <form className="inline" aria-label="이름 바꾸기" onSubmit={(ev) => { ev.preventDefault(); void rename(); }}>
          <input aria-label="새 이름" value={renaming.name} autoFocus onChange={(ev) => setRenaming({ ...renaming, name: ev.target.value })} />
          <button type="submit" className="primary" disabled={busy}>바꾸기</button>
          <button type="button" onClick={() => setRenaming(null)}>취소</button>
        </form>
      ) : null}
      {newFolder !== null ? (
        <form className="inline" aria-label="새 폴더" onSubmit={(ev) => { ev.preventDefault(); void mkdir(); }}>
          <input aria-label="새 폴더 이름" value={newFolder} autoFocus onChange={(ev) => setNewFolder(ev.target.value)} />
          <button type="submit" className="primary" disabled={busy}>만들기</button>
          <button type="button" onClick={() => setNewFolder(null)}>취소</button>
        </form>
      ) : null}
      <div className="sftp-local">
        <div className="field">
          <label className="field-label" htmlFor={`${sessionId}-local-file`}>올릴 로컬 파일 또는 폴더</label>
          <span className="field-hint muted">여러 개는 ;로 나눕니다</span>
          <div className="inline">
            <input id={`${sessionId}-local-file`} value={localFile} onChange={(ev) => setLocalFile(ev.target.value)} />
            <button type="button" onClick={() => void act(async () => { const p = await openFilesDialog({ title: '올릴 파일' }); if (p.length) setLocalFile(p.join(PATH_SEPARATOR)); })}>파일…</button>
            <button type="button" onClick={() => void act(async () => { const p = await openFolderDialog({ title: '올릴 폴더' }); if (p) setLocalFile(p); })}>폴더…</button>
            <button type="button" className="primary" onClick={() => void upload()} disabled={busy || cwd === null}>업로드</button>
          </div>
        </div>
        <div className="field">
          <label className="field-label" htmlFor={`${sessionId}-local-dir`}>내려받을 로컬 폴더</label>
          <div className="inline">
            <input id={`${sessionId}-local-dir`} value={localDir} onChange={(ev) => setLocalDir(ev.target.value)} />
            <button type="button" onClick={() => void act(async () => { const p = await openFolderDialog({ title: '내려받을 폴더' }); if (p) setLocalDir(p); })}>찾아보기…</button>
          </div>
        </div>
      </div>
      <TransferList sessionId={sessionId} />
    </div>
  );
}
