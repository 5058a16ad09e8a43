// The remote desktop page: connect (with certificate approval), each desktop in a tab
// whose canvas takes the keyboard and mouse, follows the tab's size and keeps drawing
// while another tab is shown.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { errorText, invoke } from '../ipc/client';
import { SerialQueue } from '../ipc/serial';
import { connectTrusting, parseTrustStop, type TrustStop } from '../ssh/connect';
import { ErrorText, Field, newId, Section } from '../ui/common';
import { TrustDialog } from '../ui/TrustDialog';
import { DesktopStream, type DesktopInfo } from './desktop';
import { desktopPoint, desktopSizeFor, HeldKeys, rdpButton, scanCodeOf, WheelGatherer } from './input';

type CertStop = TrustStop<'RDP_CERT_APPROVAL_REQUIRED' | 'RDP_CERT_CHANGED'>;
const CERT_CODES = ['RDP_CERT_CHANGED', 'RDP_CERT_APPROVAL_REQUIRED'] as const;

// ---- the page's desktops ----

let desktops: DesktopStream[] = [];
let activeDesktop: string | null = null;
const pageListeners = new Set<() => void>();
const notify = () => pageListeners.forEach((l) => l());

function useDesktops(): { list: DesktopStream[]; active: string | null } {
  const list = useSyncExternalStore((fn) => (pageListeners.add(fn), () => pageListeners.delete(fn)), () => desktops);
  const active = useSyncExternalStore((fn) => (pageListeners.add(fn), () => pageListeners.delete(fn)), () => activeDesktop);
  return { list, active };
}

function useInfo(d: DesktopStream): DesktopInfo {
  return useSyncExternalStore((fn) => d.subscribe(fn), () => d.info);
}

// ---- input on the canvas ----

function useCanvasInput(d: DesktopStream, enabled: boolean, onError: (t: string) => void) {
  useEffect(() => {
    if (!enabled) return;
    const c = d.canvas;
    const id = d.id;
    const held = new HeldKeys();
    const wheel = new WheelGatherer();
    const fail = (e: unknown) => onError(errorText(e));
    const point = (e: MouseEvent) => desktopPoint(e.clientX, e.clientY, c.getBoundingClientRect(), c.width, c.height);
    // Input goes out in the order it happened (a key's release never before its press);
    // pointer moves that pile up behind a send go as the latest one.
    const q = new SerialQueue();
    const send = (fn: () => Promise<unknown>) => void q.run(fn).catch(fail);
    let pendingMove: { x: number; y: number } | null = null;

    const key = (pressed: boolean) => (e: KeyboardEvent) => {
      const sc = scanCodeOf(e.code);
      e.preventDefault();
      if (!sc) return;
      if (pressed) held.press(e.code, sc);
      else held.release(e.code);
      send(() => invoke('rdp_key_input', { sessionId: id, scancode: sc.scancode, pressed, extended: sc.extended }));
    };
    const down = key(true);
    const up = key(false);
    const move = (e: MouseEvent) => {
      const queued = pendingMove !== null;
      pendingMove = point(e);
      if (queued) return;
      send(() => {
        const m = pendingMove!;
        pendingMove = null;
        return invoke('rdp_mouse_move', { sessionId: id, ...m });
      });
    };
    const button = (pressed: boolean) => (e: MouseEvent) => {
      const b = rdpButton(e.button);
      if (pressed) c.focus();
      if (b === null) return;
      e.preventDefault();
      const p = point(e);
      send(() => invoke('rdp_mouse_input', { sessionId: id, ...p, button: b, pressed }));
    };
    const mdown = button(true);
    const mup = button(false);
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const p = point(e);
      for (const delta of wheel.add(e.deltaY, e.deltaMode)) send(() => invoke('rdp_wheel', { sessionId: id, ...p, delta }));
    };
    const menu = (e: Event) => e.preventDefault();
    const focus = () => {
      if (d.info.clipboard) {
        invoke('rdp_set_clipboard_active', { sessionId: id })
          .then(() => invoke('rdp_clipboard_sync_text', { sessionId: id }))
          .catch(fail);
      }
      if (d.info.systemKeys) invoke('rdp_system_key_capture', { sessionId: id, active: true }).catch(fail);
    };
    const blur = () => {
      for (const sc of held.releaseAll()) send(() => invoke('rdp_key_input', { sessionId: id, scancode: sc.scancode, pressed: false, extended: sc.extended }));
      if (d.info.systemKeys) invoke('rdp_system_key_capture', { sessionId: id, active: false }).catch(fail);
    };
    const pairs: [string, EventListener, AddEventListenerOptions?][] = [
      ['keydown', down as EventListener], ['keyup', up as EventListener], ['mousemove', move as EventListener],
      ['mousedown', mdown as EventListener], ['mouseup', mup as EventListener], ['wheel', onWheel as EventListener, { passive: false }],
      ['contextmenu', menu], ['focus', focus], ['blur', blur],
    ];
    for (const [n, f, o] of pairs) c.addEventListener(n, f, o);
    return () => {
      blur();
      for (const [n, f] of pairs) c.removeEventListener(n, f);
    };
  }, [d, enabled, onError]);
}

