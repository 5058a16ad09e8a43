// Reading and searching a server's files through the session: a file's text page by
// page, files by name, lines by content; and the server's services (listening ports,
// processes, running units) with the folders they mention, to read or search from.
import { useState } from 'react';
import { invoke } from '../ipc/client';
import type { GlobMatch, GrepMatch, RemoteFileRead, SearchResult, ServiceSurvey } from '../ipc/commands';
import { ErrorText, formatBytes, useAction } from '../ui/common';

const PAGE = 400;

const SURVEY_TITLES: Record<string, string> = { HOST: '호스트', LISTENERS: '열린 포트', PROCESSES: '프로세스', UNITS: '실행 중인 서비스', PATH_HINTS: '언급된 경로' };

/** The survey's "===NAME===" sections in order, each with its lines; text before the first is dropped. */
export function surveySections(raw: string): { name: string; title: string; lines: string[] }[] {
  const out: { name: string; title: string; lines: string[] }[] = [];
  for (const line of raw.split('\n')) {
    const head = /^===([A-Z_]+)===\s*$/.exec(line);
    if (head) out.push({ name: head[1], title: SURVEY_TITLES[head[1]] ?? head[1], lines: [] });
    else if (out.length && line.trim()) out[out.length - 1].lines.push(line.replace(/\s+$/, ''));
  }
  return out.filter((s) => s.name !== 'PATH_HINTS');
}

function Services({ sessionId, onPath }: { sessionId: string; onPath: (p: string) => void }) {
  const [survey, setSurvey] = useState<ServiceSurvey | null>(null);
  const discover = useAction(async () => setSurvey(await invoke('remote_discover_services', { sessionId })));
  return (
    <div className="server-services" aria-label="서버 서비스">
      <div className="button-row">
        <h3>서버 서비스</h3>
        <button type="button" onClick={() => void discover.run()} disabled={discover.busy}>{discover.busy ? '살펴보는 중…' : survey ? '다시 살펴보기' : '서비스 살펴보기'}</button>
      </div>
      <ErrorText error={discover.error} />
      {survey ? (
        <>
          {surveySections(survey.raw).map((s) => (
            <details key={s.name} open={s.name === 'LISTENERS' || s.name === 'UNITS'}>
              <summary>{s.title} <span className="muted">{s.lines.length}줄</span></summary>
              <pre className="file-content">{s.lines.join('\n')}</pre>
            </details>
          ))}
          {survey.pathHints.length ? (
            <ul className="search-results" aria-label="서비스 경로">
              {survey.pathHints.map((p) => (
                <li key={p}><button type="button" className="link" onClick={() => onPath(p)}>{p}</button></li>
              ))}
            </ul>
          ) : <p className="muted">서비스가 언급한 경로가 없습니다.</p>}
        </>
      ) : null}
    </div>
  );
}

export function RemoteFilesPanel({ sessionId }: { sessionId: string }) {
  const [path, setPath] = useState('');
  const [file, setFile] = useState<RemoteFileRead | null>(null);
  const [base, setBase] = useState('/');
  const [pattern, setPattern] = useState('');
  const [mode, setMode] = useState<'grep' | 'glob'>('grep');
  const [caseSensitive, setCaseSensitive] = useState(false);
  const [grep, setGrep] = useState<SearchResult<GrepMatch> | null>(null);
  const [glob, setGlob] = useState<SearchResult<GlobMatch> | null>(null);

  const read = useAction(async (p: string, offset: number) => {
    const r = await invoke('remote_read_file', { sessionId, path: p, offset, limit: PAGE });
    setFile(r);
    setPath(p);
  });
  const find = useAction(async () => {
    setGrep(null);
    setGlob(null);
    if (mode === 'grep') setGrep(await invoke('remote_grep_files', { sessionId, path: base, pattern, caseSensitive }));
    else setGlob(await invoke('remote_glob_files', { sessionId, path: base, pattern }));
  });

  return (
    <div className="remote-files" aria-label="원격 파일 보기">
      <Services sessionId={sessionId} onPath={(p) => setBase(p)} />
      <form className="inline" onSubmit={(e) => { e.preventDefault(); if (path.trim()) void read.run(path.trim(), 0); }}>
        <input aria-label="읽을 파일 경로" placeholder="/etc/hostname" value={path} onChange={(e) => setPath(e.target.value)} />
        <button type="submit" className="primary" disabled={read.busy}>{read.busy ? '읽는 중…' : '읽기'}</button>
      </form>
      <ErrorText error={read.error} />
      {file ? (
        <div className="file-view">
          <div className="muted">{file.path} · {file.offset + 1}행부터{file.truncated ? ' · 뒤에 더 있습니다' : ''}</div>
          <pre className="file-content" aria-label="파일 내용">{file.content}</pre>
          <div className="button-row">
            <button type="button" disabled={read.busy || file.offset === 0} onClick={() => void read.run(file.path, Math.max(0, file.offset - PAGE))}>앞 쪽</button>
            <button type="button" disabled={read.busy || !file.truncated} onClick={() => void read.run(file.path, file.offset + file.limit)}>다음 쪽</button>
          </div>
        </div>
      ) : null}
      <h3>파일 찾기</h3>
      <form className="search-form" onSubmit={(e) => { e.preventDefault(); if (pattern) void find.run(); }}>
        <select aria-label="찾는 방식" value={mode} onChange={(e) => setMode(e.target.value as 'grep' | 'glob')}>
          <option value="grep">내용으로</option>
          <option value="glob">이름으로</option>
        </select>
        <input aria-label="찾을 폴더" value={base} onChange={(e) => setBase(e.target.value)} />
        <input aria-label="찾을 패턴" placeholder={mode === 'grep' ? '정규식' : '*.conf'} value={pattern} onChange={(e) => setPattern(e.target.value)} />
        {mode === 'grep' ? <label className="check"><input type="checkbox" checked={caseSensitive} onChange={(e) => setCaseSensitive(e.target.checked)} />대소문자 구분</label> : null}
        <button type="submit" disabled={find.busy || !pattern}>{find.busy ? '찾는 중…' : '찾기'}</button>
      </form>
      <ErrorText error={find.error} />
      {grep ? (
        <ul className="search-results" aria-label="검색 결과">
          {grep.matches.length === 0 ? <li className="muted">찾은 줄이 없습니다.</li> : null}
          {grep.matches.map((m, i) => (
            <li key={i}><button type="button" className="link" onClick={() => void read.run(m.path, Math.max(0, m.line - 1))}>{m.path}:{m.line}</button> <code>{m.text}</code></li>
          ))}
          {grep.truncated ? <li className="muted">결과가 많아 {grep.total}개까지만 보여 줍니다.</li> : null}
        </ul>
      ) : null}
      {glob ? (
        <ul className="search-results" aria-label="검색 결과">
          {glob.matches.length === 0 ? <li className="muted">찾은 파일이 없습니다.</li> : null}
          {glob.matches.map((m, i) => (
            <li key={i}><button type="button" className="link" onClick={() => void read.run(m.path, 0)}>{m.path}</button> <span className="muted">{m.size !== null ? formatBytes(m.size) : ''} {m.modified ?? ''}</span></li>
          ))}
          {glob.truncated ? <li className="muted">결과가 많아 {glob.total}개까지만 보여 줍니다.</li> : null}
        </ul>
      ) : null}
    </div>
  );
}
