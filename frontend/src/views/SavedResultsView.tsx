import { useMemo, useState } from 'react';
import { openPage, setState, useAppState } from '../app/store';
import type { SavedCheckEntry } from '../ipc/model';
import { errorText, invoke } from '../ipc/client';
import { ErrorText, Notice, Section, localTime, useLoad } from '../ui/common';
import { askConfirm } from '../ui/confirm';

export function savedTitle(e: SavedCheckEntry, aliases: Record<string, string>): string {
  return aliases[e.metadata.tenant_id] || e.metadata.project_name || e.metadata.tenant_id;
}

export function SavedResultsView() {
  const list = useLoad(() => invoke('list_saved_checks'));
  const aliases = useAppState((s) => s.aliases);
  const hasAnalysis = useAppState((s) => s.analysis !== null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [text, setText] = useState('');

  const act = async (key: string, fn: () => Promise<void>) => {
    setBusy(key);
    setError(null);
    setNote(null);
    try {
      await fn();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const rows = useMemo(() => {
    const t = text.trim().toLowerCase();
    const all = list.value ?? [];
    if (!t) return all;
    return all.filter((e) => [savedTitle(e, aliases), e.metadata.tenant_id, e.metadata.region, e.metadata.cloud_type].join(' ').toLowerCase().includes(t));
  }, [list.value, text, aliases]);

  return (
    <div className="page">
      <Section
        title="저장된 결과"
        actions={
          <>
            <button type="button" onClick={() => void list.reload()} disabled={list.loading}>목록 새로 고침</button>
            <button
              type="button"
              className="primary"
              disabled={busy !== null || !hasAnalysis}
              onClick={() => void act('save', async () => {
                const entry = await invoke('save_current_analysis');
                setNote(`저장했습니다: ${entry.filepath}`);
                await list.reload();
              })}
            >
              현재 분석 저장
            </button>
          </>
        }
      >
        <input type="search" aria-label="저장된 결과 검색" placeholder="프로젝트, 테넌트, 리전으로 검색" value={text} onChange={(e) => setText(e.target.value)} />
        <ErrorText error={list.error} />
        <ErrorText error={error} />
        <Notice text={note} />
        {list.value && list.value.length === 0 ? <p className="empty">저장된 결과가 없습니다. 스캔이 끝나면 결과가 자동으로 저장됩니다.</p> : null}
        <table className="plain saved" aria-label="저장된 결과 목록">
          <thead><tr><th>프로젝트</th><th>클라우드 · 리전</th><th>테넌트</th><th>시각</th><th /></tr></thead>
          <tbody>
            {rows.map((e) => (
              <tr key={e.filepath}>
                <td>{savedTitle(e, aliases)}</td>
                <td>{e.metadata.cloud_type} · {e.metadata.region}</td>
                <td>{e.metadata.tenant_id}</td>
                <td>{localTime(e.metadata.timestamp)}</td>
                <td className="row-actions">
                  <button
                    type="button"
                    disabled={busy !== null}
                    onClick={() => void act(e.filepath, async () => {
                      const saved = await invoke('load_saved_result', { filepath: e.filepath });
                      setState({ analysis: { metadata: saved.metadata, result: saved.result, origin: 'saved' } });
                      openPage('analysis');
                    })}
                  >
                    {busy === e.filepath ? '불러오는 중…' : '불러오기'}
                  </button>
                  <button
                    type="button"
                    className="danger"
                    disabled={busy !== null}
                    onClick={() => void act('del' + e.filepath, async () => {
                      const ok = await askConfirm({ title: '저장된 결과 삭제', message: `${savedTitle(e, aliases)} (${localTime(e.metadata.timestamp)}) 결과 파일을 삭제합니다.`, ok: '삭제', cancel: '취소', danger: true });
                      if (!ok) return;
                      const removed = await invoke('delete_saved_result', { filepath: e.filepath });
                      setNote(removed ? '삭제했습니다.' : '파일이 이미 없습니다.');
                      await list.reload();
                    })}
                  >
                    삭제
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </Section>
    </div>
  );
}
