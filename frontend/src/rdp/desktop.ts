// One desktop session's picture and state, alive from before its connect until its tab
// is closed: it draws every frame into its own canvas, shown or not, so a session in
// the background is current when its tab comes back.
import { invoke, listen, type Unlisten } from '../ipc/client';
import { FramePainter, inPlaceDecoder, listenFrames, workerDecoder, type DesktopSize, type PointerEvent_, type Surface } from './frames';

export type DesktopStatus = 'connecting' | 'connected' | 'ended' | 'failed';

export interface DesktopInfo {
  id: string; label: string; host: string; port: number;
  status: DesktopStatus; phase: string; error: string | null;
  width: number; height: number; frames: number; clipboard: boolean; systemKeys: boolean;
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

  constructor(info: Omit<DesktopInfo, 'frames' | 'width' | 'height'>) {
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

  close(): void {
    this.unlisten.forEach((u) => u());
    this.unlisten = [];
    this.listeners.clear();
    this.painter?.close();
    this.painter = null;
  }
}
