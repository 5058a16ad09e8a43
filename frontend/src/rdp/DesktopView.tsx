// The remote desktop page: connect (with certificate approval), each desktop in a tab
// whose canvas takes the keyboard and mouse, follows the tab's size and keeps drawing
// while another tab is shown. Where the back end offers it, a desktop can instead be
// shown natively: the back end's pop-up is laid over the tab and follows its place and
// size. An ended desktop connects again with its settings and a password asked anew.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { errorText, invoke, webviewPosition } from '../ipc/client';
import { SerialQueue } from '../ipc/serial';
import { ErrorText, Field, Section } from '../ui/common';
import { TrustDialog } from '../ui/TrustDialog';
import {
  answerQuestion, closeDesktop, connectDesktop, desktopsState, DesktopStream, nativeModeAvailable, openDesktop, selectDesktop,
  subscribeDesktops, type CertStop, type DesktopInfo,
} from './desktop';
import { ctrlAltDel, desktopPoint, desktopSizeFor, HeldKeys, rdpButton, scanCodeOf, WheelGatherer } from './input';

// ---- the page's desktops ----

function useDesktops() {
  return useSyncExternalStore(subscribeDesktops, desktopsState);
}

function useInfo(d: DesktopStream): DesktopInfo {
  return useSyncExternalStore((fn) => d.subscribe(fn), () => d.info);
}