// ---- one desktop's tab body ----

function DesktopBody({ d, visible }: { d: DesktopStream; visible: boolean }) {
  const info = useInfo(d);
  const host = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLDivElement>(null);
  const [inputError, setInputError] = useState<string | null>(null);
  const [follow, setFollow] = useState(true);
  const connected = info.status === 'connected';
  useCanvasInput(d, connected, setInputError);

  useEffect(() => {
    host.current?.appendChild(d.canvas);
  }, [d]);

  // The remote desktop follows the tab's size once it has held still for a moment.
  useEffect(() => {
    if (!connected || !follow || !visible || !area.current) return;
    const el = area.current;
    let timer = 0;
    const observer = new ResizeObserver(() => {
      window.clearTimeout(timer);
      timer = window.setTimeout(() => {
        if (el.clientWidth < 50 || el.clientHeight < 50) return;
        const want = desktopSizeFor(el.clientWidth, el.clientHeight);
        if (want.width !== d.canvas.width || want.height !== d.canvas.height) invoke('rdp_resize', { sessionId: d.id, ...want }).catch((e) => setInputError(errorText(e)));
      }, 400);
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      window.clearTimeout(timer);
    };
  }, [d, connected, follow, visible]);

  const close = async () => {
    await invoke('rdp_disconnect', { sessionId: d.id }).catch(() => {});
    d.close();
    desktops = desktops.filter((x) => x !== d);
    if (activeDesktop === d.id) activeDesktop = desktops[desktops.length - 1]?.id ?? null;
    notify();
  };

  return (
    <div className="desktop-body" hidden={!visible} data-session-id={d.id}>
      <div className="session-bar">
        <strong>{info.label}</strong>
        <span className={`session-status st-${info.status}`}>{DESKTOP_STATUS[info.status]}</span>
        {info.phase ? <span className="spinner" role="status">{info.phase}</span> : null}
        {info.width ? <span className="muted">{info.width}×{info.height}</span> : null}
        <span className="rail-spacer" />
        <label className="check"><input type="checkbox" checked={follow} onChange={(e) => setFollow(e.target.checked)} />창 크기에 맞춤</label>
        <button type="button" onClick={() => void invoke('rdp_request_full_frame', { sessionId: d.id }).catch((e) => setInputError(errorText(e)))} disabled={!connected}>화면 다시 받기</button>
        <button type="button" className="danger" onClick={() => void close()}>{connected || info.status === 'connecting' ? '연결 끊기' : '탭 닫기'}</button>
      </div>
      {info.error ? <p className="error" role="alert">{info.error}</p> : null}
      <ErrorText error={inputError} />
      <div className="desktop-area" ref={area}>
        <div className="desktop-host" ref={host} />
      </div>
    </div>
  );
}

const DESKTOP_STATUS: Record<DesktopInfo['status'], string> = { connecting: '연결 중', connected: '연결됨', ended: '끝남', failed: '실패' };

// ---- the page ----

interface Draft { host: string; port: string; username: string; password: string; domain: string; label: string; askCert: boolean; clipboard: boolean; systemKeys: boolean }

function CertDialog({ stop, onAnswer }: { stop: CertStop; onAnswer: (yes: boolean) => void }) {
  const changed = stop.code === 'RDP_CERT_CHANGED';
  return (
    <TrustDialog
      label="인증서 확인"
      title={changed ? '서버 인증서가 바뀌었습니다' : '처음 보는 서버 인증서'}
      text={changed
        ? `${stop.host}:${stop.port} 서버가 전에 신뢰한 것과 다른 인증서를 보냈습니다. 아직 아무 자격 증명도 보내지 않았습니다.`
        : `${stop.host}:${stop.port} 서버에 처음 연결합니다. 아직 아무 자격 증명도 보내지 않았습니다. 인증서 지문을 확인하세요.`}
      offeredLabel="제시된 인증서"
      offered={stop.offered}
      previousLabel="이전 인증서"
      previous={stop.previous}
      ok={changed ? '새 인증서 신뢰하고 연결' : '신뢰하고 연결'}
      danger={changed}
      onAnswer={onAnswer}
    />
  );
}

export function DesktopView() {
  const { list, active } = useDesktops();
  const [d, setD] = useState<Draft>({ host: '', port: '3389', username: '', password: '', domain: '', label: '', askCert: true, clipboard: false, systemKeys: false });
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [ask, setAsk] = useState<{ stop: CertStop; resolve: (yes: boolean) => void } | null>(null);
  const [showForm, setShowForm] = useState(true);
  const page = useRef<HTMLDivElement>(null);
  const patch = (p: Partial<Draft>) => setD((x) => ({ ...x, ...p }));

  const connect = async (draft: Draft) => {
    const id = `rdp-${newId()}`;
    const port = Number(draft.port);
    const stream = new DesktopStream({
      id, label: draft.label.trim() || `${draft.username.trim()}@${draft.host.trim()}`, host: draft.host.trim(), port,
      status: 'connecting', phase: '연결하는 중…', error: null, clipboard: draft.clipboard, systemKeys: draft.systemKeys,
    });
    desktops = [...desktops, stream];
    activeDesktop = id;
    notify();
    setShowForm(false);
    const box = page.current?.getBoundingClientRect();
    const size = desktopSizeFor(box && box.width > 300 ? box.width - 40 : 1280, box && box.height > 400 ? box.height - 140 : 800);
    try {
      await stream.open();
      if (draft.askCert) await invoke('rdp_require_certificate_approval', { sessionId: id });
      const ok = await connectTrusting<CertStop>({
        parse: (text) => parseTrustStop(text, CERT_CODES),
        connect: async () => {
          await invoke('rdp_connect', {
            sessionId: id, host: draft.host.trim(), port, username: draft.username.trim(), password: draft.password,
            domain: draft.domain.trim() || null, width: size.width, height: size.height, clipboardRedirect: draft.clipboard,
          });
        },
        ask: (stop) => {
          stream.update({ phase: '인증서 확인을 기다리는 중…' });
          return new Promise<boolean>((resolve) => setAsk({ stop, resolve }));
        },
        trust: async (stop) => {
          await invoke('rdp_trust_pending_certificate', { host: stop.host, port: stop.port, fingerprint: stop.offered });
          stream.update({ phase: '인증서를 신뢰했습니다. 다시 연결하는 중…' });
        },
      });
      if (!ok) return stream.update({ status: 'failed', phase: '', error: '인증서를 신뢰하지 않아 연결하지 않았습니다.' });
      if (stream.info.status === 'connecting') stream.update({ status: 'connected', phase: stream.info.frames ? '' : '첫 화면을 기다리는 중…' });
    } catch (e) {
      stream.update({ status: 'failed', phase: '', error: errorText(e) });
    }
  };

  return (
    <div className="page rdp-page" ref={page}>
      <Section title="원격 데스크톱" actions={<button type="button" onClick={() => setShowForm((v) => !v)}>{showForm ? '연결 양식 접기' : '새 연결'}</button>}>
        {showForm ? (
          <form
            className="form-grid"
            aria-label="원격 데스크톱 연결"
            onSubmit={(e) => {
              e.preventDefault();
              const errs: Record<string, string> = {};
              if (!d.host.trim()) errs.host = '호스트를 입력하세요.';
              const port = Number(d.port);
              if (!/^\d+$/.test(d.port.trim()) || port < 1 || port > 65535) errs.port = '포트는 1–65535 사이의 숫자입니다.';
              if (!d.username.trim()) errs.username = '사용자 이름을 입력하세요.';
              setErrors(errs);
              if (!Object.keys(errs).length) void connect(d);
            }}
          >
            <Field label="호스트" error={errors.host}><input value={d.host} onChange={(e) => patch({ host: e.target.value })} /></Field>
            <Field label="포트" error={errors.port}><input inputMode="numeric" value={d.port} onChange={(e) => patch({ port: e.target.value })} /></Field>
            <Field label="사용자 이름" error={errors.username}><input value={d.username} onChange={(e) => patch({ username: e.target.value })} /></Field>
            <Field label="비밀번호"><input type="password" autoComplete="off" value={d.password} onChange={(e) => patch({ password: e.target.value })} /></Field>
            <Field label="도메인"><input value={d.domain} onChange={(e) => patch({ domain: e.target.value })} /></Field>
            <Field label="탭 이름" hint="비우면 사용자@호스트"><input value={d.label} onChange={(e) => patch({ label: e.target.value })} /></Field>
            <div className="form-actions">
              <label className="check"><input type="checkbox" checked={d.askCert} onChange={(e) => patch({ askCert: e.target.checked })} />처음 보는 인증서는 확인하고 신뢰</label>
              <label className="check"><input type="checkbox" checked={d.clipboard} onChange={(e) => patch({ clipboard: e.target.checked })} />클립보드 공유</label>
              <label className="check"><input type="checkbox" checked={d.systemKeys} onChange={(e) => patch({ systemKeys: e.target.checked })} />Windows 키 전달</label>
              <span className="rail-spacer" />
              <button type="submit" className="primary">연결</button>
            </div>
          </form>
        ) : null}
      </Section>
      {list.length ? (
        <div className="sessions">
          <div className="tabs" role="tablist" aria-label="데스크톱 세션">
            {list.map((x) => (
              <DesktopTab key={x.id} d={x} on={x.id === active} />
            ))}
          </div>
          {list.map((x) => <DesktopBody key={x.id} d={x} visible={x.id === active} />)}
        </div>
      ) : (
        <p className="empty">열린 데스크톱이 없습니다.</p>
      )}
      {ask ? (
        <CertDialog
          stop={ask.stop}
          onAnswer={(yes) => {
            setAsk(null);
            ask.resolve(yes);
          }}
        />
      ) : null}
    </div>
  );
}

function DesktopTab({ d, on }: { d: DesktopStream; on: boolean }) {
  const info = useInfo(d);
  return (
    <button type="button" role="tab" aria-selected={on} className={on ? 'on' : ''} onClick={() => { activeDesktop = d.id; notify(); }}>
      <span className={`dot st-${info.status}`} aria-hidden>●</span> {info.label}
    </button>
  );
}
