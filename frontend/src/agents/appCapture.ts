// The window's own picture for agents: the web view as the window shows it, with the
// native desktops that lie over it drawn in where they are shown (the web view's
// picture has only the empty places the pop-ups cover).
import { errorText, invoke, snapshotWindow } from '../ipc/client';
import { desktopsState } from '../rdp/desktop';

export interface AppCapture {
  type: 'image'; mimeType: 'image/png'; data: string; width: number; height: number;
  /** the native desktops drawn in, by session id */
  nativeRdpSessions: string[];
  /** native desktops shown but not drawn in, with the back end's reason */
  nativeRdpErrors: { sessionId: string; error: string }[];
}

function pngBlob(base64: string): Blob {
  const s = atob(base64);
  const bytes = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
  return new Blob([bytes], { type: 'image/png' });
}

/** The native desktops shown on the page now, with their place in CSS pixels. */
export function shownNativeDesktops(): { sessionId: string; box: DOMRect }[] {
  const out: { sessionId: string; box: DOMRect }[] = [];
  for (const d of desktopsState().list) {
    if (!d.info.native || d.info.status !== 'connected') continue;
    const body = [...document.querySelectorAll<HTMLElement>('.desktop-body')].find((b) => b.dataset.sessionId === d.id);
    const el = body?.querySelector('.desktop-native');
    if (!(el instanceof HTMLElement) || el.closest('[hidden]')) continue;
    const box = el.getBoundingClientRect();
    if (box.width > 0 && box.height > 0) out.push({ sessionId: d.id, box });
  }
  return out;
}

export async function captureApp(): Promise<AppCapture> {
  const shot = await snapshotWindow();
  const shown = shownNativeDesktops();
  const answer: AppCapture = {
    type: 'image', mimeType: 'image/png', data: shot.data, width: shot.width, height: shot.height, nativeRdpSessions: [], nativeRdpErrors: [],
  };
  if (!shown.length) return answer;
  const canvas = document.createElement('canvas');
  canvas.width = shot.width;
  canvas.height = shot.height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('CAPTURE_UNAVAILABLE: the page cannot draw a picture here');
  ctx.drawImage(await createImageBitmap(pngBlob(shot.data)), 0, 0);
  // The picture's pixels per CSS pixel.
  const sx = shot.width / Math.max(window.innerWidth, 1);
  const sy = shot.height / Math.max(window.innerHeight, 1);
  for (const { sessionId, box } of shown) {
    try {
      const cap = await invoke('rdp_native_capture', { sessionId });
      ctx.drawImage(await createImageBitmap(pngBlob(cap.data)), box.left * sx, box.top * sy, box.width * sx, box.height * sy);
      answer.nativeRdpSessions.push(sessionId);
    } catch (e) {
      answer.nativeRdpErrors.push({ sessionId, error: errorText(e) });
    }
  }
  if (answer.nativeRdpSessions.length) answer.data = canvas.toDataURL('image/png').replace(/^data:image\/png;base64,/, '');
  return answer;
}
