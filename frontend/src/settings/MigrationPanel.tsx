import { useId, useState } from 'react';
import type { MigrationExportResult, MigrationImportResult } from '../ipc/commands';
import { errorText, invoke, openDialog, saveDialog } from '../ipc/client';
import { applyImportedLocalStorage, snapshotLocalStorage, type AppliedStorage } from '../storage/localSettings';
import { ErrorText, Field, Section, formatBytes } from '../ui/common';
import { migrationPasswordError } from './validation';

const ARCHIVE_FILTER = [{ name: 'Halvane 이관 파일', extensions: ['hvm'] }];

export function MigrationPanel() {
  return (
    <>
      <ExportCard />
      <ImportCard />
    </>
  );
}

function PathPicker({ value, onChange, pick, label }: { value: string; onChange: (v: string) => void; pick: () => Promise<string | null>; label: string }) {
  const [error, setError] = useState<string | null>(null);
  const id = useId();
  return (
    <Field label={label} error={error ?? undefined} id={id}>
      <span className="inline">
        <input id={id} value={value} onChange={(e) => onChange(e.target.value)} spellCheck={false} />
        <button
          type="button"
          onClick={async () => {
            setError(null);
            try {
              const p = await pick();
              if (p) onChange(p);
            } catch (e) {
              setError(errorText(e));
            }
          }}
        >
          찾아보기…
        </button>
      </span>
    </Field>
  );
}

function ExportCard() {
  const [path, setPath] = useState('');
  const [pw, setPw] = useState('');
  const [pw2, setPw2] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<MigrationExportResult | null>(null);
  const run = async () => {
    setResult(null);
    const problem = !path.trim() ? '저장할 위치를 고르세요.' : migrationPasswordError(pw, pw2);
    setError(problem);
    if (problem) return;
    setBusy(true);
    try {
      setResult(await invoke('export_migration', { path: path.trim(), password: pw, localStorage: snapshotLocalStorage() }));
      setPw('');
      setPw2('');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title="데이터 내보내기">
      <p className="muted">프로젝트, 자격 증명, 키, 설정과 저장된 결과를 비밀번호로 암호화한 파일 하나로 내보냅니다. 다른 PC에서 가져오기로 옮길 수 있습니다.</p>
      <form className="form-grid" onSubmit={(e) => { e.preventDefault(); void run(); }}>
        <PathPicker label="저장할 파일" value={path} onChange={setPath} pick={() => saveDialog({ title: '이관 파일 저장', defaultPath: 'halvane-migration.hvm', filters: ARCHIVE_FILTER })} />
        <Field label="비밀번호 (10자 이상)"><input type="password" value={pw} onChange={(e) => setPw(e.target.value)} autoComplete="new-password" /></Field>
        <Field label="비밀번호 확인"><input type="password" value={pw2} onChange={(e) => setPw2(e.target.value)} autoComplete="new-password" /></Field>
        <div className="form-actions"><button type="submit" className="primary" disabled={busy}>{busy ? '내보내는 중…' : '내보내기'}</button></div>
      </form>
      <ErrorText error={error} />
      {result ? (
        <div className="notice" role="status">
          <p>내보냈습니다: <code>{result.path}</code></p>
          <p>일반 파일 {result.portableFiles}개, 암호화 저장 파일 {result.protectedFiles}개, {formatBytes(result.sourceBytes)}</p>
          {result.warnings.length ? <ul className="warn-list">{result.warnings.map((w, i) => <li key={i}>{w}</li>)}</ul> : null}
        </div>
      ) : null}
    </Section>
  );
}

function ImportCard() {
  const [path, setPath] = useState('');
  const [pw, setPw] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<{ r: MigrationImportResult; applied: AppliedStorage } | null>(null);
  const run = async () => {
    setResult(null);
    const problem = !path.trim() ? '가져올 파일을 고르세요.' : migrationPasswordError(pw, null);
    setError(problem);
    if (problem) return;
    setBusy(true);
    try {
      const r = await invoke('import_migration', { path: path.trim(), password: pw });
      setResult({ r, applied: applyImportedLocalStorage(r.localStorage ?? {}) });
      setPw('');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title="데이터 가져오기">
      <p className="muted">가져온 파일이 같은 이름의 파일을 바꾸기 전에 기존 파일을 백업합니다.</p>
      <form className="form-grid" onSubmit={(e) => { e.preventDefault(); void run(); }}>
        <PathPicker label="이관 파일" value={path} onChange={setPath} pick={() => openDialog({ title: '이관 파일 열기', filters: ARCHIVE_FILTER })} />
        <Field label="비밀번호"><input type="password" value={pw} onChange={(e) => setPw(e.target.value)} autoComplete="off" /></Field>
        <div className="form-actions"><button type="submit" className="primary" disabled={busy}>{busy ? '가져오는 중…' : '가져오기'}</button></div>
      </form>
      <ErrorText error={error} />
      {result ? (
        <div className="notice" role="status">
          <p>가져왔습니다: {result.r.sourceHostname} ({result.r.sourceUsername})에서 {result.r.exportedAt}에 내보낸 데이터</p>
          <p>일반 파일 {result.r.portableFiles}개, 암호화 저장 파일 {result.r.protectedFiles}개, 화면 설정 {result.applied.applied.length}개</p>
          {result.r.backupPath ? <p>기존 파일 백업: <code>{result.r.backupPath}</code></p> : null}
          {result.applied.failed.length ? <p className="error">화면 설정을 저장하지 못했습니다: {result.applied.failed.join(', ')}</p> : null}
          {result.r.warnings.length ? <ul className="warn-list">{result.r.warnings.map((w, i) => <li key={i}>{w}</li>)}</ul> : null}
          <button type="button" className="primary" onClick={() => window.location.reload()}>다시 불러와 적용하기</button>
        </div>
      ) : null}
    </Section>
  );
}
