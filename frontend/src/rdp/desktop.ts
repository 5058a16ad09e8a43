// One desktop session's picture and state, alive from before its connect until its tab
// is closed: it draws every frame into its own canvas, shown or not, so a session in
// the background is current when its tab comes back. A session in native mode draws
// nowhere here: its desktop is a pop-up of the back end laid over the tab.
//
// Also the page's list of desktops and their connecting, which agents use as well.
import { errorText, invoke, listen, type Unlisten } from '../ipc/client';
import { connectTrusting, parseTrustStop, type TrustStop } from '../ssh/connect';
import { newId } from '../ui/common';
import { FramePainter, inPlaceDecoder, listenFrames, workerDecoder, type DesktopSize, type PointerEvent_, type Surface } from './frames';
import { desktopSizeFor } from './input';

export type DesktopStatus = 'connecting' | 'connected' | 'ended' | 'failed';

export interface DesktopInfo {
  id: string; label: string; host: string; port: number;
  status: DesktopStatus; phase: string; error: string | null;
  width: number; height: number; frames: number; clipboard: boolean; systemKeys: boolean;
  /** the desktop is the back end's native pop-up, not this page's canvas */
  native: boolean;
}

/** What a desktop was opened with, kept for a reconnect; the password is never kept. */
export interface DesktopSettings {
  host: string; port: number; username: string; domain: string; label: string;
  askCert: boolean; clipboard: boolean; systemKeys: boolean; native: boolean;
}

function cursorFor(p: PointerEvent_): string | null {
  if (p.kind === 'hidden') return 'none';
  if (p.kind === 'default') return 'default';
  if (p.kind !== 'bitmap' || !p.data || !p.width || !p.height) return null;
  const c = document.createElement('canvas');
  c.width = p.width;
  c.height = p.height;
  const ctx = c.getContext('2d');
  if (!ctx) return null;
  const s = atob(p.data);
  if (s.length !== p.width * p.height * 4) return null;
  const px = new Uint8ClampedArray(s.length);
  for (let i = 0; i < s.length; i++) px[i] = s.charCodeAt(i);
  ctx.putImageData(new ImageData(px, p.width, p.height), 0, 0);
  return `url(${c.toDataURL()}) ${p.hotspot_x ?? 0} ${p.hotspot_y ?? 0}, default`;
}

export class DesktopStream {
  readonly canvas: HTMLCanvasElement;
  info: DesktopInfo;
  private unlisten: Unlisten[] = [];
  private listeners = new Set<() => void>();
  private surface: Surface | null;
  private painter: FramePainter | null = null;

  readonly settings: DesktopSettings;

  constructor(info: Omit<DesktopInfo, 'frames' | 'width' | 'height'>, settings: DesktopSettings) {
    this.settings = settings;
    this.info = { ...info, frames: 0, width: 0, height: 0 };
    this.canvas = document.createElement('canvas');
    this.canvas.className = 'desktop-canvas';
    this.canvas.tabIndex = 0;
    this.canvas.setAttribute('aria-label', '원격 데스크톱 화면');
    const ctx = this.canvas.getContext('2d');
    this.surface = ctx ? { put: (px, x, y, w, h) => ctx.putImageData(new ImageData(px as Uint8ClampedArray<ArrayBuffer>, w, h), x, y) } : null;
  }

  get id(): string {
    return this.info.id;
  }

