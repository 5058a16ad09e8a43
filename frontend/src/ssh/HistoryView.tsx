// The command-history window: commands run through the batch and file tools.
import { useEffect, useState } from 'react';
import { localTime } from '../ui/common';
import { clearHistory, KEY_COMMAND_HISTORY, readHistory } from './history';

export function HistoryView() {
  const [entries, setEntries] = useState(readHistory);
  const [filter, setFilter] = useState('');
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === KEY_COMMAND_HISTORY || e.key === null) setEntries(readHistory());
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);
  const f = filter.trim().toLowerCase();
  const shown = f ? entries.filter((e) => e.command.toLowerCase().includes(f) || e.target.toLowerCase().includes(f)) : entries;
  return (
    <div className="page">
      <header className="card-head">
        <h1>명령 기록</h1>
        <input type="search" aria-label="기록 찾기" placeholder="명령이나 서버로 찾기" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <button type="button" onClick={() => setEntries(readHistory())}>새로고침</button>
        <button type="button" className="danger" onClick={() => { clearHistory(); setEntries([]); }} disabled={!entries.length}>모두 지우기</button>
      </header>
      {shown.length === 0 ? <p className="empty">기록된 명령이 없습니다.</p> : null}
      <table className="plain" aria-label="명령 기록">
        <tbody>
          {shown.map((e, i) => (
            <tr key={i}>
              <td className="muted">{localTime(new Date(e.at).toISOString())}</td>
              <td>{e.target}</td>
              <td><code>{e.command}</code></td>
              <td>{e.outcome}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
