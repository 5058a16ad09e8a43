import { useEffect, useState } from 'react';
import { connectorToken, lockBackend, setLockFlag, useLockFlag } from '../app/services';
import { errorText } from '../ipc/client';
import { SCREENSAVER_MODES, readScreensaverSettings, setLockPassword, type ScreensaverMode } from '../lock/screensaver';
import { KEY_SCREENSAVER_MODE, KEY_SCREENSAVER_TIMEOUT, writeSetting } from '../storage/localSettings';
import { ErrorText, Field, Notice, Section } from '../ui/common';
import { notifyScreensaverSettings } from '../lock/settingsSignal';

const MODE_LABELS: Record<ScreensaverMode, string> = { clock: '시계', matrix: '매트릭스', off: '사용 안 함' };

export function ScreensaverPanel() {
  const passwordSet = useLockFlag();
  const [{ mode, timeout }, setSettings] = useState(readScreensaverSettings);
  const [timeoutText, setTimeoutText] = useState(String(timeout));
  const [pw, setPw] = useState('');
  const [pw2, setPw2] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const saveMode = (m: ScreensaverMode) => {
    writeSetting(KEY_SCREENSAVER_MODE, m);
    setSettings((s) => ({ ...s, mode: m }));
    notifyScreensaverSettings();
  };
  const saveTimeout = () => {
    const t = timeoutText.trim();
    if (!/^\d+$/.test(t)) {
      setProblem('대기 시간은 0 이상의 정수(초)입니다.');
      return;
    }
    setProblem(null);
    writeSetting(KEY_SCREENSAVER_TIMEOUT, String(Number(t)));
    setSettings((s) => ({ ...s, timeout: Number(t) }));
    notifyScreensaverSettings();
    setNote('대기 시간을 바꿨습니다.');
  };
  const applyPassword = async (password: string) => {
    if (password && password !== pw2) {
      setProblem('비밀번호 확인이 일치하지 않습니다.');
      return;
    }
    if (new TextEncoder().encode(password).length > 1024) {
      setProblem('비밀번호가 너무 깁니다 (1,024바이트까지).');
      return;
    }
    setBusy(true);
    setProblem(null);
    setNote(null);
    try {
      const flag = await setLockPassword(lockBackend, password);
      setLockFlag(flag);
      setPw('');
      setPw2('');
      setNote(flag ? '잠금 비밀번호를 설정했습니다.' : '잠금을 해제했습니다.');
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div data-agent-protected>
    <Section title="화면 보호기 잠금">
      <p className="muted">연결된 세션이 있을 때 입력이 없으면 화면 보호기가 작업 영역을 덮습니다. 비밀번호를 정하면 잠깁니다.</p>
      <div className="form-grid">
        <Field label="모드">
          <select value={mode} onChange={(e) => saveMode(e.target.value as ScreensaverMode)}>
            {SCREENSAVER_MODES.map((m) => <option key={m} value={m}>{MODE_LABELS[m]}</option>)}
          </select>
        </Field>
        <Field label="대기 시간(초)" id="screensaver-timeout">
          <span className="inline">
            <input id="screensaver-timeout" inputMode="numeric" value={timeoutText} onChange={(e) => setTimeoutText(e.target.value)} />
            <button type="button" onClick={saveTimeout} disabled={String(timeout) === timeoutText.trim()}>적용</button>
          </span>
        </Field>
      </div>
      <p>잠금 비밀번호: <strong>{passwordSet ? '설정됨' : '없음'}</strong></p>
      <form className="form-grid" onSubmit={(e) => { e.preventDefault(); void applyPassword(pw); }}>
        <Field label="새 비밀번호"><input type="password" value={pw} onChange={(e) => setPw(e.target.value)} autoComplete="new-password" /></Field>
        <Field label="비밀번호 확인"><input type="password" value={pw2} onChange={(e) => setPw2(e.target.value)} autoComplete="new-password" /></Field>
        <div className="form-actions">
          {passwordSet ? <button type="button" className="danger" disabled={busy} onClick={() => void applyPassword('')}>잠금 해제</button> : null}
          <button type="submit" className="primary" disabled={busy || !pw}>{busy ? '설정 중…' : '비밀번호 설정'}</button>
        </div>
      </form>
      <ErrorText error={problem} />
      <Notice text={note} />
    </Section>
    </div>
  );
}

export function ConnectorTokenPanel() {
  const slot = connectorToken();
  const [token, setToken] = useState(slot.value);
  const [ready, setReady] = useState(false);
  const [draft, setDraft] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    void slot.get().then((t) => {
      if (alive) {
        setToken(t);
        setReady(true);
      }
    });
    const off = slot.subscribe((t) => setToken(t));
    return () => {
      alive = false;
      off();
    };
  }, [slot]);
  const save = async (value: string) => {
    setError(null);
    setNote(null);
    if (new TextEncoder().encode(value.trim()).length > 4096) {
      setError('토큰이 너무 깁니다 (4,096바이트까지).');
      return;
    }
    const failure = await slot.set(value.trim());
    setDraft('');
    if (failure) setError(`저장하지 못했습니다. 이번 실행 동안만 쓰입니다: ${failure}`);
    else setNote(value.trim() ? '토큰을 저장했습니다.' : '토큰을 지웠습니다.');
  };
  const masked = token ? `${token.slice(0, 4)}${'•'.repeat(Math.max(0, Math.min(token.length - 4, 16)))}` : '';
  return (
    <Section title="커넥터 토큰">
      <p className="muted">게이트웨이 커넥터의 인증 토큰입니다. 암호화된 저장소에 보관합니다.</p>
      <p>현재 토큰: {!ready ? '불러오는 중…' : token ? <code>{masked}</code> : '없음'}</p>
      <form className="form-grid" onSubmit={(e) => { e.preventDefault(); void save(draft); }}>
        <Field label="새 토큰"><input type="password" value={draft} onChange={(e) => setDraft(e.target.value)} autoComplete="off" /></Field>
        <div className="form-actions">
          {token ? <button type="button" className="danger" onClick={() => void save('')}>지우기</button> : null}
          <button type="submit" className="primary" disabled={!draft.trim()}>저장</button>
        </div>
      </form>
      <ErrorText error={error} />
      <Notice text={note} />
    </Section>
  );
}