/** The desktop size for the room the page has for a desktop (or a default before layout). */
function roomFor(el: Element | null): { width: number; height: number } {
  const box = el?.getBoundingClientRect();
  return desktopSizeFor(box && box.width > 300 ? box.width - 40 : 1280, box && box.height > 400 ? box.height - 140 : 800);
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
      for (const delta of wheel.add(e.deltaY, e.deltaMode, (e as WheelEvent & { wheelDeltaY?: number }).wheelDeltaY)) send(() => invoke('rdp_wheel', { sessionId: id, ...p, delta }));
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

// ---- a native desktop's place on the page ----

/**
 * Keeps the native pop-up of `d` over `slot` while the tab is shown (hidden otherwise),
 * and, with `follow`, the remote desktop at the slot's size.
 */
function useNativePlacement(d: DesktopStream, slot: React.RefObject<HTMLDivElement | null>, shown: boolean, follow: boolean, onError: (t: string) => void) {
  useEffect(() => {
    const el = slot.current;
    if (!el || !d.info.native) return;
    const id = d.id;
    // A pop-up starts hidden; only changes are sent.
    let last = 'hidden';
    let sized = '';
    let timer = 0;
    const q = new SerialQueue();
    const place = () => {
      const r = el.getBoundingClientRect();
      const k = window.devicePixelRatio || 1;
      const visible = shown && r.width > 0 && r.height > 0 && el.isConnected && !el.closest('[hidden]');
      const b = { sessionId: id, x: Math.round(r.left * k), y: Math.round(r.top * k), width: Math.round(r.width * k), height: Math.round(r.height * k), visible };
      const key = visible ? JSON.stringify(b) : 'hidden';
      if (key === last) return;
      last = key;
      void q
        .run(async () => {
          // The pop-up is placed in the window's coordinates; the page is the web view's.
          const at = visible ? await webviewPosition().catch(() => ({ x: 0, y: 0 })) : { x: 0, y: 0 };
          await invoke('rdp_native_set_bounds', { ...b, x: b.x + at.x, y: b.y + at.y });
        })
        .catch((e) => onError(errorText(e)));
      if (!visible || !follow || b.width < 50 || b.height < 50) return;
      const want = desktopSizeFor(b.width, b.height);
      const wantKey = `${want.width}x${want.height}`;
      if (wantKey === sized) return;
      window.clearTimeout(timer);
      timer = window.setTimeout(() => {
        sized = wantKey;
        void q.run(() => invoke('rdp_native_update_display', { sessionId: id, ...want })).catch((e) => onError(errorText(e)));
      }, 400);
    };
    place();
    const observer = new ResizeObserver(place);
    observer.observe(el);
    // The slot also moves without changing size (the form above it folding, scrolling).
    const every = window.setInterval(place, 500);
    window.addEventListener('scroll', place, true);
    window.addEventListener('resize', place);
    return () => {
      observer.disconnect();
      window.clearInterval(every);
      window.clearTimeout(timer);
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', place);
      if (last !== 'hidden') void invoke('rdp_native_set_bounds', { sessionId: id, x: 0, y: 0, width: 0, height: 0, visible: false }).catch(() => {});
    };
  }, [d, slot, shown, follow, onError]);
}

// ---- one desktop's tab body ----

function Reconnect({ d, area }: { d: DesktopStream; area: React.RefObject<HTMLDivElement | null> }) {
  const [password, setPassword] = useState('');
  return (
    <form
      className="desktop-reconnect"
      aria-label="다시 연결"
      onSubmit={(e) => {
        e.preventDefault();
        const pw = password;
        setPassword('');
        const box = area.current?.getBoundingClientRect();
        void connectDesktop(d, pw, { size: box && box.width > 200 && box.height > 200 ? desktopSizeFor(box.width, box.height) : roomFor(null) });
      }}
    >
      <Field label="비밀번호" hint="다시 연결할 때마다 묻습니다"><input type="password" autoComplete="off" value={password} onChange={(e) => setPassword(e.target.value)} /></Field>
      <button type="submit" className="primary">다시 연결</button>
    </form>
  );
}

function useFullscreen(el: React.RefObject<HTMLDivElement | null>): [boolean, () => void] {
  const [on, setOn] = useState(false);
  useEffect(() => {
    const change = () => setOn(document.fullscreenElement !== null && document.fullscreenElement === el.current);
    document.addEventListener('fullscreenchange', change);
    return () => document.removeEventListener('fullscreenchange', change);
  }, [el]);
  const toggle = () => {
    if (document.fullscreenElement) void document.exitFullscreen?.().catch(() => {});
    else void el.current?.requestFullscreen?.().catch(() => {});
  };
  return [on, toggle];
}

function DesktopBody({ d, visible }: { d: DesktopStream; visible: boolean }) {
  const info = useInfo(d);
  const host = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLDivElement>(null);
  const slot = useRef<HTMLDivElement>(null);
  const [inputError, setInputError] = useState<string | null>(null);
  const [follow, setFollow] = useState(true);
  const body = useRef<HTMLDivElement>(null);
  // The whole tab goes full screen, its bar with it (Ctrl+Alt+Del, leaving full screen).
  const [full, toggleFull] = useFullscreen(body);
  const connected = info.status === 'connected';
  const ended = info.status === 'ended' || info.status === 'failed';
  useCanvasInput(d, connected && !info.native, setInputError);
  // A new connect starts without the last session's input errors.
  useEffect(() => {
    if (info.status === 'connecting') setInputError(null);
  }, [info.status]);
  // Shown once connected: a pop-up over the tab while connecting would cover the
  // certificate question.
  useNativePlacement(d, slot, visible && connected, follow, setInputError);

  useEffect(() => {
    if (!info.native) host.current?.appendChild(d.canvas);
  }, [d, info.native]);

  // The remote desktop follows the tab's size once it has held still for a moment.
  useEffect(() => {
    if (info.native || !connected || !follow || !visible || !area.current) return;
    const el = area.current;
    let timer = 0;
    const observer = new ResizeObserver(() => {
      window.clearTimeout(timer);
      timer = window.setTimeout(() => {
        // A session that ended meanwhile takes no new size.
        if (el.clientWidth < 50 || el.clientHeight < 50 || d.info.status !== 'connected') return;
        const want = desktopSizeFor(el.clientWidth, el.clientHeight);
        if (want.width !== d.canvas.width || want.height !== d.canvas.height) invoke('rdp_resize', { sessionId: d.id, ...want }).catch((e) => setInputError(errorText(e)));
      }, 400);
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      window.clearTimeout(timer);
    };
  }, [d, connected, follow, visible, info.native]);

  const sendCad = async () => {
    try {
      for (const k of ctrlAltDel()) await invoke('rdp_key_input', { sessionId: d.id, scancode: k.scancode, pressed: k.pressed, extended: k.extended });
    } catch (e) {
      setInputError(errorText(e));
    }
  };

  return (
    <div className="desktop-body" hidden={!visible} data-session-id={d.id} ref={body}>
      <div className="session-bar">
        <strong>{info.label}</strong>
        <span className={`session-status st-${info.status}`}>{DESKTOP_STATUS[info.status]}</span>
        {info.native ? <span className="muted">네이티브</span> : null}
        {info.phase ? <span className="spinner" role="status">{info.phase}</span> : null}
        {info.width ? <span className="muted">{info.width}×{info.height}</span> : null}
        <span className="rail-spacer" />
        <label className="check"><input type="checkbox" checked={follow} onChange={(e) => setFollow(e.target.checked)} />창 크기에 맞춤</label>
        {info.native ? null : (
          <>
            <button type="button" onClick={() => void sendCad()} disabled={!connected}>Ctrl+Alt+Del</button>
            <button type="button" onClick={() => void invoke('rdp_request_full_frame', { sessionId: d.id }).catch((e) => setInputError(errorText(e)))} disabled={!connected}>화면 다시 받기</button>
          </>
        )}
        <button type="button" onClick={toggleFull} disabled={!connected}>{full ? '전체 화면 끝내기' : '전체 화면'}</button>
        <button type="button" className="danger" onClick={() => void closeDesktop(d)}>{connected || info.status === 'connecting' ? '연결 끊기' : '탭 닫기'}</button>
      </div>
      {info.error ? <p className="error" role="alert">{info.error}</p> : null}
      <ErrorText error={inputError} />
      {ended ? <Reconnect d={d} area={area} /> : null}
      <div className="desktop-area" ref={area}>
        {info.native ? <div className="desktop-native" ref={slot} aria-label="네이티브 원격 데스크톱" /> : <div className="desktop-host" ref={host} />}
      </div>
    </div>
  );
}

const DESKTOP_STATUS: Record<DesktopInfo['status'], string> = { connecting: '연결 중', connected: '연결됨', ended: '끝남', failed: '실패' };

// ---- the page ----

interface Draft { host: string; port: string; username: string; password: string; domain: string; label: string; askCert: boolean; clipboard: boolean; systemKeys: boolean; native: boolean }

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

// Native pop-ups of this window are given back when the page goes away (a reload).
function releaseNativeOnLeave(): () => void {
  const leave = () => {
    for (const d of desktopsState().list) {
      if (d.info.native) void invoke('rdp_native_set_bounds', { sessionId: d.id, x: 0, y: 0, width: 0, height: 0, visible: false }).catch(() => {});
    }
    void invoke('rdp_native_release_window', { label: 'main' }).catch(() => {});
  };
  window.addEventListener('pagehide', leave);
  return () => window.removeEventListener('pagehide', leave);
}

export function DesktopView() {
  const { list, active, question } = useDesktops();
  const [d, setD] = useState<Draft>({ host: '', port: '3389', username: '', password: '', domain: '', label: '', askCert: true, clipboard: false, systemKeys: false, native: false });
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [showForm, setShowForm] = useState(true);
  const [nativeOffered, setNativeOffered] = useState(false);
  const page = useRef<HTMLDivElement>(null);
  const patch = (p: Partial<Draft>) => setD((x) => ({ ...x, ...p }));

  useEffect(() => {
    let alive = true;
    void nativeModeAvailable().then((yes) => alive && setNativeOffered(yes));
    const off = releaseNativeOnLeave();
    return () => {
      alive = false;
      off();
    };
  }, []);

  const connect = (draft: Draft) => {
    // The password goes to this one connect and is not kept in the form.
    patch({ password: '' });
    setShowForm(false);
    void openDesktop(
      {
        host: draft.host.trim(), port: Number(draft.port), username: draft.username.trim(), domain: draft.domain.trim(), label: draft.label,
        askCert: draft.askCert, clipboard: draft.clipboard, systemKeys: draft.systemKeys, native: nativeOffered && draft.native,
      },
      draft.password,
      { size: roomFor(page.current) },
    );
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
              if (!Object.keys(errs).length) connect(d);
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
              {nativeOffered ? <label className="check"><input type="checkbox" checked={d.native} onChange={(e) => patch({ native: e.target.checked })} />네이티브 모드</label> : null}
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
      {question ? <CertDialog stop={question.stop} onAnswer={answerQuestion} /> : null}
    </div>
  );
}

function DesktopTab({ d, on }: { d: DesktopStream; on: boolean }) {
  const info = useInfo(d);
  return (
    <button type="button" role="tab" aria-selected={on} className={on ? 'on' : ''} onClick={() => selectDesktop(d.id)}>
      <span className={`dot st-${info.status}`} aria-hidden>●</span> {info.label}
    </button>
  );
}