  update(patch: Partial<DesktopInfo>): void {
    this.info = { ...this.info, ...patch };
    this.listeners.forEach((l) => l());
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  async open(): Promise<void> {
    const id = this.id;
    if (this.surface && !this.painter)
      this.painter = new FramePainter(this.surface, workerDecoder() ?? inPlaceDecoder(), (drawn) => {
        const first = this.info.frames === 0;
        this.info.frames += drawn;
        this.canvas.dataset.frames = String(this.info.frames);
        if (first) this.update({ phase: '' });
      }, () => void invoke('rdp_request_full_frame', { sessionId: id }).catch(() => {}));
    this.unlisten.push(
      await listen<DesktopSize>(`rdp-desktop-size-${id}`, (s) => {
        this.canvas.width = s.width;
        this.canvas.height = s.height;
        this.painter?.resize(s.generation, s.width, s.height);
        this.update({ width: s.width, height: s.height });
        void invoke('rdp_request_full_frame', { sessionId: id }).catch(() => {});
      }),
      await listenFrames(`rdp-frame-${id}`, (f) => this.painter?.push(f)),
      await listen<PointerEvent_>(`rdp-pointer-${id}`, (p) => {
        const c = cursorFor(p);
        if (c) this.canvas.style.cursor = c;
      }),
      await listen<string>(`rdp-error-${id}`, (text) => this.update({ error: String(text) })),
      await listen<null>(`rdp-disconnected-${id}`, () => this.update({ status: this.info.status === 'failed' ? 'failed' : 'ended', phase: '' })),
    );
  }

  private watch = 0;

  /**
   * A native connect's outcome: its login (the back end's login-complete), or the error
   * the session reported (a certificate stop among them) thrown as its text.
   */
  async nativeOutcome(limitMs = 90_000): Promise<void> {
    const id = this.id;
    const until = Date.now() + limitMs;
    let notConnected = 0;
    for (;;) {
      if (this.info.error) throw new Error(this.info.error);
      const st = (await invoke('rdp_native_input_status', { sessionId: id })) as { connected?: boolean; loginReady?: boolean };
      if (st.loginReady) return;
      // The reason of a failed attempt comes as an event just before or after the
      // session stops counting as connected.
      if (!st.connected && ++notConnected > 8) throw new Error(this.info.error ?? 'Native RDP has not completed connection');
      if (Date.now() > until) throw new Error('Native RDP has not completed connection');
      await new Promise((r) => setTimeout(r, 250));
    }
  }

  /** Follows a native session until it stops counting as connected. */
  watchNative(everyMs = 1000): void {
    this.stopWatching();
    const id = this.id;
    let busy = false;
    this.watch = window.setInterval(() => {
      if (busy) return;
      busy = true;
      invoke('rdp_native_is_connected', { sessionId: id })
        .then((on) => {
          if (on !== false || this.info.status !== 'connected') return;
          this.stopWatching();
          this.update({ status: 'ended', phase: '' });
        }, (e) => {
          this.stopWatching();
          this.update({ status: 'ended', phase: '', error: errorText(e) });
        })
        .finally(() => {
          busy = false;
        });
    }, everyMs);
  }

  stopWatching(): void {
    if (this.watch) window.clearInterval(this.watch);
    this.watch = 0;
  }

  close(): void {
    this.stopWatching();
    this.unlisten.forEach((u) => u());
    this.unlisten = [];
    this.listeners.clear();
    this.painter?.close();
    this.painter = null;
  }
}

// ---- the page's desktops ----

export type CertStop = TrustStop<'RDP_CERT_APPROVAL_REQUIRED' | 'RDP_CERT_CHANGED'>;
const CERT_CODES = ['RDP_CERT_CHANGED', 'RDP_CERT_APPROVAL_REQUIRED'] as const;

interface PageState { list: DesktopStream[]; active: string | null; question: { stop: CertStop; resolve: (yes: boolean) => void } | null }
let page: PageState = { list: [], active: null, question: null };
const pageListeners = new Set<() => void>();
function setPage(p: Partial<PageState>): void {
  page = { ...page, ...p };
  pageListeners.forEach((l) => l());
}
export const desktopsState = (): PageState => page;
export function subscribeDesktops(fn: () => void): () => void {
  pageListeners.add(fn);
  return () => pageListeners.delete(fn);
}
export function selectDesktop(id: string): void {
  setPage({ active: id });
}
export async function closeDesktop(d: DesktopStream): Promise<void> {
  await invoke('rdp_disconnect', { sessionId: d.id }).catch(() => {});
  d.stopWatching();
  d.close();
  const list = page.list.filter((x) => x !== d);
  setPage({ list, active: page.active === d.id ? (list[list.length - 1]?.id ?? null) : page.active });
}
/** For tests: forget every desktop. */
export function resetDesktops(): void {
  for (const d of page.list) {
    d.stopWatching();
    d.close();
  }
  page = { list: [], active: null, question: null };
  nativeAvailable = null;
}

/** The page's own certificate question, answered in its dialog. */
export function askOnPage(stop: CertStop): Promise<boolean> {
  return new Promise<boolean>((resolve) => setPage({ question: { stop, resolve } }));
}
export function answerQuestion(yes: boolean): void {
  const q = page.question;
  setPage({ question: null });
  q?.resolve(yes);
}

let nativeAvailable: Promise<boolean> | null = null;
/** Whether the back end offers native mode here (asked once; a failure counts as no). */
export function nativeModeAvailable(): Promise<boolean> {
  nativeAvailable ??= invoke('rdp_native_is_available').then((v) => v === true, () => false);
  return nativeAvailable;
}

export interface OpenOptions {
  /** who answers a certificate question: the page's dialog unless given */
  ask?: (stop: CertStop) => Promise<boolean>;
  /** the desktop size to ask for */
  size: { width: number; height: number };
}

/** Opens a desktop in a new tab and connects it; answers once the connect has an outcome. */
export async function openDesktop(settings: DesktopSettings, password: string, options: OpenOptions): Promise<DesktopStream> {
  const id = `rdp-${newId()}`;
  const stream = new DesktopStream({
    id, label: settings.label.trim() || `${settings.username}@${settings.host}`, host: settings.host, port: settings.port,
    status: 'connecting', phase: '연결하는 중…', error: null, clipboard: settings.clipboard, systemKeys: settings.systemKeys,
    native: settings.native,
  }, settings);
  setPage({ list: [...page.list, stream], active: id });
  await stream.open().catch((e) => stream.update({ status: 'failed', phase: '', error: errorText(e) }));
  if (stream.info.status !== 'failed') await connectDesktop(stream, password, options);
  return stream;
}

/** Connects (or connects again) the desktop of `stream` with its settings. */
export async function connectDesktop(stream: DesktopStream, password: string, options: OpenOptions): Promise<void> {
  const s = stream.settings;
  const id = stream.id;
  const ask = options.ask ?? askOnPage;
  stream.stopWatching();
  stream.update({ status: 'connecting', phase: '연결하는 중…', error: null });
  const args = {
    sessionId: id, host: s.host, port: s.port, username: s.username, password,
    domain: s.domain || null, width: options.size.width, height: options.size.height, clipboardRedirect: s.clipboard,
  };
  try {
    // Approvals are asked for this session's own id, in both modes.
    if (s.askCert) await invoke('rdp_require_certificate_approval', { sessionId: id });
    const ok = await connectTrusting<CertStop>({
      parse: (text) => parseTrustStop(text, CERT_CODES),
      connect: async () => {
        if (!s.native) {
          await invoke('rdp_connect', args);
          return;
        }
        stream.update({ error: null });
        await invoke('rdp_native_connect', args);
        await stream.nativeOutcome();
      },
      ask: (stop) => {
        stream.update({ phase: '인증서 확인을 기다리는 중…', error: null });
        return ask(stop);
      },
      trust: async (stop) => {
        await invoke('rdp_trust_pending_certificate', { host: stop.host, port: stop.port, fingerprint: stop.offered });
        stream.update({ phase: '인증서를 신뢰했습니다. 다시 연결하는 중…' });
      },
    });
    if (!ok) return stream.update({ status: 'failed', phase: '', error: '인증서를 신뢰하지 않아 연결하지 않았습니다.' });
    if (stream.info.status === 'connecting') {
      stream.update({ status: 'connected', phase: s.native || stream.info.frames ? '' : '첫 화면을 기다리는 중…' });
    }
    if (s.native) stream.watchNative();
  } catch (e) {
    stream.update({ status: 'failed', phase: '', error: errorText(e) });
  }
}

export const defaultDesktopSize = (): { width: number; height: number } => desktopSizeFor(1280, 800);
